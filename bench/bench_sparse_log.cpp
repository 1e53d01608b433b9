// A huge ".log" file read the two ways the program reads a text file:
// extract_text, which gives the whole text, and one run of the index worker
// over a folder that holds only that file, which embeds and stores it (on the
// fixture model, into a scratch store). Time and peak memory by file size.
//
//   bench_sparse_log [max-MiB] [--blank] [--long-token CHARS]
//
// The file is sparse and all zero bytes (U+0000 is no white space, so the
// worker embeds it), or with --blank all blanks (written out, so it takes
// the disk space) and skipped by the worker after reading it to its end.
// With --long-token the fixture's tokenizer gets one more vocabulary token of
// that many characters, which no text here ever matches: only the length of
// the longest token changes, which decides how much of a text is encoded.
// A size runs only when MemAvailable leaves room for about six times the
// file, so the benchmark cannot push the machine into the OOM killer.
#include "bench/support/process_stats.h"
#include "bench/support/scratch_store.h"
#include "bench/support/timing.h"
#include "services/embedder.h"
#include "services/scanner.h"
#include "services/storage.h"
#include "support/testing.h"
#include "ui/threads/index_thread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using bench::Clock;
using bench::ms_since;

constexpr qint64 MiB = 1024 * 1024;

void make_log(const QString &path, qint64 mib, bool blank)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        qFatal("cannot create the log file");
    if (blank) {
        const std::string block(MiB, ' ');
        for (qint64 i = 0; i < mib; ++i) {
            if (::write(fd, block.data(), block.size()) != ssize_t(block.size()))
                qFatal("cannot write the log file");
        }
    } else if (::ftruncate(fd, mib * MiB) != 0) {
        qFatal("cannot size the sparse file");
    }
    ::close(fd);
}

// Runs `body` and prints its time and the growth of the peak resident set.
void measure(const char *what, qint64 mib, const std::function<QString()> &body)
{
    reset_peak();
    const double rss = status_mib("VmRSS");
    const auto start = Clock::now();
    const QString outcome = body();
    const double ms = ms_since(start);
    const double peak = status_mib("VmHWM") - rss;
    std::printf("%6lld MiB  %-13s %9.0f ms  peak +%8.0f MiB (%.3f x file)  %s\n", static_cast<long long>(mib), what, ms,
                peak, peak / double(mib), qPrintable(outcome));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qint64 max_mib = 2048;
    bool blank = false;
    qint64 long_token = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--blank") == 0)
            blank = true;
        else if (std::strcmp(argv[i], "--long-token") == 0 && i + 1 < argc)
            long_token = std::atoll(argv[++i]);
        else
            max_mib = std::atoll(argv[i]);
    }

    QTemporaryDir model_copy;
    if (long_token > 0)
        install_model_with_a_long_token(model_copy.path(), long_token);
    const Embedder embedder(long_token > 0 ? model_copy.path() : fixture_model_dir());
    const bench::ScratchStore store;
    DocumentStorage storage(store.db_path());
    storage.initialize(int(embedder.embed(QStringLiteral("test")).size()));
    const FileScanner scanner;
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("folder"));
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/huge.log");

    std::printf("a %s .log: extract_text, then an index run over a folder holding only it%s\n",
                blank ? "blank" : "sparse, zero-byte",
                long_token > 0 ? qPrintable(QStringLiteral("; a vocabulary token of %1 characters").arg(long_token))
                               : "");
    for (const qint64 mib : {16, 64, 256, 1024, 2048}) {
        if (mib > max_mib)
            continue;
        const double available = proc_field_mib("/proc/meminfo", "MemAvailable");
        if (available < 6.0 * double(mib) + 1024) {
            std::printf("%6lld MiB  skipped: %.0f MiB available, about %lld MiB needed\n", static_cast<long long>(mib),
                        available, static_cast<long long>(6 * mib + 1024));
            continue;
        }
        make_log(path, mib, blank);
        measure("extract_text", mib, [&] {
            const std::optional<QString> text = scanner.extract_text(path);
            return QStringLiteral("text of %1 chars").arg(text ? text->size() : 0);
        });
        measure("index run", mib, [&] {
            IndexThread worker(folder, &embedder, &scanner, &storage);
            QStringList messages;
            QObject::connect(
                &worker, &IndexThread::progress, &worker, [&](const QString &message) { messages << message; },
                Qt::DirectConnection);
            worker.start();
            worker.wait();
            return QString::fromLatin1(messages.size() == 2 ? "embedded and stored" : "skipped");
        });
        QFile::remove(path);
    }
    return 0;
}
