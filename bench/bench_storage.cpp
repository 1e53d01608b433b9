// Document store under load: insert time, search latency through the vector
// index against an exact scan of the same table, recall@10 of the index, and
// the database file size per row, for the product's index and for variants
// of its options.
//
//   bench_storage [--rows 1000,10000] [--queries 100] [--budget 300] [--timed N]
//                 [--configs product,default,float8-m32,float8-m16,float1bit-m32]
//                 [--source STORE | --corpus TEXTS --model MODEL_DIR [--query-texts FILE]
//                  [--text-chars N] [--embed-threads 4] [--cache DIR]]
//                 [--time-queries MODEL_DIR] [--probe DIMS:OTHERS:COPIES,...]
//
// Vectors (one of):
//   (none)            random 768-dimension vectors; random queries and
//                     near-duplicate queries (a stored vector plus noise)
//   --source STORE    a store kept by bench_quality --keep: its documents'
//                     vectors are the rows (in id order), the claims' query
//                     vectors the queries; --rows defaults to all of them
//   --corpus TEXTS    the texts of bench/corpus_texts.py, embedded with the
//                     product's Embedder and MODEL_DIR (only their first
//                     --text-chars characters, when given); the last
//                     --queries texts are held out as queries (embedded as
//                     documents), and the lines of --query-texts are queries
//                     too (embedded as queries); rows are the first N of the
//                     rest. The vectors are cached in --cache (default
//                     ~/.cache/orvinta/bench/storage), keyed by the texts'
//                     file name and size, the cut and the model's directory.
//
// A config is "product" (the product's own index statement), "default"
// (libsql_vector_idx(embedding) with the engine's defaults) or a name like
// float8-m32: the compression of the neighbour lists (float8, float1bit,
// float16, float32), then -mN for max_neighbors, -sN for search_l, -iN for
// insert_l; the index is recreated with those options before any row.
//
// Rows go in through DocumentStorage::insert, one commit each, as the index
// worker stores them. With --timed N only the last N do, and their time is
// the insert figure; the rows before them are filled through a side
// connection a thousand to a transaction (same statement, same index), which
// makes stores of 100,000 rows affordable.
//
// Recall@10 counts an index hit when it is among the exact scan's ten or at
// no greater distance than the tenth (ties there are equally right); "worst"
// is the lowest of one query.
//
// --time-queries times the embedding of the query texts (the claims' texts
// of a source store, or --query-texts) with the query prefix, one at a time,
// and prints each run's search p50 over that embedding p50.
//
// Runs larger than the first row count of a config are skipped when the
// projection from its previous run says they would take more than a quarter
// of the free disk or more than --budget seconds of inserting.
//
// At the end, probes count how many rows of a group with one identical vector
// the store's search gives back (through the product's index, or the
// --probe-configs), at the window's limit of ten and at a limit as large as
// the group.
#include "base/error.h"
#include "base/text.h"
#include "bench_common.h"
#include "exact_search.h"
#include "services/embedder.h"
#include "services/libsql.h"
#include "services/storage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::ms_since;
using bench::Neighbour;
using bench::exact_top;
using bench::recall_share;
using Vector = std::vector<float>;
constexpr int TOP = 10;

double seconds_since(Clock::time_point start)
{
    return ms_since(start) / 1000.0;
}

std::pair<double, double> median_and_p95(std::vector<double> values)
{
    if (values.empty())
        return {0, 0};
    std::sort(values.begin(), values.end());
    const std::size_t p95 = std::max<std::size_t>(1, (values.size() * 95 + 99) / 100) - 1;
    return {values[values.size() / 2], values[p95]};
}

