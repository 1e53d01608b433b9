#include "support/application.h"

#include "base/error.h"
#include "platform/files.h"

#include <QFile>
#include <QProcessEnvironment>

Application::Application(const QString &home, const QStringList &arguments, const QString &program)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.remove(QStringLiteral("XDG_DATA_HOME"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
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

qint64 lock_holder(const QString &path)
{
    QFile file;
    try {
        platform::open_file(file, path, QIODevice::ReadOnly);
    } catch (const Error &) {
        return 0;
    }
    return file.readLine().trimmed().toLongLong();
}
