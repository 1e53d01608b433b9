#include "services/error.h"
#include "services/settings.h"
#include "services/updater.h"
#include "services/zip_archive.h"
#include "support/archives.h"
#include "support/http_server.h"
#include "support/testing.h"

#include <QDir>
#include <QDirIterator>
#include <QtEndian>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

Q_DECLARE_METATYPE(HttpServer::Reply)

namespace {

// The model address carries an access token in its path; the test address
// carries a fake one there and in its query, so error texts can be searched
// for every part of it.
const QString ARCHIVE_PATH = QStringLiteral("/t0ken-5ecret-path/models.zip");
const QString ARCHIVE_QUERY = QStringLiteral("?signature=qu3ry-5ecret");

// A valid model archive of exactly `size` bytes: the padding of a stored
// entry grows the archive byte for byte.
QByteArray model_archive_of_size(qint64 size)
{
    const auto build = [](qint64 padding) {
        const QByteArray weights(padding, 'm');
        return zip_archive({{QStringLiteral("tokenizer.json"), "{}", ArchiveEntry::File, true},
                            {QStringLiteral("onnx/model_q4.onnx"), weights, ArchiveEntry::File, true}});
    };
    const QByteArray archive = build(size - build(0).size());
    if (archive.size() != size)
        qFatal("cannot build a model archive of the asked size");
    return archive;
}

// The entries plus the model's two files, where they are missing: an
// archive without them is not installed.
QByteArray model_archive_with(QList<ArchiveEntry> entries)
{
    for (const QString &name : {QStringLiteral("tokenizer.json"), QStringLiteral("onnx/model_q4.onnx")}) {
        const auto named = [&](const ArchiveEntry &entry) { return entry.name == name; };
        if (std::none_of(entries.cbegin(), entries.cend(), named))
            entries.append({name, "model file"});
    }
    return zip_archive(entries);
}

// Stored, so that the archive spans several blocks.
QByteArray model_archive()
{
    QByteArray weights(40000, '\0');
    for (qsizetype i = 0; i < weights.size(); ++i)
        weights[i] = char(i * 7 + i / 251);
    return zip_archive({{QStringLiteral("tokenizer.json"), "new tokenizer"},
                        {QStringLiteral("onnx/model_q4.onnx"), weights, ArchiveEntry::File, true}});
}

quint16 closed_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

struct Outcome
{
    QStringList reports;
    std::optional<QString> error;
};

// Runs the model download into `dest_dir`; the stop check answers true
// once `stop_after` progress reports have been made (never when negative).
Outcome download(const QString &dest_dir, int stop_after = -1)
{
    Outcome outcome;
    try {
        Updater().download_models(
            dest_dir,
            [&](int percent, std::int64_t downloaded, std::int64_t total) {
                outcome.reports << QStringLiteral("%1,%2,%3").arg(percent).arg(downloaded).arg(total);
            },
            [&] { return stop_after >= 0 && outcome.reports.size() >= stop_after; });
    } catch (const Error &error) {
        outcome.error = error.text();
    }
    return outcome;
}

} // namespace

class TestModelDownload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void progress_reports_data();
    void progress_reports();
    void empty_body_is_not_an_archive();
    void stale_archive_data();
    void stale_archive();
    void stop_on_third_block();
    void short_body_data();
    void short_body();
    void stalled_body_ends_at_the_time_out();
    void installs_over_an_older_model();
    void hostile_entry_names_data();
    void hostile_entry_names();
    void links_become_regular_files();
    void failed_unpack_leaves_the_model_directory_as_it_was_data();
    void failed_unpack_leaves_the_model_directory_as_it_was();
    void stop_reaches_a_trickling_transfer();
    void redirects_data();
    void redirects();
    void failure_texts_never_show_the_address_data();
    void failure_texts_never_show_the_address();
    void no_model_address_touches_nothing();

private:
    std::optional<HttpServer> server;
    std::optional<QTemporaryDir> root;
    QString dest_dir() const { return root->filePath(QStringLiteral("models")); }
    QString archive() const { return dest_dir() + QStringLiteral("/models.zip"); }
    QString model_dir() const { return dest_dir() + QStringLiteral("/embeddinggemma-onnx"); }
    void serve(const HttpServer::Reply &reply)
    {
        server->set(ARCHIVE_PATH.toUtf8(), reply);
        qputenv("ORVINTA_MODEL_URL", server->url(ARCHIVE_PATH + ARCHIVE_QUERY).toUtf8());
    }
};

void TestModelDownload::initTestCase()
{
    // Short enough that the stalling servers below cost a second each.
    qputenv("ORVINTA_READ_TIMEOUT_MS", "1000");
}

void TestModelDownload::init()
{
    server.emplace();
    root.emplace();
    QVERIFY(root->isValid());
}

