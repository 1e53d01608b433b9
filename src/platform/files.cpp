// File-system operations on paths that keep their bytes
// (platform/files.h).
#include "platform/files.h"

#include "base/error.h"
#include "base/file_name.h"

#include <QFile>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// On POSIX a path stores the bytes it is given unchanged, so the std::string carries a name that
// is not UTF-8 through without conversion; decoded() is the way back.
std::filesystem::path native(const QString &path)
{
    return std::filesystem::path(encode_file_name(path).toStdString());
}

QString decoded(const std::filesystem::path &path)
{
    return decode_file_name(QByteArray::fromStdString(path.native()));
}

// The file-system library reports the system's errno values.
[[noreturn]] void fail(const std::filesystem::path &path, const std::error_code &ec)
{
    throw file_error(decoded(path), ec.value());
}

// Link can only come out of a status filled by lstat: stat has already resolved the link and
// reports its target.
FileKind kind_from(const struct stat &status)
{
    if (S_ISLNK(status.st_mode))
        return FileKind::Link;
    if (S_ISDIR(status.st_mode))
        return FileKind::Directory;
    return S_ISREG(status.st_mode) ? FileKind::Regular : FileKind::Other;
}

} // namespace

FileKind file_kind(const QString &path, bool follow_link)
{
    const QByteArray bytes = encode_file_name(path);
    struct stat status;
    // A link whose target is gone shows the difference: stat fails and gives Missing, lstat
    // succeeds and gives Link.
    if ((follow_link ? ::stat(bytes.constData(), &status) : ::lstat(bytes.constData(), &status)) != 0)
        return FileKind::Missing;
    return kind_from(status);
}

bool file_exists(const QString &path)
{
    return file_kind(path) != FileKind::Missing;
}

FileStatus file_status(const QString &path)
{
    struct stat status;
    if (::stat(encode_file_name(path).constData(), &status) != 0)
        return {};
    return {kind_from(status), std::int64_t(status.st_size)};
}

void open_file(QFile &file, const QString &path, QIODevice::OpenMode mode)
{
    int flags = O_CLOEXEC;
    // ReadWrite is tested first because it contains the WriteOnly bit: the other way round, a file
    // opened for both would get O_WRONLY.
    if (mode.testFlag(QIODevice::ReadWrite))
        flags |= O_RDWR;
    else
        flags |= mode.testFlag(QIODevice::WriteOnly) ? O_WRONLY : O_RDONLY;
    if (mode.testFlag(QIODevice::WriteOnly) && !mode.testFlag(QIODevice::ExistingOnly))
        flags |= O_CREAT;
    // With O_EXCL the system checks and creates in one step, so an existing file makes open() fail
    // instead of being reused.
    if (mode.testFlag(QIODevice::NewOnly))
        flags |= O_CREAT | O_EXCL;
    // WriteOnly alone yields O_WRONLY | O_CREAT, so open() leaves the old content in place unless
    // Truncate is given.
    if (mode.testFlag(QIODevice::Truncate))
        flags |= O_TRUNC;
    if (mode.testFlag(QIODevice::Append))
        flags |= O_APPEND;
    const int fd = ::open(encode_file_name(path).constData(), flags, 0666);
    if (fd < 0)
        throw file_error(path, errno);
    // From here on AutoCloseHandle ties the descriptor to `file`; if that fails, it still has to
    // be closed here.
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw file_error(path, file.errorString());
    }
}

void write_all(QFile &file, const QString &path, const char *data, std::int64_t size)
{
    // With size 10 and a first write of 4, `data` moves on by 4 and 6 bytes remain. A result of 0
    // counts as failure, so the loop cannot spin.
    while (size > 0) {
        // After a short write the next one fails and says why.
        const qint64 written = file.write(data, size);
        if (written <= 0)
            throw file_error(path, file.errorString());
        data += written;
        size -= written;
    }
}

void remove_tree(const QString &path)
{
    std::error_code ec;
    std::filesystem::remove_all(native(path), ec);
    if (ec)
        fail(native(path), ec);
}

void rename_path(const QString &from, const QString &to)
{
    std::error_code ec;
    std::filesystem::rename(native(from), native(to), ec);
    if (ec)
        fail(native(from), ec);
}

QStringList names_in(const QString &directory)
{
    std::error_code ec;
    QStringList names;
    // A failed open or increment sets `ec` and ends the loop; the names gathered so far are then
    // dropped by the throw below, never returned as a complete list.
    for (std::filesystem::directory_iterator it(native(directory), ec), end; !ec && it != end; it.increment(ec))
        names << decoded(it->path().filename());
    if (ec)
        fail(native(directory), ec);
    return names;
}

std::uint64_t free_space(const QString &path)
{
    std::error_code ec;
    const std::filesystem::space_info space = std::filesystem::space(native(path), ec);
    if (ec)
        fail(native(path), ec);
    // `available` leaves out blocks reserved for privileged processes, which `free` would count.
    return std::uint64_t(space.available);
}

} // namespace platform
