// The machine's load, read from the kernel (bench/support/machine.h).
#include "bench/support/machine.h"

#include <QFile>

namespace bench {

QByteArray load_average_line()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed() : QByteArrayLiteral("n/a");
}

QByteArray load_averages()
{
    return load_average_line().split(' ').mid(0, 3).join(' ');
}

} // namespace bench
