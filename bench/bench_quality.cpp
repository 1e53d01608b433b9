// Search quality through Orvinta's own pipeline, on a retrieval collection
// (corpus.jsonl, and the claims and judgements of one split: queries_S.jsonl
// and qrels_S.tsv, or queries.jsonl and qrels/S.tsv):
// every abstract becomes a .txt file (title, a line feed, the text) in a
// scratch folder, the real index worker indexes that folder with the services
// brought up as the window brings them up, and every claim is searched with
// DocumentStorage::search. Each claim's ten hits are scored against the
// judgements (nDCG@10, recall@10, MRR@10), and so are the ten nearest rows of
// an exact scan of the same stored vectors, so the vector index's own loss is
// the difference between the two.
//
//   bench_quality DATA_DIR MODEL_DIR [--split S] [--docs N] [--keep FILE]
//
// --split S  the split whose claims are searched (default train); the
//            summary names it and the files it read
// --docs N   only the first N abstracts, and the claims whose judged
//            abstracts all lie among them (a quick run)
// --keep F   copy the store to F afterwards, with a table `claims` (id, text,
//            embedding) holding the claims' query vectors, for bench_storage
//
// JSON lines on standard output: one "claim" line per claim (its judged
// abstracts and both top tens), then the "quality" summary line. Progress and
// errors go to standard error.
#include "base/error.h"
#include "bench/support/command_line.h"
#include "bench/support/exact_search.h"
#include "bench/support/json_line.h"
#include "bench/support/process_stats.h"
#include "bench/support/scratch_store.h"
#include "bench/support/timing.h"
#include "services/embedder.h"
#include "services/libsql.h"
#include "services/scanner.h"
#include "services/storage.h"
#include "ui/threads/index_thread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::median;
using bench::ms_between;
using bench::seconds_since;
constexpr int TOP = 10;

struct Abstract
{
    QString id;
    QString title;
    QString text;
};

struct Claim
{
    QString id;
    QString text;
    QHash<QString, int> relevant; // abstract id -> judged grade (> 0)
};

QList<QJsonObject> read_json_lines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    QList<QJsonObject> objects;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (!document.isObject())
            throw Error(QStringLiteral("%1: not a JSON object per line (%2)").arg(path, error.errorString()));
        objects.append(document.object());
    }
    return objects;
}

std::vector<Abstract> read_corpus(const QString &data_dir)
{
    std::vector<Abstract> corpus;
    for (const QJsonObject &object : read_json_lines(data_dir + QStringLiteral("/corpus.jsonl")))
        corpus.push_back({object.value(QStringLiteral("_id")).toString(),
                          object.value(QStringLiteral("title")).toString(),
                          object.value(QStringLiteral("text")).toString()});
    return corpus;
}

// The files of one split's claims and judgements.
struct SplitFiles
{
    QString queries;
    QString qrels;
};

SplitFiles split_files(const QString &data_dir, const QString &split)
{
    for (const SplitFiles &files :
         {SplitFiles{QStringLiteral("queries_%1.jsonl").arg(split), QStringLiteral("qrels_%1.tsv").arg(split)},
          SplitFiles{QStringLiteral("queries.jsonl"), QStringLiteral("qrels/%1.tsv").arg(split)}})
        if (QFileInfo::exists(data_dir + QLatin1Char('/') + files.queries)
            && QFileInfo::exists(data_dir + QLatin1Char('/') + files.qrels))
            return files;
    throw Error(QStringLiteral("no split \"%1\" in %2: neither queries_%1.jsonl with qrels_%1.tsv nor "
                               "queries.jsonl with qrels/%1.tsv")
                    .arg(split, data_dir));
}

