// Orvinta's own command line: its options, the help text, and installing a
// model archive from a terminal, stopped cleanly by a signal.
#include "command_line.h"

#include "base/error.h"
#include "base/file_name.h"
#include "base/report.h"
#include "base/text.h"
#include "platform/single_instance.h"
#include "platform/stop_on_signals.h"
#include "services/model_layout.h"
#include "services/updater.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include <unistd.h>

namespace {

const QString INSTALL_OPTION = QStringLiteral("--install-model");

// Below this many unpacked bytes an install is over before a progress line
// could tell anything.
constexpr std::uint64_t LARGE_ARCHIVE_BYTES = std::uint64_t(16) << 20;

// The usual exit status of a command line that names an unknown option.
constexpr int UNKNOWN_OPTION_STATUS = 2;

// The toolkit's own options, which go to it: QGuiApplication's and
// QApplication's, and those of its X11 platform. The toolkit takes each
// with one or two leading dashes; one marked `takes_value` is followed by
// its value, or given it after "=".
struct ToolkitOption
{
    const char *name;
    bool takes_value;
};
// clang-format off
constexpr ToolkitOption TOOLKIT_OPTIONS[] = {
    {"platform", true}, {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true}, {"qwindowtitle", true}, {"reverse", false},
    {"session", true}, {"style", true}, {"stylesheet", true}, {"widgetcount", false},
    {"qmljsdebugger", true}, {"testability", false}, {"dialogs", true}, {"fontengine", true},
    {"display", true}, {"geometry", true}, {"title", true}, {"icon", true}, {"name", true},
    {"visual", true}, {"nograb", false}, {"dograb", false}, {"sync", false},
};
// clang-format on

// How `argument` stands to the toolkit: not one of its options, one that
// is complete as it stands, or one whose value is the next argument.
enum class ToolkitArgument { NotOurs, Complete, ValueFollows };
ToolkitArgument toolkit_argument(const QString &argument)
{
    QStringView name(argument);
    name = name.mid(name.startsWith(QLatin1String("--")) ? 2 : 1);
    // The process serial number that macOS's launcher may add.
    if (name.startsWith(QLatin1String("psn_")))
        return ToolkitArgument::Complete;
    const qsizetype equals = name.indexOf(QLatin1Char('='));
    const QStringView bare = equals < 0 ? name : name.left(equals);
    for (const ToolkitOption &option : TOOLKIT_OPTIONS) {
        if (bare != QLatin1String(option.name))
            continue;
        if (!option.takes_value)
            return equals < 0 ? ToolkitArgument::Complete : ToolkitArgument::NotOurs;
        return equals < 0 ? ToolkitArgument::ValueFollows : ToolkitArgument::Complete;
    }
    return ToolkitArgument::NotOurs;
}

CommandLine refusal(const QString &problem)
{
    CommandLine line;
    line.action = CommandLine::Action::Refuse;
    line.problem = problem;
    return line;
}

CommandLine unknown_option(const QString &option)
{
    CommandLine line = refusal(QStringLiteral("unknown option %1").arg(option));
    line.refusal_status = UNKNOWN_OPTION_STATUS;
    return line;
}

// How far the unpack of a large archive has got, on one line: rewritten in
// place on a terminal, else one line for every tenth.
class UnpackProgressLine
{
public:
    void show(std::uint64_t unpacked, std::uint64_t total)
    {
        if (total < LARGE_ARCHIVE_BYTES)
            return;
        const int percent = percent_of(unpacked, total);
        const int step = terminal ? percent : percent / 10 * 10;
        if (step == shown)
            return;
        shown = step;
        const QString text =
            QStringLiteral("Unpacking: %1% (%2 of %3 MB)").arg(percent, 3).arg(megabytes(unpacked), megabytes(total));
        std::printf(terminal ? "\r%s" : "%s\n", qUtf8Printable(text));
        std::fflush(stdout);
        open = terminal;
    }

    // Ends a line that is being rewritten, so that what follows starts on
    // a line of its own.
    void end()
    {
        if (open)
            std::printf("\n");
        open = false;
        std::fflush(stdout);
    }

private:
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    int shown = -1;
    bool open = false;
};

void report_not_installed(const QString &reason, const QString &model_dir)
{
    report(QStringLiteral("the model was not installed: ") + reason);
    if (QFileInfo::exists(model_layout::model_file(model_dir)))
        report_line(QStringLiteral("The model installed before is left as it was."));
}

int install(const QString &archive, const Configuration &configuration, const platform::StopOnSignals &stop_signals)
{
    platform::SingleInstance instance(configuration.data_dir);
    // Never under a running window, which has the model mapped or may be
    // downloading one into the same place.
    if (!instance.hold()) {
        const QString holder = instance.holder() ? QStringLiteral(" (process %1)").arg(instance.holder()) : QString();
        report_line(QStringLiteral("Orvinta is running with the data directory %1%2: close it, then install the model "
                                   "again.")
                        .arg(instance.data_dir(), holder));
        return 1;
    }

    const QString &model_dir = configuration.make_data_dir().model_dir;
    const QString source = QFileInfo(archive).absoluteFilePath();
    std::printf("Installing the model archive %s\ninto %s\n", qUtf8Printable(display_text(source)),
                qUtf8Printable(display_text(model_dir)));
    std::fflush(stdout);
    UnpackProgressLine progress_line;
    std::optional<InstalledModel> installed;
    const auto on_stage = [&](InstallStage stage, std::uint64_t unpacked, std::uint64_t total) {
        if (stage == InstallStage::Unpacking) {
            progress_line.show(unpacked, total);
            return;
        }
        progress_line.end();
        std::printf("Loading the model to check it...\n");
        std::fflush(stdout);
    };
    try {
        installed = Updater(configuration)
                        .install_model_archive(source, configuration.models_dir, stop_signals.token(), on_stage);
    } catch (const std::exception &) {
        progress_line.end();
        report_not_installed(failure_text(std::current_exception()), model_dir);
        return 1;
    }
    if (!installed) {
        progress_line.end();
        const QString signal_name = QString::fromLocal8Bit(::strsignal(stop_signals.signal_number()));
        report_not_installed(QStringLiteral("stopped by %1").arg(signal_name), model_dir);
        return 1;
    }
    std::printf("The model is installed. Start Orvinta to index and search your documents.\n");
    return 0;
}

} // namespace