Vector random_vector(std::mt19937 &generator, int dimension)
{
    std::normal_distribution<float> normal;
    Vector vector(static_cast<std::size_t>(dimension));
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

struct QuerySet
{
    QString name;
    std::vector<Vector> vectors;
};

struct Workload
{
    QString description;
    int dimension = 0;
    std::vector<Vector> rows;
    QStringList query_texts; // the texts behind the queries, when known
    // The queries for a store of the first `count` of `rows`.
    std::function<std::vector<QuerySet>(const std::vector<Vector> &rows, qint64 count)> queries;
};

// ---------------------------------------------------------------------------
// Vectors

Vector parse_vector(const QString &text)
{
    Vector vector;
    const QStringView inner = QStringView(text).mid(1, text.size() - 2);
    for (const QStringView element : inner.split(QLatin1Char(','), Qt::SkipEmptyParts))
        vector.push_back(element.trimmed().toFloat());
    return vector;
}

std::vector<Vector> read_vectors(libsql::Connection &conn, const QString &table)
{
    auto statement =
        conn.prepare(QStringLiteral("select vector_extract(embedding) from %1 order by rowid").arg(table));
    std::vector<Vector> vectors;
    while (statement.step())
        vectors.push_back(parse_vector(statement.column_text(0)));
    return vectors;
}

Workload random_workload(qint64 max_rows, int queries)
{
    constexpr int DIMENSION = 768;
    Workload workload;
    workload.description = QStringLiteral("%1-dimension random vectors; random queries and near-duplicate queries "
                                          "(a stored vector plus noise)")
                               .arg(DIMENSION);
    workload.dimension = DIMENSION;
    std::mt19937 generator(42);
    for (qint64 i = 0; i < max_rows; ++i)
        workload.rows.push_back(random_vector(generator, DIMENSION));
    std::vector<Vector> random_queries;
    for (int q = 0; q < queries; ++q)
        random_queries.push_back(random_vector(generator, DIMENSION));
    workload.queries = [random_queries, queries](const std::vector<Vector> &rows, qint64 count) {
        std::mt19937 generator(43);
        std::normal_distribution<float> noise(0.0f, 0.3f);
        QuerySet near{QStringLiteral("near"), {}};
        for (int q = 0; q < queries; ++q) {
            Vector vector = rows[std::size_t(qint64(q) * count / queries)];
            for (float &value : vector)
                value += noise(generator);
            near.vectors.push_back(std::move(vector));
        }
        return std::vector<QuerySet>{{QStringLiteral("random"), random_queries}, near};
    };
    return workload;
}

Workload source_workload(const QString &path, int queries)
{
    if (!QFileInfo::exists(path))
        throw Error(QStringLiteral("no store at ") + path);
    libsql::Connection conn(QStringLiteral("file:") + QFileInfo(path).absoluteFilePath());
    Workload workload;
    workload.rows = read_vectors(conn, QStringLiteral("documents"));
    std::vector<Vector> claims = read_vectors(conn, QStringLiteral("claims"));
    if (workload.rows.empty() || claims.empty())
        throw Error(path + QStringLiteral(" holds no documents or no claims"));
    if (int(claims.size()) > queries)
        claims.resize(std::size_t(queries));
    auto texts = conn.prepare(QStringLiteral("select text from claims order by rowid limit ?"));
    texts.bind(1, std::int64_t(claims.size()));
    while (texts.step())
        workload.query_texts.append(texts.column_text(0));
    workload.dimension = int(workload.rows.front().size());
    workload.description = QStringLiteral("%1: %2 documents' vectors (D = %3), %4 claims' query vectors")
                               .arg(QFileInfo(path).fileName())
                               .arg(workload.rows.size())
                               .arg(workload.dimension)
                               .arg(claims.size());
    workload.queries = [claims](const std::vector<Vector> &, qint64) { return std::vector<QuerySet>{{QStringLiteral("claims"), claims}}; };
    return workload;
}

// A scratch HOME whose model directory is a link to `model_dir`, where the
// product's Embedder looks for its model.
class ModelHome
{
public:
    explicit ModelHome(const QString &model_dir)
        : scoped(home.path())
    {
        const QString link = Embedder::get_model_dir();
        QDir().mkpath(QFileInfo(link).path());
        if (!QFile::link(QFileInfo(model_dir).absoluteFilePath(), link))
            throw Error(QStringLiteral("cannot link the model directory ") + model_dir);
    }

private:
    QTemporaryDir home;
    const ScopedHome scoped;
};

// The vectors of `texts` by the model in `model_dir`, on `threads` threads.
std::vector<Vector> embed_all(const QString &model_dir, const std::function<bool(QString &)> &next_text,
                              qint64 count, bool is_query, int threads)
{
    const ModelHome home(model_dir);
    const Embedder embedder;

    std::vector<Vector> vectors(static_cast<std::size_t>(count));
    std::mutex reading;
    qint64 taken = 0;
    std::atomic<qint64> done = 0;
    std::exception_ptr failure;
    const auto start = Clock::now();
    auto work = [&] {
        try {
            for (;;) {
                QString text;
                qint64 index = 0;
                {
                    const std::lock_guard guard(reading);
                    if (failure || taken >= count || !next_text(text))
                        return;
                    index = taken++;
                }
                vectors[std::size_t(index)] = embedder.embed(text, is_query);
                const qint64 finished = ++done;
                if (finished % 1000 == 0)
                    std::fprintf(stderr, "  embedded %lld/%lld, %.1f texts/s\r", (long long)finished,
                                 (long long)count, double(finished) / seconds_since(start));
            }
        } catch (...) {
            const std::lock_guard guard(reading);
            failure = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back(work);
    for (std::thread &worker : workers)
        worker.join();
    if (failure)
        std::rethrow_exception(failure);
    if (done != count)
        throw Error(QStringLiteral("fewer texts than expected"));
    std::fprintf(stderr, "  embedded %lld texts in %.0f s\n", (long long)count, seconds_since(start));
    return vectors;
}

// Cache file: "OVEC", count and dimension as 32-bit integers, then the floats.
std::vector<Vector> load_cache(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray header = file.read(12);
    if (header.size() != 12 || !header.startsWith("OVEC"))
        return {};
    qint32 count = 0, dimension = 0;
    std::memcpy(&count, header.constData() + 4, 4);
    std::memcpy(&dimension, header.constData() + 8, 4);
    std::vector<Vector> vectors(static_cast<std::size_t>(count), Vector(static_cast<std::size_t>(dimension)));
    for (Vector &vector : vectors) {
        const qint64 bytes = qint64(vector.size() * sizeof(float));
        if (file.read(reinterpret_cast<char *>(vector.data()), bytes) != bytes)
            return {};
    }
    return vectors;
}

void save_cache(const QString &path, const std::vector<Vector> &vectors)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path + QStringLiteral(".partial"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw Error(QStringLiteral("cannot write ") + file.fileName());
    const qint32 count = qint32(vectors.size()), dimension = vectors.empty() ? 0 : qint32(vectors[0].size());
    QByteArray header("OVEC");
    header.append(reinterpret_cast<const char *>(&count), 4);
    header.append(reinterpret_cast<const char *>(&dimension), 4);
    file.write(header);
    for (const Vector &vector : vectors)
        file.write(reinterpret_cast<const char *>(vector.data()), qint64(vector.size() * sizeof(float)));
    file.close();
    QFile::remove(path);
    if (!QFile::rename(file.fileName(), path))
        throw Error(QStringLiteral("cannot write ") + path);
}

// `key` is the texts' file name, with anything that changes the texts
// before embedding after it.
QString cache_path(const QString &cache_dir, const QString &key, const QString &model_dir, bool is_query)
{
    const QString texts = key.section(QLatin1Char('-'), 0, -2);
    const QFileInfo info(QFileInfo::exists(key) ? key : texts);
    const QString model = QFileInfo(QFileInfo(model_dir).absoluteFilePath()).dir().dirName();
    return cache_dir + QStringLiteral("/%1-%2-%3-%4.vectors")
                           .arg(QFileInfo(key).fileName())
                           .arg(info.size())
                           .arg(model, is_query ? QStringLiteral("query") : QStringLiteral("document"));
}

std::vector<Vector> cached_vectors(const QString &cache, const QString &texts, const QString &model_dir,
                                   bool is_query, const std::function<std::vector<Vector>()> &embed)
{
    const QString path = cache_path(cache, texts, model_dir, is_query);
    std::vector<Vector> vectors = load_cache(path);
    if (!vectors.empty()) {
        std::fprintf(stderr, "  %zu vectors from %s\n", vectors.size(), qPrintable(path));
        return vectors;
    }
    vectors = embed();
    save_cache(path, vectors);
    return vectors;
}

Workload corpus_workload(const QString &texts, const QString &query_texts, const QString &model_dir,
                         const QString &cache, int queries, int threads, int text_chars)
{
    Workload workload;
    const QString key = text_chars > 0 ? QStringLiteral("%1-first%2").arg(texts).arg(text_chars) : texts;
    std::vector<Vector> documents = cached_vectors(cache, key, model_dir, false, [&] {
        QFile file(texts);
        if (!file.open(QIODevice::ReadOnly))
            throw Error(QStringLiteral("cannot read ") + texts);
        qint64 lines = 0;
        while (!file.atEnd())
            lines += !file.readLine().trimmed().isEmpty();
        file.seek(0);
        auto next = [&file, text_chars](QString &text) {
            while (!file.atEnd()) {
                const QByteArray line = file.readLine().trimmed();
                if (line.isEmpty())
                    continue;
                text = QJsonDocument::fromJson(line).object().value(QStringLiteral("text")).toString();
                if (text_chars > 0)
                    text = first_code_points(text, text_chars);
                return true;
            }
            return false;
        };
        std::fprintf(stderr, "embedding %lld documents of %s\n", (long long)lines, qPrintable(texts));
        return embed_all(model_dir, next, lines, false, threads);
    });
    if (qint64(documents.size()) <= queries)
        throw Error(texts + QStringLiteral(" holds no more texts than the held-out queries"));

    std::vector<QuerySet> sets;
    if (!query_texts.isEmpty()) {
        QFile file(query_texts);
        if (!file.open(QIODevice::ReadOnly))
            throw Error(QStringLiteral("cannot read ") + query_texts);
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.trimmed().isEmpty() && workload.query_texts.size() < queries)
                workload.query_texts.append(QString::fromUtf8(line.trimmed()));
        std::vector<Vector> vectors = cached_vectors(cache, query_texts, model_dir, true, [&] {
            QFile file(query_texts);
            if (!file.open(QIODevice::ReadOnly))
                throw Error(QStringLiteral("cannot read ") + query_texts);
            QStringList lines;
            for (const QByteArray &line : file.readAll().split('\n'))
                if (!line.trimmed().isEmpty())
                    lines.append(QString::fromUtf8(line.trimmed()));
            qsizetype at = 0;
            auto next = [&](QString &text) {
                if (at >= lines.size())
                    return false;
                text = lines[at++];
                return true;
            };
            return embed_all(model_dir, next, lines.size(), true, 1);
        });
        if (int(vectors.size()) > queries)
            vectors.resize(std::size_t(queries));
        sets.push_back({QStringLiteral("query texts"), std::move(vectors)});
    }
    sets.push_back({QStringLiteral("held-out docs"),
                    std::vector<Vector>(documents.end() - queries, documents.end())});
    documents.resize(documents.size() - std::size_t(queries));

    workload.dimension = int(documents.front().size());
    workload.rows = std::move(documents);
    workload.description =
        QStringLiteral("%1%7 embedded by %2 (D = %3): up to %4 documents; queries: %5 held-out documents%6")
            .arg(QFileInfo(texts).fileName(), QFileInfo(QFileInfo(model_dir).absoluteFilePath()).dir().dirName())
            .arg(workload.dimension)
            .arg(workload.rows.size())
            .arg(queries)
            .arg(query_texts.isEmpty() ? QString()
                                       : QStringLiteral(", %1 query texts of %2")
                                             .arg(sets.front().vectors.size())
                                             .arg(QFileInfo(query_texts).fileName()))
            .arg(text_chars > 0 ? QStringLiteral(" (first %1 characters of each)").arg(text_chars) : QString());
    workload.queries = [sets](const std::vector<Vector> &, qint64) { return sets; };
    return workload;
}

// ---------------------------------------------------------------------------
// Index configurations

struct Config
{
    QString name;
    bool product = false;  // the product's own index statement, as it is
    QString index_options; // else: these options, none for the engine's defaults
};

Config parse_config(const QString &name)
{
    if (name == QLatin1String("product"))
        return {name, true, QString()};
    if (name == QLatin1String("default"))
        return {name, false, QString()};
    const QStringList parts = name.split(QLatin1Char('-'));
    QStringList options;
    static const QStringList compressions{QStringLiteral("float1bit"), QStringLiteral("float8"),
                                          QStringLiteral("float16"), QStringLiteral("float32")};
    if (!compressions.contains(parts.front()))
        throw Error(QStringLiteral("unknown index config ") + name);
    options << QStringLiteral("'compress_neighbors=%1'").arg(parts.front());
    for (const QString &part : parts.mid(1)) {
        bool ok = false;
        const int value = part.mid(1).toInt(&ok);
        if (!ok || value <= 0)
            throw Error(QStringLiteral("unknown index config ") + name);
        if (part.startsWith(QLatin1Char('m')))
            options << QStringLiteral("'max_neighbors=%1'").arg(value);
        else if (part.startsWith(QLatin1Char('s')))
            options << QStringLiteral("'search_l=%1'").arg(value);
        else if (part.startsWith(QLatin1Char('i')))
            options << QStringLiteral("'insert_l=%1'").arg(value);
        else
            throw Error(QStringLiteral("unknown index config ") + name);
    }
    return {name, false, options.join(QStringLiteral(", "))};
}

// ---------------------------------------------------------------------------
// One run

struct Recall
{
    QString name;
    double recall = 0;
    double worst = 1; // the lowest of one query
};

struct Result
{
    qint64 rows = 0;
    qint64 inserted = 0; // rows inserted one per commit, as the index worker does, and timed
    double insert_seconds = 0;
    double fill_seconds = 0; // rows before them, in batches
    double index_p50_ms = 0, index_p95_ms = 0;
    double exact_p50_ms = 0, exact_p95_ms = 0;
    std::vector<Recall> recalls;
    qint64 file_bytes = 0;
};

// Lays the config's index in place of the product's, on an empty table.
void recreate_index(const Config &config, const QString &db_path)
{
    if (config.product)
        return;
    libsql::Connection side(QStringLiteral("file:") + db_path);
    side.execute(QStringLiteral("drop index documents_idx"));
    side.execute(QStringLiteral("create index documents_idx on documents(libsql_vector_idx(embedding%1))")
                     .arg(config.index_options.isEmpty() ? QString() : QStringLiteral(", ") + config.index_options));
}

Result run(const Workload &workload, const Config &config, qint64 rows, qint64 timed, const QString &scratch)
{
    QTemporaryDir home(scratch + QStringLiteral("/bench-home-XXXXXX"));
    const ScopedHome scoped(home.path());
    const QString db_path = DocumentStorage::get_db_path();
    Result result;
    result.rows = rows;

    DocumentStorage storage;
    storage.initialize(workload.dimension);
    recreate_index(config, db_path);

    // The rows before the timed ones go in through a side connection, a
    // thousand to a transaction: the same statement and index, fewer syncs.
    const qint64 filled = timed > 0 && rows > timed ? rows - timed : 0;
    if (filled > 0) {
        const auto fill_start = Clock::now();
        libsql::Connection side(QStringLiteral("file:") + db_path);
        side.execute(QStringLiteral("pragma cache_size = -262144")); // 256 MB: the graph's pages stay in memory
        for (qint64 i = 0; i < filled; ++i) {
            if (i % 1000 == 0)
                side.begin();
            auto statement = side.prepare(
                QStringLiteral("insert into documents (filepath, text, embedding) values (?, ?, vector32(?))"));
            statement.bind(1, QStringLiteral("doc%1").arg(i));
            statement.bind(2, QStringLiteral("text %1").arg(i));
            statement.bind(3, DocumentStorage::vector_text(workload.rows[std::size_t(i)]));
            statement.run();
            if ((i + 1) % 1000 == 0 || i + 1 == filled) {
                side.commit();
                std::fprintf(stderr, "  %s: filled %lld/%lld rows, %.1f ms/row\r", qPrintable(config.name),
                             (long long)(i + 1), (long long)filled, ms_since(fill_start) / double(i + 1));
            }
        }
        result.fill_seconds = seconds_since(fill_start);
        std::fprintf(stderr, "\n");
    }

    const auto insert_start = Clock::now();
    for (qint64 i = filled; i < rows; ++i) {
        storage.insert(QStringLiteral("doc%1").arg(i), QStringLiteral("text %1").arg(i),
                       workload.rows[std::size_t(i)]);
        if ((i + 1) % std::max<qint64>(1, rows / 20) == 0)
            std::fprintf(stderr, "  %s: %lld/%lld rows, %.1f ms/row\r", qPrintable(config.name), (long long)(i + 1),
                         (long long)rows, ms_since(insert_start) / double(i + 1 - filled));
    }
    result.inserted = rows - filled;
    result.insert_seconds = seconds_since(insert_start);
    std::fprintf(stderr, "\n");
    result.file_bytes = QFileInfo(db_path).size();

    libsql::Connection exact(QStringLiteral("file:") + db_path);
    std::vector<double> index_ms, exact_ms;
    for (const QuerySet &set : workload.queries(workload.rows, rows)) {
        Recall recall{set.name};
        for (const Vector &query : set.vectors) {
            const QString text = DocumentStorage::vector_text(query);
            auto start = Clock::now();
            const std::vector<SearchHit> hits = storage.search(query);
            index_ms.push_back(ms_since(start));
            start = Clock::now();
            const std::vector<Neighbour> truth = exact_top(exact, text, TOP);
            exact_ms.push_back(ms_since(start));
            const double share = recall_share(truth, hits);
            recall.recall += share;
            recall.worst = std::min(recall.worst, share);
        }
        recall.recall /= double(std::max<std::size_t>(1, set.vectors.size()));
        result.recalls.push_back(recall);
    }
    std::tie(result.index_p50_ms, result.index_p95_ms) = median_and_p95(index_ms);
    std::tie(result.exact_p50_ms, result.exact_p95_ms) = median_and_p95(exact_ms);
    return result;
}

void print(const Config &config, const Result &r, double embed_p50_ms)
{
    QStringList recalls;
    for (const Recall &recall : r.recalls)
        recalls << QStringLiteral("%1 %2 (worst %3)")
                       .arg(recall.name)
                       .arg(recall.recall, 0, 'f', 3)
                       .arg(recall.worst, 0, 'f', 1);
    const QString fill = r.fill_seconds > 0 ? QStringLiteral(" of the last %1, the rest batched %2 ms/row")
                                                  .arg(r.inserted)
                                                  .arg(r.fill_seconds * 1000.0 / double(r.rows - r.inserted), 0, 'f', 1)
                                            : QString();
    std::printf("%-14s %7lld rows | insert %6.1f ms/row (%6.0f s)%s | search p50 %7.2f ms p95 %7.2f ms | "
                "exact p50 %8.2f ms p95 %8.2f ms | recall@10 %s | file %8.1f MB, %6.1f KB/row%s\n",
                qPrintable(config.name), (long long)r.rows, r.insert_seconds * 1000.0 / double(r.inserted),
                r.insert_seconds, qPrintable(fill), r.index_p50_ms, r.index_p95_ms, r.exact_p50_ms, r.exact_p95_ms,
                qPrintable(recalls.join(QStringLiteral(", "))), double(r.file_bytes) / 1e6,
                double(r.file_bytes) / double(r.rows) / 1024.0,
                embed_p50_ms > 0
                    ? qPrintable(QStringLiteral(" | search p50 / query embedding p50 %1").arg(r.index_p50_ms / embed_p50_ms, 0, 'f', 2))
                    : "");
    std::fflush(stdout);
}

// Rows whose vectors are identical: how many of them does the store's search
// give back, at the window's limit and at a limit as large as the group?
void identical_vector_probe(const QString &scratch, const Config &config, int dimension, int others, int copies)
{
    QTemporaryDir home(scratch + QStringLiteral("/bench-home-XXXXXX"));
    const ScopedHome scoped(home.path());
    std::mt19937 generator(7);
    DocumentStorage storage;
    storage.initialize(dimension);
    recreate_index(config, DocumentStorage::get_db_path());
    const Vector same = random_vector(generator, dimension);
    const int total = others + copies;
    for (int i = 0, inserted = 0; i < total; ++i) {
        if (inserted < copies && i % (total / copies) == 0) {
            storage.insert(QStringLiteral("copy"), QString(), same);
            ++inserted;
        } else {
            storage.insert(QStringLiteral("doc%1").arg(i), QString(), random_vector(generator, dimension));
        }
    }
    auto returned = [&](int limit) {
        int count = 0;
        for (const SearchHit &hit : storage.search(same, limit))
            count += hit.entity.filepath == QLatin1String("copy");
        return count;
    };
    const int at_ten = returned(TOP);
    std::printf("identical vectors, %s index (%d dims): %d copies among %d rows -> limit %d: %d copies, limit %d: "
                "%d copies\n",
                qPrintable(config.name), dimension, copies, total, TOP, at_ten, copies, returned(copies));
    std::fflush(stdout);
}

// Milliseconds to embed each query text with the query prefix, one after
// the other on one thread, after one text to warm up: median and p95.
std::pair<double, double> query_embedding_ms(const QString &model_dir, const QStringList &texts)
{
    const ModelHome home(model_dir);
    const Embedder embedder;
    embedder.embed(texts.front(), true);
    std::vector<double> times;
    for (const QString &text : texts) {
        const auto start = Clock::now();
        embedder.embed(text, true);
        times.push_back(ms_since(start));
    }
    return median_and_p95(times);
}

int run_main(QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption rows_option(QStringLiteral("rows"), QStringLiteral("Row counts, ascending."),
                                         QStringLiteral("list"));
    const QCommandLineOption queries_option(QStringLiteral("queries"), QStringLiteral("Queries of each kind."),
                                            QStringLiteral("n"), QStringLiteral("100"));
    const QCommandLineOption budget_option(QStringLiteral("budget"),
                                           QStringLiteral("Longest projected insert time of one run, seconds."),
                                           QStringLiteral("s"), QStringLiteral("300"));
    const QCommandLineOption configs_option(QStringLiteral("configs"), QStringLiteral("Index variants."),
                                            QStringLiteral("list"),
                                            QStringLiteral("product,default,float8-m32,float8-m16,float1bit-m32"));
    const QCommandLineOption scratch_option(QStringLiteral("scratch"), QStringLiteral("Directory for the databases."),
                                            QStringLiteral("dir"), QDir::tempPath());
    const QCommandLineOption source_option(QStringLiteral("source"), QStringLiteral("A store kept by bench_quality."),
                                           QStringLiteral("store"));
    const QCommandLineOption corpus_option(QStringLiteral("corpus"), QStringLiteral("Texts of corpus_texts.py."),
                                           QStringLiteral("jsonl"));
    const QCommandLineOption query_texts_option(QStringLiteral("query-texts"),
                                                QStringLiteral("Query texts, one a line."), QStringLiteral("file"));
    const QCommandLineOption model_option(QStringLiteral("model"), QStringLiteral("Model directory for --corpus."),
                                          QStringLiteral("dir"));
    const QCommandLineOption cache_option(QStringLiteral("cache"), QStringLiteral("Directory of cached vectors."),
                                          QStringLiteral("dir"),
                                          QDir::homePath() + QStringLiteral("/.cache/orvinta/bench/storage"));
    const QCommandLineOption threads_option(QStringLiteral("embed-threads"),
                                            QStringLiteral("Threads that embed the corpus."), QStringLiteral("n"),
                                            QStringLiteral("4"));
    const QCommandLineOption timed_option(
        QStringLiteral("timed"),
        QStringLiteral("Insert only the last N rows one per commit (timed), the rest in batches; 0: all."),
        QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption time_queries_option(
        QStringLiteral("time-queries"),
        QStringLiteral("Time the embedding of the query texts with this model, and compare the searches with it."),
        QStringLiteral("dir"));
    const QCommandLineOption probe_configs_option(QStringLiteral("probe-configs"),
                                                  QStringLiteral("Index configs of the probes."),
                                                  QStringLiteral("list"), QStringLiteral("product"));
    const QCommandLineOption text_chars_option(
        QStringLiteral("text-chars"), QStringLiteral("Embed only the first N characters of each corpus text."),
        QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption probe_option(QStringLiteral("probe"),
                                          QStringLiteral("Identical-vector probes: dims:others:copies,..."),
                                          QStringLiteral("list"),
                                          QStringLiteral("8:0:30,8:100:5,768:100:10,768:1000:20,768:1000:50"));
    parser.addOptions({rows_option, queries_option, budget_option, configs_option, scratch_option, source_option,
                       corpus_option, query_texts_option, model_option, cache_option, threads_option, text_chars_option, timed_option,
                       time_queries_option, probe_configs_option,
                       probe_option});
    parser.process(app);

    const int queries = parser.value(queries_option).toInt();
    const double budget = parser.value(budget_option).toDouble();
    const qint64 timed = parser.value(timed_option).toLongLong();
    const QString scratch = parser.value(scratch_option);
    std::vector<qint64> row_counts;
    if (parser.isSet(rows_option))
        for (const QString &count : parser.value(rows_option).split(QLatin1Char(','), Qt::SkipEmptyParts))
            row_counts.push_back(count.toLongLong());
    std::vector<Config> configs;
    for (const QString &name : parser.value(configs_option).split(QLatin1Char(','), Qt::SkipEmptyParts))
        configs.push_back(parse_config(name));

    Workload workload;
    if (parser.isSet(source_option)) {
        workload = source_workload(parser.value(source_option), queries);
    } else if (parser.isSet(corpus_option)) {
        if (!parser.isSet(model_option))
            throw Error("--corpus needs --model");
        workload = corpus_workload(parser.value(corpus_option), parser.value(query_texts_option),
                                   parser.value(model_option), parser.value(cache_option), queries,
                                   parser.value(threads_option).toInt(), parser.value(text_chars_option).toInt());
    } else {
        if (row_counts.empty())
            row_counts = {1000, 10000};
        workload = random_workload(row_counts.back(), queries);
    }
    if (row_counts.empty())
        row_counts = {qint64(workload.rows.size())};
    for (qint64 &count : row_counts)
        count = std::min<qint64>(count, qint64(workload.rows.size()));

    std::printf("%s; load average %s\n", qPrintable(workload.description),
                bench::load_average().split(' ').mid(0, 3).join(' ').constData());
    std::fflush(stdout);
    double embed_p50_ms = 0;
    if (parser.isSet(time_queries_option)) {
        if (workload.query_texts.isEmpty())
            throw Error("--time-queries needs query texts (--source, or --corpus with --query-texts)");
        const auto [p50, p95] = query_embedding_ms(parser.value(time_queries_option), workload.query_texts);
        embed_p50_ms = p50;
        std::printf("query embedding by %s: %lld texts, p50 %.1f ms, p95 %.1f ms\n",
                    qPrintable(QFileInfo(QFileInfo(parser.value(time_queries_option)).absoluteFilePath())
                                   .dir()
                                   .dirName()),
                    (long long)workload.query_texts.size(), p50, p95);
        std::fflush(stdout);
    }
    for (const Config &config : configs) {
        std::printf("%-14s %s\n", qPrintable(config.name),
                    config.product                 ? "the product's index statement"
                    : config.index_options.isEmpty() ? "libsql_vector_idx(embedding), the engine's defaults"
                                                     : qPrintable(config.index_options));
        Result last;
        for (const qint64 rows : row_counts) {
            if (last.rows > 0) {
                const double free_bytes = double(std::filesystem::space(scratch.toStdString()).available);
                const double projected_bytes = double(last.file_bytes) / double(last.rows) * double(rows);
                const double projected_seconds =
                    (last.insert_seconds + last.fill_seconds) / double(last.rows) * double(rows);
                if (projected_bytes > free_bytes / 4 || projected_seconds > budget) {
                    std::printf("%-14s %7lld rows | skipped: projected %.1f GB (free %.1f GB), at least %.0f s of "
                                "inserting (budget %.0f s)\n",
                                qPrintable(config.name), (long long)rows, projected_bytes / 1e9, free_bytes / 1e9,
                                projected_seconds, budget);
                    std::fflush(stdout);
                    continue;
                }
            }
            last = run(workload, config, rows, timed, scratch);
            print(config, last, embed_p50_ms);
        }
    }
    for (const QString &probe : parser.value(probe_option).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList parts = probe.split(QLatin1Char(':'));
        if (parts.size() == 3)
            for (const QString &name : parser.value(probe_configs_option).split(QLatin1Char(','), Qt::SkipEmptyParts))
                identical_vector_probe(scratch, parse_config(name), parts[0].toInt(), parts[1].toInt(),
                                       parts[2].toInt());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    try {
        return run_main(app);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_storage: %s\n", e.what());
        return 1;
    }
}
