#include "services/updater.h"
#include "ui/windows/main_window.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

// Start-up: the application object, its name and version, the one window and
// the event loop. A failure before the loop runs ends the process with a
// report on the standard error output and exit status 1.
int main(int argc, char *argv[])
{
    try {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Orvinta"));
        // Lets Wayland desktops match the window to its menu entry and icon.
        QGuiApplication::setDesktopFileName(QStringLiteral("app.orvinta.Orvinta"));
        QApplication::setApplicationVersion(get_version());

        MainWindow window;
        window.show();
        const int result = QApplication::exec();

        // Workers still running when the window closes are asked to end; one
        // that does not within a few seconds (a long embedding, a stalled
        // transfer) is abandoned with the process. Every stored document is
        // its own transaction, so no half-written row can remain.
        if (!window.stop_workers(std::chrono::seconds(5))) {
            std::fflush(nullptr);
            std::_Exit(result);
        }
        return result;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Orvinta: %s\n", error.what());
        return 1;
    }
}
