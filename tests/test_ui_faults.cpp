// The window and the index worker under faults and hostile input: a database
// taken away or locked, documents that vanish mid-run, hostile trees and
// names, a PDF that keeps the reader busy. Each time the outcome is the
// documented one, a failure is written to stderr, nothing stored is lost and
// the window goes on working.
#include "base/file_name.h"
#include "platform/paths.h"
#include "services/embedder.h"
#include "services/libsql.h"
#include "services/storage.h"
#include "support/hostile_pdf.h"
#include "support/http_server.h"
#include "support/modal_answerer.h"
#include "support/stderr_capture.h"
#include "support/store.h"
#include "support/testing.h"
#include "support/widgets.h"
#include "support/window_actions.h"
#include "ui/threads/index_thread.h"
#include "ui/windows/main_window.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTextEdit>
#include <QtTest>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The path of the i-th file of a test tree: each file one directory deeper
// than the one before, so the walk lists them in this order.
QString nth_path(const QString &top, int i, const QString &name)
{
    return top + QStringLiteral("/d").repeated(i) + QLatin1Char('/') + name;
}

void make_file(const QByteArray &path, const QByteArray &content)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, content.constData(), size_t(content.size())) != content.size())
        qFatal("cannot create a test file");
    ::close(fd);
}

} // namespace

class TestFaultsInTheWindow : public QObject
{
    Q_OBJECT

private slots:
    void database_deleted_under_the_window();
    void database_locked_by_another_connection();
    void stopped_run_says_how_far_and_why_data();
    void stopped_run_says_how_far_and_why();
    void document_vanishes_between_scan_and_read_data();
    void document_vanishes_between_scan_and_read();
    void hostile_tree_is_indexed_completely();
    void hostile_names_and_texts_show_as_they_are_data();
    void hostile_names_and_texts_show_as_they_are();
    void standard_error_shows_names_as_the_window_does_data();
    void standard_error_shows_names_as_the_window_does();
    void model_directory_with_a_line_feed_shows_on_one_line();
    void server_texts_show_as_they_are();
    void server_reason_shows_escaped_and_cut_data();
    void server_reason_shows_escaped_and_cut();
    void pdf_that_keeps_the_reader_busy_data();
    void pdf_that_keeps_the_reader_busy();
    void link_to_the_process_environment_shows_no_secret();
};

void TestFaultsInTheWindow::database_deleted_under_the_window()
{
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    QTemporaryDir docs;
    const QString first = docs.filePath(QStringLiteral("one/a.txt"));
    write_file(first, "the first document");
    QVERIFY(index_and_wait(window, docs.filePath(QStringLiteral("one"))).contains(QStringLiteral("Indexing complete")));

    // The connection keeps the unlinked file open: searching goes on.
    QVERIFY(QFile::remove(scratch.configuration.db_path));
    QCOMPARE(search_files(window, QStringLiteral("document")), QStringList{first});

    // Writing does not: the run stops at its first document and says so, in
    // the status and on stderr.
    write_file(docs.filePath(QStringLiteral("two/b.txt")), "the second document");
    StderrCapture errors;
    const QStringList status = index_and_wait(window, docs.filePath(QStringLiteral("two")));
    const QString reported = errors.text();
    QVERIFY2(reported.startsWith(QLatin1String("Orvinta: indexing: ")) && reported.count(QLatin1Char('\n')) == 1,
             qPrintable(QStringLiteral("stderr: ") + reported));
    const QString reason = reported.mid(19).chopped(1);
    QCOMPARE(status, (QStringList{QStringLiteral("Starting indexing..."), QStringLiteral("Found 1 files"),
                                  QStringLiteral("\u274C Indexing stopped after 0 of 1 files: ") + reason}));

    // What was stored stays searchable, and no part of the failed row shows.
    QCOMPARE(search_files(window, QStringLiteral("document")), QStringList{first});
}

