// Document store under load: insert rate, search latency through the vector
// index against an exact scan of the same table, recall@10 of the index, and
// the database file size per row, for 768-dimension vectors. Besides the
// product's index it measures two variants with compressed neighbour lists.
//
//   bench_storage [--rows 1000,10000,30000,100000] [--queries 100] [--budget 300]
//                 [--configs default,float8,float8-m16]
//
// Runs larger than the first row count are skipped when the projection from
// the smaller run says they would take more than a quarter of the free disk
// or more than --budget seconds of inserting.
#include "platform/paths.h"
#include "services/libsql.h"
#include "services/storage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr int DIMENSION = 768;
using Clock = std::chrono::steady_clock;
using Vector = std::vector<float>;

struct Config
{
    QString name;
    QString index_options; // empty: the product's own index statement
};

struct Result
{
    qint64 rows = 0;
    double insert_seconds = 0;
    double index_p50_ms = 0, index_p95_ms = 0;
    double exact_p50_ms = 0, exact_p95_ms = 0;
    double recall_random = 0, recall_near = 0;
    qint64 file_bytes = 0;
};

double milliseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

std::pair<double, double> median_and_p95(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t p95 = std::max<std::size_t>(1, (values.size() * 95 + 99) / 100) - 1;
    return {values[values.size() / 2], values[p95]};
}

Vector random_vector(std::mt19937 &generator)
{
    std::normal_distribution<float> normal;
    Vector vector(DIMENSION);
    for (float &value : vector)
        value = normal(generator);
    return vector;
}

// Points HOME at a scratch directory for the lifetime of the object.
class ScopedHome
{
public:
    explicit ScopedHome(const QString &path)
        : saved(qgetenv("HOME"))
    {
        qputenv("HOME", QFile::encodeName(path));
        qunsetenv("XDG_DATA_HOME");
    }
    ~ScopedHome() { qputenv("HOME", saved); }

private:
    QByteArray saved;
};

QStringList exact_top10(libsql::Connection &conn, const QString &vector)
{
    auto statement = conn.prepare(QStringLiteral(
        "select filepath from documents order by vector_distance_cos(embedding, vector32(?)) limit 10"));
    statement.bind(1, vector);
    QStringList paths;
    while (statement.step())
        paths.append(statement.column_text(0));
    return paths;
}

Result run(const Config &config, qint64 rows, int queries, const QString &scratch)
{
    QTemporaryDir home(scratch + QStringLiteral("/bench-home-XXXXXX"));
    const ScopedHome scoped(home.path());
    const QString db_path = DocumentStorage::get_db_path();
    std::mt19937 generator(42);
    Result result;
    result.rows = rows;

    DocumentStorage storage;
    storage.initialize(DIMENSION);
    if (!config.index_options.isEmpty()) {
        libsql::Connection side(QStringLiteral("file:") + db_path);
        side.execute(QStringLiteral("drop index documents_idx"));
        side.execute(QStringLiteral("create index documents_idx on documents(libsql_vector_idx(embedding, %1))")
                         .arg(config.index_options));
    }

    std::vector<Vector> samples; // stored vectors that "near" queries perturb
    const auto insert_start = Clock::now();
    for (qint64 i = 0; i < rows; ++i) {
        Vector vector = random_vector(generator);
        if (qint64(samples.size()) < queries && i % std::max<qint64>(1, rows / queries) == 0)
            samples.push_back(vector);
        storage.insert(QStringLiteral("doc%1").arg(i), QStringLiteral("text %1").arg(i), vector);
        if ((i + 1) % std::max<qint64>(1, rows / 20) == 0) {
            std::fprintf(stderr, "  %s: %lld/%lld rows, %.0f rows/s\r", qPrintable(config.name), (long long)(i + 1),
                         (long long)rows, double(i + 1) / std::chrono::duration<double>(Clock::now() - insert_start).count());
        }
    }
    result.insert_seconds = std::chrono::duration<double>(Clock::now() - insert_start).count();
    std::fprintf(stderr, "\n");
    result.file_bytes = QFileInfo(db_path).size();

    libsql::Connection exact(QStringLiteral("file:") + db_path);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::vector<double> index_ms, exact_ms;
    double overlap_random = 0, overlap_near = 0;
    for (int kind = 0; kind < 2; ++kind) {
        for (int q = 0; q < queries; ++q) {
            Vector query = kind == 0 ? random_vector(generator) : samples[std::size_t(q) % samples.size()];
            if (kind == 1)
                for (float &value : query)
                    value += noise(generator);
            const QString text = DocumentStorage::vector_text(query);

            auto start = Clock::now();
            const std::vector<SearchHit> hits = storage.search(query);
            index_ms.push_back(milliseconds(Clock::now() - start));
            start = Clock::now();
            const QStringList truth = exact_top10(exact, text);
            exact_ms.push_back(milliseconds(Clock::now() - start));

            const QSet<QString> expected(truth.begin(), truth.end());
            int found = 0;
            for (const SearchHit &hit : hits)
                found += expected.contains(hit.entity.filepath);
            (kind == 0 ? overlap_random : overlap_near) += double(found) / double(truth.size());
        }
    }
    std::tie(result.index_p50_ms, result.index_p95_ms) = median_and_p95(index_ms);
    std::tie(result.exact_p50_ms, result.exact_p95_ms) = median_and_p95(exact_ms);
    result.recall_random = overlap_random / queries;
    result.recall_near = overlap_near / queries;
    return result;
}

