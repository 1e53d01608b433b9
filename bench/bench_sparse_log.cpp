// A huge ".log" file of zero bytes (sparse: it costs no disk) read by
// extract_text, which reads text files whole: the time and the peak memory
// it costs, by file size; then what embedding such a text costs.
//
//   bench_sparse_log [max-MiB]     file sizes up to max-MiB (default 2048)
//
// A size runs only when MemAvailable leaves room for about six times the
// file, so the benchmark cannot push the machine into the OOM killer.
#include "process_stats.h"
#include "services/embedder.h"
#include "services/scanner.h"
#include "services/text.h"
#include "support/testing.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 MiB = 1024 * 1024;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void measure_extraction(const QString &dir, qint64 mib)
{
    const double available = proc_field_mib("/proc/meminfo", "MemAvailable");
    if (available < 6.0 * double(mib) + 1024) {
        std::printf("%6lld MiB  skipped: %.0f MiB available, about %lld MiB needed\n", static_cast<long long>(mib),
                    available, static_cast<long long>(6 * mib + 1024));
        return;
    }
    const QString path = dir + QStringLiteral("/huge.log");
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::ftruncate(fd, mib * MiB) != 0)
            qFatal("cannot create the sparse file");
        ::close(fd);
    }
    reset_peak();
    const double rss = status_mib("VmRSS");
    const auto start = Clock::now();
    std::optional<QString> text = FileScanner().extract_text(path);
    const double ms = ms_since(start);
    const double peak = status_mib("VmHWM") - rss;
    const bool blank = text && is_blank(*text);
    std::printf("%6lld MiB  %9.0f ms  peak +%8.0f MiB (%.2f x file)  text of %lld chars, %s\n",
                static_cast<long long>(mib), ms, peak, peak / double(mib),
                text ? static_cast<long long>(text->size()) : 0LL,
                blank ? "blank: skipped" : "not blank: would be embedded");
    std::fflush(stdout);
    text.reset();
    QFile::remove(path);
}

void measure_embedding(const Embedder &embedder, qint64 chars)
{
    const QString text(chars, QChar(0));
    reset_peak();
    const double rss = status_mib("VmRSS");
    const auto start = Clock::now();
    const std::vector<float> vector = embedder.embed(text, false);
    std::printf("%8lld NUL chars  embed %9.0f ms  peak +%7.0f MiB  (%zu values)\n", static_cast<long long>(chars),
                ms_since(start), status_mib("VmHWM") - rss, vector.size());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 max_mib = argc > 1 ? std::atoll(argv[1]) : 2048;
    QTemporaryDir dir;

    std::printf("extract_text of a sparse .log of zero bytes\n");
    for (const qint64 mib : {16, 64, 256, 1024, 2048}) {
        if (mib <= max_mib)
            measure_extraction(dir.path(), mib);
    }

    // The index worker embeds such a text, since U+0000 is no white space.
    std::printf("embedding a text of NUL characters (fixture model and tokenizer)\n");
    TemporaryHome home;
    home.install_model();
    const Embedder embedder;
    for (const qint64 chars : {MiB / 16, MiB / 4, MiB, 4 * MiB})
        measure_embedding(embedder, chars);
    return 0;
}
