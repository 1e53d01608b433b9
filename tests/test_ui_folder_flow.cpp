// The folder and the keyboard in the window: Return in the directory field
// indexes as the button does, the directory chooser opens where the user
// is, the folder indexed last is offered again at the next start (kept in a
// file only its owner may read, and only once it could be read), a typed
// "~" is the home folder and blanks around a path are dropped, and Ctrl+F
// and Ctrl+L put the cursor in the search and directory fields.
#include "base/file_name.h"
#include "services/settings.h"
#include "support/modal_answerer.h"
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