void print(const Config &config, const Result &r)
{
    std::printf("%-10s %7lld rows | insert %7.1f rows/s (%6.1f s) | index search p50 %7.2f ms p95 %7.2f ms | "
                "exact scan p50 %8.2f ms p95 %8.2f ms | recall@10 random %.3f near %.3f | file %8.1f MB, "
                "%7.1f KB/row\n",
                qPrintable(config.name), (long long)r.rows, double(r.rows) / r.insert_seconds, r.insert_seconds,
                r.index_p50_ms, r.index_p95_ms, r.exact_p50_ms, r.exact_p95_ms, r.recall_random, r.recall_near,
                double(r.file_bytes) / 1e6, double(r.file_bytes) / double(r.rows) / 1024.0);
    std::fflush(stdout);
}

// Rows whose vectors are identical: how many of them does vector_top_k give
// back when asked for exactly that many?
void identical_vector_probe(const QString &scratch, int dimension, int others, int copies, bool gaussian)
{
    QTemporaryDir home(scratch + QStringLiteral("/bench-home-XXXXXX"));
    const ScopedHome scoped(home.path());
    std::mt19937 generator(7);
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    auto draw = [&] {
        Vector vector(std::size_t(dimension), 0.0f);
        for (float &value : vector)
            value = gaussian ? normal(generator) : uniform(generator);
        return vector;
    };
    DocumentStorage storage;
    storage.initialize(dimension);
    const Vector same = draw();
    const int total = others + copies;
    for (int i = 0, inserted = 0; i < total; ++i) {
        if (inserted < copies && i % (total / copies) == 0) {
            storage.insert(QStringLiteral("copy"), QString(), same);
            ++inserted;
        } else {
            storage.insert(QStringLiteral("doc%1").arg(i), QString(), draw());
        }
    }
    int returned = 0;
    for (const SearchHit &hit : storage.search(same, copies))
        returned += hit.entity.filepath == QLatin1String("copy");
    std::printf("identical vectors (%d dims, %s): %d copies among %d rows, search limit %d -> %d copies returned\n",
                dimension, gaussian ? "gaussian" : "uniform", copies, total, copies, returned);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption rows_option(QStringLiteral("rows"), QStringLiteral("Row counts, ascending."),
                                         QStringLiteral("list"), QStringLiteral("1000,10000,30000,100000"));
    const QCommandLineOption queries_option(QStringLiteral("queries"), QStringLiteral("Queries of each kind."),
                                            QStringLiteral("n"), QStringLiteral("100"));
    const QCommandLineOption budget_option(QStringLiteral("budget"),
                                           QStringLiteral("Longest projected insert time of one run, seconds."),
                                           QStringLiteral("s"), QStringLiteral("300"));
    const QCommandLineOption configs_option(QStringLiteral("configs"), QStringLiteral("Index variants."),
                                            QStringLiteral("list"), QStringLiteral("default,float8,float8-m16"));
    const QCommandLineOption scratch_option(QStringLiteral("scratch"), QStringLiteral("Directory for the databases."),
                                            QStringLiteral("dir"), QDir::tempPath());
    parser.addOptions({rows_option, queries_option, budget_option, configs_option, scratch_option});
    parser.process(app);

    std::vector<qint64> row_counts;
    for (const QString &count : parser.value(rows_option).split(QLatin1Char(',')))
        row_counts.push_back(count.toLongLong());
    const int queries = parser.value(queries_option).toInt();
    const double budget = parser.value(budget_option).toDouble();
    const QString scratch = parser.value(scratch_option);

    const std::map<QString, Config> known{
        {QStringLiteral("default"), {QStringLiteral("default"), QString()}},
        {QStringLiteral("float8"), {QStringLiteral("float8"), QStringLiteral("'compress_neighbors=float8'")}},
        {QStringLiteral("float8-m16"),
         {QStringLiteral("float8-m16"), QStringLiteral("'compress_neighbors=float8', 'max_neighbors=16'")}},
        {QStringLiteral("float1bit"), {QStringLiteral("float1bit"), QStringLiteral("'compress_neighbors=float1bit'")}},
    };

    std::printf("%d-dimension random vectors, %d random and %d near-duplicate queries per run\n", DIMENSION, queries,
                queries);
    for (const QString &name : parser.value(configs_option).split(QLatin1Char(','))) {
        const Config &config = known.at(name);
        Result last;
        for (const qint64 rows : row_counts) {
            if (last.rows > 0) {
                const double free_bytes = double(std::filesystem::space(scratch.toStdString()).available);
                const double projected_bytes = double(last.file_bytes) / double(last.rows) * double(rows);
                const double projected_seconds = last.insert_seconds / double(last.rows) * double(rows);
                if (projected_bytes > free_bytes / 4 || projected_seconds > budget) {
                    std::printf("%-10s %7lld rows | skipped: projected %.1f GB (free %.1f GB), %.0f s of inserting "
                                "(budget %.0f s)\n",
                                qPrintable(name), (long long)rows, projected_bytes / 1e9, free_bytes / 1e9,
                                projected_seconds, budget);
                    continue;
                }
            }
            last = run(config, rows, queries, scratch);
            print(config, last);
        }
    }
    identical_vector_probe(scratch, 8, 0, 30, false);
    identical_vector_probe(scratch, 8, 100, 5, false);
    identical_vector_probe(scratch, 768, 100, 10, false);
    identical_vector_probe(scratch, 768, 100, 10, true);
    return 0;
}
