// Start-up of the real window: from process start to the window's first
// paint, with the model present (the embedder loads, the store is laid, the
// update check runs) or missing. One JSON line on standard output:
//
//   bench_startup MODEL_DIR     the model is linked into a scratch data directory
//   bench_startup --missing     no model
//
//   {"bench": "window", "impl": "cpp", "model": "present" | "missing",
//    "main_ms": ..,        process start to main() (loading the program)
//    "construct_ms": ..,   the MainWindow constructor
//    "shown_ms": ..,       process start to the first paint of the window
//    "peak_rss_mb": ..}
//
// The update check asks ORVINTA_UPDATE_URL; unless it is set, it is pointed
// at a closed port on 127.0.0.1, so the figure holds no network time.
// Run it with QT_QPA_PLATFORM=offscreen where there is no display.
#include "base/error.h"
#include "process_stats.h"
#include "services/embedder.h"
#include "support/testing.h"
#include "ui/windows/main_window.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

QByteArray number_or_null(std::optional<double> value)
{
    return value ? QByteArray::number(*value) : QByteArrayLiteral("null");
}

// Quits the event loop at the first paint of the watched widget.
class FirstPaint : public QObject
{
public:
    std::optional<double> age_ms;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !age_ms) {
            age_ms = process_age_ms();
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char **argv)
{
    const std::optional<double> main_ms = process_age_ms();
    if (qEnvironmentVariableIsEmpty("ORVINTA_UPDATE_URL"))
        qputenv("ORVINTA_UPDATE_URL", "http://127.0.0.1:9/version.json");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvinta"));
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: bench_startup MODEL_DIR | --missing\n");
        return 2;
    }
    const bool present = args[0] != QLatin1String("--missing");
    try {
        TemporaryHome home;
        if (present) {
            const QString target = QFileInfo(args[0]).absoluteFilePath();
            if (!QFileInfo::exists(target + QStringLiteral("/onnx/model_q4.onnx")))
                throw Error(QStringLiteral("no onnx/model_q4.onnx in ") + args[0]);
            const QString link = Embedder::get_model_dir();
            QDir().mkpath(QFileInfo(link).path());
            if (!QFile::link(target, link))
                throw Error(QStringLiteral("cannot link the model directory ") + args[0]);
        }

        const auto t0 = Clock::now();
        MainWindow window(Configuration::from_environment());
        const double construct_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        FirstPaint first_paint;
        window.installEventFilter(&first_paint);
        window.show();
        QTimer::singleShot(60000, &app, &QCoreApplication::quit);
        QApplication::exec();
        if (!first_paint.age_ms)
            throw Error("the window was not painted within a minute");

        std::printf("{\"bench\": \"window\", \"impl\": \"cpp\", \"model\": \"%s\", \"main_ms\": %s, "
                    "\"construct_ms\": %s, \"shown_ms\": %s, \"peak_rss_mb\": %s}\n",
                    present ? "present" : "missing", number_or_null(main_ms).constData(),
                    QByteArray::number(rounded(construct_ms, 1)).constData(),
                    number_or_null(first_paint.age_ms).constData(),
                    QByteArray::number(peak_rss_mb()).constData());
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_startup: %s\n", error.what());
        return 1;
    }
}
