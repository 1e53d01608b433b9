// End-to-end benchmark, the C++ side of bench/run.sh: the application's
// start, indexing a corpus with the real index worker, and searching a
// store, measured as bench/peer/peer.py measures them so the figures compare.
//
//   bench_e2e startup MODEL_DIR DB
//   bench_e2e index   CORPUS_DIR DB MODEL_DIR
//   bench_e2e search  DB MODEL_DIR QUERIES_FILE [--label LABEL] [--repeat N]
//   bench_e2e load    session|tokenizer MODEL_DIR   (one load alone: its ms)
//
// JSON lines on standard output (keys: bench/run.sh), progress and errors on
// standard error. The services are handed MODEL_DIR and DB directly.
//
// index runs the corpus in rounds (ORVINTA_BENCH_INDEX_ROUNDS, default 1),
// each pass into a fresh store, the two kinds of pass taking turns:
//   1. IndexThread as the window runs it: files, indexed, wall_s,
//      peak_rss_mb and db_mb; DB keeps the first such run's rows;
//   2. the worker's service calls one after the other, each timed: the
//      stage sums (scan_s .. insert_s) and stages_wall_s, which is also the
//      wall time of indexing without any overlap. inference_s is
//      Embedder::embed minus tokenize_s, the time the same encoding takes on
//      a tokenizer set up as the embedder's; embed_s is the whole of embed.
// Times are medians over the rounds (lists of every round beside them).
// same_rows tells whether both kinds of pass stored the same rows (path,
// text, vector) in the same order, and the worker announced them in it.
#include "base/error.h"
#include "base/text.h"
#include "bench/support/command_line.h"
#include "bench/support/exact_search.h"
#include "bench/support/json_line.h"
#include "bench/support/machine.h"
#include "bench/support/process_stats.h"
#include "bench/support/scratch_store.h"
#include "bench/support/timing.h"
#include "services/embedder.h"
#include "services/hf_tokenizer.h"
#include "services/libsql.h"
#include "services/model_contract.h"
#include "services/model_layout.h"
#include "services/scanner.h"
#include "services/storage.h"
#include "support/store.h"
#include "ui/threads/index_thread.h"

#include <onnxruntime_cxx_api.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::median;
using bench::ms_between;
using bench::ms_since;
using bench::seconds_since;

double db_mb(const QString &path)
{
    return rounded(double(bench::store_bytes(path)) / (1024.0 * 1024.0), 2);
}

// Every row of a store in insertion order: path, text and vector bytes.
QList<QStringList> rows_of(const QString &db_path)
{
    libsql::Connection connection(QStringLiteral("file:") + db_path);
    auto statement =
        connection.prepare(QStringLiteral("select filepath, text, hex(embedding) from documents order by id"));
    QList<QStringList> rows;
    while (statement.step())
        rows.append({statement.column_text(0), statement.column_text(1), statement.column_text(2)});
    return rows;
}

QStringList stored_paths(const QString &db_path)
{
    QStringList paths;
    for (const QStringList &row : rows_of(db_path))
        paths << row.front();
    return paths;
}

struct Services
{
    std::unique_ptr<Embedder> embedder;
    std::unique_ptr<DocumentStorage> storage;
    int dimension = 0;
};

// The runtime's environment counts: the embedder creates it in its first load.
double session_load_ms(const QString &model_dir)
{
    const QByteArray path = QFile::encodeName(model_layout::model_file(model_dir));
    const auto start = Clock::now();
    const Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "orvinta-bench");
    const Ort::Session session(env, path.constData(), Ort::SessionOptions{});
    return ms_since(start);
}

double tokenizer_load_ms(const QString &model_dir)
{
    const auto start = Clock::now();
    model_contract::load_tokenizer(model_layout::tokenizer_file(model_dir));
    return ms_since(start);
}

// One of the two loads alone, timed in a process of its own ("bench_e2e
// load session|tokenizer MODEL_DIR"): the first session of a process costs
// more than later ones (the runtime sets itself up), and the embedder's load
// is the first, so each part is measured as a first load too.
double load_alone_ms(const char *part, const QString &model_dir)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("load"), QString::fromLatin1(part), model_dir});
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        throw Error(QStringLiteral("the %1 load alone failed").arg(QString::fromLatin1(part)));
    bool ok = false;
    const double ms = child.readAllStandardOutput().trimmed().toDouble(&ok);
    if (!ok)
        throw Error(QStringLiteral("the %1 load alone gave no time").arg(QString::fromLatin1(part)));
    return ms;
}

