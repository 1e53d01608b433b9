#include "services/updater.h"
#include "ui/windows/main_window.h"

#include <QApplication>

#include <cstdio>
#include <exception>

// Start-up: the application object, its name and version, the one window and
// the event loop. A failure before the loop runs ends the process with a
// report on the standard error output and exit status 1.
int main(int argc, char *argv[])
{
    try {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Orvinta"));
        QApplication::setApplicationVersion(get_version());

        MainWindow window;
        window.show();
        return QApplication::exec();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Orvinta: %s\n", error.what());
        return 1;
    }
}
