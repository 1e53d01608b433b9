// The insert of one document as the index worker commits it, under the
// engine's journal modes and page cache sizes: wall and CPU time per row.
//
//   bench_insert SOURCE_DB [--rows N] [--rounds 3] [--configs default,wal,cache,wal-cache]
//                [--index "'compress_neighbors=float8', 'max_neighbors=32'"]
//
// SOURCE_DB is a store written by Orvinta (bench_e2e index leaves one): its
// rows (path, text, vector) are inserted again, in their order, into a
// fresh store per configuration. The fresh store is laid out by
// DocumentStorage::initialize, so table and index are the product's own
// (with --index, the index is then made again with those options);
// the rows then go in through a connection of this program opened with the
// configuration's settings, one transaction per row with the product's
// insert statement:
//   default     the engine's defaults, as the store opens the file
//   wal         journal_mode=wal, synchronous=full (each commit still durable)
//   cache       cache_size of 64 MiB (default: 2 MiB)
//   wal-cache   both
// Configurations take turns in each round, in an order that turns from round
// to round. One line per configuration: medians over the rounds of the
// wall and CPU time per row (CPU: this thread only, the engine runs the
// insert on the caller's thread), p95 of the wall time per row, the file
// size per row and the synchronous setting the connection reported.
#include "base/error.h"
#include "bench_common.h"
#include "process_stats.h"
#include "services/libsql.h"
#include "services/storage.h"
#include "support/testing.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

using bench::load_average;
using bench::median;

namespace {

using Clock = std::chrono::steady_clock;

const QString INSERT_STATEMENT =
    QStringLiteral("insert into documents (filepath, text, embedding) values (?, ?, vector32(?))");

struct Row
{
    QByteArray filepath; // the stored bytes, bound again as they are
    QString text;
    QString vector; // the vector text, as the store binds it
};

double thread_cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

std::vector<Row> read_rows(const QString &path, int limit, int &dimension)
{
    libsql::Connection source(QStringLiteral("file:") + path);
    auto statement = source.prepare(QStringLiteral("select filepath, text, embedding from documents order by id"));
    std::vector<Row> rows;
    while ((limit <= 0 || int(rows.size()) < limit) && statement.step()) {
        const QByteArray blob = statement.column_blob(2);
        const std::span<const float> vector(reinterpret_cast<const float *>(blob.constData()),
                                            std::size_t(blob.size()) / sizeof(float));
        dimension = int(vector.size());
        rows.push_back({statement.column_text_bytes(0), statement.column_text(1), DocumentStorage::vector_text(vector)});
    }
    if (rows.empty())
        throw Error(QStringLiteral("no rows in ") + path);
    return rows;
}

double p95(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 95 / 100)];
}

struct Pass
{
    double wall_ms_per_row = 0;
    double cpu_ms_per_row = 0;
    double wall_ms_p95 = 0;
    double kb_per_row = 0;
    QString synchronous;
};

Pass insert_all(const std::vector<Row> &rows, int dimension, const QString &config, const QString &index_options)
{
    const QString path = DocumentStorage::get_db_path();
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + QLatin1String(suffix));
    {
        DocumentStorage storage;
        storage.initialize(dimension);
    }
    libsql::Connection conn(QStringLiteral("file:") + path);
    if (!index_options.isEmpty()) {
        conn.execute(QStringLiteral("drop index documents_idx"));
        conn.execute(QStringLiteral("create index documents_idx on documents(libsql_vector_idx(embedding, %1))")
                         .arg(index_options));
    }
    if (config.contains(QLatin1String("wal"))) {
        conn.execute(QStringLiteral("pragma journal_mode=wal"));
        conn.execute(QStringLiteral("pragma synchronous=full"));
    }
    if (config.contains(QLatin1String("cache")))
        conn.execute(QStringLiteral("pragma cache_size=-65536"));
    Pass pass;
    {
        auto statement = conn.prepare(QStringLiteral("pragma synchronous"));
        statement.step();
        pass.synchronous = QString::number(statement.column_int(0));
    }

    std::vector<double> wall;
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    for (const Row &row : rows) {
        const auto t = Clock::now();
        conn.begin();
        auto statement = conn.prepare(INSERT_STATEMENT);
        statement.bind_text_bytes(1, row.filepath);
        statement.bind(2, row.text);
        statement.bind(3, row.vector);
        statement.run();
        conn.commit();
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    const double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    pass.wall_ms_per_row = total_ms / double(rows.size());
    pass.cpu_ms_per_row = (thread_cpu_ms() - cpu_start) / double(rows.size());
    pass.wall_ms_p95 = p95(wall);
    qint64 bytes = 0;
    for (const char *suffix : {"", "-wal"})
        bytes += QFileInfo(path + QLatin1String(suffix)).size();
    pass.kb_per_row = double(bytes) / 1024.0 / double(rows.size());
    return pass;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QStringList args = QCoreApplication::arguments().mid(1);
    int limit = 0;
    int rounds = 3;
    QString index_options;
    QStringList configs{QStringLiteral("default"), QStringLiteral("wal"), QStringLiteral("cache"),
                        QStringLiteral("wal-cache")};
    for (qsizetype i = 0; i + 1 < args.size();) {
        if (args[i] == QLatin1String("--rows"))
            limit = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--rounds"))
            rounds = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--configs"))
            configs = args[i + 1].split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (args[i] == QLatin1String("--index"))
            index_options = args[i + 1];
        else {
            ++i;
            continue;
        }
        args.remove(i, 2);
    }
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: bench_insert SOURCE_DB [--rows N] [--rounds N] [--configs a,b,...] "
                             "[--index OPTIONS]\n");
        return 2;
    }
    try {
        const QString source = QFileInfo(args[0]).absoluteFilePath();
        int dimension = 0;
        const std::vector<Row> rows = read_rows(source, limit, dimension);
        TemporaryHome home; // the fresh stores go under a scratch HOME
        std::printf("load average at start: %s\n", load_average().constData());
        std::printf("%zu rows of D = %d from %s, %d rounds, index %s\n", rows.size(), dimension, qPrintable(source),
                    rounds, index_options.isEmpty() ? "as the store lays it" : qPrintable(index_options));

        std::map<QString, std::vector<Pass>> passes;
        for (int round = 0; round < rounds; ++round) {
            for (qsizetype k = 0; k < configs.size(); ++k) {
                const QString &config = configs.at((k + round) % configs.size());
                passes[config].push_back(insert_all(rows, dimension, config, index_options));
                std::fprintf(stderr, "bench_insert: round %d: %s %.2f ms/row\n", round + 1, qPrintable(config),
                             passes[config].back().wall_ms_per_row);
            }
        }
        std::printf("%-10s %13s %12s %12s %10s %5s\n", "config", "wall ms/row", "cpu ms/row", "wall p95 ms",
                    "KB/row", "sync");
        for (const QString &config : configs) {
            std::vector<double> wall, cpu, tail, size;
            for (const Pass &pass : passes[config]) {
                wall.push_back(pass.wall_ms_per_row);
                cpu.push_back(pass.cpu_ms_per_row);
                tail.push_back(pass.wall_ms_p95);
                size.push_back(pass.kb_per_row);
            }
            std::printf("%-10s %13.2f %12.2f %12.2f %10.1f %5s\n", qPrintable(config), median(wall), median(cpu),
                        median(tail), median(size), qPrintable(passes[config].front().synchronous));
        }
        std::printf("load average at end: %s\n", load_average().constData());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_insert: %s\n", e.what());
        return 1;
    }
    return 0;
}
