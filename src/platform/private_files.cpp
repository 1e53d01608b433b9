// Making directories and files their owner's alone
// (platform/private_files.h).
#include "platform/private_files.h"

#include "base/error.h"
#include "base/file_descriptor.h"
#include "base/file_name.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {
namespace {

// The bits 0077: a mode of 0755 has 0055 in common with them, a mode of 0700 nothing.
constexpr mode_t GROUP_AND_OTHERS = S_IRWXG | S_IRWXO;

[[noreturn]] void fail(const QString &path, int error)
{
    throw file_error(path, error);
}

// Expects a status from lstat or from an open file; after stat a link would pass for its target.
// An empty result means a regular file.
QString unlike_regular_file(const struct stat &status)
{
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("is a symbolic link");
    if (S_ISDIR(status.st_mode))
        return QStringLiteral("is a directory");
    if (S_ISFIFO(status.st_mode))
        return QStringLiteral("is a named pipe (FIFO)");
    if (S_ISSOCK(status.st_mode))
        return QStringLiteral("is a socket");
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return QStringLiteral("is a device");
    return S_ISREG(status.st_mode) ? QString() : QStringLiteral("is not a regular file");
}

} // namespace

void make_private_directory(const QString &path)
{
    const QByteArray target = encode_file_name(path);
    // The missing components, nearest to the root last.
    std::vector<QByteArray> missing;
    // For "/a/b/c" with only "/a" present, this collects "/a/b/c" and "/a/b" and stops at "/a". A
    // slash at index 0, or none in a relative path, ends the walk. An error other than ENOENT ends
    // it as well and surfaces in the calls below.
    for (QByteArray at = target; !at.isEmpty();) {
        struct stat status;
        if (::lstat(at.constData(), &status) == 0 || errno != ENOENT)
            break;
        missing.push_back(at);
        const qsizetype slash = at.lastIndexOf('/');
        at = slash > 0 ? at.left(slash) : QByteArray();
    }
    // Walked backwards, so that each parent exists before the directory inside it is made.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // The mode given to mkdir passes through the umask, which may take
        // the owner's own permissions away; chmod does not.
        if (::mkdir(it->constData(), S_IRWXU) != 0) {
            if (errno != EEXIST)
                fail(decode_file_name(*it), errno);
            // Skipping the chmod leaves a parent made by another process with its own mode; the
            // target itself is still checked and narrowed below.
            continue; // made meanwhile by someone else
        }
        if (::chmod(it->constData(), S_IRWXU) != 0)
            fail(decode_file_name(*it), errno);
    }
    struct stat status;
    // Looked at afresh, whether just made or found, and with lstat, so that a link shows as a
    // link.
    if (::lstat(target.constData(), &status) != 0)
        fail(path, errno);
    if (S_ISLNK(status.st_mode)) {
        throw Error(QStringLiteral("%1: is a symbolic link; Orvinta keeps its files only in a directory of its own, "
                                   "never behind a link: put a directory in its place")
                        .arg(path));
    }
    if (!S_ISDIR(status.st_mode))
        fail(path, ENOTDIR);
    // The mask 07700 keeps the owner's bits and the set-id and sticky bits: 02755 becomes 02700. A
    // directory that is already private is not touched.
    if ((status.st_mode & GROUP_AND_OTHERS) != 0 && ::chmod(target.constData(), status.st_mode & 07700) != 0)
        fail(path, errno);
}

QString unlike_own_file(const QString &path)
{
    struct stat status;
    // Every lstat failure gives the empty answer, not just a missing file; lock() meets the actual
    // reason when it opens the path.
    if (::lstat(encode_file_name(path).constData(), &status) != 0)
        return QString();
    return unlike_regular_file(status);
}

void make_private_file(const QString &path)
{
    const FileDescriptor file(::open(encode_file_name(path).constData(),
                                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                     S_IRUSR | S_IWUSR));
    if (file.get() < 0)
        return;
    struct stat status;
    if (::fstat(file.get(), &status) != 0)
        fail(path, errno);
    // The mode is read and changed through the descriptor, so both concern the file that was
    // opened even if the name is replaced meanwhile. Anything but a regular file, such as a
    // device, keeps its permissions.
    if (S_ISREG(status.st_mode) && (status.st_mode & GROUP_AND_OTHERS) != 0
        && ::fchmod(file.get(), status.st_mode & 07700) != 0)
        fail(path, errno);
}

// Sets exactly 0600 instead of masking the present mode. `file` must be open: without a valid
// handle fchmod fails and the error is thrown.
void make_private(QFile &file, const QString &path)
{
    // By the open handle: the name may be one Qt cannot spell.
    if (::fchmod(file.handle(), 0600) != 0)
        fail(path, errno);
}

} // namespace platform
