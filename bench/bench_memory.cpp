// Resident memory across indexing runs: the window idle with the model, its
// peak while it indexes a folder, and what it keeps after each of several
// runs of the same folder; and the same for the embedder alone, with the
// time its model runs take.
//
//   bench_memory window   MODEL_DIR FOLDER [--runs 3]
//   bench_memory embedder MODEL_DIR FOLDER [--runs 3]
//
// window: a MainWindow (offscreen unless QT_QPA_PLATFORM says otherwise) on
// a scratch data directory brings the model up as at start, then indexes
// FOLDER --runs times through its "Index Directory" command, one run after
// the other, as a user would press it again. embedder: the product's
// Embedder embeds every document of FOLDER as the index worker reads it,
// --runs times, each embedding timed (embed_s: the sum over a run).
//
// One JSON line for the start ("idle") and one for each run on standard
// output; progress on standard error. Memory in MiB: rss_mb (VmRSS) when the
// line is taken, hwm_mb (VmHWM) the peak since the run began (the kernel's
// high-water mark, reset before each run), rss_anon_mb and rss_file_mb its
// two parts, and glibc's heap (mallinfo2): heap_used_mb, heap_free_mb (held
// by the allocator, not in use) and mmap_mb (blocks mapped on their own). A
// run's line is taken a second after its end. vectors_sha256 is the digest of
// the run's vectors in list order (the store's rows of that run, or the
// embedder's vectors), so runs and builds can be compared bit for bit.
#include "base/error.h"
#include "bench/support/command_line.h"
#include "bench/support/json_line.h"
#include "bench/support/machine.h"
#include "bench/support/process_stats.h"
#include "bench/support/scratch_store.h"
#include "bench/support/timing.h"
#include "platform/memory.h"
#include "services/configuration.h"
#include "services/embedder.h"
#include "services/libsql.h"
#include "services/scanner.h"
#include "ui/windows/main_window.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <vector>

#include <malloc.h>

namespace {

using bench::Clock;

constexpr double MIB = 1024.0 * 1024.0;

// The figures of one moment, added to `line`.
JsonLine &add_memory(JsonLine &line)
{
    const struct mallinfo2 heap = mallinfo2();
    return line.add("rss_mb", rounded(status_mib("VmRSS"), 1))
        .add("hwm_mb", rounded(status_mib("VmHWM"), 1))
        .add("rss_anon_mb", rounded(status_mib("RssAnon"), 1))
        .add("rss_file_mb", rounded(status_mib("RssFile"), 1))
        .add("heap_used_mb", rounded(double(heap.uordblks) / MIB, 1))
        .add("heap_free_mb", rounded(double(heap.fordblks) / MIB, 1))
        .add("mmap_mb", rounded(double(heap.hblkhd) / MIB, 1));
}

// Runs the event loop for `ms`.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The digest of the vectors of the rows from the `first` on (by id), their
// bytes as the embedder gave them, and the number of rows the store holds.
std::pair<QByteArray, qint64> store_digest(const QString &db_path, qint64 first)
{
    libsql::Connection connection(QStringLiteral("file:") + db_path);
    auto statement = connection.prepare(QStringLiteral("select hex(embedding) from documents order by id"));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 row = 0;
    while (statement.step()) {
        if (row >= first)
            hash.addData(QByteArray::fromHex(statement.column_text(0).toLatin1()));
        ++row;
    }
    return {hash.result().toHex(), row};
}

int cmd_window(const QString &model_dir, const QString &folder, int runs)
{
    const QTemporaryDir scratch;
    if (!scratch.isValid())
        throw Error("cannot create a scratch directory");
    // No endpoints: the update check answers that there is none.
    Configuration configuration = Configuration::in_data_dir(scratch.filePath(QStringLiteral("data")));
    configuration.model_dir = model_dir;

    const auto t0 = Clock::now();
    MainWindow window(configuration);
    window.show();
    settle(1000);
    JsonLine idle;
    idle.add("bench", "memory").add("path", "window").add("stage", "idle");
    add_memory(idle)
        .add("model_load_s", rounded(bench::seconds_since(t0), 1))
        .add("load_average", QString::fromLatin1(bench::load_averages()))
        .print();

    qint64 rows_before = 0;
    QByteArray first_digest;
    for (int run = 1; run <= runs; ++run) {
        reset_peak();
        window.dir_input->setText(folder);
        const auto start = Clock::now();
        window.index_directory();
        // The run ends with "Indexing complete" or a failure line in the
        // status area, the last line the window writes for it.
        QEventLoop loop;
        QTimer poll;
        bool failed = false;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            const QString last = window.status->document()->lastBlock().text();
            if (last == QLatin1String("Indexing complete")) {
                loop.quit();
            } else if (last.startsWith(QStringLiteral("\u274C"))) {
                failed = true;
                loop.quit();
            }
        });
        poll.start(50);
        loop.exec();
        const double wall_s = bench::seconds_since(start);
        if (failed)
            throw Error(QStringLiteral("run %1 failed: %2").arg(run).arg(window.status->toPlainText().right(500)));
        settle(1000);
        const auto [run_digest, rows] = store_digest(configuration.db_path, rows_before);
        const qint64 stored = rows - rows_before;
        rows_before = rows;
        if (run == 1)
            first_digest = run_digest;
        JsonLine line;
        line.add("bench", "memory").add("path", "window").add("stage", "run").add("run", run);
        add_memory(line)
            .add("stored", stored)
            .add("wall_s", rounded(wall_s, 1))
            .add("vectors_sha256", QString::fromLatin1(run_digest))
            .add("same_vectors_as_run_1", run_digest == first_digest ? "yes" : "no")
            .add("status_blocks", window.status->document()->blockCount())
            .add("load_average", QString::fromLatin1(bench::load_averages()))
            .print();
    }
    return 0;
}

