// Starting a program, reading its output and waiting for it
// (platform/child_process.h).
#include "platform/child_process.h"

#include "base/error.h"
#include "base/file_name.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace platform {
namespace {

constexpr qsizetype READ_BLOCK = qsizetype(1) << 16;

// How often a child that has closed its output is asked whether it has
// ended: it normally has by the first or second time.
constexpr std::chrono::milliseconds EXIT_POLL(1);

[[noreturn]] void fail_to_start(const QString &program, int error)
{
    throw file_error(program, QStringLiteral("cannot be started: ") + system_reason(error));
}

// posix_spawn's attribute and file-action objects, destroyed with their owner.
struct SpawnSettings
{
    SpawnSettings()
    {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings()
    {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings &) = delete;
    SpawnSettings &operator=(const SpawnSettings &) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// A pipe whose ends are closed on exec; false with errno set when none can
// be made.
bool open_pipe(int ends[2])
{
#ifdef __APPLE__
    // No pipe2 there; POSIX_SPAWN_CLOEXEC_DEFAULT below keeps these (and any
    // other descriptor) from children that another thread starts meanwhile.
    if (::pipe(ends) != 0)
        return false;
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return true;
#else
    return ::pipe2(ends, O_CLOEXEC) == 0;
#endif
}

// Wakes the wait for the child's output when a stop is requested. The
// callback runs on the thread that requests the stop, while this one may
// sit in poll: a byte written to a pipe that poll watches is all it does.
class StopWakeUp
{
public:
    explicit StopWakeUp(const std::stop_token &stop)
    {
        int ends[2];
        if (!stop.stop_possible() || !open_pipe(ends))
            return; // then the stop is seen within a second of polling
        read_end = FileDescriptor(ends[0]);
        write_end = FileDescriptor(ends[1]);
        ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
        callback.emplace(stop, Wake{write_end.get()});
    }

    /// The end to poll for reading; -1 without one.
    int fd() const { return read_end.get(); }

private:
    struct Wake
    {
        int fd;
        void operator()() const noexcept
        {
            const char byte = 0;
            const ssize_t written = ::write(fd, &byte, 1);
            static_cast<void>(written); // a full pipe has woken the wait already
        }
    };

    FileDescriptor read_end;
    FileDescriptor write_end;
    // Unregistered before the pipe closes.
    std::optional<std::stop_callback<Wake>> callback;
};

} // namespace

ChildProcess::ChildProcess(const QString &program, const QStringList &arguments, int input)
{
    int ends[2];
    if (!open_pipe(ends))
        fail_to_start(program, errno);
    FileDescriptor read_end(ends[0]);
    const FileDescriptor write_end(ends[1]);

    // posix_spawn starts the program without copying this process (whose
    // other threads may hold locks a copy would inherit) and reports a
    // failed exec as its result.
    SpawnSettings settings;
    ::posix_spawn_file_actions_adddup2(&settings.actions, input, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&settings.actions, write_end.get(), STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that some library opened without close-on-exec.
    ::posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
#endif
    // The program starts with no signal blocked and every signal at its
    // default, whatever this process ignores (a broken pipe, for one).
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&settings.attributes, &none);
    ::posix_spawnattr_setsigdefault(&settings.attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    ::posix_spawnattr_setflags(&settings.attributes, flags);

    const QByteArray path = encode_file_name(program);
    std::vector<QByteArray> words{path};
    for (const QString &argument : arguments)
        words.push_back(encode_file_name(argument));
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t started = -1;
    const int error =
        ::posix_spawn(&started, path.constData(), &settings.actions, &settings.attributes, argv.data(), environ);
    if (error != 0)
        fail_to_start(program, error);
    pid = started;
    output_pipe = std::move(read_end);
}

bool ChildProcess::Result::out_of_processor_time() const
{
    return end == End::Signalled && code == SIGXCPU;
}

QString ChildProcess::Result::signal_description() const
{
    return QString::fromLocal8Bit(::strsignal(code));
}

ChildProcess::~ChildProcess()
{
    stop();
}

ChildProcess::Result ChildProcess::run_to_end(qsizetype limit, Clock::time_point deadline, std::stop_token stop_token)
{
    Result result;
    const auto kill_for = [&](Result::End why) {
        stop();
        result.end = why;
        return result;
    };
    const StopWakeUp wake_up(stop_token);
    QByteArray block(READ_BLOCK, Qt::Uninitialized);
    for (;;) {
        if (stop_token.stop_requested())
            return kill_for(Result::End::Stopped);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return kill_for(Result::End::TimedOut);
        std::array<pollfd, 2> watched{pollfd{output_pipe.get(), POLLIN, 0}, pollfd{wake_up.fd(), POLLIN, 0}};
        const int ready = ::poll(watched.data(), wake_up.fd() >= 0 ? 2 : 1,
                                 int(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            return kill_for(Result::End::Lost);
        if (ready <= 0 || watched[0].revents == 0)
            continue;
        const ssize_t count = ::read(output_pipe.get(), block.data(), std::size_t(block.size()));
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return kill_for(Result::End::Lost);
        }
        if (count == 0)
            break;
        if (result.output.size() + count > limit)
            return kill_for(Result::End::OutputTooLong);
        result.output.append(block.constData(), count);
    }
    output_pipe = FileDescriptor();

    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            pid = -1;
            if (WIFEXITED(status)) {
                result.end = Result::End::Exited;
                result.code = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                result.end = Result::End::Signalled;
                result.code = WTERMSIG(status);
            }
            return result;
        }
        if (ended < 0 && errno == ECHILD) {
            // Waited for elsewhere: its status is lost.
            pid = -1;
            return result;
        }
        if (ended < 0 && errno != EINTR)
            return kill_for(Result::End::Lost);
        if (stop_token.stop_requested())
            return kill_for(Result::End::Stopped);
        if (Clock::now() >= deadline)
            return kill_for(Result::End::TimedOut);
        std::this_thread::sleep_for(EXIT_POLL);
    }
}

void ChildProcess::stop() noexcept
{
    output_pipe = FileDescriptor();
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
}

} // namespace platform
