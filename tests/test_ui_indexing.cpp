// The index worker and the window's directory, indexing and search commands,
// on the fixture model and a real store under a temporary HOME.
#include "base/text.h"
#include "services/embedder.h"
#include "services/libsql.h"
#include "services/storage.h"
#include "support/hostile_pdf.h"
#include "support/modal_answerer.h"
#include "support/stderr_capture.h"
#include "support/testing.h"
#include "support/widgets.h"
#include "support/window_actions.h"
#include "ui/threads/index_thread.h"
#include "ui/windows/main_window.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include <unistd.h>

namespace {

// Opens a connection of its own to the store's file, so it counts what a run has committed, not
// what another connection still holds in a transaction. Without a path it counts all rows; with
// one, only the rows of that file, which are several when the file was indexed more than once.
std::int64_t stored_rows(const Configuration &configuration, const QString &path = QString())
{
    libsql::Connection conn(QStringLiteral("file:") + configuration.db_path);
    auto query = conn.prepare(path.isEmpty() ? QStringLiteral("select count(*) from documents")
                                             : QStringLiteral("select count(*) from documents where filepath = ?"));
    // The statement has a placeholder only when a path is given. SQLite numbers placeholders from
    // 1.
    if (!path.isEmpty())
        query.bind(1, path);
    // A count without grouping yields exactly one row, even over an empty table, so a single step
    // is enough and an empty store reads as 0.
    query.step();
    return query.column_int(0);
}

// The services of one index run on the fixture model, the store laid out
// for its 8 values, and an empty folder to fill.
struct WorkerSetup
{
    // The comma expression runs the installation for its effect alone and then yields true, which
    // makes it a step of member initialization. In the constructor's body it would come too late,
    // after the embedder has been built.
    explicit WorkerSetup(const QString &fixture = QStringLiteral("good"))
        : model_installed((scratch.install_model(fixture), true)) // before the embedder loads it
    {
        storage.initialize(8);
    }
    // Declared first, so it is built before the members that take their paths from it and
    // destroyed after them: the storage and the embedder are gone before the scratch configuration
    // is.
    ScratchConfiguration scratch;
    // Its value is never read; its place is what counts. Members are initialized in the order they
    // are declared, so it must stay after `scratch` and before `embedder`.
    bool model_installed;
    Embedder embedder{scratch.configuration.model_dir};
    DocumentStorage storage{scratch.configuration.make_data_dir().db_path};
    QTemporaryDir top;
};

// Runs a worker to its end; the messages and whether it emitted `finished`.
struct Run
{
    // The texts of the `progress` signals in the order they were emitted.
    QStringList messages;
    // True only for exactly one signal; a run that emitted it twice counts as not finished.
    bool finished = false;
};

// Blocks until the worker's thread has ended. The spies are connected directly, so they record in
// the thread that emits and need no event loop here; they are read only after wait() has returned,
// when nothing can be added to them any more.
Run run_worker(const QString &directory, const Embedder &embedder, DocumentStorage &storage)
{
    FileScanner scanner;
    IndexThread worker(directory, &embedder, &scanner, &storage);
    QSignalSpy progress(&worker, &IndexThread::progress);
    // This signal tells that the run reached its end, not that the thread did: the tests expect it
    // to be absent after a run that stopped at an error. The end of the thread is what wait()
    // tells.
    QSignalSpy finished(&worker, &IndexThread::finished);
    worker.start();
    // QVERIFY would leave with a bare return, which a function with a result cannot do, and
    // leaving would destroy a worker whose thread still runs. So a worker that hangs ends the
    // whole test program.
    if (!worker.wait(60000))
        qFatal("the index worker did not end");
    Run run;
    for (const QList<QVariant> &arguments : std::as_const(progress))
        run.messages << arguments.at(0).toString();
    run.finished = finished.count() == 1;
    return run;
}

// Whether a PDF reader that this process started is running.
bool pdf_reader_running()
{
    // Lists more than processes, since /proc also has directories such as /proc/sys; the checks on
    // the text of `stat` sort those out.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        // "pid (name) state ppid ...", the name cut to 15 bytes.
        const QByteArray stat = read_file(QStringLiteral("/proc/%1/stat").arg(entry));
        // A process name may itself contain blanks and parentheses, so the fields can be counted
        // reliably only from the last closing one.
        const qsizetype end_of_name = stat.lastIndexOf(')');
        if (end_of_name < 0 || !stat.contains("(orvinta-pdf-tex)"))
            continue;
        // Skips the parenthesis and the blank after it: from "12 (name) S 345 1" the fields are
        // "S", "345" and "1", so 0 is the state and 1 the parent.
        const QList<QByteArray> fields = stat.mid(end_of_name + 2).split(' ');
        // A zombie has ended and only waits to be collected, so it does not count as running. The
        // parent must be this process, or a reader started by another test program at the same
        // time would be taken for ours.
        if (fields.value(0) != "Z" && fields.value(1).toLongLong() == QCoreApplication::applicationPid())
            return true;
    }
    return false;
}