int cmd_load(const QStringList &args)
{
    if (args.size() != 2 || (args[0] != QLatin1String("session") && args[0] != QLatin1String("tokenizer")))
        throw Error("usage: bench_e2e load session|tokenizer MODEL_DIR");
    const double ms = args[0] == QLatin1String("session") ? session_load_ms(args[1]) : tokenizer_load_ms(args[1]);
    std::printf("%.1f\n", ms);
    return 0;
}

// The window's start with the model present: Embedder, probe, store,
// initialize. Prints the startup line. With `time_parts`, the two files the
// embedder loads at once are then loaded one at a time, each alone in a
// process of its own, each timed.
Services bring_up(const QString &model_dir, const QString &db, std::optional<double> import_ms, bool time_parts = false)
{
    Services services;
    const auto t0 = Clock::now();
    services.embedder = std::make_unique<Embedder>(model_dir);
    const double model_load_ms = ms_since(t0);
    const auto t1 = Clock::now();
    services.dimension = int(services.embedder->embed(QStringLiteral("test")).size());
    const double probe_ms = ms_since(t1);
    const auto t2 = Clock::now();
    services.storage = std::make_unique<DocumentStorage>(db);
    const double db_open_ms = ms_since(t2);
    const auto t3 = Clock::now();
    services.storage->initialize(services.dimension);
    const double initialize_ms = ms_since(t3);
    const std::optional<double> ready_ms = process_age_ms();
    const double peak_mb = peak_rss_mb();

    std::optional<double> session_ms;
    std::optional<double> tokenizer_ms;
    if (time_parts) {
        session_ms = rounded(load_alone_ms("session", model_dir), 1);
        tokenizer_ms = rounded(load_alone_ms("tokenizer", model_dir), 1);
    }

    JsonLine()
        .add("bench", "startup")
        .add("impl", "cpp")
        .add("dimension", services.dimension)
        // Process start to main(): loading the program and its libraries.
        .add("import_ms", import_ms)
        // The session and the tokenizer each loaded alone, after the rest,
        // each in a process of its own; model_load_ms is the embedder, which
        // loads both at once.
        .add("session_ms", session_ms)
        .add("tokenizer_ms", tokenizer_ms)
        .add("model_load_ms", rounded(model_load_ms, 1))
        .add("probe_ms", rounded(probe_ms, 1))
        .add("db_open_ms", rounded(db_open_ms, 1))
        .add("initialize_ms", rounded(initialize_ms, 1))
        .add("ready_ms", ready_ms)
        .add("peak_rss_mb", peak_mb)
        .print();
    return services;
}

int cmd_startup(const QStringList &args, std::optional<double> import_ms)
{
    if (args.size() != 2)
        throw Error("usage: bench_e2e startup MODEL_DIR DB");
    const QString model_dir = bench::model_dir_argument(args[0]);
    const QString db = args[1];
    bench::remove_store_files(db);
    bring_up(model_dir, db, import_ms, true);
    return 0;
}

struct WorkerRun
{
    qsizetype files = -1;
    qsizetype indexed = 0;
    double wall_s = 0;
    QStringList announced; // the paths of the "Indexed" messages, in order
};

// One run of the real index worker over `directory`, from its start to its
// `finished` (emitted right after the last insert). Its signals are taken
// on its own thread, so no event loop is needed.
WorkerRun run_worker(const QString &directory, const Embedder &embedder, const FileScanner &scanner,
                     DocumentStorage &storage)
{
    IndexThread worker(directory, &embedder, &scanner, &storage);
    WorkerRun run;
    std::optional<Clock::time_point> end;
    const QString found = QStringLiteral("Found ");
    const QString indexed = QStringLiteral("Indexed ");
    QObject::connect(&worker, &IndexThread::progress, [&](const QString &message) {
        if (message.startsWith(indexed)) {
            run.announced << message.section(QStringLiteral(": "), 1);
            if (++run.indexed % 200 == 0)
                std::fprintf(stderr, "bench_e2e: %s\n", qPrintable(message.section(QLatin1Char(':'), 0, 0)));
        } else if (message.startsWith(found)) {
            run.files = message.section(QLatin1Char(' '), 1, 1).toLongLong();
        }
    });
    QObject::connect(&worker, &IndexThread::finished, [&] { end = Clock::now(); });

    const auto start = Clock::now();
    worker.start();
    worker.wait();
    if (!end)
        throw Error("the index worker ended before its last file (its report is above)");
    run.wall_s = ms_between(start, *end) / 1000.0;
    return run;
}

