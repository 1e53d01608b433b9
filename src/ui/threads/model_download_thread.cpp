#include "ui/threads/model_download_thread.h"

#include "base/error.h"
#include "services/updater.h"
#include "ui/guard.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// Byte counts travel as Qt int; the model archive is far below 2 GiB, and
// anything beyond is clamped rather than wrapped.
int clamp_to_int(std::int64_t value)
{
    return int(std::min<std::int64_t>(value, std::numeric_limits<int>::max()));
}

} // namespace

ModelDownloadThread::ModelDownloadThread(const Updater *updater, const QString &dest_dir)
    : QThread(nullptr)
    , updater(updater)
    , dest_dir(dest_dir)
{
}

void ModelDownloadThread::request_stop()
{
    stop_requested.store(true);
}

std::optional<InstalledModel> ModelDownloadThread::take_installed_model()
{
    return std::exchange(installed_model, std::nullopt);
}

void ModelDownloadThread::run()
{
    guarded("model download", [this] {
        const auto forward_progress = [this](int percent, std::int64_t downloaded, std::int64_t total) {
            if (!stop_requested.load())
                emit progress(percent, clamp_to_int(downloaded), clamp_to_int(total));
        };
        const auto should_stop = [this] { return stop_requested.load(); };
        int unpacked_percent = -1;
        const auto forward_install = [&](InstallStage stage, std::uint64_t unpacked, std::uint64_t total) {
            if (stop_requested.load())
                return;
            if (stage == InstallStage::Loading) {
                emit checking();
                return;
            }
            const int percent = total > 0 ? int(std::min<std::uint64_t>(100, unpacked * 100 / total)) : 100;
            if (std::exchange(unpacked_percent, percent) != percent)
                emit unpacking(qint64(unpacked), qint64(total));
        };

        QString failure;
        bool failed = false;
        try {
            installed_model = updater->download_models(dest_dir, forward_progress, should_stop, forward_install);
        } catch (...) {
            // Whatever ended the download, the window must learn that it did.
            failed = true;
            failure = failure_text(std::current_exception());
        }
        if (stop_requested.load())
            return;
        emit finished(!failed, failed ? failure : QString());
    });
}