// A ready window (fixture model) and a folder of `count` small notes.
struct WindowOverNotes
{
    // A count of 0 gives an empty folder, for tests that put in their own files. The notes are
    // named from doc0.txt on and each text ends in its number.
    explicit WindowOverNotes(int count)
    {
        // Has to come before the window is made: a window that finds no model answers its commands
        // with "Not Ready".
        scratch.install_model();
        window = std::make_unique<MainWindow>(scratch.configuration);
        for (int i = 0; i < count; ++i)
            write_file(top.filePath(QStringLiteral("doc%1.txt").arg(i)),
                       QByteArray("test document ") + QByteArray::number(i));
        window->dir_input->setText(top.path());
    }
    ScratchConfiguration scratch;
    QTemporaryDir top;
    // Declared last, so the window goes before the folder and the configuration it works on. Being
    // a pointer, it can be made after the model is installed, and a test can destroy it early to
    // look at the store afterwards.
    std::unique_ptr<MainWindow> window;
};

} // namespace

// Qt Test runs each private slot as a test and takes a slot ending in `_data` as the table of rows
// for the slot it is named after. The tests share no state: each one that needs a store or a
// window builds its own scratch configuration, so they can be run singly and in any order.
class TestIndexing : public QObject
{
    Q_OBJECT

private slots:
    void worker_messages_data();
    void worker_messages();
    void worker_goes_past_unreadable_files_only_data();
    void worker_goes_past_unreadable_files_only();
    void worker_stores_untrimmed_text_and_skips_blank_text();
    void blank_text_is_unicode_white_space_only_data();
    void blank_text_is_unicode_white_space_only();
    void commands_refuse_until_the_model_is_loaded();
    void empty_fields_do_nothing();
    void select_directory_fills_the_field_only_when_chosen();
    void index_directory_reports_progress_in_status();
    void folder_that_cannot_be_read_is_said_so_data();
    void folder_that_cannot_be_read_is_said_so();
    void skipped_files_are_told_after_the_run_data();
    void skipped_files_are_told_after_the_run();
    void search_lists_four_paragraphs_per_hit();
    void vectors_that_are_not_finite_are_kept_out();
    void preview_is_cut_at_200_code_points();
    void two_runs_at_once_both_report_and_store();
    void search_during_indexing_sees_committed_rows();
    void window_closes_while_a_worker_runs();
    void stop_ends_the_reading_of_a_slow_pdf_at_once();
};

void TestIndexing::worker_messages_data()
{
    // Files relative to the top; a subdirectory's files come after the top's.
    QTest::addColumn<QStringList>("files");
    // A "%1" stands for the top folder, whose path is known only once the test itself has made it.
    QTest::addColumn<QStringList>("expected");
    QTest::addRow("empty directory") << QStringList{} << QStringList{QStringLiteral("Found 0 files")};
    QTest::addRow("one file") << QStringList{QStringLiteral("a.txt")}
                              << QStringList{QStringLiteral("Found 1 files"), QStringLiteral("Indexed 1/1: %1/a.txt")};
    // "Found" counts files of every kind; one whose extension is not indexed gets no message of
    // its own.
    QTest::addRow("only other extensions")
        << QStringList{QStringLiteral("photo.png")} << QStringList{QStringLiteral("Found 1 files")};
    // The first number is the file's place among those found, not a count of those stored: a.png
    // takes place 1 silently, so b.md is reported as 2/2 although it is the only one stored.
    QTest::addRow("first skipped, second stored")
        << QStringList{QStringLiteral("a.png"), QStringLiteral("d/b.md")}
        << QStringList{QStringLiteral("Found 2 files"), QStringLiteral("Indexed 2/2: %1/d/b.md")};
    // The test writes the same plain words into every file, so this one is no PDF in spite of its
    // name. It passes without any message, unlike a file that cannot be opened, which is named
    // after the run.
    QTest::addRow("damaged PDF skipped, run goes on")
        << QStringList{QStringLiteral("broken.pdf"), QStringLiteral("d/after.txt")}
        << QStringList{QStringLiteral("Found 2 files"), QStringLiteral("Indexed 2/2: %1/d/after.txt")};
}

