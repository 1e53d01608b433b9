#include "platform/browser.h"

#include "base/error.h"
#include "base/file_name.h"

#include <QDir>
#include <QFile>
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

void open_url(const QString &url)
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
    QProcess opener_process;
#ifdef __APPLE__
    opener_process.setProgram(QStringLiteral("/usr/bin/open"));
#else
    opener_process.setProgram(QStringLiteral("xdg-open"));
#endif
    opener_process.setArguments({url});
    if (!opener_process.startDetached())
        throw Error(QStringLiteral("%1 could not be started: %2")
                        .arg(opener_process.program(), opener_process.errorString()));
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
        bytes.prepend(QFile::encodeName(QDir::currentPath()) + '/');
    return QStringLiteral("file://") + QString::fromLatin1(bytes.toPercentEncoding("/"));
}

} // namespace platform