void TestModelDownload::progress_reports_data()
{
    QTest::addColumn<HttpServer::Reply>("reply");
    QTest::addColumn<QStringList>("reports");

    QTest::addRow("declared length 10000")
        << HttpServer::Reply::ok(model_archive_of_size(10000))
        << QStringList{"0,0,10000", "81,8192,10000", "100,16384,10000"};
    QTest::addRow("two whole blocks") << HttpServer::Reply::ok(model_archive_of_size(16384))
                                      << QStringList{"0,0,16384", "50,8192,16384", "100,16384,16384"};
    QTest::addRow("no declared length")
        << HttpServer::Reply::without_length(model_archive_of_size(10000)) << QStringList();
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

    const Outcome outcome = download(dest_dir());

    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    QCOMPARE(outcome.reports, reports);
    QVERIFY2(QFileInfo(model_dir() + QStringLiteral("/onnx/model_q4.onnx")).isFile(), "the model was not unpacked");
    QCOMPARE(read_file(model_dir() + QStringLiteral("/tokenizer.json")), QByteArray("{}"));
    QVERIFY2(!QFileInfo::exists(archive()), "the archive was not deleted");
}

void TestModelDownload::empty_body_is_not_an_archive()
{
    write_file(archive(), "stale archive");
    serve(HttpServer::Reply::ok(QByteArray()));

    const Outcome outcome = download(dest_dir());

    QVERIFY2(outcome.error.value_or(QString()).contains(QStringLiteral("Not a zip archive")),
             qPrintable(outcome.error.value_or(QStringLiteral("no error"))));
    QCOMPARE(outcome.reports, QStringList());
    QVERIFY(QFileInfo::exists(archive()));
    QCOMPARE(QFileInfo(archive()).size(), 0);
}

void TestModelDownload::stale_archive_data()
{
    QTest::addColumn<HttpServer::Reply>("reply");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("left");

    // A stop right after progress point 0 shows the state right after the
    // answer.
    QTest::addRow("emptied once the server answers") << HttpServer::Reply::ok(model_archive()) << QString()
                                                     << QByteArray();
    QTest::addRow("untouched on 404") << HttpServer::Reply::error(404, "Not Found")
                                      << QStringLiteral("HTTP Error 404: Not Found") << QByteArray("stale archive");
    QTest::addRow("untouched on 500")
        << HttpServer::Reply::error(500, "Internal Server Error")
        << QStringLiteral("HTTP Error 500: Internal Server Error") << QByteArray("stale archive");
    QTest::addRow("emptied before a malformed length fails") << [] {
        HttpServer::Reply reply = HttpServer::Reply::ok("body");
        reply.content_length = "4 bytes";
        return reply;
    }() << QStringLiteral("the server declared a length that is not a whole number") << QByteArray();
    QTest::addRow("emptied before a length libcurl refuses fails") << [] {
        HttpServer::Reply reply = HttpServer::Reply::ok("body");
        reply.content_length = "abc";
        return reply;
    }() << QStringLiteral("Invalid Content-Length") << QByteArray();
    QTest::addRow("untouched when no answer comes")
        << HttpServer::Reply::stall() << QStringLiteral("Timeout") << QByteArray("stale archive");
}

void TestModelDownload::stale_archive()
{
    QFETCH(HttpServer::Reply, reply);
    QFETCH(QString, error);
    QFETCH(QByteArray, left);
    write_file(archive(), "stale archive");
    serve(reply);

    const Outcome outcome = download(dest_dir(), 1);

    if (error.isEmpty()) {
        QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
        QCOMPARE(outcome.reports.size(), 1);
    } else {
        QVERIFY2(outcome.error && outcome.error->startsWith(error), qPrintable(outcome.error.value_or("no error")));
        QCOMPARE(outcome.reports, QStringList());
    }
    QCOMPARE(read_file(archive()), left);
    QVERIFY2(!QFileInfo::exists(model_dir()), "a stopped or failed download unpacked something");
}

void TestModelDownload::stop_on_third_block()
{
    const QByteArray body = model_archive();
    serve(HttpServer::Reply::ok(body));

    const Outcome outcome = download(dest_dir(), 3);

    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    const QString total = QString::number(body.size());
    QCOMPARE(outcome.reports, (QStringList{"0,0," + total, QStringLiteral("%1,8192,").arg(8192 * 100 / body.size()) + total,
                               QStringLiteral("%1,16384,").arg(16384 * 100 / body.size()) + total}));
    QCOMPARE(read_file(archive()), body.left(16384));
    QVERIFY2(!QFileInfo::exists(model_dir()), "a stopped download unpacked something");
}

void TestModelDownload::short_body_data()
{
    QTest::addColumn<int>("sent");
    QTest::addRow("closed after one whole block") << 8192;
    QTest::addRow("closed inside the second block") << 9000;
}

