/*
 * Drives the model download and install of Updater against a local HTTP server, and checks what is
 * left on disk, which progress was reported and which error text came out. A typical test shapes a
 * Reply or an archive, passes it to serve(), which also writes the address into the shared
 * configuration, runs download() and then inspects the temporary directory. serve() has to come
 * before updater(), because an Updater is built from the configuration as it stands at that call.
 * init() gives each test function and each data row a fresh server, directory and configuration,
 * so no state passes between them. Tests that stop a running transfer from outside use threads and
 * join them before they check anything.
 */
#include "base/error.h"
#include "services/updater.h"
#include "support/archives.h"
#include "support/http_server.h"
#include "support/testing.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include <sys/stat.h>

// Lets a Reply be carried as a column of the data tables and fetched again with QFETCH. The macro
// specialises a Qt template, so it has to stand at global scope, before the unnamed namespace
// opens.
Q_DECLARE_METATYPE(HttpServer::Reply)

namespace {

// The model address carries an access token in its path; the test address
// carries a fake one there and in its query, so error texts can be searched
// for every part of it.
const QString ARCHIVE_PATH = QStringLiteral("/t0ken-5ecret-path/models.zip");
const QString ARCHIVE_QUERY = QStringLiteral("?signature=qu3ry-5ecret");

// The entries, then the fixture model's files that they do not name,
// stored: an archive that installs unless an entry spoils it.
QByteArray model_archive_with(QList<ArchiveEntry> entries)
{
    // Entries of the caller come first and win over the fixture's. With {"onnx/model_q4.onnx",
    // "this is not a model"} the good model file is left out, while the good tokenizer.json is
    // still appended, so a test can spoil one file and keep the rest loadable.
    for (const ArchiveEntry &file : fixture_model_entries(QStringLiteral("good"), true)) {
        const auto named = [&](const ArchiveEntry &entry) { return entry.name == file.name; };
        if (std::none_of(entries.cbegin(), entries.cend(), named))
            entries.append(file);
    }
    return zip_archive(entries);
}

// A model archive of exactly `size` bytes: the padding of a stored entry
// grows the archive byte for byte.
QByteArray model_archive_of_size(qint64 size)
{
    // The entry is stored, not compressed. Deflated, a run of equal bytes would shrink to almost
    // nothing and the archive's size would no longer follow the padding one for one.
    const auto build = [](qint64 padding) {
        return model_archive_with(
            {{QStringLiteral("padding.bin"), QByteArray(padding, 'm'), ArchiveEntry::File, true}});
    };
    // An archive with empty padding gives the fixed cost of headers, names and model files; the
    // rest of the asked size is padding. If that fixed cost were 15000 bytes, a size of 20000
    // would take 5000 bytes of padding. A size below the fixed cost gives a negative count, which
    // QByteArray treats as empty, so the check below ends the run.
    const QByteArray archive = build(size - build(0).size());
    if (archive.size() != size)
        qFatal("cannot build a model archive of the asked size");
    return archive;
}

// Stored, so that the archive spans several blocks.
QByteArray model_archive()
{
    QByteArray weights(40000, '\0');
    // The byte pattern differs from one 8192 byte block to the next. i * 7 alone repeats every 256
    // bytes, and so would put the same bytes into each block; i / 251 shifts it. Byte 0 is 0,
    // while byte 8192 is 57344 + 32, which leaves 32 in a char.
    for (qsizetype i = 0; i < weights.size(); ++i)
        weights[i] = char(i * 7 + i / 251);
    return model_archive_with({{QStringLiteral("onnx/weights.bin"), weights, ArchiveEntry::File, true}});
}

QByteArray fixture_file(const QString &name, const QString &fixture = QStringLiteral("good"))
{
    return read_file(fixture_model_dir(fixture) + QLatin1Char('/') + name);
}

// The permission bits of `path`, in octal.
QString mode_of(const QString &path)
{
    // lstat looks at the entry itself, so a link is described by its own mode and not by that of
    // its target. The mask keeps the setuid, setgid and sticky bits too: a file of mode 0600 gives
    // "600", a directory with the sticky bit gives "1700", and neither carries a leading zero.
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return QStringLiteral("missing");
    return QString::number(status.st_mode & 07777, 8);
}

// `directory` and everything below it that is not private to its owner
// (directories 700, files 600), with the mode it has.
QStringList not_private(const QString &directory)
{
    QStringList found;
    QStringList paths{directory};
    // The iterator yields what lies below the directory but not the directory itself, which is why
    // the list starts with it. Hidden entries are asked for explicitly, since Qt leaves them out
    // by default.
    QDirIterator it(directory, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    for (const QString &path : paths) {
        // A path that does not exist is no directory, so it is held against 600 and reported as
        // "missing". Calling this on a directory that was not created therefore gives a non-empty
        // list and does not pass as private.
        const QString expected = QFileInfo(path).isDir() ? QStringLiteral("700") : QStringLiteral("600");
        if (mode_of(path) != expected)
            found << path + QLatin1Char(' ') + mode_of(path);
    }
    return found;
}

// Listening without a port number makes the system pick a free one. Once the probe is closed
// nothing listens there, so a connection to it is refused at once and needs no time-out.
quint16 closed_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// What one download did. Each report is the text "percent,downloaded,total", so a whole sequence
// can be compared as a list of strings. An empty error means that no Error was thrown, which is
// true of a finished download and of a stopped one alike; the tests tell the two apart by what is
// on disk.
struct Outcome
{
    QStringList reports;
    std::optional<QString> error;
};

// Runs the model download into `dest_dir`; a stop is requested once
// `stop_after` progress reports have been made (never when negative).
Outcome download(const Updater &updater, const QString &dest_dir, int stop_after = -1)
{
    Outcome outcome;
    std::stop_source stop;
    // Called once before the download and again after each report. With stop_after 0 the token is
    // already stopped when the download begins; with 3 the stop is requested from inside the third
    // report, on the thread that makes the report. The negative default is ruled out first, as any
    // count of reports would satisfy the comparison.
    const auto stop_when_due = [&] {
        if (stop_after >= 0 && outcome.reports.size() >= stop_after)
            stop.request_stop();
    };
    stop_when_due();
    try {
        updater.download_models(
            dest_dir,
            [&](int percent, std::int64_t downloaded, std::int64_t total) {
                outcome.reports << QStringLiteral("%1,%2,%3").arg(percent).arg(downloaded).arg(total);
                stop_when_due();
            },
            stop.get_token());
    } catch (const Error &error) {
        // Only Error is turned into an outcome. An exception of another type leaves this function
        // and fails the test where it was thrown.
        outcome.error = error.text();
    }
    return outcome;
}

} // namespace

// The server and the directory are held in optionals so that init() can replace them in place, and
// so that a test can end the server early with reset(). The path helpers read the root and the
// configuration at each call, which makes them valid only once init() has run.
class TestModelDownload : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void progress_reports_data();
    void progress_reports();
    void empty_body_is_not_an_archive();
    void link_or_fifo_in_the_archive_place_is_cleared_first_data();
    void link_or_fifo_in_the_archive_place_is_cleared_first();
    void no_archive_is_left_data();
    void no_archive_is_left();
    void stop_on_third_block();
    void short_body_data();
    void short_body();
    void stalled_body_ends_at_the_time_out();
    void declared_length_beyond_the_free_space();
    void body_without_length_ends_at_the_limit();
    void installs_over_an_older_model_data();
    void installs_over_an_older_model();
    void installs_a_model_whose_vectors_the_store_just_holds();
    void model_files_are_private_data();
    void model_files_are_private();
    void hostile_entry_names_data();
    void hostile_entry_names();
    void links_become_regular_files();
    void failed_install_leaves_the_model_directory_as_it_was_data();
    void failed_install_leaves_the_model_directory_as_it_was();
    void stop_while_unpacking_installs_nothing_data();
    void stop_while_unpacking_installs_nothing();
    void stop_while_the_model_loads_installs_nothing();
    void stop_reaches_a_trickling_transfer();
    void redirects_data();
    void redirects();
    void failure_texts_never_show_the_address_data();
    void failure_texts_never_show_the_address();
    void no_model_address_touches_nothing();
    void unfinished_install_is_tidied_data();
    void unfinished_install_is_tidied();

private:
    std::optional<HttpServer> server;
    std::optional<QTemporaryDir> root;
    Configuration configuration;
    Updater updater() const { return Updater(configuration); }
    QString dest_dir() const { return root->filePath(QStringLiteral("models")); }
    QString archive() const { return dest_dir() + QStringLiteral("/models.zip"); }
    QString model_dir() const { return configuration.model_dir; }
    // The reply is registered under the path alone, while the address given to the updater carries
    // the query as well. The address holds the port of the current server, so this has to be
    // called again whenever the server was replaced.
    void serve(const HttpServer::Reply &reply)
    {
        server->set(ARCHIVE_PATH.toUtf8(), reply);
        configuration.endpoints.model_url = server->url(ARCHIVE_PATH + ARCHIVE_QUERY);
    }
};

