// A program run by this process with its standard output read back, owned
// until it has ended, within limits of output and time.
#pragma once

#include "base/file_descriptor.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <stop_token>

#include <sys/types.h>

namespace platform {

/// A program run by this process, whose standard output comes back through
/// a pipe. The program is executed anew (never a copy of this process), and
/// the object owns it until it has been waited for: one still running when
/// its owner goes is killed and waited for, so none outlives it, stays a
/// zombie or keeps the pipe open.
class ChildProcess
{
public:
    using Clock = std::chrono::steady_clock;

    /// Starts `program` with `arguments`. Its standard input is the open
    /// file `input`, its standard error this process's; it inherits no other
    /// descriptor. Fails with an Error when the program cannot be started.
    ChildProcess(const QString &program, const QStringList &arguments, int input);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    /// How the program ended, and what it wrote to its standard output.
    struct Result
    {
        enum class End {
            Exited,        ///< by itself, with the exit status `code`
            Signalled,     ///< by the signal `code`: a crash, a limit of the system
            TimedOut,      ///< still running at the deadline, and killed
            OutputTooLong, ///< wrote more than the limit, and killed
            Stopped,       ///< still running when a stop was requested, and killed
            Lost,          ///< its output or its status could not be read
        };
        End end = End::Lost;
        int code = 0;
        /// What it wrote; all of it only when it exited by itself.
        QByteArray output;

        bool succeeded() const { return end == End::Exited && code == 0; }
        /// Whether the system ended it for using up its processor time.
        bool out_of_processor_time() const;
        /// The system's words for the signal that ended it (Signalled).
        QString signal_description() const;
    };

    /// Reads the program's standard output until the program ends: by
    /// itself, or killed here when it has written more than `limit` bytes,
    /// has not ended by `deadline`, or `stop_token` is requested (at once,
    /// also while the program writes nothing). Asked once.
    Result run_to_end(qsizetype limit, Clock::time_point deadline, std::stop_token stop_token = {});

private:
    /// Kills the child unless it has been waited for, and waits for it.
    void stop() noexcept;

    pid_t pid = -1; // until it has been waited for
    FileDescriptor output_pipe;
};

} // namespace platform