CommandLine CommandLine::parse(const QStringList &arguments)
{
    std::optional<QString> archive;
    bool help = false;
    bool version = false;
    // After "--" nothing is an option.
    bool options_ended = false;
    QStringList others;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        std::optional<QString> given;
        if (argument == INSTALL_OPTION) {
            if (i + 1 == arguments.size())
                return refusal(QStringLiteral("--install-model needs the path of a model archive"));
            given = arguments.at(++i);
        } else if (argument.startsWith(INSTALL_OPTION + QLatin1Char('='))) {
            given = argument.mid(INSTALL_OPTION.size() + 1);
        } else if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            help = true;
        } else if (argument == QLatin1String("--version") || argument == QLatin1String("-v")) {
            version = true;
        } else if (!options_ended && argument.size() > 1 && argument.startsWith(QLatin1Char('-'))) {
            if (argument == QLatin1String("--")) {
                options_ended = true;
                others << argument;
                continue;
            }
            const ToolkitArgument toolkit = toolkit_argument(argument);
            if (toolkit == ToolkitArgument::NotOurs)
                return unknown_option(argument);
            others << argument;
            if (toolkit == ToolkitArgument::ValueFollows && i + 1 < arguments.size())
                others << arguments.at(++i);
        } else {
            others << argument;
        }
        if (given && archive)
            return refusal(QStringLiteral("--install-model takes one archive"));
        if (given)
            archive = given;
    }
    CommandLine line;
    if (help) {
        line.action = Action::ShowHelp;
    } else if (version) {
        line.action = Action::ShowVersion;
    } else if (archive) {
        if (archive->isEmpty())
            return refusal(QStringLiteral("--install-model needs the path of a model archive"));
        if (!others.isEmpty())
            return refusal(QStringLiteral("unexpected argument beside --install-model: %1").arg(others.first()));
        line.action = Action::InstallModel;
        line.archive = *archive;
    }
    return line;
}

CommandLine CommandLine::parse(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << decode_file_name(argv[i]);
    return parse(arguments);
}

QString usage_text(const Configuration &configuration)
{
    // clang-format off
    return QStringLiteral(
               "Usage: orvinta [toolkit options]\n"
               "       orvinta --install-model ARCHIVE\n"
               "\n"
               "Without options of its own Orvinta opens its window; the toolkit's options\n"
               "(-platform, -style...) go to the toolkit.\n"
               "\n"
               "  --install-model ARCHIVE  install the model from a model archive on this\n"
               "                           computer instead of downloading it: a ZIP archive\n"
               "                           with %1 and %2 at its\n"
               "                           root. The model must load before it replaces the\n"
               "                           one in\n"
               "                           %3.\n"
               "                           Not while Orvinta runs.\n"
               "  -v, --version            show the version of this Orvinta\n"
               "  -h, --help               show this text\n")
        .arg(model_layout::model_file_name(), model_layout::tokenizer_file_name(),
             display_text(configuration.model_dir));
    // clang-format on
}

int install_model_command(int argc, char *argv[], const QString &archive, const Configuration &configuration)
{
    int status = 1;
    // An interrupt at the terminal (SIGINT), SIGTERM and a terminal that goes
    // away (SIGHUP) stop the install instead of ending the process where it
    // stands: the install then removes its unpack and lets go of the data
    // directory, leaving the installed model as it was.
    std::optional<platform::StopOnSignals> stop_signals;
    try {
        stop_signals.emplace();
        QCoreApplication application(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Orvinta"));
        status = install(archive, configuration, *stop_signals);
    } catch (...) {
        report(QStringLiteral("the model was not installed: ") + failure_text(std::current_exception()));
    }
    // The unpack is gone and the lock released: the process now ends as the
    // signal asked, so that whoever sent it sees that it did.
    const int stopped_by = stop_signals ? stop_signals->finish() : 0;
    if (stopped_by != 0 && status != 0) {
        std::fflush(nullptr);
        std::signal(stopped_by, SIG_DFL);
        std::raise(stopped_by);
    }
    return status;
}
