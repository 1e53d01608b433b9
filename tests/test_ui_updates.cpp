// The update question of the window and the browser it opens.
#include "platform/browser.h"
#include "support/http_server.h"
#include "support/modal_answerer.h"
#include "support/stderr_capture.h"
#include "support/testing.h"
#include "support/widgets.h"
#include "support/window_actions.h"
#include "ui/windows/main_window.h"

#include <QFile>
#include <QScopeGuard>
#include <QTextEdit>
#include <QtTest>

// The cases share one object: initTestCase() swaps the URL opener for a recorder, so an accepted
// link lands in `opened`. The update check runs inside the window's constructor, so the update
// address, the answerer and any stderr capture must be in place before MainWindow is built.
class TestUpdateFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void question_and_browser_data();
    void question_and_browser();
    void no_check_while_the_model_is_missing();
    void opener_that_fails_is_reported_on_stderr_data();
    void opener_that_fails_is_reported_on_stderr();

private:
    // Links handed to the recorder, in order. Qt Test runs question_and_browser() once per row on
    // this same object, so the list has to be emptied before each row.
    QStringList opened;
};

void TestUpdateFlow::initTestCase()
{
    platform::set_url_opener([this](const QString &url) { opened << url; });
}

// The recorder holds `this`; replacing it here keeps it from outliving the test object.
void TestUpdateFlow::cleanupTestCase()
{
    platform::set_url_opener({});
}