// Qt Test calls this before each test function and, for tests with data, before each row. Each
// emplace destroys the earlier value first, so the earlier server is gone and the earlier
// directory is deleted with all its files.
void TestModelDownload::init()
{
    server.emplace();
    root.emplace();
    QVERIFY(root->isValid());
    // Everything the updater installs goes below the temporary root, because the model directory
    // is derived from this data directory. The tests rely on it when they search the root for
    // stray files.
    configuration = Configuration::in_data_dir(root->path());
    // Short enough that the stalling servers below cost a second each.
    configuration.timeouts = {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};
}

// Progress starts with a report of zero bytes and then counts whole blocks of 8192, with the
// percentage rounded down. For 20000 bytes, 819200 / 20000 gives 40 and 1638400 / 20000 gives 81.
// The third block holds just 3616 bytes but counts in full, so 24576 is reported and the
// percentage is held at 100 instead of 122. Without a length that applies there is nothing to
// measure against, and no report is made.
void TestModelDownload::progress_reports_data()
{
    QTest::addColumn<HttpServer::Reply>("reply");
    QTest::addColumn<QStringList>("reports");

    // The smallest archive that holds a model that loads spans three blocks.
    QTest::addRow("declared length 20000")
        << HttpServer::Reply::ok(model_archive_of_size(20000))
        << QStringList{"0,0,20000", "40,8192,20000", "81,16384,20000", "100,24576,20000"};
    // clang-format off
    QTest::addRow("three whole blocks")
        << HttpServer::Reply::ok(model_archive_of_size(24576))
        << QStringList{"0,0,24576", "33,8192,24576", "66,16384,24576", "100,24576,24576"};
    // clang-format on
    QTest::addRow("no declared length") << HttpServer::Reply::without_length(model_archive_of_size(20000))
                                        << QStringList();
    // A chunked body has no length, whatever Content-Length says beside it.
    QTest::addRow("chunked, with a length that does not apply") << [] {
        HttpServer::Reply reply = HttpServer::Reply::ok(model_archive_of_size(20000));
        reply.chunked = true;
        reply.content_length = "8192";
        return reply;
    }() << QStringList();
}

void TestModelDownload::progress_reports()
{
    QFETCH(HttpServer::Reply, reply);
    QFETCH(QStringList, reports);
    serve(reply);

    const Outcome outcome = download(updater(), dest_dir());

    // QVERIFY2 evaluates its message even when the check holds, hence value_or: dereferencing an
    // empty optional here would be undefined.
    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    QCOMPARE(outcome.reports, reports);
    QCOMPARE(read_file(model_dir() + QStringLiteral("/onnx/model_q4.onnx")), fixture_file("onnx/model_q4.onnx"));
    QCOMPARE(read_file(model_dir() + QStringLiteral("/tokenizer.json")), fixture_file("tokenizer.json"));
    QVERIFY2(!QFileInfo::exists(archive()), "the archive was not deleted");
}

// An empty body makes no report at all, not even the one for zero bytes, and the run fails when
// the result is opened as an archive. The stale file written beforehand must be gone too.
void TestModelDownload::empty_body_is_not_an_archive()
{
    write_file(archive(), "stale archive");
    serve(HttpServer::Reply::ok(QByteArray()));

    const Outcome outcome = download(updater(), dest_dir());

    QVERIFY2(outcome.error.value_or(QString()).contains(QStringLiteral("Not a zip archive")),
             qPrintable(outcome.error.value_or(QStringLiteral("no error"))));
    QCOMPARE(outcome.reports, QStringList());
    QVERIFY(!QFileInfo::exists(archive()));
}

void TestModelDownload::link_or_fifo_in_the_archive_place_is_cleared_first_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("a link to someone else's file") << QStringLiteral("link");
    // Opening it for writing would wait for a reader for ever.
    QTest::addRow("a FIFO") << QStringLiteral("fifo");
}

