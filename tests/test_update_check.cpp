/*
 * Runs the update check without a window against a local HTTP server. Each row of one table gives
 * the server's reply, the content of the version file and the expected result; one test body sets
 * these up, asks the Updater once and compares the three fields of its answer. An update is
 * offered when the manifest's version is usable and differs from the running one. Every other
 * outcome, from a broken reply to a missing version file, must come back as not available, with
 * neither version nor link.
 */
#include "services/updater.h"
#include "support/http_server.h"
#include "support/testing.h"

#include <QFile>
#include <QTcpServer>
#include <QtTest>

#include <optional>

// Qt Test stores the values of a table as QVariant, so the column types that Qt does not know
// itself are declared here, at global scope as the macro demands.
Q_DECLARE_METATYPE(HttpServer::Reply)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

const QByteArray RUNNING = R"({"version": "1.0.0"})";
// Stands for "no version file".
const QByteArray NO_FILE;

HttpServer::Reply manifest(const QByteArray &json)
{
    return HttpServer::Reply::ok(json);
}

} // namespace

class TestUpdateCheck : public QObject
{
    Q_OBJECT

private slots:
    void check_data();
    void check();
};

// Version and link are optional so that an absent value can be told from an empty text.
void TestUpdateCheck::check_data()
{
    QTest::addColumn<HttpServer::Reply>("reply");
    QTest::addColumn<QByteArray>("running");
    QTest::addColumn<bool>("available");
    QTest::addColumn<std::optional<QString>>("version");
    QTest::addColumn<std::optional<QString>>("url");

    const std::optional<QString> none;
    const auto text = [](const char *value) { return std::optional<QString>(QString::fromUtf8(value)); };

    QTest::addRow("same version") << manifest(R"({"version": "1.0.0", "url": "https://example.org/1.dmg"})") << RUNNING
                                  << false << none << none;
    QTest::addRow("higher version") << manifest(R"({"version": "2.0.1", "url": "https://example.org/2.dmg"})")
                                    << RUNNING << true << text("2.0.1") << text("https://example.org/2.dmg");
    // Versions are compared for being different, not for order: 0.9 is offered to a running 1.0.0.
    // The next two rows show that the texts are not tidied first, as a leading v or a trailing
    // blank already makes a difference.
    QTest::addRow("lower version") << manifest(R"({"version": "0.9", "url": "https://example.org/0.dmg"})") << RUNNING
                                   << true << text("0.9") << text("https://example.org/0.dmg");
    QTest::addRow("leading v") << manifest(R"({"version": "v1.0.0", "url": "u"})") << RUNNING << true << text("v1.0.0")
                               << text("u");
    QTest::addRow("trailing blank") << manifest(R"({"version": "1.0.0 ", "url": "u"})") << RUNNING << true
                                    << text("1.0.0 ") << text("u");
    // A missing link, like a null one, does not withdraw the offer; only the link stays unset.
    QTest::addRow("no url") << manifest(R"({"version": "2.0"})") << RUNNING << true << text("2.0") << none;
    QTest::addRow("null url") << manifest(R"({"version": "2.0", "url": null})") << RUNNING << true << text("2.0")
                              << none;
    QTest::addRow("other members ignored") << manifest(R"({"notes": [1, 2], "version": "2.0", "url": "u"})") << RUNNING
                                           << true << text("2.0") << text("u");
    // A number never equals the running version's text, even when it reads
    // the same; it travels as its JSON text.
    QTest::addRow("number version") << manifest(R"({"version": 2, "url": 7})") << QByteArray(R"({"version": "2"})")
                                    << true << text("2") << text("7");
    // An object travels as compact JSON, so the blank after the colon is gone in the expected
    // text.
    QTest::addRow("object version") << manifest(R"({"version": {"major": 2}})") << RUNNING << true
                                    << text(R"({"major":2})") << none;

    // Empty versions: the running version differs from all of them, so any
    // comparison would offer an update; only skipping the comparison (and
    // with it the version file) answers false.
    for (const char *empty : {R"("")", "null", "false", "0", "0.0", "[]", "{}"})
        QTest::addRow("version %s", empty)
            << manifest(QByteArray(R"({"url": "u", "version": )") + empty + "}") << RUNNING << false << none << none;
    QTest::addRow("version missing") << manifest(R"({"url": "u"})") << RUNNING << false << none << none;

    // A version no release would carry is no offer: a question box must not
    // lay out a megabyte of it, nor show it on several lines.
    const QByteArray longest(100, 'x');
    QTest::addRow("version of 100 characters")
        << manifest(R"({"version": ")" + longest + R"("})") << RUNNING << true << text(longest.constData()) << none;
    // The 1 at the start of the closing piece is the 101st character, one more than the longest
    // version accepted.
    QTest::addRow("version of 101 characters")
        << manifest(R"({"version": ")" + longest + R"(1"})") << RUNNING << false << none << none;
    QTest::addRow("a megabyte of version")
        << manifest(R"({"version": ")" + QByteArray(1000000, '9') + R"(", "url": "u"})") << RUNNING << false << none
        << none;
    // The limit holds for the JSON text as well: 101 ones, 100 commas and two brackets make 203
    // characters.
    QTest::addRow("a long array as version")
        << manifest(R"({"version": [)" + QByteArray("1,").repeated(100) + R"(1]})") << RUNNING << false << none << none;
    QTest::addRow("version with a line feed")
        << manifest(R"({"version": "2.0\nInstall now"})") << RUNNING << false << none << none;
    // Written with byte escapes in an ordinary literal, as a raw string would keep the
    // backslashes. The three bytes are the UTF-8 form of U+2028, which breaks a line without being
    // a line feed.
    QTest::addRow("version with a line separator")
        << manifest("{\"version\": \"2.0\xe2\x80\xa8x\"}") << RUNNING << false << none << none;
    QTest::addRow("version with another control character")
        << manifest(R"({"version": "2.0\u001b[2J"})") << RUNNING << false << none << none;
    // ...and with no version file at all an empty version is still no update.
    QTest::addRow("version empty, no version file")
        << manifest(R"({"version": ""})") << NO_FILE << false << none << none;

    // The object inside the array is a good manifest, but only an object at the top level counts.
    QTest::addRow("top level array") << manifest(R"([{"version": "2.0"}])") << RUNNING << false << none << none;
    QTest::addRow("top level text") << manifest(R"("2.0")") << RUNNING << false << none << none;
    QTest::addRow("not JSON") << manifest("<html>2.0</html>") << RUNNING << false << none << none;
    QTest::addRow("not UTF-8") << manifest("{\"version\": \"2.0\xff\"}") << RUNNING << false << none << none;
    // The body alone would be an offer, so it is the status 500 that must turn it down.
    QTest::addRow("error status with a manifest") << [] {
        HttpServer::Reply reply = HttpServer::Reply::error(500, "Internal Server Error");
        reply.body = R"({"version": "2.0"})";
        return reply;
    }() << RUNNING << false << none << none;
    QTest::addRow("not found") << HttpServer::Reply::error(404, "Not Found") << RUNNING << false << none << none;
    QTest::addRow("body cut short") << HttpServer::Reply::early_close(R"({"version": "2.0"})", 100) << RUNNING << false
                                    << none << none;
    QTest::addRow("never answers") << HttpServer::Reply::stall() << RUNNING << false << none << none;
    QTest::addRow("stalls in the body") << HttpServer::Reply::stall_after(R"({"version": "2.0"})", 5) << RUNNING
                                        << false << none << none;
    // The target is served by check(), whose 3.0 and u3 can only arrive if the redirect is
    // followed.
    QTest::addRow("redirected") << HttpServer::Reply::redirect(302, "/moved.json") << RUNNING << true << text("3.0")
                                << text("u3");
    // This reply is a filler: check() recognises the row by its name and points the address at a
    // port without a listener.
    QTest::addRow("unreachable") << HttpServer::Reply() << RUNNING << false << none << none;
    QTest::addRow("TLS to a plain server") << manifest(R"({"version": "2.0"})") << RUNNING << false << none << none;

    // 2.0 would be offered to any other running version; with nothing to compare it to, there is
    // no offer.
    QTest::addRow("version file missing") << manifest(R"({"version": "2.0"})") << NO_FILE << false << none << none;
    QTest::addRow("version file broken") << manifest(R"({"version": "2.0"})") << QByteArray("{\"version\": ") << false
                                         << none << none;
    // A running version that is no text is no version to compare with.
    QTest::addRow("version file with a number")
        << manifest(R"({"version": "3", "url": "u"})") << QByteArray(R"({"version": 2})") << false << none << none;
}

// The version file, the time limit and the address are all set before the Updater is built from
// the configuration.
void TestUpdateCheck::check()
{
    QFETCH(HttpServer::Reply, reply);
    QFETCH(QByteArray, running);
    QFETCH(bool, available);
    QFETCH(std::optional<QString>, version);
    QFETCH(std::optional<QString>, url);

    ScratchConfiguration scratch;
    Configuration &configuration = scratch.configuration;
    // Null, not empty, is the mark for no file: a row with an empty but non-null text would get an
    // empty version file.
    if (running.isNull())
        QFile::remove(configuration.version_file);
    else
        write_file(configuration.version_file, running);
    // A check against a silent server must end within the test's patience.
    configuration.timeouts.update_check = std::chrono::milliseconds(1000);

    HttpServer server;
    server.set("/version.json", reply);
    server.set("/moved.json", manifest(R"({"version": "3.0", "url": "u3"})"));
    QString address = server.url(QStringLiteral("/version.json"));
    // Two rows need another address and are found by name, so renaming them in check_data() means
    // changing the names here as well.
    const QByteArray tag = QTest::currentDataTag();
    if (tag == "TLS to a plain server")
        address.replace(QStringLiteral("http:"), QStringLiteral("https:"));
    if (tag == "unreachable") {
        // Listening without a port number lets the system pick a free one; once the probe is
        // closed, a connection to that port is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        address = QStringLiteral("http://127.0.0.1:%1/version.json").arg(probe.serverPort());
        probe.close();
    }
    configuration.endpoints.update_url = address;

    const UpdateInfo info = Updater(configuration).check_for_updates();

    QCOMPARE(info.available, available);
    QCOMPARE(info.version, version);
    QCOMPARE(info.url, url);
}

// The check needs an event loop for its network traffic but no widgets, so this runs without a
// display.
QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "test_update_check.moc"
