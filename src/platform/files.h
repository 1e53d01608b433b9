// File-system operations on paths that keep their bytes: what stands at a
// path, opening, writing, removing, renaming, listing and free space.
#pragma once

#include <QIODevice>
#include <QString>
#include <QStringList>

#include <cstdint>

class QFile;

/// File-system operations of the model install, each failing with an Error
/// that names the path and carries the system's description. Paths reach
/// the system as their exact bytes (base/file_name.h), which Qt's own
/// file classes do not do for a name that is not UTF-8.
namespace platform {

enum class FileKind { Missing, Link, Directory, Regular, Other };

/// What stands at `path`, its link followed unless `follow_link` is false
/// (Link only then). Missing also when it cannot be looked at.
FileKind file_kind(const QString &path, bool follow_link = true);

/// Whether `path` names something that exists (a link counts by its target).
bool file_exists(const QString &path);

/// What stands at `path`, its link followed, and its size in bytes (0 when
/// Missing), asked of the system at once.
struct FileStatus
{
    FileKind kind = FileKind::Missing;
    std::int64_t size = 0;
};
FileStatus file_status(const QString &path);

/// Opens `file` on `path` with `mode` (read, write, Truncate, NewOnly,
/// ExistingOnly, Append, Unbuffered); a file that is created gets the
/// permissions 0666 less the umask.
void open_file(QFile &file, const QString &path, QIODevice::OpenMode mode);

/// Writes all `size` bytes of `data` to `file`, open on `path`. A write the
/// system cuts short is carried on, so that a full disk is reported with the
/// system's reason ("No space left on device") rather than as a short count.
void write_all(QFile &file, const QString &path, const char *data, std::int64_t size);

/// Removes `path` and everything below it; links are removed, never
/// followed. Nothing at `path` is no error.
void remove_tree(const QString &path);

/// Renames `from` to `to` within one file system; an empty directory at
/// `to` is replaced.
void rename_path(const QString &from, const QString &to);

/// The names of the entries of `directory`, in no particular order.
QStringList names_in(const QString &directory);

/// The bytes this process may still write on the file system of `path`.
std::uint64_t free_space(const QString &path);

} // namespace platform
