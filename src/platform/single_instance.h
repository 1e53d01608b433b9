// One running Orvinta per data directory: the lock, the local socket that
// brings the running window to the front, and the hold of a model install.
#pragma once

#include "base/file_descriptor.h"
#include "platform/lock_file.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QLocalServer;

namespace platform {

/// One running Orvinta per application data directory. The process that
/// claims the directory first holds the lock file in it (platform/lock_file.h)
/// and listens on a local socket beside it; a later start with the same
/// directory finds the lock taken, connects to that socket so that the
/// running process brings its window to the front, and ends without
/// touching anything else in the directory. Whether the lock is taken is
/// the system's lock on the file alone: one left by a run that was killed is
/// taken over, whatever process its file names.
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
    /// model install holds it, the claim waits up to `install_patience` for
    /// the install to end (InstallRunning after that; at once without it).
    /// Fails with an Error naming the path when the directory or the lock
    /// file cannot be made or is not what Orvinta makes there (a symbolic
    /// link, a FIFO...).
    Claim claim(std::chrono::milliseconds patience = std::chrono::seconds(6),
                std::chrono::milliseconds install_patience = std::chrono::milliseconds(0));

    /// Takes the data directory for a model install, which must never run
    /// beside a window: creates the directory when missing and takes the
    /// lock, without listening, so a later start does not hand over to this
    /// process, and says in the lock file that an install holds it, so that
    /// a start meanwhile can tell it from a window. False when another
    /// process holds it (holder() names it when it can be told). Fails like
    /// claim().
    bool hold();

    /// The data directory, absolute.
    QString data_dir() const { return directory; }

    /// The process that held the directory when claim() or hold() did not
    /// get it; 0 when its lock file does not tell.
    qint64 holder() const;

    /// Stops answering later starts while this process ends. The lock is
    /// kept until the object goes.
    void stop_listening();

signals:
    /// A later start with the same data directory asked for the window.
    void activation_requested();

private:
    /// Makes the data directory and sets the lock and the socket up, once.
    void prepare();
    void listen();
    void answer_connections();
    /// Whether the holder found by the last try is a model install.
    bool install_holds() const;

    QString directory;
    /// The socket beside the lock, named as Qt's classes reach it: through
    /// `directory_handle` when the directory's name is not UTF-8.
    QString socket_path;
    FileDescriptor directory_handle;
    std::unique_ptr<LockFile> lock;
    std::unique_ptr<QLocalServer> server;
};

/// Makes this application the active one, in front of the others. Qt
/// activates a window within the application; on macOS the application
/// itself must be brought forward as well.
void activate_application();

} // namespace platform