// An empty `question` means that no box may appear. Most of the rows that must open nothing still
// answer Yes, so that a link stays closed because of what it is and not because of the answer.
void TestUpdateFlow::question_and_browser_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QStringList>("expected_opened");
    const QString ask = QStringLiteral("Version 2.0.1 is available. Download now?");
    const QString url = QStringLiteral("https://example.org/Orvinta%202.0.1.dmg?x=1&y=%20#f");
    QTest::addRow("same version: no box")
        << QByteArray(R"({"version": "1.0.0", "url": "https://x"})") << QMessageBox::Yes << QString() << QStringList{};
    // The escapes, the query and the fragment must reach the opener character for character: a
    // link decoded or encoded again, with %20 turned into a blank or into %2520, would no longer
    // equal `url`.
    QTest::addRow("yes opens the link unchanged")
        << QByteArray(R"({"version": "2.0.1", "url": "https://example.org/Orvinta%202.0.1.dmg?x=1&y=%20#f"})")
        << QMessageBox::Yes << ask << QStringList{url};
    // The parser would mend these into some other address.
    QTest::addRow("link with a blank is not opened")
        << QByteArray(R"({"version": "2.0.1", "url": "https://example.org/Orvinta 2.0.1.dmg"})") << QMessageBox::Yes
        << ask << QStringList{};
    QTest::addRow("link with a line feed is not opened")
        << QByteArray(R"({"version": "2.0.1", "url": "https://example.org/a\nb"})") << QMessageBox::Yes << ask
        << QStringList{};
    QTest::addRow("link with another control character is not opened")
        << QByteArray(R"({"version": "2.0.1", "url": "https://example.org/a\u0000b"})") << QMessageBox::Yes << ask
        << QStringList{};
    QTest::addRow("no opens nothing") << QByteArray(R"({"version": "2.0.1", "url": "https://example.org/a"})")
                                      << QMessageBox::No << ask << QStringList{};
    QTest::addRow("file link is not opened") << QByteArray(R"({"version": "2.0.1", "url": "file:///etc/passwd"})")
                                             << QMessageBox::Yes << ask << QStringList{};
    // The delimiter `json` is needed because the text holds )" after alert(1, which would end a
    // plain raw string there.
    QTest::addRow("custom scheme is not opened")
        << QByteArray(R"json({"version": "2.0.1", "url": "javascript:alert(1)"})json") << QMessageBox::Yes << ask
        << QStringList{};
    const QByteArray longest(100, 'x');
    QTest::addRow("the longest version fits the screen")
        << QByteArray(R"({"version": ")") + longest + R"("})" << QMessageBox::No
        << QStringLiteral("Version ") + QString::fromLatin1(longest) + QStringLiteral(" is available. Download now?")
        << QStringList{};
    // A manifest without a link still asks the question; Yes then has nothing to open.
    QTest::addRow("no link: nothing opens")
        << QByteArray(R"({"version": "2.0.1"})") << QMessageBox::Yes << ask << QStringList{};
    QTest::addRow("a megabyte of version: no box")
        << QByteArray(R"({"version": ")") + QByteArray(1000000, '9') + R"(", "url": "https://x/"})" << QMessageBox::Yes
        << QString() << QStringList{};
    // The version keeps its own blanks, so with those of the sentence two stand on each side:
    // "Version ", " v1.0.0 " and " is available".
    QTest::addRow("version inserted unchanged")
        << QByteArray(R"({"version": " v1.0.0 ", "url": "http://h/"})") << QMessageBox::No
        << QStringLiteral("Version  v1.0.0  is available. Download now?") << QStringList{};
}

void TestUpdateFlow::question_and_browser()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(QString, question);
    QFETCH(QStringList, expected_opened);
    ScratchConfiguration scratch;
    scratch.install_model();
    HttpServer server;
    server.set("/version.json", HttpServer::Reply::ok(manifest));
    scratch.configuration.endpoints.update_url = server.url(QStringLiteral("/version.json"));
    opened.clear();

    // Declared before the window because the box is modal: without an answerer already waiting,
    // the constructor would not return.
    ModalAnswerer answerer(answer);
    // With the model present the check runs inside the constructor, so the
    // question comes before the window is first shown.
    MainWindow window(scratch.configuration);
    QVERIFY(!window.isVisible());
    if (question.isEmpty()) {
        QVERIFY(answerer.seen.isEmpty());
    } else {
        // The size comes first because a failed QCOMPARE leaves the function, so first() is never
        // called on an empty list.
        QCOMPARE(answerer.seen.size(), 1);
        QCOMPARE(answerer.seen.first().title, QStringLiteral("Update Available"));
        QCOMPARE(answerer.seen.first().text, question);
        QCOMPARE(answerer.seen.first().icon, QMessageBox::Question);
        // Matters for the row with 100 characters of version, where the text is one long word
        // without a blank to break at.
        QVERIFY2(answerer.seen.first().fits_screen, "the question box reaches beyond the screen");
    }
    QCOMPARE(opened, expected_opened);
    // Whatever the answer and the link, the status area holds the hint for an empty store and no
    // line about the update.
    QCOMPARE(paragraphs(window.status), QStringList{empty_store_hint()});
    window.show();
    QVERIFY(window.isVisible());
}

// The manifest offers 9.9.9, which a check would report, so silence means that none was made. The
// wait runs the event loop, giving a check put off until after show() time to reach the server;
// the request list would reveal it even if no box followed.
void TestUpdateFlow::no_check_while_the_model_is_missing()
{
    ScratchConfiguration scratch;
    HttpServer server;
    server.set("/version.json", HttpServer::Reply::ok(R"({"version": "9.9.9", "url": "https://x/"})"));
    scratch.configuration.endpoints.update_url = server.url(QStringLiteral("/version.json"));
    ModalAnswerer answerer;
    MainWindow window(scratch.configuration);
    window.show();
    QTest::qWait(100);
    QVERIFY(server.requests().isEmpty());
    QVERIFY(answerer.seen.isEmpty());
}

// Only the beginning and the end of a report are fixed, leaving room for what stands between them.
// The row with status 3 has its whole line in `start`.
void TestUpdateFlow::opener_that_fails_is_reported_on_stderr_data()
{
    QTest::addColumn<QByteArray>("opener");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    // Cannot be started: said at once, inside the window's start-up, which
    // goes on.
    QTest::addRow("no opener installed") << QByteArray() << QStringLiteral("Orvinta: xdg-open could not be started: ")
                                         << QStringLiteral("No such file or directory\n");
    // The script exists, but the system cannot find the interpreter its first line names, and
    // reports that with the same text as a missing program.
    QTest::addRow("opener's interpreter missing")
        << QByteArray("#!/nonexistent/sh\n") << QStringLiteral("Orvinta: xdg-open could not be started: ")
        << QStringLiteral("No such file or directory\n");
    // Started, but it fails (xdg-open without a desktop): said once it has
    // ended.
    QTest::addRow("opener exits with status 3")
        << QByteArray("#!/bin/sh\nexit 3\n") << QStringLiteral("Orvinta: xdg-open exited with status 3\n") << QString();
}

// The desktop's opener, looked up on a PATH that holds nothing else: a
// browser that cannot open the update's link is said on stderr and in no
// box, and the window starts all the same.
void TestUpdateFlow::opener_that_fails_is_reported_on_stderr()
{
    QFETCH(QByteArray, opener);
    QFETCH(QString, start);
    QFETCH(QString, end);
    ScratchConfiguration scratch;
    scratch.install_model();
    HttpServer server;
    server.set("/version.json", HttpServer::Reply::ok(R"({"version": "2.0.1", "url": "https://example.org/a"})"));
    scratch.configuration.endpoints.update_url = server.url(QStringLiteral("/version.json"));
    const OpenerOnPath desktop_opener(opener);
    // Puts the recorder back for later cases on every way out, including the early return of a
    // failed check.
    const auto restore = qScopeGuard([&] { platform::set_url_opener([this](const QString &url) { opened << url; }); });

    ModalAnswerer answerer(QMessageBox::Yes);
    // Captured from before the window is built, since an opener that cannot be started is reported
    // during construction.
    StderrCapture errors;
    MainWindow window(scratch.configuration);
    // The exit status arrives only after the constructor has returned, so this runs the event loop
    // until the report is complete, for at most 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(errors.so_far().startsWith(start) && errors.so_far().endsWith(end), 20000);
    const QString said = errors.text();
    QCOMPARE(said.count(QLatin1Char('\n')), 1);
    // The one box is the update question itself; a second would mean that the opener's failure was
    // shown in a box too.
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, QStringLiteral("Update Available"));
    QCOMPARE(paragraphs(window.status), QStringList{empty_store_hint()});
    window.show();
    QVERIFY(window.isVisible());
}

QTEST_MAIN(TestUpdateFlow)
#include "test_ui_updates.moc"