// What stands where the archive is downloaded to goes first: a link there
// is not written through, and a FIFO does not hold the download.
void TestModelDownload::link_or_fifo_in_the_archive_place_is_cleared_first()
{
    QFETCH(QString, kind);
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("victim"));
    write_file(victim, "someone else's file");
    // The link and the FIFO need their parent directory, which init() does not make.
    QVERIFY(QDir().mkpath(dest_dir()));
    if (kind == QLatin1String("link"))
        make_link(victim, archive());
    else
        QCOMPARE(::mkfifo(QFile::encodeName(archive()).constData(), 0600), 0);
    serve(HttpServer::Reply::ok(model_archive()));

    const Outcome outcome = download(updater(), dest_dir());

    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    QCOMPARE(read_file(model_dir() + QStringLiteral("/tokenizer.json")), fixture_file("tokenizer.json"));
    QCOMPARE(read_file(victim), QByteArray("someone else's file"));
    // exists() follows links, so it would be false for a link whose target is gone. The second
    // condition catches such a link still standing in the archive's place.
    QVERIFY2(!QFileInfo::exists(archive()) && !QFileInfo(archive()).isSymLink(), "the archive's place is not clear");
}

// An empty error marks the rows that end by a stop, which is no failure. The others run with
// stop_after -1 and name the start of the expected error text.
void TestModelDownload::no_archive_is_left_data()
{
    QTest::addColumn<HttpServer::Reply>("reply");
    QTest::addColumn<int>("stop_after");
    QTest::addColumn<QString>("error");

    QTest::addRow("stopped once the server answers") << HttpServer::Reply::ok(model_archive()) << 1 << QString();
    // One report for zero bytes plus one for each block, with the last partial block rounded up.
    // For an archive of 45000 bytes, (45000 + 8191) / 8192 is 6, so the stop falls in the 7th
    // report, when all bytes have arrived but nothing is installed yet.
    QTest::addRow("stopped after the last block")
        << HttpServer::Reply::ok(model_archive()) << int(1 + (model_archive().size() + 8191) / 8192) << QString();
    QTest::addRow("404") << HttpServer::Reply::error(404, "Not Found") << -1
                         << QStringLiteral("HTTP Error 404: Not Found");
    QTest::addRow("500") << HttpServer::Reply::error(500, "Internal Server Error") << -1
                         << QStringLiteral("HTTP Error 500: Internal Server Error");
    // The two malformed lengths fail in different places. "4 bytes" begins with a digit and is
    // turned down with the updater's own wording, while "abc" in the next row is refused by
    // libcurl, whose text shows up instead.
    QTest::addRow("a malformed length") << [] {
        HttpServer::Reply reply = HttpServer::Reply::ok("body");
        reply.content_length = "4 bytes";
        return reply;
    }() << -1 << QStringLiteral("the server declared a length that is not a whole number");
    QTest::addRow("a length libcurl refuses") << [] {
        HttpServer::Reply reply = HttpServer::Reply::ok("body");
        reply.content_length = "abc";
        return reply;
    }() << -1 << QStringLiteral("Invalid Content-Length");
    QTest::addRow("no answer") << HttpServer::Reply::stall() << -1 << QStringLiteral("Timeout");
}

