// Telling a pseudo file system of the kernel from a real one
// (platform/kernel_file_system.h).
#include "platform/kernel_file_system.h"

#ifdef __linux__
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

namespace platform {

#ifdef __linux__
namespace {

// Judged by the file system's type, not by where it is mounted, so a proc mounted outside /proc is
// recognized too. Types not listed, such as tmpfs, count as real.
bool is_kernel_file_system(const struct statfs &system)
{
    switch (static_cast<unsigned long>(system.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case BPF_FS_MAGIC:
        return true;
    default:
        return false;
    }
}

} // namespace

bool on_kernel_file_system(int fd)
{
    struct statfs system;
    // A failed call answers false, and the && keeps the unfilled `system` from being read.
    return ::fstatfs(fd, &system) == 0 && is_kernel_file_system(system);
}

bool on_kernel_file_system(const QByteArray &path)
{
    struct statfs system;
    // statfs follows links, so a link into /proc is judged by its target.
    return ::statfs(path.constData(), &system) == 0 && is_kernel_file_system(system);
}
#else
bool on_kernel_file_system(int)
{
    return false;
}

bool on_kernel_file_system(const QByteArray &)
{
    return false;
}
#endif

} // namespace platform