struct StageRun
{
    double scan_s = 0;
    double extract_s = 0;
    double tokenize_s = 0;
    double embed_s = 0;
    double insert_s = 0;
    double wall_s = 0;
    qsizetype files = 0;
    qsizetype indexed = 0;
};

// The worker's calls in its order, without the look-ahead, each timed.
// Tokenizing is timed on a tokenizer of the model set up as the embedder
// sets up its own, on the input the embedder encodes first: the prefixed
// text cut at what the model uses, 4 x 2048 x the longest vocabulary token
// (it encodes more only when that gives too few tokens, which prose never
// does); a PDF is read as far, as the worker reads it.
StageRun run_stages(const QString &directory, const QString &model_dir, const Embedder &embedder,
                    const FileScanner &scanner, DocumentStorage &storage)
{
    const HfTokenizer tokenizer = model_contract::load_tokenizer(model_layout::tokenizer_file(model_dir));
    const qsizetype limit = embedder.text_code_points_used();
    const QString prefix = model_contract::document_prefix();

    StageRun run;
    const auto start = Clock::now();
    const QStringList files = scanner.scan_directory(directory);
    run.scan_s = seconds_since(start);
    run.files = files.size();
    for (const QString &path : files) {
        const auto t0 = Clock::now();
        std::optional<DocumentText> document =
            scanner.extract_document(path, std::max(limit, DocumentStorage::STORED_TEXT_CODE_POINTS));
        const bool blank = !document || document->is_blank();
        run.extract_s += seconds_since(t0);
        if (blank)
            continue;

        const auto t1 = Clock::now();
        const HfTokenizer::Encoding encoding = tokenizer.encode(prefix + document->beginning(limit - prefix.size()));
        run.tokenize_s += seconds_since(t1);
        if (encoding.ids.empty())
            throw Error("the tokenizer gave no tokens");

        const auto t2 = Clock::now();
        const std::vector<float> embedding = embedder.embed(*document, false);
        run.embed_s += seconds_since(t2);

        const auto t3 = Clock::now();
        storage.insert(path, document->beginning(DocumentStorage::STORED_TEXT_CODE_POINTS), embedding);
        run.insert_s += seconds_since(t3);
        if (++run.indexed % 200 == 0)
            std::fprintf(stderr, "bench_e2e: stages: %lld indexed\n", static_cast<long long>(run.indexed));
    }
    run.wall_s = seconds_since(start);
    return run;
}

