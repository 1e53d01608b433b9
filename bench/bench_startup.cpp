// Start-up of the real window: from process start to the window's first
// paint, with the model present (the embedder loads, the store is laid, the
// update check runs) or missing. One JSON line on standard output:
//
//   bench_startup MODEL_DIR     the model in MODEL_DIR, a scratch data directory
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
#include "bench/support/process_stats.h"
#include "bench/support/scratch_store.h"
#include "bench/support/timing.h"
#include "services/configuration.h"
#include "ui/windows/main_window.h"

#include <QApplication>
#include <QEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <optional>

namespace {

using bench::Clock;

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
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvinta"));
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: bench_startup MODEL_DIR | --missing\n");
        return 2;
    }
    const bool present = args[0] != QLatin1String("--missing");
    try {
        // Orvinta's files in a scratch directory; the endpoints as the
        // application takes them, the model where it lies.
        const QTemporaryDir scratch;
        if (!scratch.isValid())
            throw Error("cannot create a scratch directory");
        Configuration configuration = Configuration::in_data_dir(scratch.filePath(QStringLiteral("data")));
        configuration.endpoints = Configuration::from_environment().endpoints;
        if (qEnvironmentVariableIsEmpty("ORVINTA_UPDATE_URL"))
            configuration.endpoints.update_url = QStringLiteral("http://127.0.0.1:9/version.json");
        configuration.update_download_path = scratch.filePath(QStringLiteral("Downloads/Orvinta-Update.dmg"));
        if (present)
            configuration.model_dir = bench::model_dir_argument(args[0]);

        const auto t0 = Clock::now();
        MainWindow window(configuration);
        const double construct_ms = bench::ms_since(t0);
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
                    number_or_null(first_paint.age_ms).constData(), QByteArray::number(peak_rss_mb()).constData());
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_startup: %s\n", error.what());
        return 1;
    }
}
