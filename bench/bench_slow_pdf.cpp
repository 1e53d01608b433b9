// PDFs that keep the PDF reader busy, for many pages and for forms nested
// inside forms (a few kilobytes of file that draw their text 2^depth times):
// how long the reader takes in this process and the peak memory it costs
// there, then how long extract_text takes with the reader in its helper
// process, whose limits end the worst cases.
//
//   bench_slow_pdf [max-depth]      nested forms up to max-depth (default 16)
#include "base/error.h"
#include "bench/support/process_stats.h"
#include "bench/support/timing.h"
#include "pdf_text/pdf_text.h"
#include "services/scanner.h"
#include "services/skipped_document.h"
#include "support/hostile_pdf.h"
#include "support/testing.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

namespace {

using bench::Clock;
using bench::ms_since;

void measure(const char *label, const QByteArray &pdf)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("slow.pdf"));
    write_file(path, pdf);
    reset_peak();
    const double rss = status_mib("VmRSS");
    auto start = Clock::now();
    qsizetype bytes = 0;
    const bool read = pdf_text::read_pages(QFile::encodeName(path).toStdString(), [&](std::string_view page) {
        bytes += qsizetype(page.size());
        return true;
    });
    const double ms = ms_since(start);
    const double peak = status_mib("VmHWM") - rss;
    start = Clock::now();
    QString outcome;
    try {
        const std::optional<QString> text = FileScanner().extract_text(path);
        outcome = text ? QStringLiteral("%1 chars").arg(text->size()) : QStringLiteral("no value");
    } catch (const UnreadableFile &error) {
        outcome = QStringLiteral("given up: ") + error.text().mid(path.size() + 2);
    }
    const double helper_ms = ms_since(start);
    std::printf("%-28s %9.1f KiB %10.1f ms %9.1f MiB %10s %10.1f ms  %s\n", label, double(pdf.size()) / 1024.0, ms,
                peak, read ? qPrintable(QString::number(bytes)) : "no value", helper_ms, qPrintable(outcome));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int max_depth = argc > 1 ? std::atoi(argv[1]) : 16;
    std::printf("%-28s %13s %13s %13s %10s %13s\n", "case", "file", "in process", "peak", "bytes", "extract_text");
    for (const int pages : {1000, 5000, 20000}) {
        const std::string label = std::to_string(pages) + " pages";
        measure(label.c_str(), pdf_with_pages(pages, "a few words on every page"));
    }
    for (int depth = 10; depth <= max_depth; depth += 2) {
        const std::string label = "nested forms, depth " + std::to_string(depth);
        measure(label.c_str(), pdf_with_nested_forms(depth, "words"));
    }
    return 0;
}
