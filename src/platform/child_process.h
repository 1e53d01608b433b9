#pragma once

#include "base/file_descriptor.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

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

    /// Everything the program writes to its standard output, once it has
    /// exited with status 0. No value when it ended otherwise (a signal such
    /// as a crash or a limit of the system, another status), when it wrote
    /// more than `limit` bytes, or when it had not ended by `deadline`; in
    /// the last two cases it is killed. Asked once.
    std::optional<QByteArray> output(qsizetype limit, Clock::time_point deadline);

private:
    /// Kills the child unless it has been waited for, and waits for it.
    void stop() noexcept;

    pid_t pid = -1; // until it has been waited for
    FileDescriptor output_pipe;
};

} // namespace platform
