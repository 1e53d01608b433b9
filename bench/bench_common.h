#pragma once
// Small pieces several benchmark programs share: timing, the median, the
// machine's load, and the words their generated documents are made of.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The load average line of the kernel, to print beside figures taken on a
// shared machine.
inline QByteArray load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed() : QByteArrayLiteral("n/a");
}

inline const QString DOC_PREFIX = QStringLiteral("title: none | text: ");

// Words of ordinary documents, shuffled into texts of a chosen token length.
inline const QStringList &document_words()
{
    static const QStringList words =
        QStringLiteral(
            "the index keeps every document of the user as a vector so that a question finds texts by their meaning "
            "rather than by exact words reports letters notes invoices and manuals in plain text or PDF files "
            "written in English with names like Kowalski numbers like 2024 and 4096 protein membrane galaxy "
            "theorem climate river market contract patient neural lattice enzyme orbit voltage tariff harvest "
            "glacier")
            .split(QLatin1Char(' '));
    return words;
}

} // namespace bench