int cmd_index(const QStringList &args, std::optional<double> import_ms)
{
    if (args.size() != 3)
        throw Error("usage: bench_e2e index CORPUS_DIR DB MODEL_DIR");
    const QString &corpus = args[0];
    const QString &db = args[1];
    const QString model_dir = bench::model_dir_argument(args[2]);
    const QString scratch_db = db + QStringLiteral(".pass");
    bench::remove_store_files(db);
    Services services = bring_up(model_dir, db, import_ms);
    const FileScanner scanner;

    const int rounds = std::max(1, qEnvironmentVariableIntValue("ORVINTA_BENCH_INDEX_ROUNDS"));
    std::vector<WorkerRun> worker_runs;
    std::vector<StageRun> stage_runs;
    double peak_mb = 0;
    double store_mb = 0;
    std::optional<bool> same_rows;
    services.storage.reset();
    for (int round = 0; round < rounds; ++round) {
        // The kinds of pass take turns: worker first in even rounds.
        for (const bool worker_pass : {round % 2 == 0, round % 2 != 0}) {
            const bool first_worker = worker_pass && worker_runs.empty();
            // The first worker pass fills DB; every other pass a scratch store.
            const QString store = first_worker ? db : scratch_db;
            if (!first_worker)
                bench::remove_store_files(scratch_db);
            DocumentStorage storage(store);
            storage.initialize(services.dimension);
            if (worker_pass) {
                std::fprintf(stderr, "bench_e2e: round %d/%d: index worker\n", round + 1, rounds);
                worker_runs.push_back(run_worker(corpus, *services.embedder, scanner, storage));
                if (first_worker) {
                    peak_mb = peak_rss_mb();
                    store_mb = db_mb(db); // with the store still open, as the peer measures it
                }
            } else {
                std::fprintf(stderr, "bench_e2e: round %d/%d: stages timed one by one\n", round + 1, rounds);
                stage_runs.push_back(run_stages(corpus, model_dir, *services.embedder, scanner, storage));
                if (!same_rows && !worker_runs.empty())
                    same_rows = rows_of(scratch_db) == rows_of(db) && worker_runs.front().announced == stored_paths(db);
            }
        }
    }
    bench::remove_store_files(scratch_db);

    const auto median_of = [](const auto &runs, auto field) {
        std::vector<double> values;
        for (const auto &run : runs)
            values.push_back(field(run));
        return rounded(median(values), 3);
    };
    const auto list_of = [](const auto &runs, auto field) {
        std::vector<double> values;
        for (const auto &run : runs)
            values.push_back(rounded(field(run), 3));
        return values;
    };
    const auto wall = [](const WorkerRun &run) { return run.wall_s; };
    const auto inference = [](const StageRun &run) { return run.embed_s - run.tokenize_s; };
    const auto stages_wall = [](const StageRun &run) { return run.wall_s; };
    const WorkerRun &main_run = worker_runs.front();
    const double wall_s = median_of(worker_runs, wall);
    const auto per_s = [](qsizetype count, double seconds) { return rounded(double(count) / seconds, 2); };
    JsonLine()
        .add("bench", "index")
        .add("impl", "cpp")
        .add("files", qint64(main_run.files))
        .add("indexed", qint64(main_run.indexed))
        .add("rounds", rounds)
        .add("wall_s", wall_s)
        .add("wall_s_rounds", list_of(worker_runs, wall))
        .add("files_per_s", per_s(main_run.files, wall_s))
        .add("indexed_per_s", per_s(main_run.indexed, wall_s))
        .add("stages", "separate pass: worker's calls timed one by one; inference_s = embed_s - tokenize_s")
        .add("stages_wall_s", median_of(stage_runs, stages_wall))
        .add("stages_wall_s_rounds", list_of(stage_runs, stages_wall))
        .add("scan_s", median_of(stage_runs, [](const StageRun &run) { return run.scan_s; }))
        .add("extract_s", median_of(stage_runs, [](const StageRun &run) { return run.extract_s; }))
        .add("tokenize_s", median_of(stage_runs, [](const StageRun &run) { return run.tokenize_s; }))
        .add("inference_s", median_of(stage_runs, inference))
        .add("inference_s_rounds", list_of(stage_runs, inference))
        .add("embed_s", median_of(stage_runs, [](const StageRun &run) { return run.embed_s; }))
        .add("insert_s", median_of(stage_runs, [](const StageRun &run) { return run.insert_s; }))
        .add("same_rows", same_rows.value_or(false) ? "yes" : "no")
        .add("peak_rss_mb", peak_mb)
        .add("db_mb", store_mb)
        .add("cpus", int(std::thread::hardware_concurrency()))
        .add("load_average", QString::fromLatin1(bench::load_averages()))
        .print();
    return 0;
}

QStringList read_queries(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    QStringList queries;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QString query = line.trimmed();
        if (!query.isEmpty())
            queries << query;
    }
    if (queries.isEmpty())
        throw Error(QStringLiteral("no queries in ") + path);
    return queries;
}

