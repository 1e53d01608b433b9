// The kernel's pseudo file systems, whose files indexing never reads.
#pragma once

#include <QByteArray>

/// Whether a file lies on one of the kernel's pseudo file systems (/proc,
/// /sys and those mounted below /sys). Their files are views of the kernel
/// and of running processes (a process's environment carries the model
/// address and its token), never documents; some block on reading. Always
/// false where there are none (macOS).
namespace platform {

/// Asked of the opened file `fd`: a link may lead there.
bool on_kernel_file_system(int fd);

/// Asked of the file at `path` (the file system's bytes), before opening it.
bool on_kernel_file_system(const QByteArray &path);

} // namespace platform