void TestFaultsInTheWindow::database_locked_by_another_connection()
{
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    QTemporaryDir docs;
    const QString first = docs.filePath(QStringLiteral("one/a.txt"));
    const QString second = docs.filePath(QStringLiteral("two/b.txt"));
    write_file(first, "the first document");
    write_file(second, "the second document");
    QVERIFY(index_and_wait(window, docs.filePath(QStringLiteral("one"))).contains(QStringLiteral("Indexing complete")));

    {
        // Another program holds the database: the window can neither write
        // nor read it, and says why on stderr only.
        libsql::Connection other(QStringLiteral("file:") + scratch.configuration.db_path);
        other.execute(QStringLiteral("begin exclusive"));
        StderrCapture errors;
        const QStringList status = index_and_wait(window, docs.filePath(QStringLiteral("two")));
        window.results->append(QStringLiteral("earlier results"));
        const QStringList found = search_files(window, QStringLiteral("document"));
        const QString reported = errors.text();
        other.execute(QStringLiteral("rollback"));

        QCOMPARE(status,
                 (QStringList{QStringLiteral("Starting indexing..."), QStringLiteral("Found 1 files"),
                              QStringLiteral("\u274C Indexing stopped after 0 of 1 files: database is locked")}));
        QVERIFY2(found.isEmpty() && paragraphs(window.results).isEmpty(),
                 "a failed search must leave the cleared results empty");
        QCOMPARE(reported, QStringLiteral("Orvinta: indexing: database is locked\n"
                                          "Orvinta: search: database is locked\n"));
    }

    // Lock gone: the same window searches and indexes again, nothing lost.
    QCOMPARE(search_files(window, QStringLiteral("document")), QStringList{first});
    QVERIFY(index_and_wait(window, docs.filePath(QStringLiteral("two"))).contains(QStringLiteral("Indexing complete")));
    QCOMPARE(search_files(window, QStringLiteral("document")), (QStringList{first, second}));
    QCOMPARE(count_rows(scratch.configuration.db_path), 2);
}

void TestFaultsInTheWindow::stopped_run_says_how_far_and_why_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("shown_reason");
    // The third of three files fails, after a stored one and one without
    // text: the run got two files far.
    QTest::addRow("the tokenizer fails on the text")
        << QStringLiteral("split_over_retry_limit") << QString() << QStringLiteral("the tokenizer library failed: ");
    // The store's own words, with an escape sequence and of any length:
    // escaped and cut as every outside text is.
    QTest::addRow("the store refuses the row, at length")
        << QStringLiteral("good") << QStringLiteral("refused \x1B[2J\u202E") + QString(600, QLatin1Char('x'))
        << QStringLiteral("refused \\x1B[2J\\u202E") + QString(479, QLatin1Char('x')) + QChar(0x2026);
}

void TestFaultsInTheWindow::stopped_run_says_how_far_and_why()
{
    QFETCH(QString, fixture);
    QFETCH(QString, refusal);
    QFETCH(QString, shown_reason);
    ScratchConfiguration scratch;
    scratch.install_model(fixture);
    MainWindow window(scratch.configuration);
    QTemporaryDir docs;
    const QString stored = nth_path(docs.path(), 0, QStringLiteral("a.txt"));
    const QString failing = nth_path(docs.path(), 2, QStringLiteral("c.txt"));
    write_file(stored, "a stored document");
    write_file(nth_path(docs.path(), 1, QStringLiteral("b.png")), "no text of ours");
    write_file(failing, QByteArray(200, 'a'));
    if (!refusal.isEmpty()) {
        libsql::Connection side(QStringLiteral("file:") + scratch.configuration.db_path);
        side.execute(QStringLiteral("create trigger refuse before insert on documents when new.filepath like '%c.txt' "
                                    "begin select raise(abort, '%1'); end")
                         .arg(refusal));
    }

    StderrCapture errors;
    const QStringList status = index_and_wait(window, docs.path());
    const QString reported = errors.text();

    QCOMPARE(status.mid(0, 3), (QStringList{QStringLiteral("Starting indexing..."), QStringLiteral("Found 3 files"),
                                            QStringLiteral("Indexed 1/3: ") + stored}));
    QCOMPARE(status.size(), 4);
    const QString stop_line = QStringLiteral("\u274C Indexing stopped after 2 of 3 files: ");
    QVERIFY2(status.last().startsWith(stop_line + shown_reason), qPrintable(status.last()));
    QVERIFY2(status.last().size() <= stop_line.size() + SHOWN_ERROR_LIMIT + 1, "the reason was not cut");
    // Standard error keeps the whole report, on one line.
    QVERIFY2(reported.startsWith(QStringLiteral("Orvinta: indexing: ")) && reported.count(QLatin1Char('\n')) == 1,
             qPrintable(reported));
    if (!refusal.isEmpty())
        QVERIFY(reported.contains(QString(600, QLatin1Char('x'))));
    QCOMPARE(count_rows(scratch.configuration.db_path), 1);
}

