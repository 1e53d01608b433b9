// The folder and the keyboard in the window: Return in the directory field
// indexes as the button does, the directory chooser opens where the user
// is, the folder indexed last is offered again at the next start (kept in a
// file only its owner may read, only once it could be read, and only when
// it is a regular file in a directory of its own), a typed "~" is the home
// folder and blanks around a path are dropped, and Ctrl+F and Ctrl+L put the
// cursor in the search and directory fields.
#include "base/file_name.h"
#include "services/settings.h"
#include "support/modal_answerer.h"
#include "support/stderr_capture.h"
#include "support/testing.h"
#include "support/widgets.h"
#include "support/window_actions.h"
#include "ui/threads/index_thread.h"
#include "ui/windows/main_window.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/stat.h>

namespace {

// The permission bits of `path`.
int mode_of(const QString &path)
{
    struct stat status;
    if (::stat(encode_file_name(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

// The kind of file at `path`, its link not followed.
int kind_of(const QString &path)
{
    struct stat status;
    if (::lstat(encode_file_name(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & S_IFMT);
}

QString canonical(const QString &path)
{
    return QDir(path).canonicalPath();
}

// The umask for the lifetime of the object.
class Umask
{
public:
    explicit Umask(mode_t mask)
        : saved(::umask(mask))
    {
    }
    ~Umask() { ::umask(saved); }
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

private:
    mode_t saved;
};

} // namespace

class TestFolderFlow : public QObject
{
    Q_OBJECT

private slots:
    void return_in_the_directory_field_indexes_as_the_button_does();
    void chooser_opens_at_the_typed_or_the_last_folder_data();
    void chooser_opens_at_the_typed_or_the_last_folder();
    void folder_indexed_last_is_offered_at_the_next_start_data();
    void folder_indexed_last_is_offered_at_the_next_start();
    void folder_that_cannot_be_kept_is_reported_data();
    void folder_that_cannot_be_kept_is_reported();
    void settings_that_are_not_a_file_of_their_own_are_left_alone_data();
    void settings_that_are_not_a_file_of_their_own_are_left_alone();
    void typed_folder_is_read_as_meant_data();
    void typed_folder_is_read_as_meant();
    void shortcuts_put_the_cursor_in_the_fields();
};

void TestFolderFlow::return_in_the_directory_field_indexes_as_the_button_does()
{
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    QTemporaryDir top;
    write_file(top.filePath(QStringLiteral("note.txt")), "a note about the sea");
    const QStringList by_button = index_and_wait(window, top.path());

    window.status->append(QStringLiteral("from before"));
    QTest::keyClick(window.dir_input, Qt::Key_Return);
    QVERIFY(newest_child<IndexThread>(&window));
    QVERIFY(newest_child<IndexThread>(&window)->wait(60000));
    wait_for_paragraph(window, QStringLiteral("Indexing complete"));
    // The same run, which stores the note a second time.
    QCOMPARE(paragraphs(window.status).mid(0, by_button.size() - 1), by_button.mid(0, by_button.size() - 1));
    QCOMPARE(by_button.last(), QStringLiteral("1 document can now be searched."));
    QCOMPARE(paragraphs(window.status).last(), QStringLiteral("2 documents can now be searched."));

    // An empty field does nothing, as with the button.
    const QStringList before = paragraphs(window.status);
    window.dir_input->clear();
    QTest::keyClick(window.dir_input, Qt::Key_Return);
    QCOMPARE(paragraphs(window.status), before);
}

void TestFolderFlow::chooser_opens_at_the_typed_or_the_last_folder_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("at_typed");
    QTest::addRow("the folder typed in the field") << "typed" << true;
    QTest::addRow("an emptied field: the folder indexed last") << "" << false;
    // The chooser would offer it as a name and refuse it when accepted.
    QTest::addRow("a folder that is not there: the folder indexed last") << "typed/not there" << false;
}

void TestFolderFlow::chooser_opens_at_the_typed_or_the_last_folder()
{
    QFETCH(QString, typed);
    QFETCH(bool, at_typed);
    ScratchConfiguration scratch;
    QTemporaryDir last;
    QTemporaryDir top;
    QVERIFY(QDir(top.path()).mkdir(QStringLiteral("typed")));
    Settings(scratch.configuration.settings_file).set_last_folder(last.path());
    MainWindow window(scratch.configuration);
    window.show();
    window.dir_input->setText(typed.isEmpty() ? QString() : top.filePath(typed));
    ModalAnswerer answerer;
    QTest::mouseClick(find_button(&window, QStringLiteral("Select Directory")), Qt::LeftButton);
    QCOMPARE(answerer.file_dialogs, 1);
    QCOMPARE(canonical(answerer.file_dialog_directories.value(0)),
             canonical(at_typed ? top.filePath(typed) : last.path()));

    // Accepting a folder there fills the field with it.
    QTemporaryDir chosen;
    answerer.set_directory_answer(chosen.path());
    QTest::mouseClick(find_button(&window, QStringLiteral("Select Directory")), Qt::LeftButton);
    QCOMPARE(answerer.file_dialogs, 2);
    QCOMPARE(canonical(window.dir_input->text()), canonical(chosen.path()));
}

void TestFolderFlow::folder_indexed_last_is_offered_at_the_next_start_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("mask");
    QTest::addRow("umask 022") << QByteArray("documents") << 0022;
    QTest::addRow("umask 000") << QByteArray("documents") << 0000;
    QTest::addRow("umask 277") << QByteArray("documents") << 0277;
    QTest::addRow("a name that is not UTF-8") << QByteArray("caf\xe9") << 0022;
}

void TestFolderFlow::folder_indexed_last_is_offered_at_the_next_start()
{
    QFETCH(QByteArray, name);
    QFETCH(int, mask);
    ScratchConfiguration scratch;
    scratch.install_model();
    QTemporaryDir top;
    const QString folder = top.path() + QLatin1Char('/') + decode_file_name(name);
    const QString typed_only = top.filePath(QStringLiteral("typed but not indexed"));
    QVERIFY(QDir().mkpath(typed_only));
    QVERIFY(::mkdir(encode_file_name(folder).constData(), 0700) == 0);
    const QString &file = scratch.configuration.settings_file;
    {
        const Umask umask(mode_t(mask & 0777));
        MainWindow first(scratch.configuration);
        QCOMPARE(first.dir_input->text(), QString());
        QVERIFY(index_and_wait(first, folder).contains(QStringLiteral("Indexing complete")));
        first.dir_input->setText(typed_only);
    }
    MainWindow next(scratch.configuration);
    QCOMPARE(encode_file_name(next.dir_input->text()), encode_file_name(folder));
    // As private as the store: the file 0600, the directory made for it 0700.
    QCOMPARE(mode_of(file), 0600);
    QCOMPARE(mode_of(QFileInfo(file).path()), 0700);
}

void TestFolderFlow::folder_that_cannot_be_kept_is_reported_data()
{
    QTest::addColumn<bool>("directory_in_its_place");
    QTest::addColumn<QString>("reason");
    // Both stop a write even by root, who may write where modes forbid it.
    QTest::addRow("a directory where the settings file goes")
        << true
        << QStringLiteral("is a directory, not a settings file: Orvinta neither reads nor writes it; remove it to have "
                          "the folder indexed last remembered");
    QTest::addRow("a file where its directory goes") << false << QString::fromLocal8Bit(std::strerror(ENOTDIR));
}

// A folder that cannot be kept for the next start spoils nothing of the
// run: the failure is said on stderr, the run goes to its end, and the next
// start offers no folder.
void TestFolderFlow::folder_that_cannot_be_kept_is_reported()
{
    QFETCH(bool, directory_in_its_place);
    QFETCH(QString, reason);
    ScratchConfiguration scratch;
    scratch.install_model();
    const QString &file = scratch.configuration.settings_file;
    const QString blocked = directory_in_its_place ? file : QFileInfo(file).path();
    if (directory_in_its_place)
        QVERIFY(QDir().mkpath(file));
    else
        write_file(blocked, "in the way");
    QTemporaryDir top;
    write_file(top.filePath(QStringLiteral("note.txt")), "a note about the sea");

    QStringList status;
    QString reported;
    {
        MainWindow window(scratch.configuration);
        StderrCapture errors;
        status = index_and_wait(window, top.path());
        reported = errors.text();
    }

    QVERIFY2(status.contains(QStringLiteral("Indexing complete")), qPrintable(status.join(QLatin1Char('\n'))));
    QCOMPARE(reported, QStringLiteral("Orvinta: remembering the folder: %1: %2\n").arg(blocked, reason));
    MainWindow next(scratch.configuration);
    QCOMPARE(next.dir_input->text(), QString());
}

void TestFolderFlow::settings_that_are_not_a_file_of_their_own_are_left_alone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("says");
    QTest::addRow("the file a link to another file")
        << QStringLiteral("file link") << QStringLiteral("is a symbolic link");
    // Opening it would wait for a writer for ever.
    QTest::addRow("the file a FIFO") << QStringLiteral("fifo") << QStringLiteral("is a named pipe (FIFO)");
    QTest::addRow("the file a directory") << QStringLiteral("directory") << QStringLiteral("is a directory");
    QTest::addRow("the directory a link to another one")
        << QStringLiteral("directory link") << QStringLiteral("is a symbolic link");
    // Taken only while the settings are written, and read first.
    QTest::addRow("the writer's lock beside the file a FIFO")
        << QStringLiteral("lock fifo") << QStringLiteral("is a named pipe (FIFO)");
}

// Settings that are not a regular file in a directory of their own are
// neither read nor written: the start says so in one line and the window
// comes up, indexing says so again when it cannot remember the folder, and
// the settings, and whatever a link leads to, stay as they were.
void TestFolderFlow::settings_that_are_not_a_file_of_their_own_are_left_alone()
{
    QFETCH(QString, kind);
    QFETCH(QString, says);
    ScratchConfiguration scratch;
    scratch.install_model();
    const QString &file = scratch.configuration.settings_file;
    const QString directory = QFileInfo(file).path();
    QTemporaryDir elsewhere;
    QTemporaryDir folder;
    write_file(folder.filePath(QStringLiteral("notes.txt")), "some notes");
    // Settings of someone else's, which would be offered if they were read.
    const QString victim_dir = elsewhere.filePath(QStringLiteral("config"));
    const QString victim = victim_dir + QStringLiteral("/Orvinta.conf");
    Settings(victim).set_last_folder(elsewhere.path());
    QVERIFY(::chmod(encode_file_name(victim_dir).constData(), 0755) == 0);
    QVERIFY(::chmod(encode_file_name(victim).constData(), 0644) == 0);
    const QByteArray victim_text = read_file(victim);

    QString named = file;
    if (kind == QLatin1String("directory link")) {
        make_link(victim_dir, directory);
        named = directory;
    } else {
        QVERIFY(QDir().mkpath(directory));
        if (kind == QLatin1String("file link")) {
            make_link(victim, file);
        } else if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(encode_file_name(file).constData(), 0600), 0);
        } else if (kind == QLatin1String("lock fifo")) {
            named = file + QStringLiteral(".lock");
            QCOMPARE(::mkfifo(encode_file_name(named).constData(), 0600), 0);
        } else {
            QVERIFY(QDir().mkpath(file));
        }
    }
    const int kind_before = kind_of(file);
    const QString found = QStringLiteral("%1: %2").arg(named, says);

    std::optional<StderrCapture> errors(std::in_place);
    MainWindow window(scratch.configuration);
    const QString said_at_start = errors->text();
    if (kind == QLatin1String("lock fifo"))
        QCOMPARE(said_at_start, QString());
    else
        QVERIFY2(said_at_start.startsWith(QStringLiteral("Orvinta: ") + found) && said_at_start.count('\n') == 1,
                 qPrintable(said_at_start));
    QCOMPARE(window.dir_input->text(), QString());

    errors.emplace();
    QVERIFY(index_and_wait(window, folder.path()).contains(QStringLiteral("Indexing complete")));
    const QString said_when_indexing = errors->text();
    QVERIFY2(said_when_indexing.contains(found), qPrintable(said_when_indexing));
    QCOMPARE(kind_of(file), kind_before);
    QCOMPARE(read_file(victim), victim_text);
    QCOMPARE(mode_of(victim), 0644);
    QCOMPARE(mode_of(victim_dir), 0755);
}

void TestFolderFlow::typed_folder_is_read_as_meant_data()
{
    // "$HOME" stands for the home folder. `folder` is the one indexed and
    // kept for the next start; empty when it cannot be read.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("folder");
    QTest::addRow("a leading ~/") << "~/docs"
                                  << "$HOME/docs";
    QTest::addRow("~ alone") << "~"
                             << "$HOME";
    QTest::addRow("blanks around a path") << "  $HOME/docs \t"
                                          << "$HOME/docs";
    QTest::addRow("blanks around ~/") << " ~/docs "
                                      << "$HOME/docs";
    QTest::addRow("a name that ends in a blank, as typed") << "$HOME/spaced "
                                                           << "$HOME/spaced ";
    QTest::addRow("a folder that is not there") << " ~/gone "
                                                << "";
    QTest::addRow("a file") << "~/docs/note.txt"
                            << "";
    QTest::addRow("~ inside a path is a name") << "$HOME/docs/~"
                                               << "$HOME/docs/~";
}

void TestFolderFlow::typed_folder_is_read_as_meant()
{
    QFETCH(QString, typed);
    QFETCH(QString, folder);
    TemporaryHome home;
    typed.replace(QStringLiteral("$HOME"), home.path());
    folder.replace(QStringLiteral("$HOME"), home.path());
    write_file(home.path() + QStringLiteral("/docs/note.txt"), "a note about the sea");
    write_file(home.path() + QStringLiteral("/docs/~/tilde.txt"), "a note in a folder named ~");
    write_file(home.path() + QStringLiteral("/spaced /note.txt"), "a note in a name with a blank");
    ScratchConfiguration scratch;
    scratch.install_model();
    const QString earlier = home.path() + QStringLiteral("/docs");
    Settings(scratch.configuration.settings_file).set_last_folder(earlier);
    {
        MainWindow window(scratch.configuration);
        const QStringList status = index_and_wait(window, typed);
        if (folder.isEmpty()) {
            QCOMPARE(status.size(), 2);
            QVERIFY2(status.last().startsWith(QStringLiteral("\u274C The folder cannot be read: ")),
                     qPrintable(status.last()));
        } else {
            QVERIFY2(status.contains(QStringLiteral("Indexing complete")), qPrintable(status.join('|')));
            const QStringList indexed = status.filter(QRegularExpression(QStringLiteral("^Indexed \\d+/\\d+: ")));
            QVERIFY(!indexed.isEmpty());
            for (const QString &line : indexed)
                QVERIFY2(line.section(QStringLiteral(": "), 1).startsWith(folder + QLatin1Char('/')), qPrintable(line));
        }
    }
    // What the next start offers: the folder indexed, else the one before.
    QCOMPARE(MainWindow(scratch.configuration).dir_input->text(), folder.isEmpty() ? earlier : folder);
}

void TestFolderFlow::shortcuts_put_the_cursor_in_the_fields()
{
    ScratchConfiguration scratch;
    MainWindow window(scratch.configuration);
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.dir_input->setText(QStringLiteral("/some/folder"));
    window.search_input->setText(QStringLiteral("an earlier query"));
    window.results->setFocus();

    QTest::keyClick(window.results, Qt::Key_F, Qt::ControlModifier);
    QTRY_COMPARE(QApplication::focusWidget(), window.search_input);
    // The earlier text is selected, so typing replaces it.
    QCOMPARE(window.search_input->selectedText(), QStringLiteral("an earlier query"));
    QTest::keyClicks(window.search_input, QStringLiteral("sea"));
    QCOMPARE(window.search_input->text(), QStringLiteral("sea"));

    QTest::keyClick(window.search_input, Qt::Key_L, Qt::ControlModifier);
    QTRY_COMPARE(QApplication::focusWidget(), window.dir_input);
    QCOMPARE(window.dir_input->selectedText(), QStringLiteral("/some/folder"));
}

QTEST_MAIN(TestFolderFlow)
#include "test_ui_folder_flow.moc"
