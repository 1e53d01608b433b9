#include "platform/private_files.h"

#include "platform/paths.h"
#include "services/error.h"
#include "services/file_descriptor.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {
namespace {

constexpr mode_t GROUP_AND_OTHERS = S_IRWXG | S_IRWXO;

[[noreturn]] void fail(const QString &path, int error)
{
    throw file_error(path, error);
}

} // namespace

void make_private_directory(const QString &path)
{
    make_directories(QFileInfo(path).path());
    const QByteArray native = QFile::encodeName(path);
    // Made 0700 from the start: the umask can only take permissions away.
    if (::mkdir(native.constData(), S_IRWXU) != 0 && errno != EEXIST)
        fail(path, errno);
    struct stat status;
    if (::stat(native.constData(), &status) != 0)
        fail(path, errno);
    if (!S_ISDIR(status.st_mode))
        fail(path, ENOTDIR);
    if ((status.st_mode & GROUP_AND_OTHERS) != 0 && ::chmod(native.constData(), status.st_mode & 07700) != 0)
        fail(path, errno);
}

void make_private_file(const QString &path)
{
    const FileDescriptor file(::open(QFile::encodeName(path).constData(),
                                     O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (file.get() < 0)
        return;
    struct stat status;
    if (::fstat(file.get(), &status) != 0)
        fail(path, errno);
    if (S_ISREG(status.st_mode) && (status.st_mode & GROUP_AND_OTHERS) != 0
        && ::fchmod(file.get(), status.st_mode & 07700) != 0)
        fail(path, errno);
}

} // namespace platform
