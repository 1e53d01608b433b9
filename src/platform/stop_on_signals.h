// Signals that ask for a stop: while a StopOnSignals lives, an interrupt at
// the terminal, SIGTERM or a terminal that goes away request a stop on its
// stop token instead of ending the process where it stands.
#pragma once

#include "base/file_descriptor.h"

#include <array>
#include <stop_token>
#include <thread>

#include <signal.h>

namespace platform {

/// While it lives, SIGINT, SIGTERM and SIGHUP request a stop on token();
/// reads and writes of the process carry on. At most one lives at a time.
/// A signal handler may not touch a stop source, so the handler only notes
/// the signal and wakes a thread of this object's, which requests the stop.
class StopOnSignals
{
public:
    /// Fails with an Error carrying the system's description when the
    /// thread's pipe cannot be made.
    StopOnSignals();
    /// Gives the three signals their earlier handling back, as finish does.
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals &) = delete;
    StopOnSignals &operator=(const StopOnSignals &) = delete;

    /// Requested once one of the signals has come.
    std::stop_token token() const { return source.get_token(); }
    /// The signal that asked for the stop; 0 while none has.
    int signal_number() const;
    /// Gives the three signals their earlier handling back (once) and
    /// returns the signal that asked for the stop, 0 when none did.
    int finish();

private:
    static constexpr std::array<int, 3> SIGNALS{SIGINT, SIGTERM, SIGHUP};
    std::stop_source source;
    FileDescriptor wake_read;
    FileDescriptor wake_write;
    std::thread requester;
    std::array<struct sigaction, 3> saved{};
    bool finished = false;
};

} // namespace platform