void TestFaultsInTheWindow::document_vanishes_between_scan_and_read_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("vanishing");
    QTest::addColumn<QList<int>>("indexed");
    QTest::addColumn<bool>("named");

    const QStringList texts{QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt"),
                            QStringLiteral("e.txt")};
    const QStringList pdf_third{QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.pdf"),
                                QStringLiteral("e.txt")};
    const QStringList pdf_first{QStringLiteral("a.pdf"), QStringLiteral("b.txt"), QStringLiteral("c.txt"),
                                QStringLiteral("e.txt")};
    // Either file is skipped and the run goes on to its end; a plain-text
    // file is named on stderr, a PDF is one that cannot be read.
    QTest::addRow("first text file") << texts << 0 << QList<int>{2, 3, 4} << true;
    QTest::addRow("third text file") << texts << 2 << QList<int>{1, 2, 4} << true;
    QTest::addRow("last text file") << texts << 3 << QList<int>{1, 2, 3} << true;
    QTest::addRow("first file, a PDF") << pdf_first << 0 << QList<int>{2, 3, 4} << false;
    QTest::addRow("third file, a PDF") << pdf_third << 2 << QList<int>{1, 2, 4} << false;
}

void TestFaultsInTheWindow::document_vanishes_between_scan_and_read()
{
    QFETCH(QStringList, names);
    QFETCH(int, vanishing);
    QFETCH(QList<int>, indexed);
    QFETCH(bool, named);

    ScratchConfiguration scratch;
    scratch.install_model();
    const Embedder embedder(scratch.configuration.model_dir);
    DocumentStorage storage(scratch.configuration.make_data_dir().db_path);
    storage.initialize(8);
    QTemporaryDir top;
    QStringList paths;
    for (int i = 0; i < names.size(); ++i) {
        paths << nth_path(top.path(), i, names.at(i));
        write_file(paths.last(), names.at(i).endsWith(QLatin1String(".pdf")) ? pdf_with_pages(1, "pdf words")
                                                                             : QByteArray("words of a document"));
    }
    const QString victim = paths.at(vanishing);

    // The file goes after the scan, when the worker reports the count: no
    // file has been read by then.
    const QString moment = QStringLiteral("Found %1 files").arg(names.size());
    const FileScanner scanner;
    IndexThread worker(top.path(), &embedder, &scanner, &storage);
    bool removed = false;
    connect(
        &worker, &IndexThread::progress, &worker,
        [&](const QString &message) {
            if (message == moment)
                removed = QFile::remove(victim);
        },
        Qt::DirectConnection);
    QSignalSpy progress(&worker, &IndexThread::progress);
    QSignalSpy finished_spy(&worker, &IndexThread::finished);
    StderrCapture errors;
    worker.start();
    QVERIFY(worker.wait(60000));
    const QString reported = errors.text();
    QVERIFY2(removed, "the file was not removed during the run");

    QStringList expected{QStringLiteral("Found %1 files").arg(names.size())};
    for (const int position : indexed)
        expected << QStringLiteral("Indexed %1/%2: %3").arg(position).arg(names.size()).arg(paths.at(position - 1));
    if (named)
        expected << QStringLiteral("\u26A0\uFE0F 1 file could not be indexed and was skipped:")
                 << victim + QStringLiteral(": No such file or directory");
    QStringList messages;
    for (const QList<QVariant> &arguments : std::as_const(progress))
        messages << arguments.at(0).toString();
    QCOMPARE(messages, expected);
    QCOMPARE(finished_spy.count(), 1);
    QCOMPARE(count_rows(scratch.configuration.db_path), std::int64_t(indexed.size()));
    if (named)
        QCOMPARE(reported, QStringLiteral("Orvinta: indexing: skipped %1: No such file or directory\n").arg(victim));
    else
        QCOMPARE(reported, QString());
}