// A stale archive (left by a run that was killed) and whatever a failed or
// stopped download wrote are gone once it has ended.
void TestModelDownload::no_archive_is_left()
{
    QFETCH(HttpServer::Reply, reply);
    QFETCH(int, stop_after);
    QFETCH(QString, error);
    write_file(archive(), "stale archive");
    serve(reply);

    const Outcome outcome = download(updater(), dest_dir(), stop_after);

    // A stopped row must have made at least one report, or the stop was never requested and the
    // row would prove nothing. A failing row must have made none: each of these errors comes
    // before the first block is accepted.
    if (error.isEmpty()) {
        QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
        QVERIFY(!outcome.reports.isEmpty());
    } else {
        QVERIFY2(outcome.error && outcome.error->startsWith(error), qPrintable(outcome.error.value_or("no error")));
        QCOMPARE(outcome.reports, QStringList());
    }
    // An empty directory rules out the archive, the unpack and the model directory at once. It
    // also holds for the stop after the last block, where a complete archive was at hand.
    QCOMPARE(QDir(dest_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TestModelDownload::stop_on_third_block()
{
    const QByteArray body = model_archive();
    serve(HttpServer::Reply::ok(body));

    // The third report is the one for 16384 bytes, the second block. The archive is longer than
    // 40000 bytes because its weights are stored, so the stop comes well before the end of the
    // body.
    const Outcome outcome = download(updater(), dest_dir(), 3);

    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    const QString total = QString::number(body.size());
    // The list must end exactly at the third report: a fourth would mean that the download took
    // another block after the stop. The outer parentheses keep the commas inside the braces from
    // being read as separate arguments of the macro.
    QCOMPARE(outcome.reports,
             (QStringList{"0,0," + total, QStringLiteral("%1,8192,").arg(8192 * 100 / body.size()) + total,
                          QStringLiteral("%1,16384,").arg(16384 * 100 / body.size()) + total}));
    QVERIFY2(!QFileInfo::exists(archive()), "a stopped download left its archive");
    QVERIFY2(!QFileInfo::exists(model_dir()), "a stopped download unpacked something");
}

// The server declares 10000 bytes and closes after fewer. The row with 9000 shows that the error
// counts the bytes that really arrived: a count in whole blocks would say 8192 or 16384.
void TestModelDownload::short_body_data()
{
    QTest::addColumn<int>("sent");
    QTest::addRow("closed after one whole block") << 8192;
    QTest::addRow("closed inside the second block") << 9000;
}

void TestModelDownload::short_body()
{
    QFETCH(int, sent);
    const QByteArray body = model_archive_of_size(20000);
    serve(HttpServer::Reply::early_close(body.left(sent), 10000));

    const Outcome outcome = download(updater(), dest_dir());

    QCOMPARE(outcome.error.value_or(QStringLiteral("no error")),
             QStringLiteral("retrieval incomplete: got only %1 out of 10000 bytes").arg(sent));
    QVERIFY(!QFileInfo::exists(archive()));
    QVERIFY(!QFileInfo::exists(model_dir()));
}

// The first block arrives whole and then nothing follows, so the time-out of one second set in
// init() has to end the transfer. A time-out that covered just the wait for the first answer would
// leave this test hanging.
void TestModelDownload::stalled_body_ends_at_the_time_out()
{
    const QByteArray body = model_archive();
    serve(HttpServer::Reply::stall_after(body, 8192));

    const Outcome outcome = download(updater(), dest_dir());

    QVERIFY2(outcome.error.value_or(QString()).contains(QStringLiteral("Timeout")),
             qPrintable(outcome.error.value_or(QStringLiteral("no error"))));
    QVERIFY(!QFileInfo::exists(archive()));
}

void TestModelDownload::declared_length_beyond_the_free_space()
{
    // The declared length is a gibibyte more than what is free, so it stays too large even if
    // other programs release some space between this measurement and the updater's own. No report
    // may be made: the refusal has to come from the declared length, before any of the body is
    // written.
    const qint64 free_bytes = QStorageInfo(root->path()).bytesAvailable();
    serve(HttpServer::Reply::early_close(model_archive(), free_bytes + (qint64(1) << 30)));

    const Outcome outcome = download(updater(), dest_dir());

    QVERIFY2(outcome.error.value_or(QString()).startsWith(
                 QStringLiteral("Not enough free disk space for the download: ")),
             qPrintable(outcome.error.value_or(QStringLiteral("no error"))));
    QCOMPARE(outcome.reports, QStringList());
    QCOMPARE(QDir(dest_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

// A body without a length is stopped at the limit, however long the server
// would go on: a megabyte of the fixture model archive's bytes, over and
// over.
void TestModelDownload::body_without_length_ends_at_the_limit()
{
    // Whole archives are joined until the piece reaches a mebibyte, so it ends up somewhat longer
    // than that. The server then repeats it without end.
    QByteArray piece;
    while (piece.size() < (1 << 20))
        piece += model_archive();
    serve(HttpServer::Reply::endless_of(piece));
    // A stop ends a download that goes past the limit; the archive's size is
    // watched from another thread while the download runs.
    std::stop_source stop;
    // Written by the watcher alone, which keeps the largest size it has seen; a file that does not
    // exist counts as 0. The main thread reads it after the join.
    std::atomic<qint64> most_written{0};
    std::atomic<bool> ended{false};
    std::thread watcher([&] {
        while (!ended) {
            most_written = std::max(most_written.load(), QFileInfo(archive()).size());
            // The guard sits a mebibyte above the limit. If the limit failed, the stop would end
            // the download without an error, and the comparison of the error text below would fail
            // instead of the disk filling up.
            if (most_written > Updater::MODEL_ARCHIVE_LIMIT + (1 << 20))
                stop.request_stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::optional<QString> error;
    try {
        updater().download_models(dest_dir(), {}, stop.get_token());
    } catch (const Error &failure) {
        error = failure.text();
    }
    // The watcher loops until this is set, so it has to come before the join. Both come before the
    // first check, because a failed check returns from the function, and destroying a thread that
    // was not joined ends the process.
    ended = true;
    watcher.join();

    QCOMPARE(error.value_or(QStringLiteral("no error")),
             QStringLiteral("the server sent more than 1024.0 MB without declaring a length"));
    QVERIFY(most_written.load() <= Updater::MODEL_ARCHIVE_LIMIT);
    QCOMPARE(QDir(dest_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

// A name ending in a slash stands for a directory entry, and an empty refusal for an install that
// succeeds. When both required files are lacking, the error names the model file.
void TestModelDownload::installs_over_an_older_model_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("refusal");
    const QString model = QStringLiteral("onnx/model_q4.onnx");
    const QString tokenizer = QStringLiteral("tokenizer.json");
    // The archive's own files and directories replace the earlier model
    // whole: none of its files stays, and it cannot stand in for a file the
    // archive lacks.
    QTest::addRow("both files, and more") << QStringList{model, QStringLiteral("empty/"), tokenizer} << QString();
    QTest::addRow("no model file") << QStringList{tokenizer} << QStringLiteral("holds no file ") + model;
    QTest::addRow("no tokenizer") << QStringList{model} << QStringLiteral("holds no file ") + tokenizer;
    QTest::addRow("no model files at all")
        << QStringList{QStringLiteral("readme.txt")} << QStringLiteral("holds no file ") + model;
}

void TestModelDownload::installs_over_an_older_model()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, refusal);
    // The earlier model comes from another fixture than the archive's files, so a file left over
    // from it differs in content and is noticed. The snapshot taken after the stray file is added
    // is what a refused install must leave unchanged.
    install_fixture_model(model_dir(), QStringLiteral("wordpiece"));
    write_file(model_dir() + QStringLiteral("/notes/stray.bin"), QByteArray(100000, 's'));
    const QMap<QString, QByteArray> earlier = file_tree(model_dir());
    QList<ArchiveEntry> archive_entries;
    for (const QString &name : entries) {
        if (name.endsWith(QLatin1Char('/')))
            archive_entries.append({name, {}, ArchiveEntry::Directory});
        else if (name == QLatin1String("readme.txt"))
            archive_entries.append({name, "a model archive without the model"});
        else
            archive_entries.append({name, fixture_file(name)});
    }
    serve(HttpServer::Reply::ok(zip_archive(archive_entries)));

    const Outcome outcome = download(updater(), dest_dir());

    QVERIFY(!QFileInfo::exists(archive()));
    if (!refusal.isEmpty()) {
        QVERIFY2(outcome.error.value_or(QString()).contains(refusal), qPrintable(outcome.error.value_or("no error")));
        QCOMPARE(file_tree(model_dir()), earlier);
        return;
    }
    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    const QMap<QString, QByteArray> expected{{QStringLiteral("onnx/model_q4.onnx"), fixture_file("onnx/model_q4.onnx")},
                                             {QStringLiteral("tokenizer.json"), fixture_file("tokenizer.json")}};
    // file_tree() compares files and their contents, which does not show the directory "empty"
    // that the archive brings along. The listing after it covers that, and shows that the earlier
    // "notes" directory went.
    QCOMPARE(file_tree(model_dir()), expected);
    QCOMPARE(QDir(model_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("empty"), QStringLiteral("onnx"), QStringLiteral("tokenizer.json")}));
}

// The counterpart of the row "vectors longer than the store holds", where 65537 values are refused
// against a maximum of 65536. Here the model must be accepted, which guards against a limit that
// is one too strict.
void TestModelDownload::installs_a_model_whose_vectors_the_store_just_holds()
{
    serve(HttpServer::Reply::ok(zip_archive(fixture_model_entries(QStringLiteral("widest_vectors")))));
    const Outcome outcome = download(updater(), dest_dir());
    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    QCOMPARE(read_file(model_dir() + QStringLiteral("/onnx/model_q4.onnx")),
             fixture_file("onnx/model_q4.onnx", QStringLiteral("widest_vectors")));
}

// A umask can leave too many bits or take away needed ones. Under 0, modes asked for at creation
// stay as wide as they are; under 0277, a directory created with 0700 comes out as 0500 and a file
// created with 0600 as 0400. The expected 700 and 600 therefore cannot come from creation modes
// alone.
void TestModelDownload::model_files_are_private_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<bool>("earlier_model");
    QTest::addRow("umask 022, over a readable earlier model") << 022 << true;
    QTest::addRow("umask 000, first install") << 0 << false;
    QTest::addRow("umask 277, first install") << 0277 << false;
}

// Whatever the umask, the model directory and everything in it belong to the
// user alone, also where an earlier model was readable by others.
void TestModelDownload::model_files_are_private()
{
    QFETCH(int, mask);
    QFETCH(bool, earlier_model);
    if (earlier_model) {
        write_file(model_dir() + QStringLiteral("/notes/kept.txt"), "kept");
        QFile::setPermissions(model_dir() + QStringLiteral("/notes/kept.txt"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    }
    serve(HttpServer::Reply::ok(model_archive_with({{QStringLiteral("onnx/"), {}, ArchiveEntry::Directory}})));

    // The umask belongs to the whole process, so it is changed for the download alone and put back
    // before the first check. A failed check returns at once and would otherwise leave the later
    // tests running under it.
    const mode_t saved = ::umask(mode_t(mask));
    const Outcome outcome = download(updater(), dest_dir());
    ::umask(saved);

    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    QVERIFY(QFileInfo::exists(model_dir() + QStringLiteral("/onnx/model_q4.onnx")));
    QCOMPARE(not_private(model_dir()), QStringList());
    // Where an earlier model was set up, the test itself had already made this directory, so its
    // mode says nothing about the download. On a first install the download creates it.
    if (!earlier_model)
        QCOMPARE(mode_of(dest_dir()), QStringLiteral("700"));
}

// Entry names are reduced to a path inside the model directory, not refused. Empty, "." and ".."
// components and a drive are dropped, and a backslash separates like a slash. Parents are dropped
// without being resolved: "a/../../../escape.txt" becomes "a/escape.txt", not "escape.txt".
// "C:/..//y.txt" loses its drive, the parent and the empty component and lands at "y.txt".
void TestModelDownload::hostile_entry_names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("lands_at");

    // The process id keeps parallel runs from meeting at the same path in /tmp. mid(1) drops the
    // leading slash, so the file is expected at "tmp/..." below the model directory.
    const QString absolute = QStringLiteral("/tmp/orvinta-escape-%1.txt").arg(QCoreApplication::applicationPid());
    QTest::addRow("parent") << QStringLiteral("../escape.txt") << QStringLiteral("escape.txt");
    QTest::addRow("parents inside") << QStringLiteral("a/../../../escape.txt") << QStringLiteral("a/escape.txt");
    QTest::addRow("absolute") << absolute << absolute.mid(1);
    QTest::addRow("dot") << QStringLiteral("./x.txt") << QStringLiteral("x.txt");
    QTest::addRow("empty component") << QStringLiteral("a//b.txt") << QStringLiteral("a/b.txt");
    QTest::addRow("drive with backslash") << QStringLiteral("C:\\x.txt") << QStringLiteral("x.txt");
    QTest::addRow("drive with slash") << QStringLiteral("C:/..//y.txt") << QStringLiteral("y.txt");
    QTest::addRow("backslash parents") << QStringLiteral("..\\..\\z.txt") << QStringLiteral("z.txt");
}

void TestModelDownload::hostile_entry_names()
{
    QFETCH(QString, name);
    QFETCH(QString, lands_at);
    serve(HttpServer::Reply::ok(model_archive_with({{name, "hostile"}})));

    const Outcome outcome = download(updater(), dest_dir());

    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    QCOMPARE(read_file(model_dir() + QLatin1Char('/') + lands_at), QByteArray("hostile"));
    if (name.startsWith(QLatin1Char('/'))) {
        const bool escaped = QFile::exists(name);
        // The file is removed before the check, which returns when it fails, so that a failing run
        // leaves nothing in /tmp.
        QFile::remove(name);
        QVERIFY2(!escaped, "an absolute entry name was written at its absolute path");
    }
    // The search covers the whole root because a followed parent would still land in it. Taken
    // literally, "../escape.txt" would end up in the models directory, and "a/../../../escape.txt"
    // in the root itself.
    QDirIterator it(root->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        QVERIFY2(file.startsWith(model_dir() + QLatin1Char('/')),
                 qPrintable(QStringLiteral("an entry was written outside the model directory: ") + file));
    }
}

void TestModelDownload::links_become_regular_files()
{
    // A link already standing in the model directory must not be written
    // through either.
    const QString outside = root->filePath(QStringLiteral("outside.txt"));
    write_file(outside, "outside");
    // The link made next needs its parent directory to exist. It carries the name of a file the
    // archive is sure to bring, so an install that wrote into the old directory would overwrite
    // outside.txt through it.
    QDir().mkpath(model_dir());
    QVERIFY(QFile::link(outside, model_dir() + QStringLiteral("/tokenizer.json")));
    serve(
        HttpServer::Reply::ok(model_archive_with({{QStringLiteral("link"), outside.toUtf8(), ArchiveEntry::Symlink}})));

    const Outcome outcome = download(updater(), dest_dir());

    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    const QFileInfo link(model_dir() + QStringLiteral("/link"));
    QVERIFY2(link.isFile() && !link.isSymLink(), "a link entry was unpacked as a link");
    // In a ZIP archive the content of a link entry is the target's path. Unpacked as a regular
    // file, it holds that path as plain text, not the bytes of outside.txt.
    QCOMPARE(read_file(link.filePath()), outside.toUtf8());
    const QFileInfo tokenizer(model_dir() + QStringLiteral("/tokenizer.json"));
    QVERIFY(!tokenizer.isSymLink());
    QCOMPARE(read_file(tokenizer.filePath()), fixture_file("tokenizer.json"));
    QCOMPARE(read_file(outside), QByteArray("outside"));
}

void TestModelDownload::failed_install_leaves_the_model_directory_as_it_was_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");

    QByteArray damaged =
        zip_archive({{QStringLiteral("tokenizer.json"), "first entry"},
                     {QStringLiteral("onnx/model_q4.onnx"), "CRC-PROTECTED-CONTENT", ArchiveEntry::File, true}});
    // The model entry is stored, so its text can be found in the archive's raw bytes. Changing one
    // letter leaves the sizes right and the checksum wrong. The tokenizer comes first in the
    // archive, so one entry is already unpacked when the failure occurs.
    damaged[damaged.indexOf("PROTECTED")] = 'X';
    QTest::addRow("an entry fails its CRC check") << damaged << QStringLiteral("CRC error");

    // Once there, a directory at the model file's path would be loaded at
    // every start, and fail.
    QTest::addRow("the model file is a directory")
        << zip_archive({{QStringLiteral("tokenizer.json"), "tokenizer"},
                        {QStringLiteral("onnx/model_q4.onnx/"), {}, ArchiveEntry::Directory}})
        << QStringLiteral("onnx/model_q4.onnx");
    QTest::addRow("the model file is a directory and a file")
        << zip_archive({{QStringLiteral("tokenizer.json"), "tokenizer"},
                        {QStringLiteral("onnx/model_q4.onnx/"), {}, ArchiveEntry::Directory},
                        {QStringLiteral("onnx/model_q4.onnx"), "weights"}})
        << QStringLiteral("onnx/model_q4.onnx");

    // An entry that inflates beyond the size the archive declares for it.
    QByteArray inflating = zip_archive({{QStringLiteral("tokenizer.json"), "tokenizer"},
                                        {QStringLiteral("onnx/model_q4.onnx"), QByteArray(1 << 20, '\0')}});
    // A ZIP archive records an entry's unpacked size twice: 22 bytes into its local header and 24
    // bytes into its central directory record. Both are patched, so that the two records agree
    // with each other and the contradiction lies in the data alone.
    for (const QByteArray &signature : {QByteArray("PK\x03\x04", 4), QByteArray("PK\x01\x02", 4)}) {
        const int size_at = signature.at(2) == 3 ? 22 : 24;
        for (qsizetype at = inflating.indexOf(signature); at >= 0; at = inflating.indexOf(signature, at + 4)) {
            // Only the entry that declares 1048576 bytes is changed, to 1000. The tokenizer's size
            // of 9 does not match and stays as it is.
            if (qFromLittleEndian<quint32>(inflating.constData() + size_at + at) == 1 << 20)
                qToLittleEndian<quint32>(1000, inflating.data() + size_at + at);
        }
    }
    QTest::addRow("an entry larger than declared") << inflating << QStringLiteral("inconsistent");

    // Unpacked whole, but the model does not load as the embedder loads it:
    // installed, it would make every later start fail.
    const QString unloadable = QStringLiteral("The model in the archive cannot be loaded: ");
    for (const QString &fixture :
         {QStringLiteral("charsmap_panics_at_load"), QStringLiteral("charsmap_panics_at_encode"),
          QStringLiteral("one_output"), QStringLiteral("renamed_inputs")})
        QTest::addRow("fixture %s", qPrintable(fixture)) << zip_archive(fixture_model_entries(fixture)) << unloadable;
    QTest::addRow("the model file is no model")
        << model_archive_with({{QStringLiteral("onnx/model_q4.onnx"), "this is not a model"}}) << unloadable;

    // It loads, but the store cannot keep its vectors: installed, it would
    // stop every start, or every run at its first file.
    const QString unusable = QStringLiteral("The model in the archive cannot be used: the model's ");
    QTest::addRow("vectors longer than the store holds")
        << zip_archive(fixture_model_entries(QStringLiteral("too_wide_vectors")))
        << unusable + QStringLiteral("vectors have 65537 values, more than the 65536 the store can hold");
    QTest::addRow("vectors of no values") << zip_archive(fixture_model_entries(QStringLiteral("empty_vectors")))
                                          << unusable + QStringLiteral("vectors have no values");
    // NaN and infinity share one refusal. The text speaks of a probe text, so the values are found
    // by running the model once and not by reading its declared shape.
    const QString not_finite = QStringLiteral("vector for a probe text holds values that are not finite numbers");
    QTest::addRow("vectors of NaN") << zip_archive(fixture_model_entries(QStringLiteral("nan_vectors")))
                                    << unusable + not_finite;
    QTest::addRow("vectors of infinity") << zip_archive(fixture_model_entries(QStringLiteral("infinite_vectors")))
                                         << unusable + not_finite;
}

// Each row unpacks to something that must not be installed. The earlier model directory is
// deliberately incomplete, holding just a tokenizer and a note, so it has to be kept for what it
// is and not because it would load.
void TestModelDownload::failed_install_leaves_the_model_directory_as_it_was()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    write_file(model_dir() + QStringLiteral("/tokenizer.json"), "old tokenizer");
    write_file(model_dir() + QStringLiteral("/notes.txt"), "kept");
    serve(HttpServer::Reply::ok(body));

    const Outcome outcome = download(updater(), dest_dir());

    QVERIFY2(outcome.error.value_or(QString()).contains(error),
             qPrintable(outcome.error.value_or(QStringLiteral("no error"))));
    // Nothing may stand beside the model directory: neither the archive nor the directory the
    // install unpacks into. The listing after it has no "onnx", so no part of the new model was
    // mixed into the old one.
    QCOMPARE(QDir(dest_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("embeddinggemma-onnx")});
    QCOMPARE(QDir(model_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("notes.txt"), QStringLiteral("tokenizer.json")}));
    QCOMPARE(read_file(model_dir() + QStringLiteral("/tokenizer.json")), QByteArray("old tokenizer"));
}

// Each row names the file whose appearance in the unpack triggers the stop. The archive's order
// turns these names into moments: once the tokenizer exists, no entry follows it.
void TestModelDownload::stop_while_unpacking_installs_nothing_data()
{
    QTest::addColumn<QString>("stop_once");
    // The fixture archive holds the model, eight megabytes of padding, then
    // the tokenizer.
    QTest::addRow("between two entries") << QStringLiteral("onnx/model_q4.onnx");
    QTest::addRow("inside an entry") << QStringLiteral("onnx/padding.bin");
    QTest::addRow("after the last entry") << QStringLiteral("tokenizer.json");
}

// A stop that comes once the whole archive has arrived ends the install:
// nothing is installed, and neither the unpack nor the archive is left.
void TestModelDownload::stop_while_unpacking_installs_nothing()
{
    QFETCH(QString, stop_once);
    write_file(model_dir() + QStringLiteral("/notes.txt"), "an earlier model");
    serve(HttpServer::Reply::ok(fixture_model_archive(8 << 20)));
    const QString unpacking = model_dir() + QStringLiteral(".unpacking/");
    bool stop_seen = false;
    std::stop_source stop;

    // The unpack hears its progress right before each look at the stop token.
    std::optional<QString> error;
    try {
        updater().download_models(dest_dir(), {}, stop.get_token(), [&](InstallStage, std::uint64_t, std::uint64_t) {
            // Once the file has been seen the flag stays set, even if the unpack is removed later.
            // The stop is thus requested from the first progress call after the file was created,
            // which for the padding falls within its eight megabytes.
            stop_seen = stop_seen || QFileInfo::exists(unpacking + stop_once);
            if (stop_seen)
                stop.request_stop();
        });
    } catch (const Error &failure) {
        error = failure.text();
    }

    // A stop is no error, so a missing error alone does not show that the stop was reached. The
    // check of stop_seen rules out a run in which the watched file was never noticed.
    QVERIFY2(!error, qPrintable(error.value_or(QString())));
    QVERIFY2(stop_seen, "the install never consulted the stop check once the file was there");
    QCOMPARE(QDir(dest_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("embeddinggemma-onnx")});
    QCOMPARE(QDir(model_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("notes.txt")});
}

// The load takes seconds with the real model; a stop that comes meanwhile
// still keeps the model from being put in place.
void TestModelDownload::stop_while_the_model_loads_installs_nothing()
{
    // The archive lies in the root, outside the models directory, so that directory can be
    // expected to be empty afterwards. Unlike a downloaded archive, one handed in by path belongs
    // to the caller and must survive unchanged, as the last check shows.
    const QString archive_path = root->filePath(QStringLiteral("model.zip"));
    // Built once: a second build carries another time stamp when the clock
    // has passed a two-second step of the ZIP format meanwhile.
    const QByteArray archive = fixture_model_archive();
    write_file(archive_path, archive);
    std::stop_source stop;

    // The result holds no value when the install was stopped. The stop is requested as soon as the
    // loading stage is announced, so the check that it was requested also proves that the install
    // got past unpacking.
    const bool installed = updater()
                               .install_model_archive(archive_path, dest_dir(), stop.get_token(),
                                                      [&](InstallStage stage, std::uint64_t, std::uint64_t) {
                                                          if (stage == InstallStage::Loading)
                                                              stop.request_stop();
                                                      })
                               .has_value();

    QVERIFY(stop.stop_requested());
    QVERIFY(!installed);
    QCOMPARE(QDir(dest_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(read_file(archive_path), archive);
}

void TestModelDownload::stop_reaches_a_trickling_transfer()
{
    // One byte at a time, never slow enough for the read time-out: a whole
    // block would take over ten minutes.
    serve(HttpServer::Reply::trickle_of(model_archive(), std::chrono::milliseconds(100)));
    std::atomic<bool> answered{false};
    std::stop_source stop;
    std::atomic<bool> ended{false};
    // This needs no atomic: the worker writes it, and the main thread reads it after the join,
    // which orders the two. The flags above are polled while the worker still runs, so they do.
    std::optional<QString> failure;
    std::thread worker([&] {
        try {
            updater().download_models(
                dest_dir(), [&](int, std::int64_t, std::int64_t) { answered = true; }, stop.get_token());
        } catch (const Error &error) {
            failure = error.text();
        }
        ended = true;
    });
    // Nothing is checked before the join: a check that failed would return
    // with the thread still running.
    const bool answered_in_time = QTest::qWaitFor([&] { return answered.load(); }, 20000);
    // Requested even if no answer came in time, so that the worker can end and be joined in that
    // case too. The missing answer is reported after the join.
    stop.request_stop();
    // Far more than the transfer needs to notice, far less than a block.
    const bool ended_in_time = QTest::qWaitFor([&] { return ended.load(); }, 10000);
    server.reset(); // ends a transfer that did not stop
    worker.join();

    QVERIFY2(answered_in_time, "the server's answer never arrived");
    QVERIFY2(ended_in_time, "the stopped download went on");
    QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
    QVERIFY(!QFileInfo::exists(archive()));
    QVERIFY(!QFileInfo::exists(model_dir()));
}

// "%1" stands for the server's port, which is not known before the test runs. The last row points
// back at the address it came from, which makes a redirect without end.
void TestModelDownload::redirects_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("location");
    QTest::addColumn<bool>("succeeds");

    QTest::addRow("301 to http") << 301 << QStringLiteral("http://127.0.0.1:%1/moved.zip") << true;
    QTest::addRow("302 relative") << 302 << QStringLiteral("/moved.zip") << true;
    QTest::addRow("307 to http") << 307 << QStringLiteral("http://127.0.0.1:%1/moved.zip") << true;
    QTest::addRow("302 to file") << 302 << QStringLiteral("file:///etc/hostname") << false;
    QTest::addRow("302 to ftp") << 302 << QStringLiteral("ftp://127.0.0.1:%1/moved.zip") << false;
    QTest::addRow("endless") << 302 << ARCHIVE_PATH << false;
}

void TestModelDownload::redirects()
{
    QFETCH(int, status);
    QFETCH(QString, location);
    QFETCH(bool, succeeds);
    // Only some of the locations have a place for the port; QString::arg prints a warning when
    // there is none to fill.
    if (location.contains(QLatin1String("%1")))
        location = location.arg(server->port());
    serve(HttpServer::Reply::redirect(status, location.toUtf8()));
    server->set("/moved.zip", HttpServer::Reply::ok(model_archive()));

    const Outcome outcome = download(updater(), dest_dir());

    if (succeeds) {
        QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
        QVERIFY(QFileInfo(model_dir() + QStringLiteral("/onnx/model_q4.onnx")).isFile());
        // Exactly two requests: the original address and the place it points to.
        QCOMPARE(server->requests().size(), 2);
        QCOMPARE(server->requests().last().target, QByteArray("/moved.zip"));
    } else {
        QVERIFY(outcome.error);
        QVERIFY(!outcome.error->isEmpty());
        QVERIFY2(!QFileInfo::exists(archive()), "a refused redirect touched the archive");
        // The first request and at most five followed redirects. For the rows pointing to file and
        // ftp the bound holds trivially; it matters for the endless one.
        QVERIFY2(server->requests().size() <= 6, "redirects were followed without bound");
    }
}

// Each row fails at another stage: connecting, the TLS handshake, the status, the wait for an
// answer, the body, the unpacking or a redirect. Two of the redirects carry the fake token in
// their target, so an error quoting the target instead of the address is caught as well.
void TestModelDownload::failure_texts_never_show_the_address_data()
{
    QTest::addColumn<HttpServer::Reply>("reply");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("unreachable");

    QTest::addRow("unreachable") << HttpServer::Reply() << "http" << true;
    QTest::addRow("TLS to a plain server") << HttpServer::Reply::ok("x") << "https" << false;
    QTest::addRow("error status") << HttpServer::Reply::error(403, "Forbidden") << "http" << false;
    QTest::addRow("no answer") << HttpServer::Reply::stall() << "http" << false;
    QTest::addRow("stall in the body") << HttpServer::Reply::stall_after(model_archive(), 100) << "http" << false;
    QTest::addRow("short body") << HttpServer::Reply::early_close("PK", 10) << "http" << false;
    QTest::addRow("not an archive") << HttpServer::Reply::ok("not a zip archive") << "http" << false;
    QTest::addRow("redirect to file") << HttpServer::Reply::redirect(302, "file:///t0ken-5ecret-path/models.zip")
                                      << "http" << false;
    QTest::addRow("endless redirects") << HttpServer::Reply::redirect(302, (ARCHIVE_PATH + ARCHIVE_QUERY).toUtf8())
                                       << "http" << false;
    QTest::addRow("length libcurl rejects") << [] {
        HttpServer::Reply reply = HttpServer::Reply::ok("body");
        reply.content_length = "abc";
        return reply;
    }() << "http" << false;
}

void TestModelDownload::failure_texts_never_show_the_address()
{
    QFETCH(HttpServer::Reply, reply);
    QFETCH(QString, scheme);
    QFETCH(bool, unreachable);
    serve(reply);
    const quint16 port = unreachable ? closed_port() : server->port();
    // Replaces the address that serve() has just written, to choose the scheme and port. The
    // closed port leaves the running server unused in the "unreachable" row.
    configuration.endpoints.model_url =
        QStringLiteral("%1://127.0.0.1:%2%3%4").arg(scheme).arg(port).arg(ARCHIVE_PATH, ARCHIVE_QUERY);

    const Outcome outcome = download(updater(), dest_dir());

    QVERIFY(outcome.error);
    QVERIFY(!outcome.error->isEmpty());
    const QString text = *outcome.error;
    // The path and query are searched for whole and also by their secret parts, so a text that
    // quotes just a piece of the address fails too.
    for (const QString &part : {QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("t0ken-5ecret"),
                                QStringLiteral("qu3ry-5ecret"), ARCHIVE_PATH, ARCHIVE_QUERY})
        QVERIFY2(!text.contains(part), qPrintable(QStringLiteral("the error text \"%1\" shows %2").arg(text, part)));
}

void TestModelDownload::no_model_address_touches_nothing()
{
    // With no address the download must end before it has any effect: no directory is made, and
    // the server started by init() sees no request.
    configuration.endpoints.model_url.clear();

    const Outcome outcome = download(updater(), dest_dir());

    QCOMPARE(outcome.error.value_or(QStringLiteral("no error")),
             QStringLiteral("This copy of Orvinta has no address to download the model from. Install a model "
                            "archive instead (a ZIP file with onnx/model_q4.onnx and tokenizer.json): close "
                            "Orvinta, then run \"orvinta --install-model ARCHIVE\" in a terminal, with the "
                            "archive's path for ARCHIVE."));
    QVERIFY2(!QFileInfo::exists(dest_dir()), "the destination was made although nothing can be fetched");
    QCOMPARE(server->requests().size(), 0);
}

void TestModelDownload::unfinished_install_is_tidied_data()
{
    using Tree = QMap<QString, QByteArray>;
    // The trees map paths relative to the models directory to file contents. by_install chooses
    // who tidies: an install that goes on to fail, or the call the window makes at its start.
    QTest::addColumn<Tree>("left");
    QTest::addColumn<bool>("by_install");
    QTest::addColumn<Tree>("expected");
    // What a process killed at each step of an install leaves in the models
    // directory: the install unpacks beside the model directory, renames
    // the model directory aside, renames the unpack into its place, then
    // removes the earlier model. A download leaves its archive too.
    const QString model = QStringLiteral("embeddinggemma-onnx/notes.txt");
    const QString unpack = QStringLiteral("embeddinggemma-onnx.unpacking/notes.txt");
    const QString aside = QStringLiteral("embeddinggemma-onnx.replaced/notes.txt");
    const QString archive = QStringLiteral("models.zip");
    // The expected trees follow one rule: a model standing in its place stays, and an earlier one
    // that was set aside returns only if the place is empty. Between the renames the unpack
    // already holds a whole new model, yet it is discarded and the earlier one comes back.
    const Tree killed_while_unpacking{{model, "earlier model"}, {unpack, "part of a new model"}};
    const Tree killed_between_the_renames{{aside, "earlier model"}, {unpack, "new model"}};
    const Tree killed_before_the_earlier_model_went{{aside, "earlier model"}, {model, "new model"}};
    // The left-over archive is added for the start alone. The install rows use the tree without
    // it, so they say nothing about a models.zip left in the directory.
    Tree killed_while_downloading = killed_while_unpacking;
    killed_while_downloading.insert(archive, "part of an archive");
    // The window tidies at its start, before it looks for the model.
    QTest::addRow("killed while unpacking, next start")
        << killed_while_downloading << false << Tree{{model, "earlier model"}};
    QTest::addRow("killed between the renames, next start")
        << killed_between_the_renames << false << Tree{{model, "earlier model"}};
    QTest::addRow("killed before the earlier model went, next start")
        << killed_before_the_earlier_model_went << false << Tree{{model, "new model"}};
    // An install tidies before it unpacks; this one then fails, and leaves
    // the model directory as the tidying left it.
    QTest::addRow("killed while unpacking, next install")
        << killed_while_unpacking << true << Tree{{model, "earlier model"}};
    QTest::addRow("killed between the renames, next install")
        << killed_between_the_renames << true << Tree{{model, "earlier model"}};
    QTest::addRow("killed before the earlier model went, next install")
        << killed_before_the_earlier_model_went << true << Tree{{model, "new model"}};
}

// An install killed at any step leaves, once the next start or install has
// tidied, one whole model in the model directory (the earlier one unless
// the new one had taken its place) and nothing beside it.
void TestModelDownload::unfinished_install_is_tidied()
{
    using Tree = QMap<QString, QByteArray>;
    // The alias is needed here: the comma in QMap<QString, QByteArray> would split it into two
    // arguments of the macro.
    QFETCH(Tree, left);
    QFETCH(bool, by_install);
    QFETCH(Tree, expected);
    for (auto file = left.cbegin(); file != left.cend(); ++file)
        write_file(dest_dir() + QLatin1Char('/') + file.key(), file.value());

    if (by_install) {
        const QString archive_path = root->filePath(QStringLiteral("no tokenizer.zip"));
        // Without a tokenizer this archive is certain to be refused, so whatever changed in the
        // models directory is the work of the tidying that came before.
        write_file(archive_path, zip_archive({{QStringLiteral("onnx/model_q4.onnx"), "a model"}}));
        const QString error = error_text([&] { updater().install_model_archive(archive_path, dest_dir()); });
        QCOMPARE(error, QStringLiteral("The model archive holds no file tokenizer.json"));
    } else {
        updater().discard_unfinished_install(dest_dir());
    }

    QCOMPARE(file_tree(dest_dir()), expected);
    // file_tree() lists files, so an emptied ".unpacking" or ".replaced" directory would escape
    // the comparison above. This listing catches it.
    QCOMPARE(QDir(dest_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("embeddinggemma-onnx")});
}

// Runs the tests under a QCoreApplication, so no display is needed. The class with Q_OBJECT is
// defined in this source file, which is why moc's output for it has to be included after it.
QTEST_GUILESS_MAIN(TestModelDownload)
#include "test_model_download.moc"
