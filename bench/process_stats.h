#pragma once
// What the benchmarks read about their own process: time since it began
// (the same reading the Python peer takes, so both include loading the
// program) and its memory.

#include <QFile>
#include <QList>

#include <cmath>
#include <fstream>
#include <optional>

#include <sys/resource.h>
#include <unistd.h>

inline double rounded(double value, int digits)
{
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale;
}

// Milliseconds since the process began, in the kernel's 10 ms steps.
inline std::optional<double> process_age_ms()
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
    const double start_ticks = fields.value(19).toDouble(&ok_start);
    const double up_seconds = uptime.readAll().split(' ').value(0).toDouble(&ok_up);
    if (!ok_start || !ok_up)
        return std::nullopt;
    return rounded((up_seconds - start_ticks / double(sysconf(_SC_CLK_TCK))) * 1000.0, 1);
}

// A field of a /proc file given in kB ("VmRSS" of /proc/self/status,
// "MemAvailable" of /proc/meminfo), in MiB; -1 when it is not there.
inline double proc_field_mib(const char *file, const char *field)
{
    QFile source(QString::fromLatin1(file));
    if (!source.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : source.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

// "VmRSS", "VmHWM" and the like of this process, in MiB.
inline double status_mib(const char *field)
{
    return proc_field_mib("/proc/self/status", field);
}

// The process's peak resident set size so far, in MiB, one decimal.
inline double peak_rss_mb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return rounded(double(usage.ru_maxrss) / 1024.0, 1);
}

// Resets VmHWM to the current resident size, so each case has its own peak.
inline void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}