void TestFaultsInTheWindow::hostile_tree_is_indexed_completely()
{
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    QTemporaryDir dir;
    const QByteArray top = QFile::encodeName(dir.path());

    // 10,000 entries in one directory, empty documents all of them.
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("many"))));
    for (int i = 0; i < 10000; ++i)
        make_file(top + "/many/" + QByteArray::number(i) + ".txt", QByteArray());
    // Loops: links to directories are not entered, links between two
    // names resolve to nothing and are files that give no text.
    make_link(QStringLiteral("."), dir.filePath(QStringLiteral("loop")));
    make_link(QStringLiteral(".."), dir.filePath(QStringLiteral("many/up")));
    make_link(QStringLiteral("l2"), dir.filePath(QStringLiteral("l1")));
    make_link(QStringLiteral("l1"), dir.filePath(QStringLiteral("l2")));
    // A name on two lines, and one that is not UTF-8.
    make_file(top + "/two\nlines.txt", "a name on two lines");
    make_file(top + "/caf\xe9 \xff.txt", "a name that is not UTF-8");
    // QTemporaryDir cannot remove a name that is not UTF-8.
    const auto remove_latin1 = qScopeGuard([&] { ::unlink(top + "/caf\xe9 \xff.txt"); });

    const QStringList listed = FileScanner().scan_directory(dir.path());
    QCOMPARE(listed.size(), 10004);
    QStringList expected{QStringLiteral("Starting indexing..."), QStringLiteral("Found 10004 files")};
    for (int i = 0; i < listed.size(); ++i) {
        if (!listed.at(i).contains(QLatin1String("/many/")) && listed.at(i).endsWith(QLatin1String(".txt")))
            expected << QStringLiteral("Indexed %1/10004: %2").arg(i + 1).arg(display_text(listed.at(i)));
    }
    expected << QStringLiteral("Indexing complete") << QStringLiteral("2 documents can now be searched.");
    QCOMPARE(expected.size(), 6);

    index_and_wait(window, dir.path());
    // Both names show whole on one line: the line feed written out, the
    // bytes that are not UTF-8 as \xE9 and \xFF.
    QCOMPARE(window.status->toPlainText(), expected.join(QLatin1Char('\n')));
    const QStringList status = paragraphs(window.status);
    QCOMPARE(status.filter(QStringLiteral(": ") + dir.path() + QStringLiteral("/caf\\xE9 \\xFF.txt")).size(), 1);
    QCOMPARE(status.filter(QStringLiteral(": ") + dir.path() + QStringLiteral("/two\\nlines.txt")).size(), 1);
    QCOMPARE(count_rows(scratch.configuration.db_path), 2);
    QCOMPARE(search_files(window, QStringLiteral("name")),
             (QStringList{dir.path() + QStringLiteral("/caf\\xE9 \\xFF.txt"),
                          dir.path() + QStringLiteral("/two\\nlines.txt")}));
}