void TestIndexing::worker_messages()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, expected);
    WorkerSetup setup;
    const Embedder &embedder = setup.embedder;
    DocumentStorage &storage = setup.storage;
    const QTemporaryDir &top = setup.top;
    for (const QString &file : files)
        write_file(top.filePath(file), "some words to search");

    const Run run = run_worker(top.path(), embedder, storage);
    QStringList wanted;
    // Only lines with a place marker go through arg(), which would print a warning for the others.
    for (const QString &line : expected)
        wanted << (line.contains(QLatin1String("%1")) ? line.arg(top.path()) : line);
    // Compares the whole list, so a message too many, or one out of order, fails as well.
    QCOMPARE(run.messages, wanted);
    QVERIFY(run.finished);
}

void TestIndexing::worker_goes_past_unreadable_files_only_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("goes_on");
    // A dangling link: the file's own fault, skipped.
    QTest::addRow("unreadable file") << QStringLiteral("good") << true;
    // The tokenizers library panics on a long run of one letter: the model's
    // fault, which ends the run.
    QTest::addRow("text the tokenizer fails on") << QStringLiteral("split_over_retry_limit") << false;
}

// Puts the failing file between two good ones: the first shows that earlier work is kept, the last
// shows whether the run went on. The fixture decides which kind of failure the middle file causes.
void TestIndexing::worker_goes_past_unreadable_files_only()
{
    QFETCH(QString, fixture);
    QFETCH(bool, goes_on);
    WorkerSetup setup(fixture);
    const Embedder &embedder = setup.embedder;
    DocumentStorage &storage = setup.storage;
    const QTemporaryDir &top = setup.top;
    // Listing order: the top's file, then d's, then d/e's.
    write_file(top.filePath(QStringLiteral("first.txt")), "first document");
    // QFile::link does not create the directory that the link goes in.
    QDir().mkpath(top.filePath(QStringLiteral("d/e")));
    if (fixture == QLatin1String("good"))
        QFile::link(top.filePath(QStringLiteral("gone")), top.filePath(QStringLiteral("d/failing.txt")));
    else
        write_file(top.filePath(QStringLiteral("d/failing.txt")), QByteArray(200, 'a'));
    write_file(top.filePath(QStringLiteral("d/e/last.txt")), "the last document");

    const Run run = run_worker(top.path(), embedder, storage);
    // The first file is reported in both cases, as the failure comes only with the second.
    QStringList expected{QStringLiteral("Found 3 files"), QStringLiteral("Indexed 1/3: %1/first.txt").arg(top.path())};
    if (goes_on)
        expected << QStringLiteral("Indexed 3/3: %1/d/e/last.txt").arg(top.path())
                 << QStringLiteral("\u26A0\uFE0F 1 file could not be indexed and was skipped:")
                 << QStringLiteral("%1/d/failing.txt: No such file or directory").arg(top.path());
    else
        expected << QStringLiteral("\u274C Indexing stopped after 1 of 3 files: the tokenizer library failed: ");
    // All lines but the last must match exactly. The last is compared by its beginning, because
    // after a tokenizer failure the library's own words follow, which the test does not fix.
    QCOMPARE(run.messages.mid(0, expected.size() - 1), expected.mid(0, expected.size() - 1));
    QVERIFY2(run.messages.size() == expected.size() && run.messages.last().startsWith(expected.last()),
             qPrintable(run.messages.join(QLatin1Char('\n'))));
    QVERIFY2(run.finished == goes_on, goes_on ? "a run past an unreadable file did not report its end"
                                              : "a run that stopped at an error reported its end");
    // Past an unreadable file, the first and the last are stored, which makes 2. A run that stops
    // keeps what it had stored before, which makes 1.
    QCOMPARE(stored_rows(setup.scratch.configuration), goes_on ? 2 : 1);
}

