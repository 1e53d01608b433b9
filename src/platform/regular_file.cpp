// Opening and reading a document's file (platform/regular_file.h).
#include "platform/regular_file.h"

#include "base/error.h"
#include "base/file_name.h"
#include "platform/kernel_file_system.h"

#include <QByteArray>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Applied to the name and again to the opened descriptor, so both must pass the same test; it
// returns only for a regular file.
void refuse_unless_regular(const QString &filepath, const struct stat &status)
{
    if (S_ISDIR(status.st_mode))
        throw file_error(filepath, EISDIR);
    if (!S_ISREG(status.st_mode))
        throw file_error(filepath, QStringLiteral("not a regular file"));
}

} // namespace

std::optional<FileDescriptor> open_regular_file(const QString &filepath)
{
    const QByteArray path = encode_file_name(filepath);
    struct stat status;
    // stat follows symbolic links, so a link is judged by its target; lstat would get every link
    // refused.
    if (::stat(path.constData(), &status) != 0)
        throw file_error(filepath, errno);
    refuse_unless_regular(filepath, status);
    if (on_kernel_file_system(path))
        return std::nullopt;
    // Not blocking on a FIFO put there since the kind was asked.
    FileDescriptor file(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        throw file_error(filepath, errno);
    // fstat describes the file actually opened, whatever the name leads to by now.
    if (::fstat(file.get(), &status) != 0)
        throw file_error(filepath, errno);
    refuse_unless_regular(filepath, status);
    if (on_kernel_file_system(file.get()))
        return std::nullopt;
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

// pread takes the offset as an argument and leaves the descriptor's own position alone, so callers
// keep count themselves; fewer bytes than `size` may come back before the end.
qsizetype read_at(const FileDescriptor &file, const QString &path, qint64 offset, char *buffer, qsizetype size)
{
    for (;;) {
        const ssize_t count = ::pread(file.get(), buffer, std::size_t(size), off_t(offset));
        if (count >= 0)
            return qsizetype(count);
        // EINTR means a signal came before any byte was read, so repeating the same call loses
        // nothing.
        if (errno != EINTR)
            throw file_error(path, errno);
    }
}

std::optional<qint64> current_size(const FileDescriptor &file)
{
    struct stat status;
    if (::fstat(file.get(), &status) != 0)
        return std::nullopt;
    return qint64(status.st_size);
}

} // namespace platform
