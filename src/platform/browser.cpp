#include "platform/browser.h"

#include "services/file_name.h"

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
#ifdef __APPLE__
    QProcess::startDetached(QStringLiteral("/usr/bin/open"), {url});
#else
    QProcess::startDetached(QStringLiteral("xdg-open"), {url});
#endif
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