void TestIndexing::worker_stores_untrimmed_text_and_skips_blank_text()
{
    WorkerSetup setup;
    const Embedder &embedder = setup.embedder;
    DocumentStorage &storage = setup.storage;
    const QTemporaryDir &top = setup.top;
    write_file(top.filePath(QStringLiteral("blank.txt")), " \n\t\r\n  ");
    // The no-break space in UTF-8: a file that is not empty and has no ASCII blank, yet counts as
    // blank text.
    write_file(top.filePath(QStringLiteral("d/nbsp.txt")), "\xc2\xa0");
    write_file(top.filePath(QStringLiteral("d/e/lead.txt")), "\n\n  text after blank lines\n");

    const Run run = run_worker(top.path(), embedder, storage);
    // The two blank files are found and take places 1 and 2 without a message, so the only line
    // about a file says 3/3.
    QCOMPARE(run.messages, (QStringList{QStringLiteral("Found 3 files"),
                                        QStringLiteral("Indexed 3/3: %1/d/e/lead.txt").arg(top.path())}));
    const auto hits = storage.search(embedder.embed(QStringLiteral("text"), true));
    // A second hit would be one of the blank files.
    QCOMPARE(hits.size(), std::size_t(1));
    QCOMPARE(hits.front().entity.text, QStringLiteral("\n\n  text after blank lines\n"));
}

void TestIndexing::blank_text_is_unicode_white_space_only_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("blank");
    QTest::addRow("empty") << QString() << true;
    QTest::addRow("blanks, tabs, line ends") << QStringLiteral(" \t\n\r\v\f") << true;
    QTest::addRow("no-break and ideographic spaces") << QStringLiteral("\u00a0\u3000\u2007\u202f") << true;
    // U+0085, the "next line" control character, also has Unicode's White_Space property.
    QTest::addRow("line and paragraph separators") << QStringLiteral("\u2028\u2029\u0085") << true;
    QTest::addRow("one letter") << QStringLiteral("   x   ") << false;
    // U+200B and U+FEFF are invisible, but Unicode classes them as format characters without the
    // White_Space property. A text made up of them is therefore not skipped.
    QTest::addRow("zero-width space is not white space") << QStringLiteral("\u200b") << false;
    QTest::addRow("byte-order mark is not white space") << QStringLiteral("\ufeff") << false;
}

void TestIndexing::blank_text_is_unicode_white_space_only()
{
    QFETCH(QString, text);
    QFETCH(bool, blank);
    QCOMPARE(is_blank(text), blank);
}

// No model is installed here, which is what keeps the window from being ready.
void TestIndexing::commands_refuse_until_the_model_is_loaded()
{
    ScratchConfiguration scratch;
    MainWindow window(scratch.configuration);
    window.show();
    // Both fields are filled because a command with an empty field returns without a box; this way
    // the missing model is the only reason left to refuse.
    window.dir_input->setText(QStringLiteral("/tmp"));
    window.search_input->setText(QStringLiteral("query"));
    window.results->setPlainText(QStringLiteral("earlier results"));
    // Taken as HTML, so that a change of formatting alone would show as well.
    const QString status_before = window.status->toHtml();

    // Has to exist before the first click, since a modal box holds up the click that opened it
    // until something answers it.
    ModalAnswerer answerer;
    QTest::mouseClick(find_button(&window, QStringLiteral("Index Directory")), Qt::LeftButton);
    QTest::mouseClick(find_button(&window, QStringLiteral("Find")), Qt::LeftButton);
    QTest::keyClick(window.search_input, Qt::Key_Return);

    // One box for each way of giving a command: the index button, the Find button, and Return in
    // the search field.
    QCOMPARE(answerer.seen.size(), 3);
    for (const auto &box : std::as_const(answerer.seen)) {
        QCOMPARE(box.title, QStringLiteral("Not Ready"));
        QCOMPARE(box.text, QStringLiteral("Please wait for models to download."));
        QCOMPARE(box.icon, QMessageBox::Warning);
    }
    QCOMPARE(window.status->toHtml(), status_before);
    QCOMPARE(window.results->toPlainText(), QStringLiteral("earlier results"));
}

void TestIndexing::empty_fields_do_nothing()
{
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    window.status->append(QStringLiteral("kept"));
    window.results->append(QStringLiteral("kept too"));
    const QStringList status_before = paragraphs(window.status);
    ModalAnswerer answerer;
    window.index_directory();
    // The store is empty too, yet the status must not get the hint that nothing is indexed: an
    // empty query ends the search before the store matters.
    window.search();
    // Blanks alone name no folder either.
    window.dir_input->setText(QStringLiteral("  \t "));
    window.index_directory();
    QCOMPARE(paragraphs(window.status), status_before);
    QCOMPARE(paragraphs(window.results), QStringList{QStringLiteral("kept too")});
    QVERIFY(answerer.seen.isEmpty());
    // No worker was made for the window, so blanks are dropped before a run is started, not found
    // out by the run.
    QVERIFY(!newest_child<IndexThread>(&window));
}

