// Signals that request a stop on a stop token.
#include "platform/stop_on_signals.h"

#include "base/error.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

// What the handler touches: the signal's number and the pipe's write end,
// lock-free atomics, which a handler may use and other threads read.
std::atomic<int> received_signal{0};
std::atomic<int> wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void note_stop_signal(int signal_number)
{
    const int saved_errno = errno;
    received_signal = signal_number;
    const char wake = 1;
    // Non-blocking: a full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd, &wake, 1);
    errno = saved_errno;
}

} // namespace

StopOnSignals::StopOnSignals()
{
    int ends[2];
    if (::pipe(ends) != 0)
        throw Error(QStringLiteral("cannot make a pipe: %1").arg(system_reason(errno)));
    wake_read = FileDescriptor(ends[0]);
    wake_write = FileDescriptor(ends[1]);
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    received_signal = 0;
    wake_fd = ends[1];

    // One wake-up: from a signal, or from the destructor.
    requester = std::thread([this] {
        char wake = 0;
        while (::read(wake_read.get(), &wake, 1) < 0 && errno == EINTR) {
        }
        if (received_signal != 0)
            source.request_stop();
    });

    struct sigaction action = {};
    action.sa_handler = note_stop_signal;
    // Reads and writes carry on; whatever runs asks for the stop between
    // its pieces of work.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < SIGNALS.size(); ++i)
        ::sigaction(SIGNALS[i], &action, &saved[i]);
}

StopOnSignals::~StopOnSignals()
{
    finish();
}

int StopOnSignals::finish()
{
    if (!finished) {
        finished = true;
        for (std::size_t i = 0; i < SIGNALS.size(); ++i)
            ::sigaction(SIGNALS[i], &saved[i], nullptr);
        const char wake = 0;
        [[maybe_unused]] const ssize_t written = ::write(wake_write.get(), &wake, 1);
        requester.join();
        wake_fd = -1;
    }
    return received_signal;
}

int StopOnSignals::signal_number() const
{
    return received_signal;
}

} // namespace platform
