// The lock file and the local socket of the single instance
// (platform/single_instance.h).
#include "platform/single_instance.h"

#include "base/error.h"
#include "base/file_name.h"
#include "platform/paths.h"
#include "platform/private_files.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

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

// What the lock file says its holder is: a window, which listens, or a model
// install, which does not and ends by itself.
const QByteArray WINDOW_PURPOSE = QByteArrayLiteral("window");
const QByteArray INSTALL_PURPOSE = QByteArrayLiteral("install");

using Clock = std::chrono::steady_clock;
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
{
}

// The socket closes before the lock goes with its member.
SingleInstance::~SingleInstance() = default;

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds patience,
                                            std::chrono::milliseconds install_patience)
{
    prepare();
    const Clock::time_point install_deadline = Clock::now() + install_patience;
    Clock::time_point deadline = Clock::now() + patience;
    for (;;) {
        if (lock->lock(WINDOW_PURPOSE)) {
            listen();
            return Claim::Acquired;
        }
        // An install listens to nobody, and lets go once it has finished.
        if (install_holds()) {
            if (Clock::now() >= install_deadline)
                return Claim::InstallRunning;
            std::this_thread::sleep_for(RETRY_INTERVAL);
            // A window that takes over from the install gets its own time.
            deadline = Clock::now() + patience;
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
        if (Clock::now() >= deadline)
            return Claim::Unreachable;
        std::this_thread::sleep_for(RETRY_INTERVAL);
    }
}

bool SingleInstance::hold()
{
    prepare();
    return lock->lock(INSTALL_PURPOSE);
}

qint64 SingleInstance::holder() const
{
    return lock ? lock->holder().pid : 0;
}

bool SingleInstance::install_holds() const
{
    return lock && lock->holder().purpose == INSTALL_PURPOSE;
}

void SingleInstance::prepare()
{
    make_private_directory(directory);
    if (lock)
        return;
    socket_path = reachable_name(directory, directory_handle) + QLatin1Char('/') + SOCKET_NAME;
    lock = std::make_unique<LockFile>(directory + QLatin1Char('/') + LOCK_NAME);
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
