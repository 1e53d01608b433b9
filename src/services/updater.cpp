// The updater: what the window asks of updates and models, each step handed
// to the file that owns it.
#include "services/updater.h"

#include "base/error.h"
#include "base/text.h"
#include "services/model_layout.h"
#include "services/version.h"

#include <QScopeGuard>

void Updater::report_progress(const ProgressCallback &progress_callback, std::int64_t block_num,
                              std::int64_t block_size, std::int64_t total_size)
{
    if (!progress_callback || total_size <= 0)
        return;
    const std::int64_t downloaded = block_num * block_size;
    progress_callback(percent_of(std::uint64_t(downloaded), std::uint64_t(total_size)), downloaded, total_size);
}

Updater::Updater()
    : Updater(Configuration::from_environment())
{
}

Updater::Updater(const Configuration &configuration)
    : endpoints(configuration.endpoints)
    , timeouts(configuration.timeouts)
    , version_file(configuration.version_file)
    , update_download_path(configuration.update_download_path)
{
}

UpdateInfo Updater::check_for_updates() const
{
    return fetch_update_info(endpoints.update_url, timeouts.update_check, [this] { return get_version(version_file); });
}

QString Updater::download_update(const QString &url, const BlockCallback &callback) const
{
    download_file(url, update_download_path, timeouts.transfer, callback, {});
    return update_download_path;
}

void Updater::discard_unfinished_install(const QString &dest_dir) const noexcept
{
    ModelInstaller(dest_dir).discard_unfinished();
}

std::optional<InstalledModel> Updater::install_model_archive(const QString &archive_path, const QString &dest_dir,
                                                             std::stop_token stop,
                                                             const InstallProgress &progress) const
{
    return ModelInstaller(dest_dir).install(archive_path, stop, progress);
}

std::optional<InstalledModel> Updater::download_models(const QString &dest_dir,
                                                       const ProgressCallback &progress_callback, std::stop_token stop,
                                                       const InstallProgress &install_progress) const
{
    // Without an address libcurl would fail with a text about a malformed
    // address, after the directory was made. A packaged build without a
    // packager's address ends here: the window shows this text to the user,
    // so it says what to do rather than what is missing.
    const QString url = endpoints.model_url;
    if (url.isEmpty())
        throw Error(QStringLiteral("This copy of Orvinta has no address to download the model from. Install a model "
                                   "archive instead (a ZIP file with %1 and %2): close Orvinta, then run "
                                   "\"orvinta --install-model ARCHIVE\" in a terminal, with the archive's path for "
                                   "ARCHIVE.")
                        .arg(model_layout::model_file_name(), model_layout::tokenizer_file_name()));
    const ModelInstaller installer(dest_dir);
    installer.make_models_dir();
    // The download makes a file of its own: whatever stands in its place
    // goes first, so that a link there is not written through and a FIFO
    // does not hold the download waiting for a reader.
    installer.remove_archive();
    // Whatever ends the download before the model is installed, the archive
    // goes: a partial one is of no use to the next attempt, which starts
    // afresh, and a stale one may be large.
    auto discard_archive = qScopeGuard([&] { installer.discard_archive(); });
    const DownloadEnding ending = download_file(
        url, installer.archive_path(), timeouts.transfer,
        [&](std::int64_t block_num, std::int64_t block_size, std::int64_t total_size) {
            report_progress(progress_callback, block_num, block_size, total_size);
        },
        stop, MODEL_ARCHIVE_LIMIT);
    if (ending == DownloadEnding::Stopped)
        return std::nullopt;
    std::optional<InstalledModel> model = installer.install(installer.archive_path(), stop, install_progress);
    if (!model)
        return std::nullopt;
    discard_archive.dismiss();
    installer.remove_archive();
    return model;
}