void TestIndexing::select_directory_fills_the_field_only_when_chosen()
{
    ScratchConfiguration scratch;
    MainWindow window(scratch.configuration);
    window.show();
    window.dir_input->setText(QStringLiteral("typed by hand"));
    ModalAnswerer answerer;
    // The answerer has been given no folder yet, so this dialog ends without a choice and the
    // typed text must stay.
    QTest::mouseClick(find_button(&window, QStringLiteral("Select Directory")), Qt::LeftButton);
    QCOMPARE(answerer.file_dialogs, 1);
    QCOMPARE(window.dir_input->text(), QStringLiteral("typed by hand"));

    QTemporaryDir chosen;
    answerer.set_directory_answer(chosen.path());
    QTest::mouseClick(find_button(&window, QStringLiteral("Select Directory")), Qt::LeftButton);
    QCOMPARE(answerer.file_dialogs, 2);
    // Compared as canonical paths, since the temporary directory may lie behind a symbolic link
    // and the dialog may spell the same folder differently.
    QCOMPARE(QDir(window.dir_input->text()).canonicalPath(), QDir(chosen.path()).canonicalPath());
}

void TestIndexing::index_directory_reports_progress_in_status()
{
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    QTemporaryDir top;
    write_file(top.filePath(QStringLiteral("note.txt")), "a note about the sea");
    window.status->append(QStringLiteral("from before"));
    window.dir_input->setText(top.path());
    window.index_directory();
    wait_for_paragraph(window, QStringLiteral("Indexing complete"));
    // The list has no "from before": starting a run clears the status first.
    QCOMPARE(paragraphs(window.status),
             (QStringList{QStringLiteral("Starting indexing..."), QStringLiteral("Found 1 files"),
                          QStringLiteral("Indexed 1/1: %1/note.txt").arg(top.path()),
                          QStringLiteral("Indexing complete"), QStringLiteral("1 document can now be searched.")}));

    // What a search can find: an empty file, a picture and a blank text are
    // found but never stored, and a second run adds to the store.
    write_file(top.filePath(QStringLiteral("empty.txt")), "");
    write_file(top.filePath(QStringLiteral("picture.png")), "\x89PNG\r\n");
    write_file(top.filePath(QStringLiteral("blank.md")), " \n\t\n");
    const QStringList second = index_and_wait(window, top.path());
    QCOMPARE(second.at(1), QStringLiteral("Found 4 files"));
    // The note stored by the first run and the same note stored again by the second make 2; the
    // three new files add nothing.
    QCOMPARE(second.mid(second.size() - 2),
             (QStringList{QStringLiteral("Indexing complete"), QStringLiteral("2 documents can now be searched.")}));
}

void TestIndexing::folder_that_cannot_be_read_is_said_so_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::addRow("does not exist") << QStringLiteral("missing") << QStringLiteral("No such file or directory");
    QTest::addRow("a file") << QStringLiteral("file") << QStringLiteral("Not a directory");
    QTest::addRow("a dangling link") << QStringLiteral("dangling link") << QStringLiteral("No such file or directory");
    QTest::addRow("no permission to list") << QStringLiteral("unlistable") << QStringLiteral("Permission denied");
}