int cmd_search(QStringList args)
{
    const QString label = bench::take_option(args, "--label").value_or(QStringLiteral("corpus"));
    const int repeat = bench::take_count(args, "--repeat", 1);
    if (args.size() != 3)
        throw Error("usage: bench_e2e search DB MODEL_DIR QUERIES_FILE [--label LABEL] [--repeat N]");
    const QString &db = args[0];
    if (!QFileInfo(db).isFile())
        throw Error(QStringLiteral("no store file ") + db);
    const QString model_dir = bench::model_dir_argument(args[1]);
    const QStringList queries = read_queries(args[2]);

    const Embedder embedder(model_dir);
    DocumentStorage storage(db);
    const qint64 rows = count_rows(db);
    storage.search(embedder.embed(queries.first())); // warm-up, not counted

    std::vector<double> embed_ms;
    std::vector<double> search_ms;
    std::vector<double> total_ms;
    std::vector<std::vector<SearchHit>> first_pass;
    std::vector<std::vector<float>> query_vectors;
    for (int pass = 0; pass < repeat; ++pass) {
        for (const QString &query : queries) {
            const auto t0 = Clock::now();
            std::vector<float> vector = embedder.embed(query);
            const auto t1 = Clock::now();
            std::vector<SearchHit> hits = storage.search(vector);
            const auto t2 = Clock::now();
            embed_ms.push_back(ms_between(t0, t1));
            search_ms.push_back(ms_between(t1, t2));
            total_ms.push_back(ms_between(t0, t2));
            if (pass == 0) {
                first_pass.push_back(std::move(hits));
                query_vectors.push_back(std::move(vector));
            }
        }
    }

    // The index's answers against an exact scan of the same table, after
    // the timed searches so that the scan does not warm their pages.
    libsql::Connection exact(QStringLiteral("file:") + db);
    std::vector<double> recalls;
    for (std::size_t i = 0; i < query_vectors.size(); ++i)
        recalls.push_back(
            bench::recall_share(bench::exact_top(exact, DocumentStorage::vector_text(query_vectors[i]), 10),
                                first_pass[i]));
    const double recall =
        recalls.empty() ? 1.0 : std::accumulate(recalls.begin(), recalls.end(), 0.0) / double(recalls.size());
    const double worst = recalls.empty() ? 1.0 : *std::min_element(recalls.begin(), recalls.end());
    const double kb_per_row = rows > 0 ? double(QFileInfo(db).size()) / double(rows) / 1024.0 : 0.0;

    JsonLine()
        .add("bench", "search")
        .add("impl", "cpp")
        .add("label", label)
        .add("rows", rows)
        .add("queries", qint64(embed_ms.size()))
        .add("query_embed_ms_p50", rounded(median(embed_ms), 3))
        .add("query_embed_ms_p95", rounded(bench::percentile(embed_ms, 95), 3))
        .add("search_ms_p50", rounded(median(search_ms), 3))
        .add("search_ms_p95", rounded(bench::percentile(search_ms, 95), 3))
        .add("total_ms_p50", rounded(median(total_ms), 3))
        .add("total_ms_p95", rounded(bench::percentile(total_ms, 95), 3))
        .add("recall_at_10", rounded(recall, 4))
        .add("recall_at_10_worst", rounded(worst, 2))
        .add("kb_per_row", rounded(kb_per_row, 1))
        .add("peak_rss_mb", peak_rss_mb())
        .print();
    for (qsizetype i = 0; i < queries.size(); ++i) {
        QStringList paths;
        std::vector<double> scores;
        for (const SearchHit &hit : first_pass[std::size_t(i)]) {
            paths << hit.entity.filepath;
            scores.push_back(rounded(hit.distance, 4));
        }
        JsonLine()
            .add("bench", "hits")
            .add("impl", "cpp")
            .add("label", label)
            .add("query", queries[i])
            .add("top10", paths)
            .add("scores", scores)
            .print();
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::optional<double> import_ms = process_age_ms();
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QString command = arguments.value(1);
    const QStringList args = arguments.mid(2);
    try {
        if (command == QLatin1String("startup"))
            return cmd_startup(args, import_ms);
        if (command == QLatin1String("index"))
            return cmd_index(args, import_ms);
        if (command == QLatin1String("search"))
            return cmd_search(args);
        if (command == QLatin1String("load"))
            return cmd_load(args);
        std::fprintf(stderr, "usage: bench_e2e startup|index|search ... (see bench/run.sh)\n");
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_e2e: %s\n", e.what());
        return 1;
    }
}
