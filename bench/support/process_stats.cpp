// The process's age, processor time and memory, read from the kernel
// (bench/support/process_stats.h).
#include "bench/support/process_stats.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <cmath>
#include <ctime>
#include <fstream>

#include <sys/resource.h>
#include <unistd.h>

// Reads figures about the running process from the kernel and converts them from ticks, kB and
// nanoseconds to milliseconds, MiB and seconds. Each call takes a fresh reading. A failed read
// shows in different ways: process_age_ms gives no value, while proc_field_mib gives -1, which
// status_mib passes on. reset_peak writes to the kernel instead, so it changes what a later read
// of VmHWM reports.
double rounded(double value, int digits)
{
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
}

std::optional<double> process_age_ms()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    QFile uptime(QStringLiteral("/proc/uptime"));
    if (!stat.open(QIODevice::ReadOnly) || !uptime.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    // Field 22 (starttime); the name in parentheses may hold spaces.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
    bool ok_start = false;
    bool ok_up = false;
    // The cut dropped fields 1 and 2, so index 0 is field 3 and field 22 sits at 22 - 3 = 19. A
    // short line yields an empty value here and leaves ok_start false.
    const double start_ticks = fields.value(19).toDouble(&ok_start);
    const double up_seconds = uptime.readAll().split(' ').value(0).toDouble(&ok_up);
    if (!ok_start || !ok_up)
        return std::nullopt;
    return rounded((up_seconds - start_ticks / double(sysconf(_SC_CLK_TCK))) * 1000.0, 1);
}

double proc_field_mib(const char *file, const char *field)
{
    QFile source(QString::fromLatin1(file));
    if (!source.open(QIODevice::ReadOnly))
        return -1;
    // The colon keeps a longer field name with the same beginning from matching.
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : source.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

double status_mib(const char *field)
{
    return proc_field_mib("/proc/self/status", field);
}

double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return rounded(double(usage.ru_maxrss) / 1024.0, 1);
}

void reset_peak()
{
    // The temporary stream closes at the end of this statement, so the write has reached the
    // kernel before the function returns.
    std::ofstream("/proc/self/clear_refs") << "5";
}

double thread_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}
