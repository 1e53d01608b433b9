// Directories and files that only their owner may read, whatever the umask.
#pragma once

#include <QString>

class QFile;

/// The application data directory and the store hold the beginning of every
/// indexed document: only their owner may read them, whatever the umask.
namespace platform {

/// Creates the directory `path` and any missing parents with mode 0700,
/// whatever the umask; an existing `path` loses any permission of group and
/// others (its existing parents are left as they are). Fails with an Error
/// carrying the system's description when something other than a directory
/// stands at `path`, and with one naming it and saying what to do when that
/// is a symbolic link, which is neither followed nor changed: the directory
/// behind it is not Orvinta's to make private (a link to /tmp would lock
/// everybody else out of it).
void make_private_directory(const QString &path);

/// What stands at `path` when it cannot be one of Orvinta's own files, in
/// words that follow its path in a message: "is a symbolic link", "is a
/// directory", "is a named pipe (FIFO)", "is a socket", "is a device"; empty
/// when a regular file or nothing stands there. A link is never followed.
QString unlike_own_file(const QString &path);

/// Creates the regular file `path`, empty, with mode 0600 when it is
/// missing; an existing one loses any permission of group and others. A
/// path that cannot be opened for reading and writing, or is a symbolic
/// link (never followed), is left as it is, for whoever opens it next to
/// report. Fails with an Error carrying the
/// system's description when the permissions cannot be changed.
void make_private_file(const QString &path);

/// Gives the open `file` (at `path`, named in errors) the mode 0600,
/// whatever the umask made it.
void make_private(QFile &file, const QString &path);

} // namespace platform
