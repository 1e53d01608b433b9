// The desktop's opener, started and watched for its end
// (platform/browser.h).
#include "platform/browser.h"

#include "base/error.h"
#include "base/file_name.h"
#include "platform/paths.h"

#include <QMutex>
#include <QProcess>

namespace platform {
namespace {

QMutex opener_lock;
std::function<void(const QString &)> &opener_override()
{
    static std::function<void(const QString &)> opener;
    return opener;
}

} // namespace

void open_url(const QString &url, QObject *context, std::function<void(const QString &reason)> failed)
{
    std::function<void(const QString &)> opener;
    {
        QMutexLocker locker(&opener_lock);
        opener = opener_override();
    }
    if (opener) {
        opener(url);
        return;
    }
    // The address goes to the helper as one argument, never through a shell.
    // The process object has no parent and goes only once the opener has
    // ended: destroyed earlier it would kill the opener, which may wait for
    // the application it started.
    auto *opener_process = new QProcess;
#ifdef __APPLE__
    opener_process->setProgram(QStringLiteral("/usr/bin/open"));
#else
    opener_process->setProgram(QStringLiteral("xdg-open"));
#endif
    opener_process->setArguments({url});
    // Whatever it has to say goes where this process's own output goes.
    opener_process->setProcessChannelMode(QProcess::ForwardedChannels);
    QObject::connect(opener_process, &QProcess::finished, opener_process, &QObject::deleteLater);
    if (context && failed) {
        const QString program = opener_process->program();
        QObject::connect(opener_process, &QProcess::finished, context,
                         [program, failed](int exit_code, QProcess::ExitStatus status) {
                             if (status == QProcess::CrashExit)
                                 failed(QStringLiteral("%1 ended abnormally").arg(program));
                             else if (exit_code != 0)
                                 failed(QStringLiteral("%1 exited with status %2").arg(program).arg(exit_code));
                         });
    }
    opener_process->start();
    if (!opener_process->waitForStarted()) {
        const QString reason =
            QStringLiteral("%1 could not be started: %2").arg(opener_process->program(), opener_process->errorString());
        delete opener_process;
        throw Error(reason);
    }
}

void set_url_opener(std::function<void(const QString &)> opener)
{
    QMutexLocker locker(&opener_lock);
    opener_override() = std::move(opener);
}

QString local_file_url(const QString &path)
{
    QByteArray bytes = encode_file_name(path);
    if (!bytes.startsWith('/'))
        bytes.prepend(encode_file_name(current_dir()) + '/');
    return QStringLiteral("file://") + QString::fromLatin1(bytes.toPercentEncoding("/"));
}

} // namespace platform
