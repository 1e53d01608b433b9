// The model download worker's run: the download, its progress and its
// outcome turned into signals.
#include "ui/threads/model_download_thread.h"

#include "base/error.h"
#include "base/text.h"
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
    : updater(updater)
    , dest_dir(dest_dir)
{
}

std::optional<InstalledModel> ModelDownloadThread::take_installed_model()
{
    return std::exchange(installed_model, std::nullopt);
}

void ModelDownloadThread::run()
{
    guarded("model download", [this] {
        const std::stop_token stop = stop_token();
        const auto forward_progress = [this, &stop](int percent, std::int64_t downloaded, std::int64_t total) {
            if (!stop.stop_requested())
                emit progress(percent, clamp_to_int(downloaded), clamp_to_int(total));
        };
        int unpacked_percent = -1;
        const auto forward_install = [&](InstallStage stage, std::uint64_t unpacked, std::uint64_t total) {
            if (stop.stop_requested())
                return;
            if (stage == InstallStage::Loading) {
                emit checking();
                return;
            }
            const int percent = percent_of(unpacked, total);
            if (std::exchange(unpacked_percent, percent) != percent)
                emit unpacking(qint64(unpacked), qint64(total));
        };

        QString failure;
        bool failed = false;
        try {
            installed_model = updater->download_models(dest_dir, forward_progress, stop, forward_install);
        } catch (...) {
            // Whatever ended the download, the window must learn that it did.
            failed = true;
            failure = failure_text(std::current_exception());
        }
        if (stop.stop_requested())
            return;
        emit finished(!failed, failed ? failure : QString());
    });
}
