// Lines on the standard error output (base/report.h).
#include "base/report.h"

#include "base/file_name.h"

#include <cstdio>

void report(const QString &message)
{
    report_line(QStringLiteral("Orvinta: ") + message);
}

void report_line(const QString &line)
{
    // One write for the line and its end: the stream's lock keeps it whole.
    const QByteArray bytes = display_text(line).toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fflush(stderr);
}