void TestFaultsInTheWindow::hostile_names_and_texts_show_as_they_are_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown_name");
    QTest::addColumn<QString>("text");
    // Text areas take anything that looks like HTML for rich text.
    QTest::addRow("markup in a file name")
        << QStringLiteral("<b>bold</b>.txt") << QStringLiteral("<b>bold</b>.txt") << QStringLiteral("plain words");
    QTest::addRow("entity in a file name") << QStringLiteral("&lt;x&gt; &amp;.txt")
                                           << QStringLiteral("&lt;x&gt; &amp;.txt") << QStringLiteral("plain words");
    QTest::addRow("an HTML document")
        << QStringLiteral("page.html") << QStringLiteral("page.html")
        << QStringLiteral("<html><body><h1>Title</h1>  <img src=\"x.png\"><p>para &amp; more</p></body></html>");
    // A name shows on one line: its control characters are written out, so
    // it cannot fake a paragraph or hide what it is. The preview keeps them.
    QTest::addRow("spaces kept, a tab written out")
        << QStringLiteral("a  \tb.md") << QStringLiteral("a  \\tb.md") << QStringLiteral("several   spaces\tand a tab");
    QTest::addRow("a name that fakes a paragraph")
        << QStringLiteral("a\nIndexing complete\nb.txt") << QStringLiteral("a\\nIndexing complete\\nb.txt")
        << QStringLiteral("plain words");
    QTest::addRow("carriage return, escape, line separator")
        << QStringLiteral("x\r\x1b[31mred\u2028.txt") << QStringLiteral("x\\r\\x1B[31mred\\u2028.txt")
        << QStringLiteral("plain words");
    // Shown raw, the override would make the name read "notes-txt.gpj".
    QTest::addRow("a bidirectional override")
        << QStringLiteral("notes-\u202Ejpg.txt") << QStringLiteral("notes-\\u202Ejpg.txt")
        << QStringLiteral("plain words");
    QTest::addRow("zero-width characters")
        << QStringLiteral("a\u200Bb\u2060c\uFEFF.txt") << QStringLiteral("a\\u200Bb\\u2060c\\uFEFF.txt")
        << QStringLiteral("plain words");
}

void TestFaultsInTheWindow::hostile_names_and_texts_show_as_they_are()
{
    QFETCH(QString, name);
    QFETCH(QString, shown_name);
    QFETCH(QString, text);
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    QTemporaryDir top;
    const QString path = top.filePath(name);
    const QString shown = top.filePath(shown_name);
    write_file(path, text.toUtf8());

    index_and_wait(window, top.path());
    QCOMPARE(paragraphs(window.status),
             (QStringList{QStringLiteral("Starting indexing..."), QStringLiteral("Found 1 files"),
                          QStringLiteral("Indexed 1/1: ") + shown, QStringLiteral("Indexing complete"),
                          QStringLiteral("1 document can now be searched.")}));
    QCOMPARE(search_files(window, QStringLiteral("words")), QStringList{shown});
    const std::vector<SearchHit> hits =
        DocumentStorage(scratch.configuration.db_path)
            .search(Embedder(scratch.configuration.model_dir).embed(QStringLiteral("words"), true));
    QCOMPARE(hits.size(), std::size_t(1));
    QCOMPARE(hits.front().entity.filepath, path);
    const QStringList results = paragraphs(window.results);
    QCOMPARE(results.mid(1),
             (QStringList{QStringLiteral("File: ") + shown, QStringLiteral("Preview: ") + text + QStringLiteral("..."),
                          QString(80, QLatin1Char('-'))}));
}

void TestFaultsInTheWindow::standard_error_shows_names_as_the_window_does_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("shown");
    QTest::addRow("a terminal title") << QByteArray("\x1B]0;owned\x07.txt") << QStringLiteral("\\x1B]0;owned\\x07.txt");
    QTest::addRow("a cleared screen") << QByteArray("\x1B[2J\x1B[H.txt") << QStringLiteral("\\x1B[2J\\x1B[H.txt");
    QTest::addRow("a right-to-left override")
        << QByteArray("report\xE2\x80\xAEtxt.exe.md") << QStringLiteral("report\\u202Etxt.exe.md");
    QTest::addRow("a line feed") << QByteArray("two\nlines.txt") << QStringLiteral("two\\nlines.txt");
    QTest::addRow("bytes that are not UTF-8") << QByteArray("caf\xE9.txt") << QStringLiteral("caf\\xE9.txt");
}

