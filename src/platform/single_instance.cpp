// The lock file and the local socket of the single instance
// (platform/single_instance.h).
#include "platform/single_instance.h"

#include "base/error.h"
#include "base/file_name.h"
#include "platform/paths.h"
#include "platform/private_files.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>

#ifdef __APPLE__
#include <objc/message.h>
#include <objc/runtime.h>
#endif

namespace platform {
namespace {

const QString LOCK_NAME = QStringLiteral("orvinta.lock");
const QString SOCKET_NAME = QStringLiteral("orvinta.socket");
const QString INSTALL_MARK_NAME = QStringLiteral("orvinta.installing");

constexpr std::chrono::milliseconds RETRY_INTERVAL(100);
constexpr int CONNECT_TIMEOUT_MS = 2000;

// The name under which Qt's file classes reach `directory`: itself, unless
// Qt would turn it into other bytes (a name that is not UTF-8, which only
// Linux allows); then the name of this process's own handle of it, which
// `handle` keeps open.
QString reachable_name(const QString &directory, FileDescriptor &handle)
{
    const QByteArray bytes = encode_file_name(directory);
    if (QFile::encodeName(directory) == bytes)
        return directory;
#ifdef __linux__
    handle = FileDescriptor(::open(bytes.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.get() < 0)
        throw file_error(directory, errno);
    return QStringLiteral("/proc/self/fd/%1").arg(handle.get());
#else
    return directory;
#endif
}

} // namespace

SingleInstance::SingleInstance(const QString &data_dir)
    : directory(QDir::isRelativePath(data_dir) ? current_dir() + QLatin1Char('/') + data_dir : data_dir)
    , lock_path(directory + QLatin1Char('/') + LOCK_NAME)
{
}

SingleInstance::~SingleInstance()
{
    // Before the lock goes with its member.
    if (marked_install)
        QFile::remove(reachable_install_mark);
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds patience, bool wait_for_install)
{
    prepare();
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (take_lock()) {
            // A mark left by an install that was killed names nobody now.
            QFile::remove(reachable_install_mark);
            listen();
            return Claim::Acquired;
        }
        // An install listens to nobody, and lets go once it has finished.
        if (holder_installing) {
            if (!wait_for_install)
                return Claim::InstallRunning;
            std::this_thread::sleep_for(RETRY_INTERVAL);
            deadline = std::chrono::steady_clock::now() + patience;
            continue;
        }

        QLocalSocket socket;
        socket.connectToServer(socket_path);
        if (socket.waitForConnected(CONNECT_TIMEOUT_MS)) {
            // Being connected is the request; the running process answers
            // it from its event loop, also after this process has gone.
            socket.disconnectFromServer();
            return Claim::HandedOver;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return Claim::Unreachable;
        std::this_thread::sleep_for(RETRY_INTERVAL);
    }
}

bool SingleInstance::hold()
{
    prepare();
    if (!take_lock())
        return false;
    // The lock file names its holder's process by its program, the same
    // for an install as for a window; this names it as an install. One left
    // by an install that was killed names a process that no longer holds
    // the lock.
    QFile mark(reachable_install_mark);
    if (!mark.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || mark.write(QByteArray::number(QCoreApplication::applicationPid())) < 0)
        throw Error(
            QStringLiteral("%1: cannot mark the install").arg(directory + QLatin1Char('/') + INSTALL_MARK_NAME));
    marked_install = true;
    return true;
}

void SingleInstance::prepare()
{
    make_private_directory(directory);
    if (lock)
        return;
    const QString reachable_dir = reachable_name(directory, directory_handle);
    reachable_lock_path = reachable_dir + QLatin1Char('/') + LOCK_NAME;
    reachable_install_mark = reachable_dir + QLatin1Char('/') + INSTALL_MARK_NAME;
    socket_path = reachable_dir + QLatin1Char('/') + SOCKET_NAME;
    lock = std::make_unique<QLockFile>(reachable_lock_path);
    // A lock is stale only when its holder no longer runs (or the machine
    // has restarted since), never merely because it is old: the running
    // process holds it for as long as it runs.
    lock->setStaleLockTime(0);
}

bool SingleInstance::take_lock()
{
    for (;;) {
        // tryLock takes over a lock whose holder has gone.
        if (lock->tryLock(0)) {
            holder_pid = 0;
            holder_installing = false;
            return true;
        }
        if (lock->error() == QLockFile::PermissionError)
            throw Error(QStringLiteral("%1: cannot create the lock file: permission denied").arg(lock_path));
        if (lock->error() != QLockFile::LockFailedError)
            throw Error(QStringLiteral("%1: cannot create the lock file").arg(lock_path));
        if (lock->getLockInfo(&holder_pid, nullptr, nullptr)) {
            holder_installing = holder_pid != 0 && install_mark_holder() == holder_pid;
            return false;
        }
        holder_pid = 0;
        holder_installing = false;
        // A lock file without its holder's details is one whose maker ended
        // between creating and writing it, unless that is happening right
        // now. Removal fails while a live holder keeps it locked.
        const QDateTime modified = QFileInfo(reachable_lock_path).lastModified();
        if (!modified.isValid() || modified.secsTo(QDateTime::currentDateTime()) <= 5 || !lock->removeStaleLockFile())
            return false;
    }
}

qint64 SingleInstance::install_mark_holder() const
{
    QFile mark(reachable_install_mark);
    if (!mark.open(QIODevice::ReadOnly))
        return 0;
    return mark.read(32).trimmed().toLongLong();
}

void SingleInstance::listen()
{
    server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file still there was left by a holder that did not end
    // cleanly: the lock is ours now, so it is nobody's.
    QLocalServer::removeServer(socket_path);
    if (!server->listen(socket_path)) {
        // Orvinta runs without the socket; a later start then says that it
        // is already running instead of bringing the window forward.
        server.reset();
        return;
    }
    connect(server.get(), &QLocalServer::newConnection, this, &SingleInstance::answer_connections);
}

void SingleInstance::answer_connections()
{
    bool asked = false;
    while (QLocalSocket *connection = server->nextPendingConnection()) {
        connection->abort();
        connection->deleteLater();
        asked = true;
    }
    if (asked)
        emit activation_requested();
}

void SingleInstance::stop_listening()
{
    if (server)
        server->close();
    server.reset();
}

void activate_application()
{
#ifdef __APPLE__
    Class application_class = objc_getClass("NSApplication");
    if (!application_class)
        return;
    id application =
        reinterpret_cast<id (*)(Class, SEL)>(objc_msgSend)(application_class, sel_registerName("sharedApplication"));
    const SEL activate = sel_registerName("activate"); // macOS 14 and later
    if (class_respondsToSelector(object_getClass(application), activate))
        reinterpret_cast<void (*)(id, SEL)>(objc_msgSend)(application, activate);
    else
        reinterpret_cast<void (*)(id, SEL, BOOL)>(objc_msgSend)(application,
                                                                sel_registerName("activateIgnoringOtherApps:"), YES);
#endif
}

} // namespace platform