// A folder that cannot be listed is not a folder without files: the status
// says it cannot be read, and the run ends without indexing anything.
void TestIndexing::folder_that_cannot_be_read_is_said_so()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    WindowOverNotes fixture(0);
    const QString folder = fixture.top.filePath(QStringLiteral("folder"));
    if (kind == QLatin1String("file")) {
        write_file(folder, "a note");
    } else if (kind == QLatin1String("dangling link")) {
        make_link(fixture.top.filePath(QStringLiteral("gone")), folder);
    } else if (kind == QLatin1String("unlistable")) {
        // Permission bits do not stop root from listing a directory, so the failure this row needs
        // cannot be produced.
        if (::geteuid() == 0)
            QSKIP("root lists any folder");
        write_file(folder + QStringLiteral("/note.txt"), "a note");
        // Write and execute without read: the folder can be entered, but its names cannot be
        // listed.
        QFile::setPermissions(folder, QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // QTemporaryDir could not remove a folder it cannot list. The guard is declared after the
    // fixture, so it runs before the fixture's directory is deleted, also when a check fails and
    // returns early. For the other kinds of folder it does no harm.
    const auto readable_again = qScopeGuard([&] {
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });

    StderrCapture errors;
    const QStringList status = index_and_wait(*fixture.window, folder);
    QCOMPARE(status, (QStringList{QStringLiteral("Starting indexing..."),
                                  QStringLiteral("\u274C The folder cannot be read: %1: %2").arg(folder, reason)}));
    // The same reason goes to standard error, as a single line and nothing else.
    QCOMPARE(errors.text(), QStringLiteral("Orvinta: indexing: %1: %2\n").arg(folder, reason));
    QCOMPARE(stored_rows(fixture.scratch.configuration), 0);
}

void TestIndexing::skipped_files_are_told_after_the_run_data()
{
    QTest::addColumn<int>("skipped");
    QTest::addRow("one") << 1;
    // Three is the largest number still named one by one; the next row is the first that is only
    // counted.
    QTest::addRow("three, each named") << 3;
    QTest::addRow("four, counted") << 4;
}

// Files skipped as unreadable are counted once the run is complete, after
// "Indexing complete": a few are named with their reasons, more are left to
// standard error, where each one is named.
void TestIndexing::skipped_files_are_told_after_the_run()
{
    QFETCH(int, skipped);
    WindowOverNotes fixture(2);
    QStringList reasons;
    for (int i = 0; i < skipped; ++i) {
        // The .txt extension matters: under an extension that is not indexed, the link would be
        // passed over without being opened and no reason would be reported.
        const QString link = fixture.top.filePath(QStringLiteral("link%1.txt").arg(i));
        make_link(fixture.top.filePath(QStringLiteral("gone")), link);
        reasons << link + QStringLiteral(": No such file or directory");
    }

    StderrCapture errors;
    const QStringList status = index_and_wait(*fixture.window, fixture.top.path());
    const QString reported = errors.text();

    // Links that lead nowhere still count as found, next to the two readable notes.
    QCOMPARE(status.mid(0, 2),
             (QStringList{QStringLiteral("Starting indexing..."), QStringLiteral("Found %1 files").arg(skipped + 2)}));
    // The blank at the end belongs to the filter: it picks the lines about single files.
    QCOMPARE(status.filter(QStringLiteral("Indexed ")).size(), 2);
    QStringList told;
    if (skipped == 1)
        told << QStringLiteral("\u26A0\uFE0F 1 file could not be indexed and was skipped:");
    else if (skipped <= 3)
        told << QStringLiteral("\u26A0\uFE0F %1 files could not be indexed and were skipped:").arg(skipped);
    else
        told << QStringLiteral("\u26A0\uFE0F %1 files could not be indexed and were skipped; the reasons are on "
                               "standard error.")
                    .arg(skipped);
    QStringList tail = status.mid(status.indexOf(QStringLiteral("Indexing complete")));
    QCOMPARE(tail.takeFirst(), QStringLiteral("Indexing complete"));
    QCOMPARE(tail.takeFirst(), QStringLiteral("2 documents can now be searched."));
    // Compared as a list of at most one line, so that a missing summary fails the comparison
    // instead of reading past the end of the list.
    QCOMPARE(tail.mid(0, 1), told);
    // Each named with its reason.
    QStringList named = tail.mid(1);
    QStringList expected_named = skipped <= 3 ? reasons : QStringList();
    // Both sides are sorted, so the order in which the folder is listed does not matter.
    named.sort();
    expected_named.sort();
    QCOMPARE(named, expected_named);
    QCOMPARE(reported.count(QStringLiteral("Orvinta: indexing: skipped ")), skipped);
}

// Stores two rows directly, without a run, so that their texts and vectors are known, then checks
// the listing line by line.
void TestIndexing::search_lists_four_paragraphs_per_hit()
{
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    // A second storage object on the window's own database file: the window has to find rows that
    // it did not write itself.
    DocumentStorage store(scratch.configuration.db_path);
    const Embedder embedder(scratch.configuration.model_dir);
    const QString query = QStringLiteral("the search");
    // A row stored with the query's own vector is a perfect match.
    store.insert(QStringLiteral("/docs/perfect.txt"), QStringLiteral("perfect"), embedder.embed(query, true));
    store.insert(QStringLiteral("/docs/other.txt"), QStringLiteral("other\ntwo lines"),
                 embedder.embed(QStringLiteral("unrelated words"), false));
    window.results->append(QStringLiteral("old result"));
    window.search_input->setText(query);
    window.search();

    const QStringList lines = window.results->toPlainText().split(QLatin1Char('\n'));
    const QString rule(80, QLatin1Char('-'));
    // The best match comes first, its score shown with four decimals, and each hit ends with a
    // rule of 80 dashes.
    QCOMPARE(lines.mid(0, 4), (QStringList{QStringLiteral("Score: 1.0000"), QStringLiteral("File: /docs/perfect.txt"),
                                           QStringLiteral("Preview: perfect..."), rule}));
    // The second score depends on the fixture model, so only its label is checked.
    QVERIFY(lines.at(4).startsWith(QStringLiteral("Score: ")));
    // The preview keeps the line break of the text, so this hit takes five lines where the first
    // took four.
    QCOMPARE(lines.mid(5), (QStringList{QStringLiteral("File: /docs/other.txt"), QStringLiteral("Preview: other"),
                                        QStringLiteral("two lines..."), rule}));

    // An empty store: results cleared and left empty, and the status says
    // why, once however often the user tries.
    store.initialize(8);
    // Marks where the comparison below begins, so whatever the status held before does not matter.
    window.status->append(QStringLiteral("from before"));
    window.search();
    QVERIFY(window.results->toPlainText().isEmpty());
    window.search();
    const QString nothing =
        QStringLiteral("\U0001F4A1 Nothing is indexed yet, so there is nothing to find: index a folder first.");
    QCOMPARE(paragraphs(window.status).mid(paragraphs(window.status).indexOf(QStringLiteral("from before"))),
             (QStringList{QStringLiteral("from before"), nothing}));
}

// The model gives any text with a "~" a vector of NaN: such a document is
// skipped with its reason like an unreadable file, and such a query is
// refused with a box, while everything else is indexed and found.
void TestIndexing::vectors_that_are_not_finite_are_kept_out()
{
    ScratchConfiguration scratch;
    scratch.install_model(QStringLiteral("nan_for_tilde"));
    MainWindow window(scratch.configuration);
    QTemporaryDir top;
    const QString plain = top.filePath(QStringLiteral("plain.txt"));
    const QString tilde = top.filePath(QStringLiteral("d/tilde.txt"));
    write_file(plain, "plain words");
    write_file(tilde, "a ~ in the text");

    const QStringList status = index_and_wait(window, top.path());
    QCOMPARE(status.mid(status.indexOf(QStringLiteral("Indexing complete"))),
             (QStringList{QStringLiteral("Indexing complete"), QStringLiteral("1 document can now be searched."),
                          QStringLiteral("\u26A0\uFE0F 1 file could not be indexed and was skipped:"),
                          tilde
                              + QStringLiteral(": the model gives its text a vector whose values are not all finite "
                                               "numbers")}));
    QCOMPARE(stored_rows(scratch.configuration), 1);
    // Shows that the refused document has not spoiled the search for the one that was stored.
    QCOMPARE(search_files(window, QStringLiteral("words")), QStringList{plain});

    ModalAnswerer answerer;
    QCOMPARE(search_files(window, QStringLiteral("~")), QStringList());
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, QStringLiteral("Cannot Search"));
    // The hit of the search before is gone too: a refused query does not leave old results
    // standing as if they were its own.
    QVERIFY(paragraphs(window.results).isEmpty());
}

