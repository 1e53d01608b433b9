#pragma once
// The benchmarks' reading of "time since the process began", the same one
// the Python peer takes, so that both include loading the program.

#include <QFile>
#include <QList>

#include <cmath>
#include <optional>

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
