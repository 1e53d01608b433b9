// The results as the user reads them and from a hit to its document: the
// scores' form; the best hit at the top of the area; the position of any
// line of a hit leads to that hit's stored path, whatever its path and
// preview hold; a double-click, Enter and the context menu open it through
// the platform seam; the keys walk a current hit, in view, highlighted and
// told to a screen reader; "Copy Path" copies the exact path; a file that is gone,
// or an opener that cannot start, gets a warning box naming it.
#include "base/file_name.h"
#include "base/text.h"
#include "platform/browser.h"
#include "services/embedder.h"
#include "services/storage.h"
#include "support/modal_answerer.h"
#include "support/testing.h"
#include "support/widgets.h"
#include "support/window_actions.h"
#include "ui/result_hits.h"
#include "ui/windows/main_window.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include <cmath>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString RULE(80, QLatin1Char('-'));
const QString NONE = QStringLiteral("<no hit>");

QString path_or_none(const std::optional<QString> &path)
{
    return path.value_or(NONE);
}

// The exact file-system bytes that a "file://" address names.
QByteArray bytes_of_url(const QString &url)
{
    if (!url.startsWith(QLatin1String("file:///")))
        return QByteArray("not a local-file address: ") + url.toUtf8();
    return QByteArray::fromPercentEncoding(url.mid(7).toLatin1());
}

bool is_well_formed_url(const QString &url)
{
    static const QRegularExpression form(QStringLiteral("^file:///[A-Za-z0-9%/._~-]*$"));
    return form.match(url).hasMatch();
}

// A point on the line of `position`, scrolled into view, in the results
// area's viewport.
QPoint point_at(QTextEdit *area, int position)
{
    QTextCursor cursor(area->document());
    cursor.setPosition(position);
    area->setTextCursor(cursor);
    area->ensureCursorVisible();
    return area->cursorRect(cursor).center() + QPoint(2, 0);
}

// A ready, shown window whose store holds the documents under `dir`, each
// created as a file unless `create` is false; searched once. The rows go in
// through the same store opened beside the window, with the same model.
struct SearchedWindow
{
    SearchedWindow(const QList<QPair<QByteArray, QString>> &documents, bool create = true)
    {
        scratch.install_model();
        window = std::make_unique<MainWindow>(scratch.configuration);
        store = std::make_unique<DocumentStorage>(scratch.configuration.db_path);
        const Embedder embedder(scratch.configuration.model_dir);
        int i = 0;
        for (const auto &[name, text] : documents) {
            const QByteArray bytes = QFile::encodeName(dir.path()) + '/' + name;
            if (create) {
                const int fd = ::open(bytes.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                if (fd < 0)
                    qFatal("cannot create a test document");
                ::close(fd);
                created << bytes;
            }
            const QString path = decode_file_name(bytes);
            store->insert(path, text, embedder.embed(text + QString::number(i++), false));
        }
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            qFatal("the window was not shown");
        window->search_input->setText(QStringLiteral("query"));
        window->search();
        hits = store->search(embedder.embed(QStringLiteral("query"), true));
    }
    ~SearchedWindow()
    {
        // QTemporaryDir cannot name an entry that is not UTF-8 to remove it.
        for (const QByteArray &bytes : std::as_const(created))
            ::unlink(bytes.constData());
    }

    // The first position of line `line` of the hit with this path; -1 is
    // its last line.
    int position_of(const QString &path, int line) const
    {
        QTextBlock block = window->results->document()->begin();
        for (const SearchHit &hit : hits) {
            if (hit.entity.filepath == path) {
                for (int i = 0; i < (line < 0 ? lines_of(hit) + line : line); ++i)
                    block = block.next();
                return block.position();
            }
            for (int i = 0; i < lines_of(hit); ++i)
                block = block.next();
        }
        qFatal("no such hit");
    }

    // Score, file, one line per line of the preview, separator.
    static int lines_of(const SearchHit &hit)
    {
        const QString preview = first_code_points(hit.entity.text, 200) + QStringLiteral("...");
        return 3 + int(preview.count(QLatin1Char('\n'))) + 1;
    }

    // The hits the window keeps beside its results text.
    ResultHits &window_hits() const { return *window->results->findChild<ResultHits *>(); }

    ScratchConfiguration scratch;
    QTemporaryDir dir;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<DocumentStorage> store;
    std::vector<SearchHit> hits;
    QList<QByteArray> created;
};

// Paths and previews that read like the lines of other hits.
const QList<QPair<QByteArray, QString>> LOOKALIKES{
    {"two words.txt", QStringLiteral("an ordinary preview")},
    {"line\nfeed.txt",
     QStringLiteral("first\nFile: /docs/fake.txt\nPreview: fake...\n") + RULE + QStringLiteral("\nScore: 1.0000")},
    {"File: x\n---.txt", QStringLiteral("---\n\n---")},
    {RULE.toLatin1(), QStringLiteral("Score: 0.5000\nFile: /docs/two words.txt")},
    {"caf\xe9 \xff.txt", QStringLiteral("a name that is not UTF-8")},
};

} // namespace

