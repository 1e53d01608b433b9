// What reading a PDF in the helper process costs: FileScanner::extract_text
// (start orvinta-pdf-text, hand it the file, read its text from the pipe,
// wait for its end) against the same reader in this process, on ordinary
// PDFs; and the bare start of the helper on a file that is no PDF. The same
// again while this process holds 1 GiB, as the window does with the model
// loaded, since starting a program must not cost more in a large process.
// With --manual, a real PDF read as an index run reads it (in the helper,
// only as far as the model of MODEL_DIR uses its text) against its whole
// text read in this process (a long manual passes the helper's limits), in
// turns, and whether the model gives both the same vector.
//
//   bench_pdf_reader [rounds]                          rounds per case (default 40)
//   bench_pdf_reader --manual PDF MODEL_DIR [rounds]   (default 5)
#include "bench/support/machine.h"
#include "bench/support/timing.h"
#include "services/embedder.h"
#include "services/scanner.h"
#include "support/hostile_pdf.h"
#include "support/pdf_in_process.h"
#include "support/testing.h"

#include <QCoreApplication>
#include <QFileInfo>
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

// The manual at `path` read as an index run reads it, and whole in this
// process, in turns; then the model's vector of each.
int measure_manual(const QString &path, const QString &model_dir, int rounds)
{
    const Embedder embedder(model_dir);
    const qsizetype needed = embedder.text_code_points_used();
    const FileScanner scanner;
    std::vector<double> cut_ms;
    std::vector<double> whole_ms;
    QString cut;
    QString whole;
    for (int round = 0; round < rounds; ++round) {
        auto start = bench::Clock::now();
        std::optional<DocumentText> document = scanner.extract_document(path, needed);
        cut_ms.push_back(bench::ms_since(start));
        start = bench::Clock::now();
        std::optional<QString> text = read_pdf_in_this_process(path);
        whole_ms.push_back(bench::ms_since(start));
        if (!document || !text) {
            std::fprintf(stderr, "bench_pdf_reader: %s cannot be read\n", qUtf8Printable(path));
            return 1;
        }
        cut = document->whole();
        whole = *text;
    }
    const auto start = bench::Clock::now();
    const bool same_vector = embedder.embed(cut, false) == embedder.embed(whole, false);
    const double embed_s = bench::seconds_since(start);
    std::printf("%d cores, load average %s; median of %d rounds in turns\n", QThread::idealThreadCount(),
                bench::load_average_line().constData(), rounds);
    std::printf("%s (%.1f MB); the model uses %lld code points of a text\n", qUtf8Printable(path),
                double(QFileInfo(path).size()) / 1e6, static_cast<long long>(needed));
    std::printf("%-32s %8.0f ms  %9lld characters\n", "helper, as far as the model uses", bench::median(cut_ms),
                static_cast<long long>(cut.size()));
    std::printf("%-32s %8.0f ms  %9lld characters\n", "whole, in this process", bench::median(whole_ms),
                static_cast<long long>(whole.size()));
    std::printf("beginning of the whole text: %s; same vector: %s (both embedded in %.1f s)\n",
                whole.startsWith(cut) ? "yes" : "NO", same_vector ? "yes" : "NO", embed_s);
    std::printf("load average at the end %s\n", bench::load_average_line().constData());
    return whole.startsWith(cut) && same_vector ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "--manual") == 0)
        return measure_manual(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                              argc > 4 ? std::max(1, std::atoi(argv[4])) : 5);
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