// The claims with at least one judged abstract, in the order of the claims
// file; only judgements of abstracts in `present` count.
std::vector<Claim> read_claims(const QString &data_dir, const SplitFiles &files, const QSet<QString> &present,
                               bool whole_corpus)
{
    QHash<QString, QHash<QString, int>> judged;
    QFile qrels(data_dir + QLatin1Char('/') + files.qrels);
    if (!qrels.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read %1: %2").arg(qrels.fileName(), qrels.errorString()));
    for (bool header = true; !qrels.atEnd(); header = false) {
        const QList<QByteArray> fields = qrels.readLine().trimmed().split('\t');
        if (header || fields.size() != 3)
            continue;
        const int grade = fields[2].toInt();
        if (grade > 0)
            judged[QString::fromUtf8(fields[0])][QString::fromUtf8(fields[1])] = grade;
    }

    std::vector<Claim> claims;
    for (const QJsonObject &object : read_json_lines(data_dir + QLatin1Char('/') + files.queries)) {
        const QString id = object.value(QStringLiteral("_id")).toString();
        const auto found = judged.constFind(id);
        if (found == judged.constEnd())
            continue;
        // A subset keeps a claim only when every abstract judged for it is
        // there, so its figures mean the same as on the whole collection.
        bool all_present = true;
        for (auto it = found->constBegin(); it != found->constEnd(); ++it)
            all_present = all_present && present.contains(it.key());
        if (!all_present && !whole_corpus)
            continue;
        claims.push_back({id, object.value(QStringLiteral("text")).toString(), *found});
    }
    return claims;
}

struct Scores
{
    double ndcg = 0;
    double recall = 0;
    double mrr = 0;
};

// Linear gains and log2 discounts; the ideal ranking puts the judged
// abstracts first, best grade first.
Scores score(const QStringList &ranked, const QHash<QString, int> &relevant)
{
    Scores scores;
    double dcg = 0;
    int found = 0;
    for (qsizetype i = 0; i < std::min<qsizetype>(ranked.size(), TOP); ++i) {
        const int grade = relevant.value(ranked[i], 0);
        if (grade <= 0)
            continue;
        dcg += grade / std::log2(double(i) + 2.0);
        ++found;
        if (scores.mrr == 0)
            scores.mrr = 1.0 / double(i + 1);
    }
    std::vector<int> grades(relevant.begin(), relevant.end());
    std::sort(grades.rbegin(), grades.rend());
    double ideal = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(grades.size(), TOP); ++i)
        ideal += grades[i] / std::log2(double(i) + 2.0);
    scores.ndcg = ideal > 0 ? dcg / ideal : 0;
    scores.recall = relevant.isEmpty() ? 0 : double(found) / double(relevant.size());
    return scores;
}

// The abstract id of a stored path: the file's name without ".txt".
QString abstract_id(const QString &path)
{
    return QFileInfo(path).completeBaseName();
}

