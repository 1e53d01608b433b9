// A document's file opened for reading only when it is a regular file, and
// read at an offset: the one place the scanner's files are opened.
#pragma once

#include "base/file_descriptor.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace platform {

/// Opens the file at `filepath` for reading when it is a regular file, a
/// symbolic link to one included. Fails with an Error naming it
/// (file_error) otherwise: missing, not permitted, a directory, or anything
/// but a regular file. A FIFO or a device is never opened (opening alone may
/// block, or act on the device): its kind is asked first, and asked again
/// of what was opened, in case the file was replaced meanwhile. No value
/// for a file of the kernel's pseudo file systems
/// (platform/kernel_file_system.h), which is not opened at all when a link
/// leads there directly.
std::optional<FileDescriptor> open_regular_file(const QString &filepath);

/// Reads at most `size` bytes at `offset` of the open `file` into `buffer`
/// and says how many; 0 at its end. A failed read is an Error naming `path`
/// (file_error).
qsizetype read_at(const FileDescriptor &file, const QString &path, qint64 offset, char *buffer, qsizetype size);

/// The size in bytes of the open `file` now; none when the system cannot
/// tell.
std::optional<qint64> current_size(const FileDescriptor &file);

} // namespace platform
