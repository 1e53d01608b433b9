// Document store under load: insert time, search latency through the vector
// index against an exact scan of the same table, recall@10 of the index, and
// the database file size per row, for the product's index and for variants
// of its options.
//
//   bench_storage [--rows 1000,10000] [--queries 100] [--budget 300] [--timed N]
//                 [--configs product,default,float8-m32,float8-m16,float1bit-m32]
//                 [--search-l 100,200,...] [--rounds 1] [--stores DIR]
//                 [--source STORE [--query-texts FILE --model MODEL_DIR] |
//                  --corpus TEXTS --model MODEL_DIR [--query-texts FILE]
//                  [--text-chars N] [--embed-threads 4]] [--cache DIR]
//                 [--time-queries MODEL_DIR] [--probe DIMS:OTHERS:COPIES,...]
//
// Vectors (one of):
//   (none)            random 768-dimension vectors; random queries and
//                     near-duplicate queries (a stored vector plus noise)
//   --source STORE    a store kept by bench_quality --keep: its documents'
//                     vectors are the rows (in id order), the claims' query
//                     vectors the queries; --rows defaults to all of them.
//                     With --query-texts, those lines embedded by --model
//                     are the queries instead (a store without claims, such
//                     as bench/run.sh's search-at-scale stores)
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
// float16, floatb16, float32), then -mN for max_neighbors, -sN for
// search_l, -iN for insert_l; the index is recreated with those options
// before any row.
//
// Rows go in through DocumentStorage::insert, one commit each, as the index
// worker stores them. With --timed N only the last N do, and their time is
// the insert figure; the rows before them are filled through a side
// connection a thousand to a transaction without a journal (same statement,
// same index), which makes stores of 100,000 rows affordable. --stores DIR
// keeps every store built there (named by its rows, config and --timed) and
// takes it from there the next time instead of building it again.
//
// Then --rounds rounds of searching: in each, every store is searched with
// every query through DocumentStorage::search twice, the second pass timed
// (so that each is timed warm), the stores taking turns in an order that
// starts one further on each round. A store's search p50 is the median of
// its rounds' p50s. --search-l searches every store once with each of these
// candidate counts instead of its own: search_l is only read by a search,
// so the same graph stands for an index created with each (see
// set_search_l). --rounds 0 only builds the stores.
//
// Recall@10 counts an index hit when it is among the exact scan's ten or at
// no greater distance than the tenth (ties there are equally right), over
// every search of every round; "worst" is the lowest of one query.
//
// --time-queries times the embedding of the query texts (the claims' texts
// of a source store, or --query-texts) with the query prefix, one at a time,
// at the start of every round, and prints each store's search p50 over the
// median of the rounds' embedding p50s.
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
#include "bench/support/exact_search.h"
#include "bench/support/machine.h"
#include "bench/support/scratch_store.h"
#include "bench/support/timing.h"
#include "services/embedder.h"
#include "services/libsql.h"
#include "services/storage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::exact_top;
using bench::ms_since;
using bench::Neighbour;
using bench::recall_share;
using bench::seconds_since;
using Vector = std::vector<float>;
constexpr int TOP = 10;

std::pair<double, double> median_and_p95(const std::vector<double> &values)
{
    return {bench::median(values), bench::percentile(values, 95)};
}

Vector random_vector(std::mt19937 &generator, int dimension)
{
    std::normal_distribution<float> normal;
    Vector vector(static_cast<std::size_t>(dimension));
    for (float &value : vector)
        value = normal(generator);
    return vector;
}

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
    QString key;             // names the rows, for stores kept between runs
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
    auto statement = conn.prepare(QStringLiteral("select vector_extract(embedding) from %1 order by rowid").arg(table));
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
    workload.key = QStringLiteral("random%1").arg(DIMENSION);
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