int cmd_embedder(const QString &model_dir, const QString &folder, int runs)
{
    const auto t0 = Clock::now();
    const Embedder embedder(model_dir);
    embedder.embed(QStringLiteral("test"));
    settle(1000);
    JsonLine idle;
    idle.add("bench", "memory").add("path", "embedder").add("stage", "idle");
    add_memory(idle)
        .add("model_load_s", rounded(bench::seconds_since(t0), 1))
        .add("load_average", QString::fromLatin1(bench::load_averages()))
        .print();

    const FileScanner scanner;
    const QStringList files = scanner.scan_directory(folder);
    QByteArray first_digest;
    for (int run = 1; run <= runs; ++run) {
        reset_peak();
        QCryptographicHash hash(QCryptographicHash::Sha256);
        double embed_s = 0;
        qint64 embedded = 0;
        const auto start = Clock::now();
        for (const QString &path : files) {
            std::optional<DocumentText> document;
            try {
                document = scanner.extract_document(path);
            } catch (const Error &) {
                continue; // skipped by the index worker too
            }
            if (!document || document->is_blank())
                continue;
            const auto t = Clock::now();
            const std::vector<float> vector = embedder.embed(*document, false);
            embed_s += bench::seconds_since(t);
            hash.addData(QByteArrayView(reinterpret_cast<const char *>(vector.data()),
                                        qsizetype(vector.size() * sizeof(float))));
            ++embedded;
        }
        const double wall_s = bench::seconds_since(start);
        settle(1000);
        const QByteArray digest = hash.result().toHex();
        if (run == 1)
            first_digest = digest;
        JsonLine line;
        line.add("bench", "memory").add("path", "embedder").add("stage", "run").add("run", run);
        add_memory(line)
            .add("stored", embedded)
            .add("wall_s", rounded(wall_s, 1))
            .add("embed_s", rounded(embed_s, 2))
            .add("vectors_sha256", QString::fromLatin1(digest))
            .add("same_vectors_as_run_1", digest == first_digest ? "yes" : "no")
            .add("load_average", QString::fromLatin1(bench::load_averages()))
            .print();
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // As the application's start-up sets it.
    platform::map_large_blocks_alone();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Orvinta"));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QStringList args = QCoreApplication::arguments().mid(1);
    const int runs = bench::take_count(args, "--runs", 3);
    try {
        if (args.size() != 3 || (args[0] != QLatin1String("window") && args[0] != QLatin1String("embedder")))
            throw Error("usage: bench_memory window|embedder MODEL_DIR FOLDER [--runs 3]");
        const QString model_dir = bench::model_dir_argument(args[1]);
        return args[0] == QLatin1String("window") ? cmd_window(model_dir, args[2], runs)
                                                  : cmd_embedder(model_dir, args[2], runs);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench_memory: %s\n", error.what());
        return 1;
    }
}