void TestModelDownload::short_body()
{
    QFETCH(int, sent);
    const QByteArray body = model_archive_of_size(10000);
    serve(HttpServer::Reply::early_close(body.left(sent), 10000));

    const Outcome outcome = download(dest_dir());

    QCOMPARE(outcome.error.value_or(QStringLiteral("no error")), QStringLiteral("retrieval incomplete: got only %1 out of 10000 bytes").arg(sent));
    QCOMPARE(read_file(archive()), body.left(sent));
    QVERIFY(!QFileInfo::exists(model_dir()));
}

void TestModelDownload::stalled_body_ends_at_the_time_out()
{
    const QByteArray body = model_archive();
    serve(HttpServer::Reply::stall_after(body, 8192));

    const Outcome outcome = download(dest_dir());

    QVERIFY2(outcome.error.value_or(QString()).contains(QStringLiteral("Timeout")),
             qPrintable(outcome.error.value_or(QStringLiteral("no error"))));
    QCOMPARE(read_file(archive()), body.left(8192));
}

void TestModelDownload::installs_over_an_older_model()
{
    write_file(model_dir() + QStringLiteral("/tokenizer.json"), "old tokenizer");
    write_file(model_dir() + QStringLiteral("/notes.txt"), "kept");
    serve(HttpServer::Reply::ok(zip_archive({{QStringLiteral("tokenizer.json"), "new tokenizer"},
                                             {QStringLiteral("onnx/"), {}, ArchiveEntry::Directory},
                                             {QStringLiteral("onnx/model_q4.onnx"), "weights"},
                                             {QStringLiteral("empty/"), {}, ArchiveEntry::Directory}})));

    const Outcome outcome = download(dest_dir());

    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    QCOMPARE(read_file(model_dir() + QStringLiteral("/tokenizer.json")), QByteArray("new tokenizer"));
    QCOMPARE(read_file(model_dir() + QStringLiteral("/onnx/model_q4.onnx")), QByteArray("weights"));
    QCOMPARE(read_file(model_dir() + QStringLiteral("/notes.txt")), QByteArray("kept"));
    QVERIFY(QFileInfo(model_dir() + QStringLiteral("/empty")).isDir());
    QVERIFY(!QFileInfo::exists(archive()));
}

void TestModelDownload::hostile_entry_names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("lands_at");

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

    const Outcome outcome = download(dest_dir());

    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    QCOMPARE(read_file(model_dir() + QLatin1Char('/') + lands_at), QByteArray("hostile"));
    if (name.startsWith(QLatin1Char('/'))) {
        const bool escaped = QFile::exists(name);
        QFile::remove(name);
        QVERIFY2(!escaped, "an absolute entry name was written at its absolute path");
    }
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
    QDir().mkpath(model_dir());
    QVERIFY(QFile::link(outside, model_dir() + QStringLiteral("/tokenizer.json")));
    serve(HttpServer::Reply::ok(model_archive_with({{QStringLiteral("link"), outside.toUtf8(), ArchiveEntry::Symlink},
                                                    {QStringLiteral("tokenizer.json"), "new tokenizer"}})));

    const Outcome outcome = download(dest_dir());

    QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
    const QFileInfo link(model_dir() + QStringLiteral("/link"));
    QVERIFY2(link.isFile() && !link.isSymLink(), "a link entry was unpacked as a link");
    QCOMPARE(read_file(link.filePath()), outside.toUtf8());
    const QFileInfo tokenizer(model_dir() + QStringLiteral("/tokenizer.json"));
    QVERIFY(!tokenizer.isSymLink());
    QCOMPARE(read_file(tokenizer.filePath()), QByteArray("new tokenizer"));
    QCOMPARE(read_file(outside), QByteArray("outside"));
}

void TestModelDownload::failed_unpack_leaves_the_model_directory_as_it_was_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");

    QByteArray damaged = zip_archive(
        {{QStringLiteral("tokenizer.json"), "first entry"},
         {QStringLiteral("onnx/model_q4.onnx"), "CRC-PROTECTED-CONTENT", ArchiveEntry::File, true}});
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
    for (const QByteArray &signature : {QByteArray("PK\x03\x04", 4), QByteArray("PK\x01\x02", 4)}) {
        const int size_at = signature.at(2) == 3 ? 22 : 24;
        for (qsizetype at = inflating.indexOf(signature); at >= 0; at = inflating.indexOf(signature, at + 4)) {
            if (qFromLittleEndian<quint32>(inflating.constData() + size_at + at) == 1 << 20)
                qToLittleEndian<quint32>(1000, inflating.data() + size_at + at);
        }
    }
    QTest::addRow("an entry larger than declared") << inflating << QStringLiteral("inconsistent");
}

