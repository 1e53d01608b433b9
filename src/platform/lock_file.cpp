// The system's lock on a lock file, and what the file says of its holder
// (platform/lock_file.h).
#include "platform/lock_file.h"

#include "base/error.h"
#include "base/file_name.h"
#include "platform/private_files.h"

#include <QList>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// A holder removes its file as it lets go, so a start that opened the file
// just before may lock one that nobody else finds any more; it tries afresh,
// up to this many times (each time because another holder came and went).
constexpr int LOCK_ATTEMPTS = 8;

// Far more than a process number and a word.
constexpr qsizetype HOLDER_TEXT_BYTES = 128;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

[[noreturn]] void refuse(const QString &path, const QString &found)
{
    throw Error(
        QStringLiteral("%1: %2, not Orvinta's lock file: remove it, then start Orvinta again").arg(path, found));
}

LockFile::Holder holder_named_in(int file)
{
    QByteArray text(HOLDER_TEXT_BYTES, Qt::Uninitialized);
    const ssize_t count = ::pread(file, text.data(), std::size_t(text.size()), 0);
    if (count <= 0)
        return {};
    text.truncate(count);
    const QList<QByteArray> lines = text.split('\n');
    LockFile::Holder holder;
    bool number = false;
    const qint64 pid = lines.value(0).trimmed().toLongLong(&number);
    // This process does not hold the lock it is asking for: a file naming
    // it was written elsewhere, or before its holder wrote its own number.
    if (number && pid > 0 && pid != qint64(::getpid()))
        holder.pid = pid;
    holder.purpose = lines.value(1).trimmed();
    return holder;
}

} // namespace

LockFile::LockFile(QString path)
    : path(std::move(path))
    , native_path(encode_file_name(this->path))
{
}

LockFile::~LockFile()
{
    if (held.get() < 0)
        return;
    // Removed only while it is still this lock's file, never a later
    // holder's; the lock itself goes as the file is closed.
    struct stat opened;
    struct stat named;
    if (::fstat(held.get(), &opened) == 0 && ::lstat(native_path.constData(), &named) == 0 && same_file(opened, named))
        ::unlink(native_path.constData());
}

bool LockFile::lock(const QByteArray &purpose)
{
    if (held.get() >= 0)
        return true;
    last_holder = {};
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        // Looked at before it is opened: opening a device may act on it.
        if (const QString found = unlike_own_file(path); !found.isEmpty())
            refuse(path, found);
        FileDescriptor file(::open(native_path.constData(),
                                   O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                   S_IRUSR | S_IWUSR));
        if (file.get() < 0) {
            const int error = errno;
            if (const QString found = unlike_own_file(path); !found.isEmpty())
                refuse(path, found);
            throw Error(QStringLiteral("%1: cannot open the lock file: %2")
                            .arg(path, QString::fromLocal8Bit(std::strerror(error))));
        }
        struct stat opened;
        if (::fstat(file.get(), &opened) != 0)
            throw file_error(path, errno);
        if (!S_ISREG(opened.st_mode))
            refuse(path, QStringLiteral("is not a regular file"));

        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                last_holder = holder_named_in(file.get());
                return false;
            }
            throw Error(
                QStringLiteral("%1: cannot be locked: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
        }
        struct stat named;
        if (::lstat(native_path.constData(), &named) != 0 || !same_file(opened, named))
            continue;

        // Only a hint for messages: a holder whose file cannot be written
        // to (a full disk) holds the lock all the same.
        const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n' + purpose + '\n';
        if (::ftruncate(file.get(), 0) == 0) {
            const ssize_t written = ::pwrite(file.get(), text.constData(), std::size_t(text.size()), 0);
            static_cast<void>(written);
        }
        held = std::move(file);
        return true;
    }
    return false;
}

} // namespace platform
