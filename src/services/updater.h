#pragma once

#include "services/configuration.h"
#include "services/embedder.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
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

/// The model that an install has put in place, as its check loaded it: an
/// embedder ready to embed, and the length of its vectors, which the store
/// can keep.
struct InstalledModel
{
    std::unique_ptr<Embedder> embedder;
    int dimension = 0;
};

/// The update check, the update download and the model download. Never
/// changed after construction; everything runs synchronously on the calling
/// thread.
class Updater
{
public:
    /// With the configuration from the environment.
    Updater();
    /// Asks the endpoints of `configuration`, waits as long as its time-outs
    /// say, compares with its version file and downloads an update to its
    /// update download path.
    explicit Updater(const Configuration &configuration);

    /// Asks UPDATE_URL (the update endpoint) for the manifest. Never fails:
    /// any failure is an answer without update.
    UpdateInfo check_for_updates() const;

    /// The answer that a manifest `body` gives against the running version,
    /// which is asked for only when the manifest names a version. Never
    /// fails: a body that is not a UTF-8 JSON object, a version that is no
    /// plausible one (over 100 characters, a control character or a line
    /// break in it), or a running version that cannot be had, is an answer
    /// without update.
    static UpdateInfo read_manifest(const QByteArray &body, const std::function<QString()> &running_version);

    /// Fetches `url` into ~/Downloads/Orvinta-Update.dmg (the update
    /// download path) and returns that path. Fails with an Error carrying
    /// the transfer's text.
    QString download_update(const QString &url, const BlockCallback &callback = {}) const;

    enum class InstallStage {
        Unpacking, ///< bytes unpacked so far of the bytes the archive declares
        Loading,   ///< the unpacked model is being loaded and checked
    };
    /// How far an install has got; called on the installing thread.
    using InstallProgress = std::function<void(InstallStage stage, std::uint64_t unpacked, std::uint64_t total)>;

    /// The most bytes a model archive may have when the server declares no
    /// length: 1 GiB, about six times the real archive.
    static constexpr std::int64_t MODEL_ARCHIVE_LIMIT = std::int64_t(1) << 30;

    /// Fetches the model archive from MODEL_URL (the model endpoint) into
    /// dest_dir/models.zip, installs it as install_model_archive does, then
    /// deletes it, and returns the installed model. A body that declares
    /// more bytes than the disk has free, runs past its declared length, or
    /// without a length past MODEL_ARCHIVE_LIMIT, fails.
    /// Returns early, installing nothing (no value), when `should_stop`
    /// answers true (during the transfer and the install). Whenever it ends
    /// without having installed the model, no archive is left. Fails with an
    /// Error carrying a text. Once the archive is in, `install_progress`
    /// hears how far the install has got.
    std::optional<InstalledModel> download_models(const QString &dest_dir,
                                                  const ProgressCallback &progress_callback = {},
                                                  const StopCheck &should_stop = {},
                                                  const InstallProgress &install_progress = {}) const;

    /// Installs the model archive at `archive_path` into the model directory
    /// inside dest_dir (services/model_layout.h), the way every model gets
    /// there: the archive is unpacked into a new directory beside the model
    /// directory (when the disk has room for what it declares; directories 0700,
    /// files 0600), which must then hold the model's two files and load as
    /// the embedder loads them, the probe text "test" embedded, its vector
    /// one the store can keep; only then does it take the model directory's
    /// place, so that the model directory holds exactly what the archive
    /// holds, nothing of an earlier model. Fails with an
    /// Error carrying a text, and stops when `should_stop` answers true
    /// (between the pieces of the unpack and before the model directory is
    /// replaced); either way the model directory is as it was and the
    /// unpack is removed. The archive itself is left alone. Returns the
    /// model as the check loaded it, or no value when stopped.
    std::optional<InstalledModel> install_model_archive(const QString &archive_path, const QString &dest_dir,
                                                        const StopCheck &should_stop = {},
                                                        const InstallProgress &progress = {}) const;

    /// Removes what an install or a download that ended early (the process
    /// killed while unpacking, say) left in dest_dir: models.zip, and the
    /// unpack beside the model directory inside dest_dir, which is always
    /// either a complete model or as it was. Never fails.
    void discard_unfinished_install(const QString &dest_dir) const noexcept;

private:
    /// Turns the transfer's block numbering into a progress report; does
    /// nothing without a callback or without a declared length.
    static void report_progress(const ProgressCallback &progress_callback, std::int64_t block_num,
                                std::int64_t block_size, std::int64_t total_size);

    Endpoints endpoints;
    Timeouts timeouts;
    QString version_file;
    QString update_download_path;
};