void TestModelDownload::failed_unpack_leaves_the_model_directory_as_it_was()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    write_file(model_dir() + QStringLiteral("/tokenizer.json"), "old tokenizer");
    write_file(model_dir() + QStringLiteral("/notes.txt"), "kept");
    serve(HttpServer::Reply::ok(body));

    const Outcome outcome = download(dest_dir());

    QVERIFY2(outcome.error.value_or(QString()).contains(error),
             qPrintable(outcome.error.value_or(QStringLiteral("no error"))));
    QCOMPARE(read_file(archive()), body);
    QCOMPARE(QDir(dest_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("embeddinggemma-onnx"), QStringLiteral("models.zip")}));
    QCOMPARE(QDir(model_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("notes.txt"), QStringLiteral("tokenizer.json")}));
    QCOMPARE(read_file(model_dir() + QStringLiteral("/tokenizer.json")), QByteArray("old tokenizer"));
}

void TestModelDownload::stop_reaches_a_trickling_transfer()
{
    // One byte at a time, never slow enough for the read time-out: a whole
    // block would take over ten minutes.
    serve(HttpServer::Reply::trickle_of(model_archive(), std::chrono::milliseconds(100)));
    std::atomic<bool> answered{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::optional<QString> failure;
    std::thread worker([&] {
        try {
            Updater().download_models(
                dest_dir(), [&](int, std::int64_t, std::int64_t) { answered = true; }, [&] { return stop.load(); });
        } catch (const Error &error) {
            failure = error.text();
        }
        ended = true;
    });
    // Nothing is checked before the join: a check that failed would return
    // with the thread still running.
    const bool answered_in_time = QTest::qWaitFor([&] { return answered.load(); }, 20000);
    stop = true;
    // Far more than the transfer needs to notice, far less than a block.
    const bool ended_in_time = QTest::qWaitFor([&] { return ended.load(); }, 10000);
    server.reset(); // ends a transfer that did not stop
    worker.join();

    QVERIFY2(answered_in_time, "the server's answer never arrived");
    QVERIFY2(ended_in_time, "the stopped download went on");
    QVERIFY2(!failure, qPrintable(failure.value_or(QString())));
    QCOMPARE(read_file(archive()), QByteArray());
    QVERIFY(!QFileInfo::exists(model_dir()));
}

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
    if (location.contains(QLatin1String("%1")))
        location = location.arg(server->port());
    serve(HttpServer::Reply::redirect(status, location.toUtf8()));
    server->set("/moved.zip", HttpServer::Reply::ok(model_archive()));

    const Outcome outcome = download(dest_dir());

    if (succeeds) {
        QVERIFY2(!outcome.error, qPrintable(outcome.error.value_or(QString())));
        QVERIFY(QFileInfo(model_dir() + QStringLiteral("/onnx/model_q4.onnx")).isFile());
        QCOMPARE(server->requests().size(), 2);
        QCOMPARE(server->requests().last().target, QByteArray("/moved.zip"));
    } else {
        QVERIFY(outcome.error);
        QVERIFY(!outcome.error->isEmpty());
        QVERIFY2(!QFileInfo::exists(archive()), "a refused redirect touched the archive");
        QVERIFY2(server->requests().size() <= 6, "redirects were followed without bound");
    }
}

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
    qputenv("ORVINTA_MODEL_URL",
            QStringLiteral("%1://127.0.0.1:%2%3%4").arg(scheme).arg(port).arg(ARCHIVE_PATH, ARCHIVE_QUERY).toUtf8());

    const Outcome outcome = download(dest_dir());

    QVERIFY(outcome.error);
    QVERIFY(!outcome.error->isEmpty());
    const QString text = *outcome.error;
    for (const QString &part : {QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("t0ken-5ecret"),
                                QStringLiteral("qu3ry-5ecret"), ARCHIVE_PATH, ARCHIVE_QUERY})
        QVERIFY2(!text.contains(part), qPrintable(QStringLiteral("the error text \"%1\" shows %2").arg(text, part)));
}

void TestModelDownload::no_model_address_touches_nothing()
{
    qunsetenv("ORVINTA_MODEL_URL");
    if (!MODEL_URL().isEmpty())
        QSKIP("this build carries a default model address");

    const Outcome outcome = download(dest_dir());

    QCOMPARE(outcome.error.value_or(QStringLiteral("no error")),
             QStringLiteral("No model download address is configured (set ORVINTA_MODEL_URL)."));
    QVERIFY2(!QFileInfo::exists(dest_dir()), "the destination was made although nothing can be fetched");
    QCOMPARE(server->requests().size(), 0);
}

QTEST_GUILESS_MAIN(TestModelDownload)
#include "test_model_download.moc"
