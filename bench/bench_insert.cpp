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
#include "bench/support/command_line.h"
#include "bench/support/machine.h"
#include "bench/support/process_stats.h"
#include "bench/support/scratch_store.h"
#include "bench/support/timing.h"
#include "services/libsql.h"
#include "services/storage.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

using bench::Clock;
using bench::load_average_line;
using bench::median;

namespace {

const QString INSERT_STATEMENT =
    QStringLiteral("insert into documents (filepath, text, embedding) values (?, ?, vector32(?))");

struct Row
{
    QByteArray filepath; // the stored bytes, bound again as they are
    QString text;
    QString vector; // the vector text, as the store binds it
};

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
        rows.push_back(
            {statement.column_text_bytes(0), statement.column_text(1), DocumentStorage::vector_text(vector)});
    }
    if (rows.empty())
        throw Error(QStringLiteral("no rows in ") + path);
    return rows;
}

struct Pass
{
    double wall_ms_per_row = 0;
    double cpu_ms_per_row = 0;
    double wall_ms_p95 = 0;
    double kb_per_row = 0;
    QString synchronous;
};

Pass insert_all(const QString &path, const std::vector<Row> &rows, int dimension, const QString &config,
                const QString &index_options)
{
    bench::remove_store_files(path);
    {
        DocumentStorage storage(path);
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
    const double cpu_start = thread_cpu_seconds();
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
        wall.push_back(bench::ms_since(t));
    }
    const double total_ms = bench::ms_since(start);
    pass.wall_ms_per_row = total_ms / double(rows.size());
    pass.cpu_ms_per_row = (thread_cpu_seconds() - cpu_start) * 1000.0 / double(rows.size());
    pass.wall_ms_p95 = bench::percentile(wall, 95);
    pass.kb_per_row = double(bench::store_bytes(path)) / 1024.0 / double(rows.size());
    return pass;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QStringList args = QCoreApplication::arguments().mid(1);
    const int limit = bench::take_option(args, "--rows").value_or(QStringLiteral("0")).toInt();
    const int rounds = bench::take_count(args, "--rounds", 3);
    const QStringList configs = bench::take_option(args, "--configs")
                                    .value_or(QStringLiteral("default,wal,cache,wal-cache"))
                                    .split(QLatin1Char(','), Qt::SkipEmptyParts);
    const QString index_options = bench::take_option(args, "--index").value_or(QString());
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: bench_insert SOURCE_DB [--rows N] [--rounds N] [--configs a,b,...] "
                             "[--index OPTIONS]\n");
        return 2;
    }
    try {
        const QString source = QFileInfo(args[0]).absoluteFilePath();
        int dimension = 0;
        const std::vector<Row> rows = read_rows(source, limit, dimension);
        const bench::ScratchStore scratch; // where each configuration's fresh store goes
        std::printf("load average at start: %s\n", load_average_line().constData());
        std::printf("%zu rows of D = %d from %s, %d rounds, index %s\n", rows.size(), dimension, qPrintable(source),
                    rounds, index_options.isEmpty() ? "as the store lays it" : qPrintable(index_options));

        std::map<QString, std::vector<Pass>> passes;
        for (int round = 0; round < rounds; ++round) {
            for (qsizetype k = 0; k < configs.size(); ++k) {
                const QString &config = configs.at((k + round) % configs.size());
                passes[config].push_back(insert_all(scratch.db_path(), rows, dimension, config, index_options));
                std::fprintf(stderr, "bench_insert: round %d: %s %.2f ms/row\n", round + 1, qPrintable(config),
                             passes[config].back().wall_ms_per_row);
            }
        }
        std::printf("%-10s %13s %12s %12s %10s %5s\n", "config", "wall ms/row", "cpu ms/row", "wall p95 ms", "KB/row",
                    "sync");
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
        std::printf("load average at end: %s\n", load_average_line().constData());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_insert: %s\n", e.what());
        return 1;
    }
    return 0;
}