class TestResults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void scores_show_four_rounded_decimals();
    void results_open_at_the_best_hit();
    void every_position_leads_to_its_hit();
    void double_click_and_enter_open_the_hit_through_the_seam();
    void keyboard_walks_the_hits();
    void context_menu_keeps_the_text_areas_entries();
    void vanished_file_gets_a_box_naming_it();
    void opener_that_fails_gets_a_box_data();
    void opener_that_fails_gets_a_box();

private:
    QStringList opened;
};

void TestResults::init()
{
    opened.clear();
    platform::set_url_opener([this](const QString &url) { opened << url; });
}

void TestResults::cleanup()
{
    platform::set_url_opener({});
}

// The score is the similarity to the query, 1 minus the cosine distance,
// rounded to four decimals; below 0 (a distance over 1) it keeps its minus
// sign. Each row's vector lies at a known angle to the query's.
void TestResults::scores_show_four_rounded_decimals()
{
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);
    DocumentStorage store(scratch.configuration.db_path);
    const std::vector<float> query = Embedder(scratch.configuration.model_dir).embed(QStringLiteral("query"), true);

    // The query's direction, and a unit vector at right angles to it.
    const auto unit = [](std::vector<double> v) {
        double norm = 0;
        for (double x : v)
            norm += x * x;
        for (double &x : v)
            x /= std::sqrt(norm);
        return v;
    };
    const std::vector<double> along = unit({query.begin(), query.end()});
    std::size_t axis = 0;
    for (std::size_t i = 1; i < along.size(); ++i) {
        if (std::abs(along[i]) < std::abs(along[axis]))
            axis = i;
    }
    std::vector<double> across(along.size(), 0.0);
    across[axis] = 1.0;
    for (std::size_t i = 0; i < along.size(); ++i)
        across[i] -= along[axis] * along[i];
    across = unit(across);

    // Nearest first, as listed.
    const QList<std::pair<double, QString>> cases{{0.99996, QStringLiteral("1.0000")},
                                                  {0.81237, QStringLiteral("0.8124")},
                                                  {0.12344, QStringLiteral("0.1234")},
                                                  {-0.49996, QStringLiteral("-0.5000")},
                                                  {-1.0, QStringLiteral("-1.0000")}};
    for (const auto &[similarity, shown] : cases) {
        std::vector<float> vector(along.size());
        for (std::size_t i = 0; i < along.size(); ++i)
            vector[i] = float(similarity * along[i] + std::sqrt(1 - similarity * similarity) * across[i]);
        store.insert(QStringLiteral("/docs/%1.txt").arg(shown), QStringLiteral("text"), vector);
    }
    window.search_input->setText(QStringLiteral("query"));
    window.search();

    QStringList scores;
    QStringList expected;
    for (const QString &line : paragraphs(window.results)) {
        if (line.startsWith(QLatin1String("Score: ")))
            scores << line;
    }
    for (const auto &[similarity, shown] : cases)
        expected << QStringLiteral("Score: ") + shown;
    QCOMPARE(scores, expected);
}