// A skipped file is named on standard error as the window names it: an
// escape sequence in its name does not reach the terminal.
void TestFaultsInTheWindow::standard_error_shows_names_as_the_window_does()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, shown);
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    QTemporaryDir dir;
    const QByteArray link = QFile::encodeName(dir.path()) + '/' + name;
    QCOMPARE(::symlink("nowhere", link.constData()), 0);
    const auto remove = qScopeGuard([&] { ::unlink(link.constData()); });

    StderrCapture errors;
    const QStringList status = index_and_wait(window, dir.path());
    const QString reported = errors.text();

    QCOMPARE(reported,
             QStringLiteral("Orvinta: indexing: skipped %1/%2: No such file or directory\n").arg(dir.path(), shown));
    QCOMPARE(status.last(), QStringLiteral("%1/%2: No such file or directory").arg(dir.path(), shown));
}

void TestFaultsInTheWindow::model_directory_with_a_line_feed_shows_on_one_line()
{
    const QTemporaryDir scratch;
    MainWindow window(Configuration::in_data_dir(scratch.path() + QStringLiteral("/data\nIndexing complete/Orvinta")));
    const QStringList lines = paragraphs(window.status);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(1), QStringLiteral("Models will be saved to: ") + scratch.path()
                              + QStringLiteral("/data\\nIndexing complete/Orvinta/models/embeddinggemma-onnx"));
}

