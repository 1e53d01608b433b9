// PDFs that keep the PDF reader busy: how long extract_text takes, and the
// peak memory it costs, for many pages and for forms nested inside forms (a
// few kilobytes of file that draw their text 2^depth times).
//
//   bench_slow_pdf [max-depth]      nested forms up to max-depth (default 18)
#include "process_stats.h"
#include "services/scanner.h"
#include "support/hostile_pdf.h"
#include "support/testing.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

void measure(const char *label, const QByteArray &pdf)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("slow.pdf"));
    write_file(path, pdf);
    reset_peak();
    const double rss = status_mib("VmRSS");
    const auto start = Clock::now();
    const std::optional<QString> text = FileScanner().extract_text(path);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%-28s %9.1f KiB %10.1f ms %9.1f MiB peak over %6.1f MiB  %s %lld chars\n", label,
                double(pdf.size()) / 1024.0, ms, status_mib("VmHWM") - rss, rss, text ? "text" : "no value",
                text ? static_cast<long long>(text->size()) : 0LL);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int max_depth = argc > 1 ? std::atoi(argv[1]) : 18;
    std::printf("%-28s %13s %13s %35s\n", "case", "file", "extract_text", "memory");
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
