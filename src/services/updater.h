// The service the window knows for updates and models: the update check, the
// update download and the model download, each handed to the file that owns
// its work (update_manifest, file_download, model_installer).
#pragma once

#include "services/configuration.h"
#include "services/file_download.h"
#include "services/model_installer.h"
#include "services/update_manifest.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

/// The model download's progress report: percent 0..100, bytes counted as
/// whole blocks, and the declared length (always > 0 when called).
using ProgressCallback = std::function<void(int percent, std::int64_t downloaded, std::int64_t total)>;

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

    /// Fetches `url` into ~/Downloads/Orvinta-Update.dmg (the update
    /// download path) and returns that path. Fails with an Error carrying
    /// the transfer's text.
    QString download_update(const QString &url, const BlockCallback &callback = {}) const;

    /// The most bytes a model archive may have when the server declares no
    /// length: 1 GiB, about six times the real archive.
    static constexpr std::int64_t MODEL_ARCHIVE_LIMIT = std::int64_t(1) << 30;

    /// Fetches the model archive from MODEL_URL (the model endpoint) into
    /// dest_dir/models.zip, installs it as install_model_archive does, then
    /// deletes it, and returns the installed model. A body that declares
    /// more bytes than the disk has free, runs past its declared length, or
    /// without a length past MODEL_ARCHIVE_LIMIT, fails.
    /// Returns early, installing nothing (no value), once a stop is requested
    /// on `stop` (during the transfer and the install). Whenever it ends
    /// without having installed the model, no archive is left. Fails with an
    /// Error carrying a text. Once the archive is in, `install_progress`
    /// hears how far the install has got.
    std::optional<InstalledModel> download_models(const QString &dest_dir,
                                                  const ProgressCallback &progress_callback = {},
                                                  std::stop_token stop = {},
                                                  const InstallProgress &install_progress = {}) const;

    /// Installs the model archive at `archive_path` into the model directory
    /// inside dest_dir, as ModelInstaller::install does.
    std::optional<InstalledModel> install_model_archive(const QString &archive_path, const QString &dest_dir,
                                                        std::stop_token stop = {},
                                                        const InstallProgress &progress = {}) const;

    /// Removes what an install or a download that ended early left in
    /// dest_dir, as ModelInstaller::discard_unfinished does. Never fails.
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
