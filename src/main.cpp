// Start-up: the configuration decided once, the command line's choice, the
// single instance, the window and its event loop, and the workers' end.
#include "base/error.h"
#include "base/file_name.h"
#include "base/report.h"
#include "command_line.h"
#include "platform/memory.h"
#include "platform/single_instance.h"
#include "services/configuration.h"
#include "services/version.h"
#include "ui/windows/main_window.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// How long a start waits for a model install from the terminal (orvinta
// --install-model) to end. An install unpacks one archive and loads the model
// once: one still running by then is stuck, and the start says so rather than
// wait unseen for ever.
constexpr std::chrono::minutes INSTALL_PATIENCE(10);

// In front of the other windows, restored when it was minimised.
void bring_to_front(QWidget &window)
{
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
    platform::activate_application();
}

// Start-up: the application object, its name and version, the one window and
// the event loop. A failure before the loop runs ends the process with a
// report on the standard error output and exit status 1.
int run_window(int argc, char *argv[], const Configuration &configuration)
{
    try {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Orvinta"));
        // Lets Wayland desktops match the window to its menu entry and icon.
        QGuiApplication::setDesktopFileName(QStringLiteral("app.orvinta.Orvinta"));
        QApplication::setApplicationVersion(get_version(configuration.version_file));

        // One running Orvinta per data directory: a second one would lay the
        // store afresh under the first and rewrite the model files it has
        // mapped. A later start hands over to the running one and ends here,
        // before the window opens the store or looks at the model.
        platform::SingleInstance instance(configuration.data_dir);
        platform::SingleInstance::Claim claim = instance.claim();
        const auto holder = [&instance] {
            return instance.holder() ? QStringLiteral(" (process %1)").arg(instance.holder()) : QString();
        };
        if (claim == platform::SingleInstance::Claim::InstallRunning) {
            // It ends by itself; the window then finds the model it installed.
            report(QStringLiteral("a model is being installed into the data directory %1%2: the window opens once "
                                  "the install has finished.")
                       .arg(instance.data_dir(), holder()));
            claim = instance.claim(std::chrono::seconds(6), INSTALL_PATIENCE);
        }
        switch (claim) {
        case platform::SingleInstance::Claim::Acquired:
            break;
        case platform::SingleInstance::Claim::InstallRunning:
            report_line(QStringLiteral("The model install into the data directory %1%2 has not finished within %3 "
                                       "minutes: start Orvinta again once it has, or end it.")
                            .arg(instance.data_dir(), holder())
                            .arg(INSTALL_PATIENCE.count()));
            return 1;
        case platform::SingleInstance::Claim::HandedOver:
            std::printf("Orvinta is already running with the data directory %s: its window was brought to the front.\n",
                        qUtf8Printable(display_text(instance.data_dir())));
            return 0;
        case platform::SingleInstance::Claim::Unreachable:
            report_line(QStringLiteral("Orvinta is already running with the data directory %1%2, but its window could "
                                       "not be reached. If it does not come up, end that process, then start Orvinta "
                                       "again.")
                            .arg(instance.data_dir(), holder()));
            return 1;
        }

        MainWindow window(configuration);
        QObject::connect(&instance, &platform::SingleInstance::activation_requested, &window,
                         [&window] { bring_to_front(window); });
        window.show();
        const int result = QApplication::exec();
        // While the workers are being stopped a later start waits for the
        // lock instead of being told to look at a closing window.
        instance.stop_listening();

        // Workers still running when the window closes are asked to end; one
        // that does not within a few seconds (a long embedding, a stalled
        // transfer) is abandoned with the process. Every stored document is
        // its own transaction, so no half-written row can remain.
        if (!window.stop_workers(std::chrono::seconds(5))) {
            std::fflush(nullptr);
            std::_Exit(result);
        }
        return result;
    } catch (...) {
        report(failure_text(std::current_exception()));
        return 1;
    }
}

} // namespace

// The window, unless the command line asks for something of Orvinta's own.
// Where files live and which servers are asked is decided here, once.
int main(int argc, char *argv[])
{
    platform::map_large_blocks_alone();
    const Configuration configuration = Configuration::from_environment();
    const CommandLine command = CommandLine::parse(argc, argv);
    switch (command.action) {
    case CommandLine::Action::StartWindow:
        break;
    case CommandLine::Action::ShowHelp:
        std::printf("%s", qUtf8Printable(usage_text(configuration)));
        return 0;
    case CommandLine::Action::ShowVersion:
        try {
            std::printf("Orvinta %s\n", qUtf8Printable(display_text(get_version(configuration.version_file))));
            return 0;
        } catch (...) {
            report(failure_text(std::current_exception()));
            return 1;
        }
    case CommandLine::Action::InstallModel:
        return install_model_command(argc, argv, command.archive, configuration);
    case CommandLine::Action::Refuse:
        report(command.problem + QStringLiteral(" (see orvinta --help)"));
        return command.refusal_status;
    }
    return run_window(argc, argv, configuration);
}
