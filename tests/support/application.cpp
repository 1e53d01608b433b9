// Starting and ending a run of the built application
// (support/application.h).
#include "support/application.h"

#include "base/error.h"
#include "platform/files.h"

#include <QFile>
#include <QProcessEnvironment>

#include <csignal>

#include <signal.h>

// Runs the application as a child process in an adjusted copy of the test's environment, ends it
// with SIGKILL, and offers helpers that signal a process in mid-write and read a process number
// from a lock file. XDG_DATA_HOME is removed so that it cannot point away from the given HOME. The
// constructor returns only once the process has started, and aborts the test program otherwise.
Application::Application(const QString &home, const QStringList &arguments, const QString &program, Display display)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.remove(QStringLiteral("XDG_DATA_HOME"));
    if (display == Display::Offscreen) {
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            environment.remove(QString::fromLatin1(name));
    }
    // Keeps Qt's own notice about a missing runtime directory off stderr.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir.path());
    // Nothing may reach the network from a test.
    environment.insert(QStringLiteral("ORVINTA_UPDATE_URL"), QStringLiteral("http://127.0.0.1:9/version.json"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted())
        qFatal("cannot start the application");
}

void Application::kill()
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
}

bool signal_while_writing(qint64 pid, int signal_number, qint64 size, const std::function<qint64()> &written,
                          const std::function<bool()> &ended)
{
    while (!ended()) {
        const qint64 so_far = written();
        if (so_far <= 0 || so_far >= size)
            continue;
        ::kill(pid_t(pid), SIGSTOP);
        // Read again because the writer may have finished between the first look and the pause:
        // with a size of 100, 60 may have become 100. Then no signal is sent, the process resumes
        // and the loop looks again.
        const qint64 stopped_at = written();
        const bool midway = stopped_at > 0 && stopped_at < size;
        if (midway)
            ::kill(pid_t(pid), signal_number);
        ::kill(pid_t(pid), SIGCONT);
        if (midway)
            return true;
    }
    return false;
}

qint64 lock_holder(const QString &path)
{
    QFile file;
    try {
        platform::open_file(file, path, QIODevice::ReadOnly);
    } catch (const Error &) {
        return 0;
    }
    // An empty or non-numeric first line also gives 0, as toLongLong does on failure.
    return file.readLine().trimmed().toLongLong();
}
