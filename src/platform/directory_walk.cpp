// The walk of a directory tree (platform/directory_walk.h): the only code
// that lists directories.
#include "platform/directory_walk.h"

#include "base/error.h"
#include "base/file_name.h"

#include <QByteArray>

#include <cerrno>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

class DirectoryStream
{
public:
    // Opens a directory for listing; a symbolic link is followed only when
    // `follow_link` is set (the walk's top), never below it.
    DirectoryStream(const QByteArray &path, bool follow_link)
    {
        const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
        const int fd = ::open(path.constData(), flags);
        if (fd < 0) {
            error = errno;
            return;
        }
        dir = ::fdopendir(fd);
        if (!dir) {
            error = errno;
            ::close(fd);
        }
    }
    ~DirectoryStream()
    {
        if (dir)
            ::closedir(dir);
    }
    DirectoryStream(const DirectoryStream &) = delete;
    DirectoryStream &operator=(const DirectoryStream &) = delete;

    explicit operator bool() const { return dir != nullptr; }
    DIR *get() const { return dir; }
    /// Why the directory could not be opened (an errno value).
    int open_error() const { return error; }

private:
    DIR *dir = nullptr;
    int error = 0;
};

// Whether a listed entry counts as a directory (itself or through a link),
// and whether the walk may enter it (only a real directory).
struct EntryKind
{
    bool directory = false;
    bool enter = false;
};

EntryKind entry_kind(DIR *dir, const dirent *entry)
{
    unsigned char type = entry->d_type;
    struct stat status;
    if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return {};
        if (S_ISDIR(status.st_mode))
            type = DT_DIR;
        else if (S_ISLNK(status.st_mode))
            type = DT_LNK;
    }
    if (type == DT_DIR)
        return {true, true};
    if (type == DT_LNK && ::fstatat(::dirfd(dir), entry->d_name, &status, 0) == 0 && S_ISDIR(status.st_mode))
        return {true, false};
    return {};
}

} // namespace

QStringList files_below(const QString &directory, UnlistableTop unlistable_top)
{
    struct Pending
    {
        QString path;
        QByteArray bytes;
    };

    const bool top_must_be_readable = unlistable_top == UnlistableTop::Fails;
    QStringList files;
    // An explicit stack rather than recursion, so a deep tree cannot exhaust
    // the thread's stack. Subdirectories are pushed in reverse listing order
    // so they are walked in listing order, each completely before the next.
    std::vector<Pending> stack{{directory, encode_file_name(directory)}};
    bool top = true;
    while (!stack.empty()) {
        const Pending current = std::move(stack.back());
        stack.pop_back();
        const bool at_top = std::exchange(top, false);
        const DirectoryStream dir(current.bytes, at_top);
        if (!dir) {
            if (at_top && top_must_be_readable)
                throw file_error(directory, dir.open_error());
            continue;
        }

        const bool has_slash = current.path.endsWith(QLatin1Char('/'));
        const QString prefix = has_slash ? current.path : current.path + QLatin1Char('/');
        const QByteArray prefix_bytes = has_slash ? current.bytes : current.bytes + '/';

        QStringList listed;
        std::vector<Pending> subdirectories;
        int listing_error = 0;
        for (;;) {
            errno = 0;
            const dirent *entry = ::readdir(dir.get());
            if (!entry) {
                listing_error = errno;
                break;
            }
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const EntryKind kind = entry_kind(dir.get(), entry);
            if (!kind.directory)
                listed.append(prefix + decode_file_name(name));
            else if (kind.enter)
                subdirectories.push_back({prefix + decode_file_name(name), prefix_bytes + name});
        }
        // A listing that breaks off counts as one that could not be read.
        if (listing_error != 0) {
            if (at_top && top_must_be_readable)
                throw file_error(directory, listing_error);
            continue;
        }
        files.append(listed);
        for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it)
            stack.push_back(std::move(*it));
    }
    return files;
}

} // namespace platform
