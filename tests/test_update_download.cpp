/*
 * Runs Updater::download_update against a test HttpServer and checks the block reports, the file
 * left on disk and the error text. Each _data slot fills a table, and QtTest then runs the slot of
 * the same base name once per row. Every download writes to the update_download_path of a fresh
 * ScratchConfiguration, so rows share no target file. The last slot makes no download and checks
 * only how the default path is derived from the home directory.
 */
#include "base/error.h"
#include "services/updater.h"
#include "support/http_server.h"
#include "support/testing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

// QtTest keeps table cells as QVariant, so addColumn and QFETCH need the reply type registered, at
// global scope and before its first use.
Q_DECLARE_METATYPE(HttpServer::Reply)

namespace {

const QByteArray BODY(20000, 'd');

} // namespace

class TestUpdateDownload : public QObject
{
    Q_OBJECT

private slots:
    void block_reports_data();
    void block_reports();
    void failures_data();
    void failures();
    void target_is_in_the_downloads_directory();
};

void TestUpdateDownload::block_reports_data()
{
    QTest::addColumn<HttpServer::Reply>("reply");
    // Each entry reads "block number,block size,total size". Report 0 comes before any data, then
    // one follows per block read, and the total is -1 when the server declares no length. The last
    // report counts a full block: 3 * 8192 = 24576, more than the 20000 bytes sent.
    QTest::addColumn<QStringList>("reports");

    // 20000 bytes: two whole blocks and a partial third.
    QTest::addRow("no declared length") << HttpServer::Reply::without_length(BODY)
                                        << QStringList{"0,8192,-1", "1,8192,-1", "2,8192,-1", "3,8192,-1"};
    QTest::addRow("declared length") << HttpServer::Reply::ok(BODY)
                                     << QStringList{"0,8192,20000", "1,8192,20000", "2,8192,20000", "3,8192,20000"};
    QTest::addRow("empty body") << HttpServer::Reply::ok(QByteArray()) << QStringList{"0,8192,0"};
}

void TestUpdateDownload::block_reports()
{
    QFETCH(HttpServer::Reply, reply);
    QFETCH(QStringList, reports);
    const ScratchConfiguration scratch;
    const QString target = scratch.configuration.update_download_path;
    // A longer file already there is replaced, not partly overwritten.
    write_file(target, QByteArray(50000, 'x'));
    HttpServer server;
    server.set("/Orvinta-2.0.dmg", reply);

    QStringList seen;
    const auto on_block = [&](std::int64_t block_num, std::int64_t block_size, std::int64_t total_size) {
        seen << QStringLiteral("%1,%2,%3").arg(block_num).arg(block_size).arg(total_size);
    };
    const QString path =
        Updater(scratch.configuration).download_update(server.url(QStringLiteral("/Orvinta-2.0.dmg")), on_block);

    QCOMPARE(path, target);
    QCOMPARE(seen, reports);
    QCOMPARE(read_file(target), reply.body);
}

void TestUpdateDownload::failures_data()
{
    QTest::addColumn<HttpServer::Reply>("reply");
    QTest::addColumn<bool>("make_downloads");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("left");

    QTest::addRow("no Downloads directory") << HttpServer::Reply::ok(BODY) << false << QString() << QByteArray();
    QTest::addRow("error status") << HttpServer::Reply::error(404, "Not Found") << true
                                  << QStringLiteral("HTTP Error 404: Not Found") << QByteArray("previous");
    // The reply declares 20000 bytes but closes after 9000. The partial data stays in the target,
    // replacing "previous", whereas the 404 row leaves the old content untouched.
    QTest::addRow("short body") << HttpServer::Reply::early_close(BODY.left(9000), 20000) << true
                                << QStringLiteral("retrieval incomplete: got only 9000 out of 20000 bytes")
                                << BODY.left(9000);
}

void TestUpdateDownload::failures()
{
    QFETCH(HttpServer::Reply, reply);
    QFETCH(bool, make_downloads);
    QFETCH(QString, error);
    QFETCH(QByteArray, left);
    const ScratchConfiguration scratch;
    const QString target = scratch.configuration.update_download_path;
    if (make_downloads)
        write_file(target, "previous");
    HttpServer server;
    server.set("/Orvinta-2.0.dmg", reply);

    QString text;
    try {
        Updater(scratch.configuration).download_update(server.url(QStringLiteral("/Orvinta-2.0.dmg")));
        // QFAIL returns from the slot, so the checks below run only once an Error has been caught.
        QFAIL("the download did not fail");
    } catch (const Error &failure) {
        text = failure.text();
    }

    // An empty expected error means that any non-empty message passes.
    if (error.isEmpty())
        QVERIFY(!text.isEmpty());
    else
        QCOMPARE(text, error);
    if (make_downloads)
        QCOMPARE(read_file(target), left);
    else
        QVERIFY2(!QFileInfo::exists(QFileInfo(target).path()), "the Downloads directory was created");
}

void TestUpdateDownload::target_is_in_the_downloads_directory()
{
    // Must exist before from_environment() runs, since the expected path lies under this temporary
    // home.
    const TemporaryHome home;
    QCOMPARE(Configuration::from_environment().update_download_path,
             home.path() + QStringLiteral("/Downloads/Orvinta-Update.dmg"));
}

QTEST_GUILESS_MAIN(TestUpdateDownload)
#include "test_update_download.moc"