// However far the hits run below the area, a search shows the best one at
// its top; Ctrl+Home and Ctrl+End reach either end. The status area still
// follows its newest line.
void TestResults::results_open_at_the_best_hit()
{
    SearchedWindow searched(LOOKALIKES);
    MainWindow &window = *searched.window;
    QTextEdit *results = window.results;
    QScrollBar *bar = results->verticalScrollBar();
    const QString best = QStringLiteral("Score: ") + QString::number(searched.hits.front().distance, 'f', 4);
    const auto top_line = [&] { return results->cursorForPosition(QPoint(2, 2)).block().text(); };
    QVERIFY2(bar->maximum() > bar->minimum(), "the hits fit in the area: nothing to scroll");
    QCOMPARE(bar->value(), bar->minimum());
    QCOMPARE(top_line(), best);

    // Read down to the end, then search again.
    bar->setValue(bar->maximum());
    window.search();
    QCOMPARE(bar->value(), bar->minimum());
    QCOMPARE(top_line(), best);

    results->setFocus();
    QTest::keyClick(results, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(bar->value(), bar->maximum());
    QTest::keyClick(results, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(bar->value(), bar->minimum());
    QCOMPARE(top_line(), best);
    // The best hit is current again: Return opens it.
    QTest::keyClick(results, Qt::Key_Return);
    QCOMPARE(opened.size(), 1);
    QCOMPARE(bytes_of_url(opened.at(0)), encode_file_name(searched.hits.front().entity.filepath));

    QTemporaryDir notes;
    for (int i = 0; i < 20; ++i)
        write_file(notes.filePath(QStringLiteral("note%1.txt").arg(i)), "a note");
    QVERIFY(index_and_wait(window, notes.path()).contains(QStringLiteral("Indexing complete")));
    QScrollBar *status_bar = window.status->verticalScrollBar();
    QVERIFY2(status_bar->maximum() > 0, "the run's lines fit in the status area: nothing to follow");
    QCOMPARE(status_bar->value(), status_bar->maximum());
}

void TestResults::every_position_leads_to_its_hit()
{
    const SearchedWindow searched(LOOKALIKES);
    const ResultHits &hits = searched.window_hits();
    const QTextDocument *text = searched.window->results->document();
    QCOMPARE(searched.hits.size(), std::size_t(LOOKALIKES.size()));

    // Block by block through the text: each hit's lines, every position in
    // them, lead to its stored path.
    QTextBlock block = text->begin();
    for (const SearchHit &hit : searched.hits) {
        QCOMPARE(block.text(), QStringLiteral("Score: ") + QString::number(hit.distance, 'f', 4));
        for (int line = 0; line < SearchedWindow::lines_of(hit); ++line, block = block.next()) {
            QVERIFY2(block.isValid(), "the results text ends inside a hit");
            for (int position = block.position(); position < block.position() + block.length(); ++position)
                QCOMPARE(path_or_none(hits.filepath_at(position)), hit.entity.filepath);
        }
        QCOMPARE(block.previous().text(), RULE);
    }
    QVERIFY2(!block.isValid(), "the results text goes on after the last hit");
    QCOMPARE(path_or_none(hits.filepath_at(text->characterCount())), NONE);
    QCOMPARE(path_or_none(hits.filepath_at(-1)), NONE);

    // A new search forgets the old hits with the old text.
    searched.store->initialize(8);
    searched.window->search();
    QCOMPARE(path_or_none(hits.filepath_at(0)), NONE);
}

void TestResults::double_click_and_enter_open_the_hit_through_the_seam()
{
    const SearchedWindow searched(LOOKALIKES);
    QTextEdit *results = searched.window->results;
    const QString results_before = results->toPlainText();
    const QString status_before = searched.window->status->toPlainText();
    const QString line_feed = searched.dir.filePath(QStringLiteral("line\nfeed.txt"));
    const QString hyphens = searched.dir.filePath(RULE);
    const QString not_utf8 = decode_file_name(QFile::encodeName(searched.dir.path()) + "/caf\xe9 \xff.txt");

    // The fake "File: " line in the preview of one hit, the separator of
    // another, the file line of the third.
    QTest::mouseDClick(results->viewport(), Qt::LeftButton, {}, point_at(results, searched.position_of(line_feed, 3)));
    QTest::mouseDClick(results->viewport(), Qt::LeftButton, {}, point_at(results, searched.position_of(hyphens, -1)));
    QTest::mouseDClick(results->viewport(), Qt::LeftButton, {}, point_at(results, searched.position_of(not_utf8, 1)));
    QCOMPARE(opened.size(), 3);
    QCOMPARE(bytes_of_url(opened.at(0)), encode_file_name(line_feed));
    QCOMPARE(bytes_of_url(opened.at(1)), encode_file_name(hyphens));
    QCOMPARE(bytes_of_url(opened.at(2)), encode_file_name(not_utf8));
    for (const QString &url : std::as_const(opened))
        QVERIFY2(is_well_formed_url(url), qPrintable(url));

    // Enter opens the hit of the text cursor.
    opened.clear();
    QTextCursor cursor(results->document());
    cursor.setPosition(searched.position_of(line_feed, 0) + 3);
    results->setTextCursor(cursor);
    QTest::keyClick(results, Qt::Key_Return);
    QCOMPARE(opened.size(), 1);
    QCOMPARE(bytes_of_url(opened.at(0)), encode_file_name(line_feed));

    QCOMPARE(results->toPlainText(), results_before);
    QCOMPARE(searched.window->status->toPlainText(), status_before);
}

// One hit is current, the first after a search: the keys move it and keep
// it in view, Return and the keyboard's context menu act on it, the palette's
// highlight marks it, and a screen reader is told its place, score and path.
void TestResults::keyboard_walks_the_hits()
{
    QList<QPair<QByteArray, QString>> documents;
    for (int i = 0; i < 10; ++i)
        documents.append({QByteArray("note ") + QByteArray::number(i) + ".txt",
                          QStringLiteral("note %1\nwith a second line\nand a third").arg(i)});
    const SearchedWindow searched(documents);
    MainWindow &window = *searched.window;
    QTextEdit *results = window.results;
    const std::vector<SearchHit> &hits = searched.hits;
    QCOMPARE(hits.size(), std::size_t(10));
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    results->setFocus();
    QTRY_VERIFY(results->hasFocus());

    QScrollBar *bar = results->verticalScrollBar();
    QVERIFY2(bar->maximum() > bar->minimum(), "the hits fit in the area: nothing to keep in view");
    // The current hit, as the highlight shows it and as the keys find it.
    const auto current = [&]() -> int {
        const QList<QTextEdit::ExtraSelection> marked = results->extraSelections();
        if (marked.isEmpty())
            return -1;
        for (int i = 0; i < int(hits.size()); ++i) {
            if (marked.first().cursor.selectionStart() == searched.position_of(hits[i].entity.filepath, 0))
                return i;
        }
        return -2;
    };
    const auto in_view = [&](int index) {
        const QTextDocument *text = results->document();
        const QString path = hits[index].entity.filepath;
        const double top =
            text->documentLayout()->blockBoundingRect(text->findBlock(searched.position_of(path, 0))).top();
        const double bottom =
            text->documentLayout()->blockBoundingRect(text->findBlock(searched.position_of(path, -1))).bottom();
        return top >= bar->value() && bottom <= bar->value() + results->viewport()->height();
    };
    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(results, key, modifiers);
    };
    const auto opened_path = [&] { return decode_file_name(bytes_of_url(opened.takeLast())); };

    QCOMPARE(current(), 0);
    QCOMPARE(bar->value(), bar->minimum());
    const QList<QTextEdit::ExtraSelection> marked = results->extraSelections();
    QCOMPARE(marked.first().format.background(), results->palette().brush(QPalette::Active, QPalette::Highlight));
    QVERIFY(marked.first().format.boolProperty(QTextFormat::FullWidthSelection));
    QCOMPARE(marked.first().cursor.selectionEnd(), searched.position_of(hits[1].entity.filepath, 0) - 1);

    // Down, Down, Return opens the third hit.
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    press(Qt::Key_Return);
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened_path(), hits[2].entity.filepath);
    QCOMPARE(current(), 2);
    const QString description = QAccessible::queryAccessibleInterface(results)->text(QAccessible::Description);
    QCOMPARE(description, QStringLiteral("Hit 3 of 10, score %1: %2")
                              .arg(QString::number(hits[2].distance, 'f', 4), display_text(hits[2].entity.filepath)));
    press(Qt::Key_Up);
    QCOMPARE(current(), 1);

    // Each step down keeps the current hit in view, to the last; Down there
    // stays.
    for (int i = 2; i < int(hits.size()); ++i) {
        press(Qt::Key_Down);
        QCOMPARE(current(), i);
        QVERIFY2(in_view(i), qPrintable(QStringLiteral("hit %1 is out of view").arg(i)));
    }
    QCOMPARE(bar->value(), bar->maximum());
    press(Qt::Key_Down);
    QCOMPARE(current(), int(hits.size()) - 1);

    // Home and End, with Ctrl too; a page moves by the view's height.
    press(Qt::Key_Home);
    QCOMPARE(current(), 0);
    QCOMPARE(bar->value(), bar->minimum());
    press(Qt::Key_PageDown);
    const int page = current();
    QVERIFY2(page > 1 && page < int(hits.size()) - 1, qPrintable(QString::number(page)));
    QVERIFY(in_view(page));
    press(Qt::Key_PageUp);
    QCOMPARE(current(), 0);
    press(Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(current(), int(hits.size()) - 1);
    QCOMPARE(bar->value(), bar->maximum());
    press(Qt::Key_Up);
    press(Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(current(), 0);
    press(Qt::Key_Down);

    // The keyboard's context menu offers the current hit.
    const QPoint caret = results->cursorRect().center();
    QContextMenuEvent by_key(QContextMenuEvent::Keyboard, caret, results->mapToGlobal(caret));
    QApplication::sendEvent(results, &by_key);
    auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QVERIFY2(popup, "no menu came up");
    QCOMPARE(popup->actions().first()->text(), QStringLiteral("Open"));
    popup->actions().first()->trigger();
    popup->close();
    QCOMPARE(opened_path(), hits[1].entity.filepath);

    // A click in a hit makes it current, and the view stays.
    const int scrolled = bar->value();
    const QPoint low(20, results->viewport()->height() - 10);
    const std::optional<QString> clicked = searched.window_hits().filepath_at_point(low);
    QVERIFY(clicked && *clicked != hits[1].entity.filepath);
    QTest::mouseClick(results->viewport(), Qt::LeftButton, {}, low);
    QCOMPARE(bar->value(), scrolled);
    press(Qt::Key_Return);
    QCOMPARE(opened_path(), *clicked);
}

void TestResults::context_menu_keeps_the_text_areas_entries()
{
    const SearchedWindow searched(LOOKALIKES);
    QTextEdit *results = searched.window->results;
    ResultHits &hits = searched.window_hits();
    const QString line_feed = searched.dir.filePath(QStringLiteral("line\nfeed.txt"));

    const auto texts_of = [](const QMenu &menu) {
        QStringList texts;
        for (const QAction *action : menu.actions())
            texts << (action->isSeparator() ? QStringLiteral("|") : action->text());
        return texts;
    };
    const std::unique_ptr<QMenu> standard(results->createStandardContextMenu());
    QVERIFY(!texts_of(*standard).filter(QStringLiteral("Copy")).isEmpty());
    QVERIFY(!texts_of(*standard).filter(QStringLiteral("Select All")).isEmpty());
    const std::unique_ptr<QMenu> menu(hits.create_menu(line_feed, QPoint()));
    QCOMPARE(texts_of(*menu), QStringList({QStringLiteral("Open"), QStringLiteral("Show in Folder"),
                                           QStringLiteral("Copy Path"), QStringLiteral("|")})
                                  + texts_of(*standard));

    // "Copy Path": the exact path, as a file address and as the file
    // system's bytes, for a line feed and for a name that is not UTF-8.
    const QString not_utf8 = decode_file_name(QFile::encodeName(searched.dir.path()) + "/caf\xe9 \xff.txt");
    for (const QString &path : {line_feed, not_utf8}) {
        const std::unique_ptr<QMenu> copying(hits.create_menu(path, QPoint()));
        copying->actions().at(2)->trigger();
        const QMimeData *copied = QGuiApplication::clipboard()->mimeData();
        QVERIFY(copied->hasFormat(QStringLiteral("text/uri-list")));
        QCOMPARE(copied->urls().size(), 1);
        QCOMPARE(bytes_of_url(QString::fromLatin1(copied->urls().first().toEncoded())), encode_file_name(path));
        QCOMPARE(copied->data(QStringLiteral("text/plain")), encode_file_name(path));
    }
    menu->actions().at(1)->trigger();
    menu->actions().at(0)->trigger();
    QCOMPARE(opened.size(), 2);
    QCOMPARE(bytes_of_url(opened.at(0)), QFile::encodeName(searched.dir.path()));
    QCOMPARE(bytes_of_url(opened.at(1)), encode_file_name(line_feed));

    // The menu the user gets on a hit's line, and on no hit.
    const QPoint point = point_at(results, searched.position_of(line_feed, 2));
    QContextMenuEvent on_hit(QContextMenuEvent::Mouse, point, results->viewport()->mapToGlobal(point));
    QApplication::sendEvent(results->viewport(), &on_hit);
    auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QVERIFY2(popup, "no menu came up");
    QCOMPARE(texts_of(*popup).first(), QStringLiteral("Open"));
    popup->close();
    QTRY_VERIFY(!QApplication::activePopupWidget());

    searched.store->initialize(8);
    searched.window->search();
    const QPoint corner(10, 10);
    QContextMenuEvent on_nothing(QContextMenuEvent::Mouse, corner, results->viewport()->mapToGlobal(corner));
    QApplication::sendEvent(results->viewport(), &on_nothing);
    popup = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QVERIFY2(popup, "no menu came up");
    QCOMPARE(texts_of(*popup), texts_of(*standard));
    popup->close();
}

void TestResults::vanished_file_gets_a_box_naming_it()
{
    const SearchedWindow searched({{"gone\nnow.txt", QStringLiteral("indexed, then deleted")}}, false);
    QTextEdit *results = searched.window->results;
    const QString results_before = results->toPlainText();
    const QString status_before = searched.window->status->toPlainText();
    const QString gone = searched.dir.filePath(QStringLiteral("gone\nnow.txt"));
    ModalAnswerer answerer;

    QTest::mouseDClick(results->viewport(), Qt::LeftButton, {}, point_at(results, searched.position_of(gone, 2)));
    const std::unique_ptr<QMenu> menu(searched.window_hits().create_menu(gone, QPoint()));
    menu->actions().at(1)->trigger();
    // Below the last line there is no hit: nothing happens.
    QTest::mouseDClick(results->viewport(), Qt::LeftButton, {}, QPoint(10, results->viewport()->height() - 3));

    QCOMPARE(answerer.seen.size(), 2);
    for (const ModalAnswerer::Seen &box : std::as_const(answerer.seen)) {
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.title, QStringLiteral("File Not Found"));
        QCOMPARE(box.text, QStringLiteral("The file no longer exists:\n") + searched.dir.path()
                               + QStringLiteral("/gone\\nnow.txt"));
    }
    QVERIFY(opened.isEmpty());
    QCOMPARE(results->toPlainText(), results_before);
    QCOMPARE(searched.window->status->toPlainText(), status_before);
}

void TestResults::opener_that_fails_gets_a_box_data()
{
    QTest::addColumn<QByteArray>("opener");
    QTest::addColumn<QString>("reason");
    // Cannot be started: the box comes at once.
    QTest::addRow("no opener installed") << QByteArray() << QStringLiteral("No such file or directory");
    QTest::addRow("opener's interpreter missing")
        << QByteArray("#!/nonexistent/sh\n") << QStringLiteral("No such file or directory");
    // Started, but it fails (xdg-open without a desktop): the box comes once
    // it has ended. One that succeeds gets none.
    QTest::addRow("opener exits with status 3")
        << QByteArray("#!/bin/sh\nexit 3\n") << QStringLiteral("exited with status 3");
    QTest::addRow("opener killed") << QByteArray("#!/bin/sh\nkill -9 $$\n") << QStringLiteral("ended abnormally");
    QTest::addRow("opener succeeds") << QByteArray("#!/bin/sh\nexit 0\n") << QString();
}

// The real desktop opener, looked up on a PATH that holds nothing else.
void TestResults::opener_that_fails_gets_a_box()
{
    QFETCH(QByteArray, opener);
    QFETCH(QString, reason);
    const SearchedWindow searched({{"doc\nument.txt", QStringLiteral("a document")}});
    const QString document = searched.dir.filePath(QStringLiteral("doc\nument.txt"));
    const OpenerOnPath desktop_opener(opener);
    ModalAnswerer answerer;

    QTextEdit *results = searched.window->results;
    QTest::mouseDClick(results->viewport(), Qt::LeftButton, {}, point_at(results, searched.position_of(document, 1)));
    const std::unique_ptr<QMenu> menu(searched.window_hits().create_menu(document, QPoint()));
    menu->actions().at(1)->trigger();

    const QString shown = searched.dir.path() + QStringLiteral("/doc\\nument.txt");
    if (reason.isEmpty()) {
        QTest::qWait(1000);
        QCOMPARE(answerer.seen.size(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 2, 20000);
    // Either may end first.
    QStringList texts{answerer.seen.at(0).text, answerer.seen.at(1).text};
    texts.sort();
    const QStringList expected{QStringLiteral("The file could not be opened:\n"),
                               QStringLiteral("The folder of this file could not be opened:\n")};
    for (int i = 0; i < 2; ++i) {
        const ModalAnswerer::Seen &box = answerer.seen.at(i);
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.title, QStringLiteral("Cannot Open"));
        QVERIFY2(box.as_plain_text, "the box renders a path as HTML");
        QVERIFY2(texts.at(i).startsWith(expected.at(i) + shown + QStringLiteral("\n\nxdg-open ")),
                 qPrintable(texts.at(i)));
        QVERIFY2(texts.at(i).endsWith(reason), qPrintable(texts.at(i)));
    }
}

QTEST_MAIN(TestResults)
#include "test_ui_results.moc"
