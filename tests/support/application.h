// One run of the built application in a process of its own, for the tests
// that start Orvinta as a user does.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

/// One run of the built application (bin/orvinta, or a copy of it at
/// `program`) with `home` as HOME, headless, its update check kept off the
/// network. Killed when it goes.
class Application
{
public:
    /// Offscreen: the toolkit draws into memory. None: no display at all,
    /// as on a text console, where the toolkit cannot start a window.
    enum class Display { Offscreen, None };

    explicit Application(const QString &home, const QStringList &arguments = {},
                         const QString &program = QStringLiteral(ORVINTA_APP_PATH),
                         Display display = Display::Offscreen);
    ~Application() { kill(); }
    Application(const Application &) = delete;
    Application &operator=(const Application &) = delete;

    qint64 pid() const { return process.processId(); }
    bool running() const { return process.state() == QProcess::Running; }

    bool finishes_within(int milliseconds) { return process.waitForFinished(milliseconds); }
    /// The exit status; -1 after a crash or a kill.
    int exit_code() const { return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1; }
    QString output() { return QString::fromUtf8(process.readAllStandardOutput()); }
    QString errors() { return QString::fromUtf8(process.readAllStandardError()); }

    /// SIGKILL: the process gets no chance to clean anything up.
    void kill();

private:
    QTemporaryDir runtime_dir;
    QProcess process;
};

/// The process named in the lock file at `path`; 0 without one.
qint64 lock_holder(const QString &path);

/// Sends the running process `pid` the signal `signal_number` while it is in
/// the middle of writing a file: once `written()` (the bytes of it so far) is
/// above 0 and below `size`, the process is paused (SIGSTOP), checked still
/// to be there, signalled and let go on (SIGCONT). False, and nothing sent,
/// when `ended()` (asked between looks) says it ended first.
bool signal_while_writing(qint64 pid, int signal_number, qint64 size, const std::function<qint64()> &written,
                          const std::function<bool()> &ended);
