// A lock file that the system keeps locked for its holder: held for as long
// as the holder runs, free again the moment it ends, however it ends.
#pragma once

#include "base/file_descriptor.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace platform {

/// A lock file held with the system's own lock on it (flock), which the
/// system lets go of when its holder ends, also when it is killed. Whoever
/// finds the file unlocked may take it, whatever it says; whoever finds it
/// locked knows that its holder runs. So a file left by a killed run never
/// keeps a later one out, even when its process number has since been given
/// to a live process, or to the later run itself (in a PID namespace every
/// launch may get the same low number). The file says which process holds
/// it and why, for messages only.
class LockFile
{
public:
    /// Who holds the lock, as its file says.
    struct Holder
    {
        /// 0 when the file does not say, or names this very process: the
        /// number was written in another PID namespace, or by a holder that
        /// has not yet written its own.
        qint64 pid = 0;
        /// What the holder gave to lock(); empty when the file does not say.
        QByteArray purpose;
    };

    /// The lock file at `path`; nothing is touched until lock().
    explicit LockFile(QString path);
    /// Removes the file and lets go, when held.
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    /// Takes the lock unless another holder has it, creating the file (0600)
    /// when missing, and writes this process's number and `purpose` (one
    /// word) into it. True once held, also when this object held it
    /// already; false, with holder() telling who has it, while another one
    /// holds it. Fails with an Error naming the file and saying what to do
    /// when it cannot be opened or locked, and when something other than a
    /// regular file stands there: a symbolic link is never followed.
    bool lock(const QByteArray &purpose);

    /// Who held the lock when lock() last found it taken.
    Holder holder() const { return last_holder; }

private:
    QString path;
    QByteArray native_path;
    FileDescriptor held;
    Holder last_holder;
};

} // namespace platform
