// One running Orvinta per data directory: the lock, the local socket that
// brings the running window to the front, and the hold of a model install.
#pragma once

#include "base/file_descriptor.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QLocalServer;
class QLockFile;

namespace platform {

/// One running Orvinta per application data directory. The process that
/// claims the directory first holds a lock file in it and listens on a local
/// socket beside the lock; a later start with the same directory finds the
/// lock taken, connects to that socket so that the running process brings
/// its window to the front, and ends without touching anything else in the
/// directory. A lock whose holder no longer runs (after a crash or a kill) is
/// taken over.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Claim {
        Acquired,       ///< this process serves the data directory
        HandedOver,     ///< another process serves it and has been asked for its window
        Unreachable,    ///< another process holds it but cannot be reached
        InstallRunning, ///< a model install (hold()) holds it
    };

    /// Nothing is touched until claim().
    explicit SingleInstance(const QString &data_dir);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    /// Creates the data directory when missing and takes it, or hands the
    /// start over to the process that holds it. While the lock is held but
    /// its holder does not answer (it is just starting, or just ending and
    /// about to let go) the claim tries again for up to `patience`. While a
    /// model install holds it: InstallRunning at once, or, with
    /// `wait_for_install`, the claim waits for the install to end, however
    /// long it takes. Fails with an Error when the directory or the lock
    /// file cannot be made.
    Claim claim(std::chrono::milliseconds patience = std::chrono::seconds(6), bool wait_for_install = false);

    /// Takes the data directory for a model install, which must never run
    /// beside a window: creates the directory when missing and takes the
    /// lock, without listening, so a later start does not hand over to this
    /// process, and marks the hold as an install's, so that a start
    /// meanwhile can tell it from a window's. False when another process
    /// holds it (holder() names it when it can be read). Fails like claim().
    bool hold();

    /// The data directory, absolute.
    QString data_dir() const { return directory; }
    /// The lock file in it.
    QString lock_file() const { return lock_path; }

    /// The process that held the directory when claim() did not acquire it;
    /// 0 when that could not be read.
    qint64 holder() const { return holder_pid; }

    /// Stops answering later starts while this process ends. The lock is
    /// kept until the object goes.
    void stop_listening();

signals:
    /// A later start with the same data directory asked for the window.
    void activation_requested();

private:
    /// Makes the data directory and sets the lock and the socket up, once.
    void prepare();
    /// One attempt at the lock, taking over one whose holder has gone.
    /// False, with holder_pid set when it can be read, while it is held.
    bool take_lock();
    void listen();
    void answer_connections();
    /// The process an install's mark names; 0 without one.
    qint64 install_mark_holder() const;

    QString directory;
    QString lock_path;
    /// The socket beside the lock, named as Qt's classes reach it: through
    /// `directory_handle` when the directory's name is not UTF-8.
    QString socket_path;
    QString reachable_lock_path;
    /// Beside the lock while an install holds it: the install's process.
    QString reachable_install_mark;
    bool marked_install = false;
    FileDescriptor directory_handle;
    std::unique_ptr<QLockFile> lock;
    std::unique_ptr<QLocalServer> server;
    qint64 holder_pid = 0;
    bool holder_installing = false;
};

/// Makes this application the active one, in front of the others. Qt
/// activates a window within the application; on macOS the application
/// itself must be brought forward as well.
void activate_application();

} // namespace platform
