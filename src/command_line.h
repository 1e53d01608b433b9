// Orvinta's own command line: the options it reads, the help text and the
// model install from a terminal.
#pragma once

#include "services/configuration.h"

#include <QString>
#include <QStringList>

/// What Orvinta's command line asks for. Only Orvinta's own options are
/// read here; when there are none, every argument goes to the toolkit, which
/// takes its own options (-platform, -style...) from them. An option that is
/// neither Orvinta's nor the toolkit's is refused here, before anything
/// needs a display.
struct CommandLine
{
    enum class Action {
        StartWindow,  ///< no option of Orvinta's own: the window, as always
        ShowHelp,     ///< --help or -h
        ShowVersion,  ///< --version or -v
        InstallModel, ///< --install-model ARCHIVE
        Refuse,       ///< an option used wrongly or unknown; `problem` says how
    };

    Action action = Action::StartWindow;
    /// The archive of --install-model, as given.
    QString archive;
    QString problem;
    /// The exit status of a refusal: 2 for an option that is unknown, 1 for
    /// one of Orvinta's used wrongly.
    int refusal_status = 1;

    /// Reads the arguments after the program's name.
    static CommandLine parse(const QStringList &arguments);
    static CommandLine parse(int argc, char *argv[]);
};

/// The text --help prints, naming the model directory of `configuration`.
QString usage_text(const Configuration &configuration);

/// Runs `orvinta --install-model ARCHIVE` on the files of `configuration`:
/// takes the data directory (never
/// beside a running window), installs the archive as a downloaded one is
/// installed, and tells the terminal what it does. Returns the exit status:
/// 0 once the model is installed, 1 with the reason on the standard error
/// output otherwise.
int install_model_command(int argc, char *argv[], const QString &archive, const Configuration &configuration);
