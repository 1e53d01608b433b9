#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

/// The answer of an update check. `version` and `url` are set only when
/// `available` is true; `url` may be empty even then.
struct UpdateInfo
{
    bool available = false;
    std::optional<QString> version;
    std::optional<QString> url;
};

/// The model download's progress report: percent 0..100, bytes counted as
/// whole blocks, and the declared length (always > 0 when called).
using ProgressCallback = std::function<void(int percent, std::int64_t downloaded, std::int64_t total)>;

/// Answers true when a running download is to end now.
using StopCheck = std::function<bool()>;

/// The raw block report of a transfer: block number (0 once the response
/// has arrived), block size 8192, declared length or -1.
using BlockCallback = std::function<void(std::int64_t block_num, std::int64_t block_size, std::int64_t total_size)>;

/// The running version: "version" of version.json beside the executable.
/// Fails with an Error naming the cause.
QString get_version();

/// The update check, the update download and the model download. Holds no
/// state; everything runs synchronously on the calling thread.
class Updater
{
public:
    /// Asks UPDATE_URL for the manifest. Never fails: any failure is an
    /// answer without update.
    UpdateInfo check_for_updates() const;

    /// The answer that a manifest `body` gives against the running version,
    /// which is asked for only when the manifest names a version. Never
    /// fails: a body that is not a UTF-8 JSON object, a version that is no
    /// plausible one (over 100 characters, a control character or a line
    /// break in it), or a running version that cannot be had, is an answer
    /// without update.
    static UpdateInfo read_manifest(const QByteArray &body, const std::function<QString()> &running_version);

    /// Fetches `url` into ~/Downloads/Orvinta-Update.dmg and returns that
    /// path. Fails with an Error carrying the transfer's text.
    QString download_update(const QString &url, const BlockCallback &callback = {}) const;

    /// Fetches the model archive from MODEL_URL into dest_dir/models.zip,
    /// unpacks it into dest_dir/embeddinggemma-onnx and deletes it. The
    /// unpack goes into a new directory that replaces the model directory
    /// only once it is complete and holds the model's two files; a failed
    /// one leaves the model directory as it was. Returns early, unpacking
    /// nothing, when `should_stop` answers true. Fails with an Error
    /// carrying a text.
    void download_models(const QString &dest_dir, const ProgressCallback &progress_callback = {},
                         const StopCheck &should_stop = {}) const;

    /// Removes what an install that ended early (the process killed while
    /// unpacking, say) left beside dest_dir/embeddinggemma-onnx, which is
    /// always either a complete unpack or as it was. Never fails.
    void discard_unfinished_install(const QString &dest_dir) const noexcept;

private:
    /// Turns the transfer's block numbering into a progress report; does
    /// nothing without a callback or without a declared length.
    static void report_progress(const ProgressCallback &progress_callback, std::int64_t block_num,
                                std::int64_t block_size, std::int64_t total_size);
};
