// What reading a PDF in the helper process costs: FileScanner::extract_text
// (start orvinta-pdf-text, hand it the file, read its text from the pipe,
// wait for its end) against the same reader in this process, on ordinary
// PDFs; and the bare start of the helper on a file that is no PDF. The same
// again while this process holds 1 GiB, as the window does with the model
// loaded, since starting a program must not cost more in a large process.
//
//   bench_pdf_reader [rounds]      rounds per case (default 40)
#include "bench/support/machine.h"
#include "bench/support/timing.h"
#include "services/scanner.h"
#include "support/hostile_pdf.h"
#include "support/pdf_in_process.h"
#include "support/testing.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

struct Case
{
    const char *label;
    QByteArray pdf;
};

// Median milliseconds of `rounds` calls, the two ways taking turns so that
// the machine's load falls on both alike.
void measure(const Case &item, int rounds, const char *parent)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("document.pdf"));
    write_file(path, item.pdf);
    const FileScanner scanner;
    std::vector<double> here;
    std::vector<double> helper;
    std::optional<QString> text_here;
    std::optional<QString> text_helper;
    for (int round = 0; round < rounds; ++round) {
        auto start = bench::Clock::now();
        text_here = read_pdf_in_this_process(path);
        here.push_back(bench::ms_since(start));
        start = bench::Clock::now();
        text_helper = scanner.extract_text(path);
        helper.push_back(bench::ms_since(start));
    }
    const double in_process = bench::median(here);
    const double in_helper = bench::median(helper);
    std::printf("%-30s %-8s %9.1f KiB %9.2f ms %9.2f ms %+9.2f ms  %s\n", item.label, parent,
                double(item.pdf.size()) / 1024.0, in_process, in_helper, in_helper - in_process,
                text_here == text_helper ? (text_here ? "same text" : "no value both") : "TEXTS DIFFER");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;

    const std::vector<Case> cases{
        {"no PDF (the bare start)", QByteArray("this is no PDF\n")},
        {"1 page", pdf_with_pages(1, "a few words on the only page")},
        {"10 pages", pdf_with_pages(10, "a few words on every page")},
        {"100 pages", pdf_with_pages(100, "a few words on every page")},
        {"1000 pages", pdf_with_pages(1000, "a few words on every page")},
        {"forms 10 deep (1024 draws)", pdf_with_nested_forms(10, "words")},
    };

    std::printf("%d cores, load average %s; median of %d rounds\n", QThread::idealThreadCount(),
                bench::load_average_line().constData(), rounds);
    std::printf("%-30s %-8s %13s %12s %12s %12s\n", "case", "parent", "file", "in process", "helper", "cost");
    for (const Case &item : cases)
        measure(item, rounds, "small");

    // A parent as large as the window with the model loaded, every page
    // touched.
    std::vector<char> held(std::size_t(1) << 30);
    std::memset(held.data(), 1, held.size());
    for (const Case &item : cases)
        measure(item, rounds, "1 GiB");
    std::printf("load average at the end %s\n", bench::load_average_line().constData());
    return held[held.size() / 2] == 1 ? 0 : 1;
}