void TestIndexing::preview_is_cut_at_200_code_points()
{
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    // 199 letters and one character outside the BMP make 200 code points.
    const QString head = QString(199, QLatin1Char('a')) + QStringLiteral("\U0001F600");
    DocumentStorage(scratch.configuration.db_path)
        .insert(QStringLiteral("/x.txt"), head + QStringLiteral("tail"),
                Embedder(scratch.configuration.model_dir).embed(QStringLiteral("q"), true));
    window.search_input->setText(QStringLiteral("q"));
    window.search();
    // Paragraph 2 of a hit is the preview, after the score and the file. The whole head is there
    // and "tail" is not.
    QCOMPARE(paragraphs(window.results).at(2), QStringLiteral("Preview: ") + head + QStringLiteral("..."));
}

void TestIndexing::two_runs_at_once_both_report_and_store()
{
    WindowOverNotes fixture(20);
    MainWindow &window = *fixture.window;
    window.index_directory();
    // Called before control goes back to the event loop, so the first run has not been able to
    // report its end to the window yet.
    window.index_directory();
    // Waits for the line to appear twice, once for each run.
    wait_for_paragraph(window, QStringLiteral("Indexing complete"), 2);
    const QStringList lines = paragraphs(window.status);
    QCOMPARE(lines.first(), QStringLiteral("Starting indexing..."));
    // The second start clears the status again, so only its own opening line is left.
    QCOMPARE(lines.count(QStringLiteral("Starting indexing...")), 1);
    // Runs do not look for files already stored: 20 notes stored by two runs make 40 rows.
    QCOMPARE(stored_rows(fixture.scratch.configuration), 40);
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));
}