// The vectors of `texts` by the model in `model_dir`, on `threads` threads.
std::vector<Vector> embed_all(const QString &model_dir, const std::function<bool(QString &)> &next_text, qint64 count,
                              bool is_query, int threads)
{
    const Embedder embedder(model_dir);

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
                    std::fprintf(stderr, "  embedded %lld/%lld, %.1f texts/s\r", (long long)finished, (long long)count,
                                 double(finished) / seconds_since(start));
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
    return cache_dir
           + QStringLiteral("/%1-%2-%3-%4.vectors")
                 .arg(QFileInfo(key).fileName())
                 .arg(info.size())
                 .arg(model, is_query ? QStringLiteral("query") : QStringLiteral("document"));
}

std::vector<Vector> cached_vectors(const QString &cache, const QString &texts, const QString &model_dir, bool is_query,
                                   const std::function<std::vector<Vector>()> &embed)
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

// The first `queries` lines of `query_texts`, embedded as queries (cached);
// their texts are appended to `texts`.
QuerySet query_text_set(const QString &query_texts, const QString &model_dir, const QString &cache, int queries,
                        QStringList &texts)
{
    QFile file(query_texts);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read ") + query_texts);
    QStringList lines;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            lines.append(QString::fromUtf8(line.trimmed()));
    std::vector<Vector> vectors = cached_vectors(cache, query_texts, model_dir, true, [&] {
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
    texts.append(lines.mid(0, qsizetype(vectors.size())));
    return {QStringLiteral("query texts"), std::move(vectors)};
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
    if (!query_texts.isEmpty())
        sets.push_back(query_text_set(query_texts, model_dir, cache, queries, workload.query_texts));
    sets.push_back({QStringLiteral("held-out docs"), std::vector<Vector>(documents.end() - queries, documents.end())});
    documents.resize(documents.size() - std::size_t(queries));

    workload.dimension = int(documents.front().size());
    workload.key = QFileInfo(cache_path(cache, key, model_dir, false)).completeBaseName();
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

// The documents' vectors of a kept store as rows; as queries its claims'
// query vectors, or the lines of `query_texts` embedded by `model_dir` (for
// a store without claims, such as the end-to-end run's).
Workload source_workload(const QString &path, const QString &query_texts, const QString &model_dir,
                         const QString &cache, int queries)
{
    if (!QFileInfo::exists(path))
        throw Error(QStringLiteral("no store at ") + path);
    libsql::Connection conn(QStringLiteral("file:") + QFileInfo(path).absoluteFilePath());
    Workload workload;
    workload.rows = read_vectors(conn, QStringLiteral("documents"));
    if (workload.rows.empty())
        throw Error(path + QStringLiteral(" holds no documents"));
    QuerySet set;
    if (!query_texts.isEmpty()) {
        set = query_text_set(query_texts, model_dir, cache, queries, workload.query_texts);
    } else {
        set = {QStringLiteral("claims"), read_vectors(conn, QStringLiteral("claims"))};
        if (set.vectors.empty())
            throw Error(path + QStringLiteral(" holds no claims"));
        if (int(set.vectors.size()) > queries)
            set.vectors.resize(std::size_t(queries));
        auto texts = conn.prepare(QStringLiteral("select text from claims order by rowid limit ?"));
        texts.bind(1, std::int64_t(set.vectors.size()));
        while (texts.step())
            workload.query_texts.append(texts.column_text(0));
    }
    workload.dimension = int(workload.rows.front().size());
    workload.key = QStringLiteral("%1-%2").arg(QFileInfo(path).completeBaseName()).arg(QFileInfo(path).size());
    workload.description = QStringLiteral("%1: %2 documents' vectors (D = %3), %4 %5' query vectors")
                               .arg(QFileInfo(path).fileName())
                               .arg(workload.rows.size())
                               .arg(workload.dimension)
                               .arg(set.vectors.size())
                               .arg(set.name);
    workload.queries = [set](const std::vector<Vector> &, qint64) { return std::vector<QuerySet>{set}; };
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
                                          QStringLiteral("float16"), QStringLiteral("floatb16"),
                                          QStringLiteral("float32")};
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
// One store, built once and searched in rounds

struct Recall
{
    QString name;
    double sum = 0; // of the queries' shares
    qint64 count = 0;
    double worst = 1; // the lowest of one query
    double recall() const { return count > 0 ? sum / double(count) : 1.0; }
};

// The first `rows` rows under one config's index, with the exact answers to
// its queries.
struct Store
{
    Config config;
    qint64 rows = 0;
    QString path;
    std::shared_ptr<bench::ScratchStore> scratch; // holds the file when it is not kept
    qint64 inserted = 0;                          // rows inserted one per commit, as the index worker does, and timed
    double insert_seconds = 0;
    double fill_seconds = 0; // rows before them, in batches
    qint64 file_bytes = 0;
    int built_search_l = 0;
    std::vector<QuerySet> queries;
    std::vector<std::vector<std::vector<Neighbour>>> truth; // per query set, per query
    double exact_p50_ms = 0, exact_p95_ms = 0;
};

// A store searched with the candidates it was built with, or with others.
struct Variant
{
    const Store *store = nullptr;
    int search_l = 0;
    QString name;
    std::vector<double> round_p50_ms;
    std::vector<double> search_ms; // every timed search of every round
    std::vector<Recall> recalls;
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

// The index keeps its options as 9-byte records in the engine's meta table:
// a tag, then a little-endian 64-bit value, a later record of a tag winning.
// Every search reads them afresh. The candidates a search keeps (search_l)
// are read by searches only (an insert keeps insert_l), so a built graph
// searched with another search_l answers as one created with it.
constexpr char SEARCH_L_TAG = 9;

QByteArray index_options_record(libsql::Connection &conn)
{
    auto statement =
        conn.prepare(QStringLiteral("select metadata from libsql_vector_meta_shadow where name = 'documents_idx'"));
    if (!statement.step())
        throw Error("the store holds no options of documents_idx");
    return statement.column_blob(0);
}

int stored_search_l(const QString &db_path)
{
    libsql::Connection conn(QStringLiteral("file:") + db_path);
    const QByteArray options = index_options_record(conn);
    quint64 value = 0;
    for (qsizetype i = 0; i + 9 <= options.size(); i += 9)
        if (options[i] == SEARCH_L_TAG) {
            value = 0;
            for (int b = 0; b < 8; ++b)
                value |= quint64(quint8(options[i + 1 + b])) << (8 * b);
        }
    return int(value);
}

void set_search_l(const QString &db_path, int search_l)
{
    libsql::Connection conn(QStringLiteral("file:") + db_path);
    QByteArray options = index_options_record(conn);
    bool found = false;
    for (qsizetype i = 0; i + 9 <= options.size(); i += 9)
        if (options[i] == SEARCH_L_TAG) {
            for (int b = 0; b < 8; ++b)
                options[i + 1 + b] = char((quint64(search_l) >> (8 * b)) & 0xff);
            found = true;
        }
    if (!found)
        throw Error("the index's options hold no search_l");
    auto statement =
        conn.prepare(QStringLiteral("update libsql_vector_meta_shadow set metadata = ? where name = 'documents_idx'"));
    statement.bind_blob(1, options);
    statement.run();
    if (stored_search_l(db_path) != search_l)
        throw Error("search_l was not set");
}

// "float16-m64" with 200 candidates: "float16-m64-s200".
QString with_search_l(const QString &config_name, int search_l)
{
    QStringList parts = config_name.split(QLatin1Char('-'));
    parts.removeIf([](const QString &part) {
        return part.size() > 1 && part.front() == QLatin1Char('s') && part.mid(1).toInt() > 0;
    });
    parts << QStringLiteral("s%1").arg(search_l);
    return parts.join(QLatin1Char('-'));
}

// The product's index statement as the engine keeps it.
QString product_index_sql(int dimension, const QString &scratch)
{
    const bench::ScratchStore store(scratch);
    DocumentStorage storage(store.db_path());
    storage.initialize(dimension);
    libsql::Connection conn(QStringLiteral("file:") + store.db_path());
    auto statement = conn.prepare(QStringLiteral("select sql from sqlite_master where name = 'documents_idx'"));
    statement.step();
    return statement.column_text(0);
}

// The file name a kept store goes by: the rows, the index and how it was filled.
QString store_name(const Workload &workload, const Config &config, qint64 rows, qint64 timed, const QString &scratch)
{
    QString index = config.name;
    if (config.product)
        index += QLatin1Char('-')
                 + QString::fromLatin1(QCryptographicHash::hash(product_index_sql(workload.dimension, scratch).toUtf8(),
                                                                QCryptographicHash::Sha1)
                                           .toHex()
                                           .left(8));
    return QStringLiteral("%1-%2-%3rows-timed%4.db").arg(workload.key, index).arg(rows).arg(timed);
}

Store build_store(const Workload &workload, const Config &config, qint64 rows, qint64 timed, const QString &scratch,
                  const QString &stores_dir)
{
    Store store;
    store.config = config;
    store.rows = rows;
    const QString kept = stores_dir.isEmpty()
                             ? QString()
                             : stores_dir + QLatin1Char('/') + store_name(workload, config, rows, timed, scratch);
    QFile facts(kept + QStringLiteral(".json"));
    if (!kept.isEmpty() && QFileInfo::exists(kept) && facts.open(QIODevice::ReadOnly)) {
        const QJsonObject object = QJsonDocument::fromJson(facts.readAll()).object();
        store.path = kept;
        store.inserted = object.value(QStringLiteral("inserted")).toInteger();
        store.insert_seconds = object.value(QStringLiteral("insert_seconds")).toDouble();
        store.fill_seconds = object.value(QStringLiteral("fill_seconds")).toDouble();
        store.file_bytes = object.value(QStringLiteral("file_bytes")).toInteger();
        store.built_search_l = stored_search_l(kept);
        std::fprintf(stderr, "  %s: kept store %s\n", qPrintable(config.name), qPrintable(kept));
        return store;
    }

    store.scratch = std::make_shared<bench::ScratchStore>(scratch);
    const QString db_path = store.scratch->db_path();
    {
        DocumentStorage storage(db_path);
        storage.initialize(workload.dimension);
        recreate_index(config, db_path);

        // The rows before the timed ones go in through a side connection, a
        // thousand to a transaction, without a journal or syncs (a scratch
        // file until it is complete): the same statement and index.
        const qint64 filled = timed > 0 && rows > timed ? rows - timed : 0;
        if (filled > 0) {
            const auto fill_start = Clock::now();
            libsql::Connection side(QStringLiteral("file:") + db_path);
            side.execute(QStringLiteral("pragma cache_size = -1048576")); // 1 GB: more of the graph stays in memory
            side.execute(QStringLiteral("pragma journal_mode = off"));
            side.execute(QStringLiteral("pragma synchronous = off"));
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
            store.fill_seconds = seconds_since(fill_start);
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
        store.inserted = rows - filled;
        store.insert_seconds = seconds_since(insert_start);
        std::fprintf(stderr, "\n");
    }
    store.file_bytes = QFileInfo(db_path).size();
    store.built_search_l = stored_search_l(db_path);
    store.path = db_path;
    if (!kept.isEmpty()) {
        QDir().mkpath(stores_dir);
        QFile::remove(kept);
        if (!QFile::rename(db_path, kept))
            throw Error(QStringLiteral("cannot keep the store as ") + kept);
        store.path = kept;
        store.scratch.reset();
        if (!facts.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw Error(QStringLiteral("cannot write ") + facts.fileName());
        facts.write(QJsonDocument(
                        QJsonObject{{QStringLiteral("inserted"), store.inserted},
                                    {QStringLiteral("insert_seconds"), store.insert_seconds},
                                    {QStringLiteral("fill_seconds"), store.fill_seconds},
                                    {QStringLiteral("file_bytes"), store.file_bytes},
                                    {QStringLiteral("load_average"), QString::fromLatin1(bench::load_average_line())}})
                        .toJson());
    }
    return store;
}

// The exact ten of every query, by a scan of the store's table, timed. A
// store of as many rows as one scanned before holds the same rows: it takes
// that one's answers and times instead of scanning again.
void find_truth(const Workload &workload, Store &store, const std::vector<std::unique_ptr<Store>> &scanned)
{
    for (const auto &other : scanned)
        if (other->rows == store.rows && !other->truth.empty()) {
            store.queries = other->queries;
            store.truth = other->truth;
            store.exact_p50_ms = other->exact_p50_ms;
            store.exact_p95_ms = other->exact_p95_ms;
            return;
        }
    store.queries = workload.queries(workload.rows, store.rows);
    libsql::Connection exact(QStringLiteral("file:") + store.path);
    std::vector<double> exact_ms;
    for (const QuerySet &set : store.queries) {
        auto &answers = store.truth.emplace_back();
        for (const Vector &query : set.vectors) {
            const auto start = Clock::now();
            answers.push_back(exact_top(exact, DocumentStorage::vector_text(query), TOP));
            exact_ms.push_back(ms_since(start));
        }
    }
    std::tie(store.exact_p50_ms, store.exact_p95_ms) = median_and_p95(exact_ms);
}

// One round of a variant: every query searched through DocumentStorage
// twice, the second pass timed, so that every variant is timed on pages the
// first pass brought in (the store a user has just filled is warm).
void search_round(Variant &variant)
{
    const Store &store = *variant.store;
    set_search_l(store.path, variant.search_l);
    DocumentStorage storage(store.path);
    if (variant.recalls.empty())
        for (const QuerySet &set : store.queries)
            variant.recalls.push_back({set.name});
    std::vector<double> times;
    for (const bool timed : {false, true}) {
        for (std::size_t s = 0; s < store.queries.size(); ++s) {
            Recall &recall = variant.recalls[s];
            for (std::size_t q = 0; q < store.queries[s].vectors.size(); ++q) {
                const auto start = Clock::now();
                const std::vector<SearchHit> hits = storage.search(store.queries[s].vectors[q]);
                if (timed)
                    times.push_back(ms_since(start));
                const double share = recall_share(store.truth[s][q], hits);
                recall.sum += share;
                ++recall.count;
                recall.worst = std::min(recall.worst, share);
            }
        }
    }
    variant.round_p50_ms.push_back(bench::median(times));
    variant.search_ms.insert(variant.search_ms.end(), times.begin(), times.end());
}

QString insert_figures(const Store &s)
{
    const QString fill = s.fill_seconds > 0 ? QStringLiteral(" of the last %1, the rest batched %2 ms/row")
                                                  .arg(s.inserted)
                                                  .arg(s.fill_seconds * 1000.0 / double(s.rows - s.inserted), 0, 'f', 1)
                                            : QString();
    return QStringLiteral("insert %1 ms/row (%2 s)%3")
        .arg(s.insert_seconds * 1000.0 / double(std::max<qint64>(1, s.inserted)), 6, 'f', 1)
        .arg(s.insert_seconds, 6, 'f', 0)
        .arg(fill);
}

QString size_figures(const Store &s)
{
    return QStringLiteral("file %1 MB, %2 KB/row")
        .arg(double(s.file_bytes) / 1e6, 8, 'f', 1)
        .arg(double(s.file_bytes) / double(s.rows) / 1024.0, 6, 'f', 1);
}

// The search p50 is the median of the rounds' medians, p95 over every timed
// search, recall@10 the mean over every pass of every round.
void print(const Variant &v, double embed_p50_ms)
{
    const Store &s = *v.store;
    QStringList recalls;
    for (const Recall &recall : v.recalls)
        recalls << QStringLiteral("%1 %2 (worst %3)")
                       .arg(recall.name)
                       .arg(recall.recall(), 0, 'f', 3)
                       .arg(recall.worst, 0, 'f', 1);
    const double p50 = bench::median(v.round_p50_ms);
    const double p95 = median_and_p95(v.search_ms).second;
    QStringList rounds;
    for (const double ms : v.round_p50_ms)
        rounds << QString::number(ms, 'f', 1);
    const QString embedding_ratio =
        embed_p50_ms > 0 ? QStringLiteral(" | search p50 / query embedding p50 %1").arg(p50 / embed_p50_ms, 0, 'f', 2)
                         : QString();
    std::printf("%-18s %7lld rows | %s | search p50 %7.2f ms p95 %7.2f ms (rounds' p50 %s) | exact p50 %8.2f ms "
                "p95 %8.2f ms | recall@10 %s | %s%s\n",
                qPrintable(v.name), (long long)s.rows, qPrintable(insert_figures(s)), p50, p95,
                qPrintable(rounds.join(QLatin1Char(' '))), s.exact_p50_ms, s.exact_p95_ms,
                qPrintable(recalls.join(QStringLiteral(", "))), qPrintable(size_figures(s)),
                qPrintable(embedding_ratio));
    std::fflush(stdout);
}

// Rows whose vectors are identical: how many of them does the store's search
// give back, at the window's limit and at a limit as large as the group?
void identical_vector_probe(const QString &scratch, const Config &config, int dimension, int others, int copies)
{
    const bench::ScratchStore store(scratch);
    std::mt19937 generator(7);
    DocumentStorage storage(store.db_path());
    storage.initialize(dimension);
    recreate_index(config, store.db_path());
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
    const Embedder embedder(model_dir);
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
    const QCommandLineOption text_chars_option(QStringLiteral("text-chars"),
                                               QStringLiteral("Embed only the first N characters of each corpus text."),
                                               QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption probe_option(QStringLiteral("probe"),
                                          QStringLiteral("Identical-vector probes: dims:others:copies,..."),
                                          QStringLiteral("list"),
                                          QStringLiteral("8:0:30,8:100:5,768:100:10,768:1000:20,768:1000:50"));
    const QCommandLineOption search_l_option(
        QStringLiteral("search-l"),
        QStringLiteral("Search each store with each of these candidate counts instead of its own."),
        QStringLiteral("list"));
    const QCommandLineOption rounds_option(
        QStringLiteral("rounds"),
        QStringLiteral("Rounds of searching (and of --time-queries), the stores taking turns; 0: build only."),
        QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption stores_option(QStringLiteral("stores"),
                                           QStringLiteral("Keep the built stores here, and reuse them."),
                                           QStringLiteral("dir"));
    parser.addOptions({rows_option, queries_option, budget_option, configs_option, scratch_option, source_option,
                       corpus_option, query_texts_option, model_option, cache_option, threads_option, text_chars_option,
                       timed_option, time_queries_option, probe_configs_option, probe_option, search_l_option,
                       rounds_option, stores_option});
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
        if (parser.isSet(query_texts_option) && !parser.isSet(model_option))
            throw Error("--query-texts needs --model");
        workload = source_workload(parser.value(source_option), parser.value(query_texts_option),
                                   parser.value(model_option), parser.value(cache_option), queries);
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

    std::printf("%s; load average %s\n", qPrintable(workload.description), bench::load_averages().constData());
    std::fflush(stdout);
    if (parser.isSet(time_queries_option) && workload.query_texts.isEmpty())
        throw Error("--time-queries needs query texts (--source, or --corpus with --query-texts)");
    const int rounds = parser.value(rounds_option).toInt();
    std::vector<int> search_ls;
    for (const QString &value : parser.value(search_l_option).split(QLatin1Char(','), Qt::SkipEmptyParts))
        search_ls.push_back(value.toInt());

    // Every store first (or its kept copy), with the exact answers.
    std::vector<std::unique_ptr<Store>> stores;
    for (const Config &config : configs) {
        std::printf("%-18s %s\n", qPrintable(config.name),
                    config.product                   ? "the product's index statement"
                    : config.index_options.isEmpty() ? "libsql_vector_idx(embedding), the engine's defaults"
                                                     : qPrintable(config.index_options));
        const Store *last = nullptr;
        for (const qint64 rows : row_counts) {
            if (last) {
                const double free_bytes = double(std::filesystem::space(scratch.toStdString()).available);
                const double projected_bytes = double(last->file_bytes) / double(last->rows) * double(rows);
                const double projected_seconds =
                    (last->insert_seconds + last->fill_seconds) / double(last->rows) * double(rows);
                if (projected_bytes > free_bytes / 4 || projected_seconds > budget) {
                    std::printf("%-18s %7lld rows | skipped: projected %.1f GB (free %.1f GB), at least %.0f s of "
                                "inserting (budget %.0f s)\n",
                                qPrintable(config.name), (long long)rows, projected_bytes / 1e9, free_bytes / 1e9,
                                projected_seconds, budget);
                    std::fflush(stdout);
                    continue;
                }
            }
            auto store = std::make_unique<Store>(
                build_store(workload, config, rows, timed, scratch, parser.value(stores_option)));
            std::printf("%-18s %7lld rows | %s | %s | search_l %d\n", qPrintable(config.name), (long long)rows,
                        qPrintable(insert_figures(*store)), qPrintable(size_figures(*store)), store->built_search_l);
            std::fflush(stdout);
            if (rounds > 0)
                find_truth(workload, *store, stores);
            last = stores.emplace_back(std::move(store)).get();
        }
    }

    std::vector<Variant> variants;
    for (const auto &store : stores) {
        if (search_ls.empty())
            variants.push_back(Variant{store.get(), store->built_search_l, store->config.name, {}, {}, {}});
        for (const int search_l : search_ls)
            variants.push_back(Variant{store.get(), search_l, with_search_l(store->config.name, search_l), {}, {}, {}});
    }
    // Rounds: the query embedding, then every variant, each round starting
    // one variant further on, so that a change of the machine's load falls
    // on all of them alike.
    std::vector<double> embed_p50s;
    for (int round = 0; round < rounds && !variants.empty(); ++round) {
        const QByteArray load = bench::load_averages();
        QString embedding;
        if (parser.isSet(time_queries_option)) {
            const auto [p50, p95] = query_embedding_ms(parser.value(time_queries_option), workload.query_texts);
            embed_p50s.push_back(p50);
            embedding =
                QStringLiteral("; query embedding by %1: %2 texts, p50 %3 ms, p95 %4 ms")
                    .arg(QFileInfo(QFileInfo(parser.value(time_queries_option)).absoluteFilePath()).dir().dirName())
                    .arg(workload.query_texts.size())
                    .arg(p50, 0, 'f', 1)
                    .arg(p95, 0, 'f', 1);
        }
        std::printf("round %d/%d: load average %s%s\n", round + 1, rounds, load.constData(), qPrintable(embedding));
        std::fflush(stdout);
        for (std::size_t k = 0; k < variants.size(); ++k) {
            Variant &variant = variants[(k + std::size_t(round)) % variants.size()];
            search_round(variant);
            std::printf("  %-18s %7lld rows: search p50 %.2f ms\n", qPrintable(variant.name),
                        (long long)variant.store->rows, variant.round_p50_ms.back());
            std::fflush(stdout);
        }
    }
    if (rounds > 0) {
        std::printf("load average at the end %s\n", bench::load_averages().constData());
        const double embed_p50 = embed_p50s.empty() ? 0 : bench::median(embed_p50s);
        if (embed_p50 > 0)
            std::printf("query embedding p50, median of the rounds: %.1f ms\n", embed_p50);
        for (const Variant &variant : variants)
            print(variant, embed_p50);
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