void TestFaultsInTheWindow::server_texts_show_as_they_are()
{
    // Words that a server chooses: the reason phrase of an error status and
    // the version of an update manifest.
    const QByteArray markup = "<b>Error</b><br>&amp; <img src=\"x.png\">";
    HttpServer server;
    server.set("/models.zip", HttpServer::Reply::error(500, markup));
    server.set("/version.json", HttpServer::Reply::ok(R"({"version": "<h1>9.9</h1>", "url": "https://x.org/"})"));
    ScratchConfiguration scratch;
    scratch.configuration.endpoints.model_url = server.url(QStringLiteral("/models.zip"));
    scratch.configuration.endpoints.update_url = server.url(QStringLiteral("/version.json"));
    {
        ModalAnswerer boxes(QMessageBox::Ok);
        MainWindow window(scratch.configuration);
        window.show();
        QTest::mouseClick(window.models_btn, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 30000);
        const QString error = QStringLiteral("HTTP Error 500: ") + QString::fromLatin1(markup);
        QCOMPARE(paragraphs(window.status).last(), QStringLiteral("\u274C Download failed: ") + error);
        QCOMPARE(boxes.seen.first().text,
                 QStringLiteral("Failed to download models: ") + error
                     + QStringLiteral("\n\nYou can try again by clicking the download button."));
        QVERIFY2(boxes.seen.first().as_plain_text, "the failure box renders the server's words as HTML");
    }

    scratch.install_model();
    ModalAnswerer boxes(QMessageBox::No);
    const MainWindow window(scratch.configuration);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen.first().text, QStringLiteral("Version <h1>9.9</h1> is available. Download now?"));
    QVERIFY2(boxes.seen.first().as_plain_text, "the update question renders the manifest's version as HTML");
}

void TestFaultsInTheWindow::server_reason_shows_escaped_and_cut_data()
{
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QString>("shown_error");
    const QString prefix = QStringLiteral("HTTP Error 500: ");
    QTest::addRow("carriage return that fakes a status line")
        << QByteArray("x\rIndexing complete") << prefix + QStringLiteral("x\\rIndexing complete");
    QTest::addRow("line separator") << QByteArray("x\xe2\x80\xa8Indexing complete")
                                    << prefix + QStringLiteral("x\\u2028Indexing complete");
    // clang-format off
    QTest::addRow("bidirectional override")
        << QByteArray("\xe2\x80\xae" "etelpmoc") << prefix + QStringLiteral("\\u202Eetelpmoc");
    // clang-format on
    // 500 characters of the error in all, then the mark of the cut.
    const QByteArray words = QByteArray("word ").repeated(56 * 1024 / 5);
    QTest::addRow("56 KB") << words << (prefix + QString::fromLatin1(words)).left(500) + QChar(0x2026);
}

// A reason phrase is the server's to choose: it shows on one line, with its
// line breaks and invisible characters written out, and at most a few
// lines of it.
void TestFaultsInTheWindow::server_reason_shows_escaped_and_cut()
{
    QFETCH(QByteArray, reason);
    QFETCH(QString, shown_error);
    HttpServer server;
    server.set("/models.zip", HttpServer::Reply::error(500, reason));
    ScratchConfiguration scratch;
    scratch.configuration.endpoints.model_url = server.url(QStringLiteral("/models.zip"));
    ModalAnswerer boxes(QMessageBox::Ok);
    MainWindow window(scratch.configuration);
    window.show();
    const QStringList before = paragraphs(window.status);
    QTest::mouseClick(window.models_btn, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 30000);

    QCOMPARE(paragraphs(window.status), before + QStringList{QStringLiteral("\u274C Download failed: ") + shown_error});
    QCOMPARE(boxes.seen.first().title, QStringLiteral("Download Failed"));
    QCOMPARE(boxes.seen.first().text, QStringLiteral("Failed to download models: ") + shown_error
                                          + QStringLiteral("\n\nYou can try again by clicking the download button."));
    QVERIFY2(boxes.seen.first().fits_screen, "the failure box reaches beyond the screen");
}

void TestFaultsInTheWindow::pdf_that_keeps_the_reader_busy_data()
{
    QTest::addColumn<QByteArray>("pdf_content");
    QTest::addColumn<bool>("given_up");
    // A few kilobytes that draw their word 4096 times: the reader takes
    // about a second over it (bench_slow_pdf has the figures), and the PDF
    // is indexed.
    QTest::addRow("slow PDF") << pdf_with_nested_forms(12, "words") << false;
    // A 1.2 MB PDF whose page inflates to 400 MB of words would keep the
    // reader busy for many minutes: its process is stopped at its limit, the
    // PDF counts as one that cannot be read, is reported on stderr as a
    // skipped file, and the run goes on to its end.
    QTest::addRow("hostile PDF") << pdf_with_inflating_content(qint64(400) << 20, "words words") << true;
}

// While the reader works on a PDF, the window answers searches; the run
// then goes on to the file after it.
void TestFaultsInTheWindow::pdf_that_keeps_the_reader_busy()
{
    QFETCH(QByteArray, pdf_content);
    QFETCH(bool, given_up);
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    QTemporaryDir top;
    const QString pdf = nth_path(top.path(), 0, QStringLiteral("busy.pdf"));
    const QString after = nth_path(top.path(), 1, QStringLiteral("after.txt"));
    write_file(pdf, pdf_content);
    write_file(after, "the file after the busy one");
    DocumentStorage(scratch.configuration.db_path)
        .insert(QStringLiteral("/earlier.txt"), QStringLiteral("stored before"),
                Embedder(scratch.configuration.model_dir).embed(QStringLiteral("earlier"), false));

    StderrCapture errors;
    window.dir_input->setText(top.path());
    QTest::mouseClick(find_button(&window, QStringLiteral("Index Directory")), Qt::LeftButton);
    const QPointer<IndexThread> worker = newest_child<IndexThread>(&window);
    const QString pdf_done = QStringLiteral("Indexed 1/2: ") + pdf;
    int answered_while_reading = 0;
    // The reader's limits end a hostile PDF well within this on a busy
    // machine.
    QDeadlineTimer patience(300000);
    while (!paragraphs(window.status).contains(QStringLiteral("Indexing complete"))) {
        QVERIFY2(!patience.hasExpired(), "the run did not end");
        const bool reading = worker && worker->isRunning() && !paragraphs(window.status).contains(pdf_done);
        QCOMPARE(search_files(window, QStringLiteral("earlier")).value(0), QStringLiteral("/earlier.txt"));
        if (reading)
            ++answered_while_reading;
        QTest::qWait(20);
    }
    QVERIFY2(answered_while_reading > 0, "no search was answered while the PDF was being read");

    QStringList expected{QStringLiteral("Starting indexing..."), QStringLiteral("Found 2 files")};
    if (!given_up)
        expected << pdf_done;
    const int rows = given_up ? 2 : 3;
    expected << QStringLiteral("Indexed 2/2: ") + after << QStringLiteral("Indexing complete")
             << QStringLiteral("%1 documents can now be searched.").arg(rows);
    // A run names what it skipped after its end: a heading, then the file.
    if (given_up)
        expected << QStringLiteral("\u26A0\uFE0F 1 file could not be indexed and was skipped:");
    QTRY_COMPARE(paragraphs(window.status).size(), expected.size() + (given_up ? 1 : 0));
    const QStringList status = paragraphs(window.status);
    QCOMPARE(status.mid(0, expected.size()), expected);
    QCOMPARE(count_rows(scratch.configuration.db_path), rows);
    const QString reported = errors.text();
    if (!given_up) {
        QCOMPARE(reported, QString());
        return;
    }
    // Which limit it reaches first is the machine's affair (processor time
    // here; memory under a sanitizer, which slows the reader down).
    QVERIFY2(status.last().startsWith(pdf + QStringLiteral(": the PDF reader ")), qPrintable(status.last()));
    QVERIFY2(reported.startsWith(QStringLiteral("Orvinta: indexing: skipped %1: the PDF reader ").arg(pdf))
                 && reported.count(QLatin1Char('\n')) == 1,
             qPrintable(QStringLiteral("stderr: ") + reported));
}

// A tree may carry a link to the process's own environment, which holds the
// model address with its token: the file gives no text, so nothing of it is
// stored, announced or shown.
void TestFaultsInTheWindow::link_to_the_process_environment_shows_no_secret()
{
    // The environment the process started with, as the link shows it.
    QFile environ_file(QStringLiteral("/proc/self/environ"));
    QVERIFY(environ_file.open(QIODevice::ReadOnly));
    QByteArray secret;
    for (const QByteArray &entry : environ_file.readAll().split('\0')) {
        if (entry.startsWith("ORVINTA_MODEL_URL="))
            secret = entry.mid(int(qstrlen("ORVINTA_MODEL_URL=")));
    }
    QVERIFY2(secret.contains("token"), "the test must start with ORVINTA_MODEL_URL carrying a token, as ctest runs it");

    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    QTemporaryDir top;
    const QString link = top.filePath(QStringLiteral("notes.txt"));
    make_link(QStringLiteral("/proc/self/environ"), link);
    const QString other = top.filePath(QStringLiteral("d/other.txt"));
    write_file(other, "the model address and its token");

    const QStringList status = index_and_wait(window, top.path());
    QCOMPARE(status, (QStringList{QStringLiteral("Starting indexing..."), QStringLiteral("Found 2 files"),
                                  QStringLiteral("Indexed 2/2: ") + other, QStringLiteral("Indexing complete"),
                                  QStringLiteral("1 document can now be searched.")}));
    QCOMPARE(search_files(window, QString::fromUtf8(secret)), QStringList{other});
    QVERIFY2(!window.results->toPlainText().contains(QString::fromUtf8(secret)), "a preview shows the model address");
    libsql::Connection conn(QStringLiteral("file:") + scratch.configuration.db_path);
    auto texts = conn.prepare(QStringLiteral("select text from documents"));
    while (texts.step())
        QVERIFY2(!texts.column_text(0).contains(QString::fromUtf8(secret)), "the store holds the model address");
}

QTEST_MAIN(TestFaultsInTheWindow)
#include "test_ui_faults.moc"