void write_abstracts(const std::vector<Abstract> &corpus, const QString &folder)
{
    QDir().mkpath(folder);
    for (const Abstract &abstract : corpus) {
        QFile file(folder + QLatin1Char('/') + abstract.id + QStringLiteral(".txt"));
        const QByteArray content = (abstract.title + QLatin1Char('\n') + abstract.text).toUtf8();
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            throw Error(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
    }
}

// One run of the real index worker, as the window starts it; its signals
// are taken on its own thread. Returns the number of files stored.
qsizetype index_folder(const QString &folder, const Embedder &embedder, const FileScanner &scanner,
                       DocumentStorage &storage)
{
    IndexThread worker(folder, &embedder, &scanner, &storage);
    qsizetype indexed = 0;
    bool finished = false;
    QObject::connect(&worker, &IndexThread::progress, [&](const QString &message) {
        if (message.startsWith(QLatin1String("Indexed ")) && ++indexed % 250 == 0)
            std::fprintf(stderr, "bench_quality: %s\n", qPrintable(message.section(QLatin1Char(':'), 0, 0)));
    });
    QObject::connect(&worker, &IndexThread::finished, [&] { finished = true; });
    worker.start();
    worker.wait();
    if (!finished)
        throw Error("the index worker ended before its last file (its report is above)");
    return indexed;
}

// A copy of the store with the claims' query vectors beside the documents.
void keep_store(const QString &db_path, const QString &target, int dimension, const std::vector<Claim> &claims,
                const std::vector<std::vector<float>> &vectors)
{
    QFile::remove(target);
    if (!QFile::copy(db_path, target))
        throw Error(QStringLiteral("cannot copy the store to ") + target);
    libsql::Connection conn(QStringLiteral("file:") + QFileInfo(target).absoluteFilePath());
    conn.execute(QStringLiteral("create table claims (id text not null, text text not null, embedding f32_blob(%1))")
                     .arg(dimension));
    conn.begin();
    for (std::size_t i = 0; i < claims.size(); ++i) {
        auto statement = conn.prepare(QStringLiteral("insert into claims values (?, ?, vector32(?))"));
        statement.bind(1, claims[i].id);
        statement.bind(2, claims[i].text);
        statement.bind(3, DocumentStorage::vector_text(vectors[i]));
        statement.run();
    }
    conn.commit();
}

int run(const QStringList &arguments)
{
    QStringList args = arguments;
    const QString split = bench::take_option(args, "--split").value_or(QStringLiteral("train"));
    std::optional<qsizetype> docs;
    if (const std::optional<QString> value = bench::take_option(args, "--docs"))
        docs = value->toLongLong();
    QString keep;
    if (const std::optional<QString> value = bench::take_option(args, "--keep"))
        keep = QFileInfo(*value).absoluteFilePath();
    if (args.size() != 2 || (docs && *docs <= 0))
        throw Error("usage: bench_quality DATA_DIR MODEL_DIR [--split S] [--docs N] [--keep FILE]");
    const QString data_dir = args[0];
    const QString model_dir = bench::model_dir_argument(args[1]);
    const QString model_name = QFileInfo(QFileInfo(model_dir).path()).fileName();
    const auto run_start = Clock::now();

    const SplitFiles files = split_files(data_dir, split);
    std::vector<Abstract> corpus = read_corpus(data_dir);
    const bool whole_corpus = !docs || *docs >= qsizetype(corpus.size());
    if (!whole_corpus)
        corpus.resize(std::size_t(*docs));
    QSet<QString> present;
    for (const Abstract &abstract : corpus)
        present.insert(abstract.id);
    const std::vector<Claim> claims = read_claims(data_dir, files, present, whole_corpus);
    if (claims.empty())
        throw Error("no claim has its judged abstracts in the collection");
    std::fprintf(stderr, "bench_quality: %zu abstracts, %zu claims of %s (%s, %s), model %s\n", corpus.size(),
                 claims.size(), qPrintable(split), qPrintable(files.queries), qPrintable(files.qrels),
                 qPrintable(model_name));

    // The store and the abstracts' folder live in a scratch directory.
    const bench::ScratchStore scratch;
    const QString folder = QFileInfo(scratch.db_path()).path() + QStringLiteral("/abstracts");
    write_abstracts(corpus, folder);

    // The window's start with the model present: the embedder, the probe
    // that tells the vector length, the store laid afresh for it.
    auto t0 = Clock::now();
    const Embedder embedder(model_dir);
    const int dimension = int(embedder.embed(QStringLiteral("test")).size());
    auto storage = std::make_unique<DocumentStorage>(scratch.db_path());
    storage->initialize(dimension);
    const double bring_up_s = seconds_since(t0);

    const FileScanner scanner;
    t0 = Clock::now();
    const qsizetype indexed = index_folder(folder, embedder, scanner, *storage);
    const double index_s = seconds_since(t0);
    std::fprintf(stderr, "bench_quality: %lld abstracts indexed in %.0f s; searching\n", (long long)indexed, index_s);

    libsql::Connection exact(QStringLiteral("file:") + scratch.db_path());
    std::vector<double> embed_ms, search_ms, exact_ms;
    Scores index_sum, exact_sum;
    double agreement_sum = 0;
    std::vector<std::vector<float>> vectors;
    t0 = Clock::now();
    for (const Claim &claim : claims) {
        const auto a = Clock::now();
        std::vector<float> vector = embedder.embed(claim.text, true);
        const auto b = Clock::now();
        const std::vector<SearchHit> hits = storage->search(vector);
        const auto c = Clock::now();
        const std::vector<bench::Neighbour> exact_rows =
            bench::exact_top(exact, DocumentStorage::vector_text(vector), TOP);
        const auto d = Clock::now();
        embed_ms.push_back(ms_between(a, b));
        search_ms.push_back(ms_between(b, c));
        exact_ms.push_back(ms_between(c, d));

        QStringList index_ids, exact_ids;
        for (const SearchHit &hit : hits)
            index_ids << abstract_id(hit.entity.filepath);
        for (const bench::Neighbour &row : exact_rows)
            exact_ids << abstract_id(row.path);
        const Scores by_index = score(index_ids, claim.relevant);
        const Scores by_exact = score(exact_ids, claim.relevant);
        index_sum.ndcg += by_index.ndcg;
        index_sum.recall += by_index.recall;
        index_sum.mrr += by_index.mrr;
        exact_sum.ndcg += by_exact.ndcg;
        exact_sum.recall += by_exact.recall;
        exact_sum.mrr += by_exact.mrr;
        const QSet<QString> exact_set(exact_ids.begin(), exact_ids.end());
        qsizetype shared = 0;
        for (const QString &id : index_ids)
            shared += exact_set.contains(id);
        agreement_sum += exact_ids.isEmpty() ? 1.0 : double(shared) / double(exact_ids.size());

        JsonLine()
            .add("bench", "claim")
            .add("model", model_name)
            .add("claim", claim.id)
            .add("relevant", QStringList(claim.relevant.keys()))
            .add("index_top10", index_ids)
            .add("exact_top10", exact_ids)
            .add("ndcg_at_10", rounded(by_index.ndcg, 4))
            .add("exact_ndcg_at_10", rounded(by_exact.ndcg, 4))
            .print();
        if (!keep.isEmpty())
            vectors.push_back(std::move(vector));
    }
    const double search_s = seconds_since(t0);
    const double n = double(claims.size());
    storage.reset();
    if (!keep.isEmpty())
        keep_store(scratch.db_path(), keep, dimension, claims, vectors);

    JsonLine()
        .add("bench", "quality")
        .add("impl", "cpp")
        .add("model", model_name)
        .add("collection", QFileInfo(QFileInfo(data_dir).absoluteFilePath()).fileName())
        .add("split", split)
        .add("queries_file", files.queries)
        .add("qrels_file", files.qrels)
        .add("dimension", dimension)
        .add("abstracts", qint64(corpus.size()))
        .add("indexed", qint64(indexed))
        .add("claims", qint64(claims.size()))
        .add("ndcg_at_10", rounded(index_sum.ndcg / n, 4))
        .add("recall_at_10", rounded(index_sum.recall / n, 4))
        .add("mrr_at_10", rounded(index_sum.mrr / n, 4))
        .add("exact_ndcg_at_10", rounded(exact_sum.ndcg / n, 4))
        .add("exact_recall_at_10", rounded(exact_sum.recall / n, 4))
        .add("exact_mrr_at_10", rounded(exact_sum.mrr / n, 4))
        // Share of the exact scan's ten that the index also returned.
        .add("index_recall_vs_exact", rounded(agreement_sum / n, 4))
        .add("bring_up_s", rounded(bring_up_s, 2))
        .add("index_s", rounded(index_s, 1))
        .add("search_s", rounded(search_s, 1))
        .add("query_embed_ms_p50", rounded(median(embed_ms), 2))
        .add("search_ms_p50", rounded(median(search_ms), 2))
        .add("exact_ms_p50", rounded(median(exact_ms), 2))
        .add("wall_s", rounded(seconds_since(run_start), 1))
        .add("peak_rss_mb", peak_rss_mb())
        .add("cpus", int(std::thread::hardware_concurrency()))
        .print();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    try {
        return run(app.arguments().mid(1));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_quality: %s\n", e.what());
        return 1;
    }
}