void TestIndexing::search_during_indexing_sees_committed_rows()
{
    WindowOverNotes fixture(300);
    MainWindow &window = *fixture.window;
    window.index_directory();
    window.search_input->setText(QStringLiteral("test"));
    int searches = 0;
    while (!paragraphs(window.status).contains(QStringLiteral("Indexing complete"))) {
        window.search();
        ++searches;
        const QStringList lines = paragraphs(window.results);
        // Each note is a single line, so every hit takes exactly four paragraphs, and 40
        // paragraphs are ten hits. A remainder would mean a hit that was only partly listed.
        QVERIFY(lines.size() % 4 == 0 && lines.size() <= 40);
        // The file line is the second of each four: 1, 5, 9 and so on.
        for (int i = 1; i < lines.size(); i += 4)
            QVERIFY(lines.at(i).startsWith(QStringLiteral("File: ") + fixture.top.path()));
        // Lets the event loop run, which brings the worker's messages to the status. Without it
        // "Indexing complete" would never appear and the loop would not end.
        QTest::qWait(5);
    }
    QVERIFY(searches > 0);
    QCOMPARE(stored_rows(fixture.scratch.configuration), 300);
}

void TestIndexing::window_closes_while_a_worker_runs()
{
    // Enough notes that the run is still far from its end when it is stopped.
    WindowOverNotes fixture(2000);
    fixture.window->index_directory();
    // Four lines are the opening line, the number found and two indexed files, so something is in
    // the store before the stop.
    QTRY_VERIFY(paragraphs(fixture.window->status).size() > 3);
    QVERIFY2(fixture.window->stop_workers(std::chrono::seconds(5)), "the worker did not end within five seconds");
    const std::int64_t rows_at_close = stored_rows(fixture.scratch.configuration);
    fixture.window.reset();
    // Some rows but not all of them: the run was really cut short, neither stopped before it began
    // nor finished by itself.
    QVERIFY(rows_at_close > 0 && rows_at_close < 2000);
    // Counted again once the window is destroyed: closing it neither adds rows nor takes any away.
    QCOMPARE(stored_rows(fixture.scratch.configuration), rows_at_close);
}

// A stop while a PDF is being read ends the reader's process at once: the
// window closes without waiting out the reader's limits (seconds of
// processor time, which this PDF would use up).
void TestIndexing::stop_ends_the_reading_of_a_slow_pdf_at_once()
{
    WorkerSetup setup;
    // 40 << 20 is 41,943,040, so the content comes to 40 MiB.
    write_file(setup.top.filePath(QStringLiteral("slow.pdf")), pdf_with_inflating_content(40 << 20, "words words"));
    FileScanner scanner;
    // Not done through run_worker(), which returns only at the end of the run; this test has to
    // step in while the worker is busy.
    IndexThread worker(setup.top.path(), &setup.embedder, &scanner, &setup.storage);
    worker.start();
    // Waits for the reader's process itself, since a stop before it has started would show nothing
    // about ending it.
    QTRY_VERIFY_WITH_TIMEOUT(pdf_reader_running(), 30000);
    QTest::qWait(200); // well into the page

    QElapsedTimer timer;
    timer.start();
    worker.request_stop();
    // The long wait only keeps a hung worker from blocking for ever; the limit under test is the
    // two seconds checked next.
    QVERIFY(worker.wait(60000));
    QVERIFY2(timer.elapsed() < 2000, "the worker waited for the PDF reader");
    QVERIFY2(!pdf_reader_running(), "the PDF reader outlived the worker");
    // The text of the PDF was never read to its end, so nothing of it may be stored.
    QCOMPARE(stored_rows(setup.scratch.configuration), 0);
}

// Makes the application object that widgets need and runs the slots. The .moc file has to be
// included after it because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestIndexing)
#include "test_ui_indexing.moc"
