// The hits kept beside the results text, and the clicks, keys and menu that
// open them (ui/result_hits.h).
#include "ui/result_hits.h"

#include "base/file_name.h"
#include "platform/browser.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>

#include <algorithm>

namespace {

// The path exactly as the file system has it: as a file address for what
// takes files, and as text of the file-system bytes, so that a name that
// is not UTF-8 is not turned into another one and a line feed in a name
// stays (it is part of the path).
void copy_exact_path(const QString &path)
{
    auto *copied = new QMimeData;
    copied->setUrls({QUrl(platform::local_file_url(path))});
    copied->setData(QStringLiteral("text/plain"), encode_file_name(path));
    QGuiApplication::clipboard()->setMimeData(copied);
}

} // namespace

ResultHits::ResultHits(QTextEdit *results)
    : QObject(results)
    , results(results)
    , viewport(results->viewport())
{
    // Key presses reach the text area, mouse events its viewport.
    results->installEventFilter(this);
    viewport->installEventFilter(this);
}

void ResultHits::clear()
{
    spans.clear();
}

void ResultHits::add(const QString &filepath, int first_position)
{
    // The position after the last character of the text.
    const int last_position = results->document()->characterCount() - 1;
    spans.push_back({first_position, last_position, filepath});
}

std::optional<QString> ResultHits::filepath_at(int position) const
{
    const auto span = std::lower_bound(spans.begin(), spans.end(), position,
                                       [](const Span &written, int wanted) { return written.last < wanted; });
    if (span == spans.end() || position < span->first)
        return std::nullopt;
    return span->filepath;
}

std::optional<QString> ResultHits::filepath_at_point(const QPoint &point) const
{
    if (spans.empty())
        return std::nullopt;
    // The nearest position to a point below the text is its end: only a
    // point within the height of that position's line counts.
    const QTextCursor cursor = results->cursorForPosition(point);
    const QRectF line = results->document()->documentLayout()->blockBoundingRect(cursor.block());
    const double y = point.y() + results->verticalScrollBar()->value();
    if (y < line.top() || y >= line.bottom())
        return std::nullopt;
    return filepath_at(cursor.position());
}

QMenu *ResultHits::create_menu(const std::optional<QString> &filepath, const QPoint &document_point)
{
    QMenu *menu = results->createStandardContextMenu(document_point);
    if (!filepath)
        return menu;
    const QString path = *filepath;
    auto *open = new QAction(QStringLiteral("Open"), menu);
    connect(open, &QAction::triggered, this, [this, path] { emit open_requested(path); });
    auto *show_in_folder = new QAction(QStringLiteral("Show in Folder"), menu);
    connect(show_in_folder, &QAction::triggered, this, [this, path] { emit show_in_folder_requested(path); });
    auto *copy_path = new QAction(QStringLiteral("Copy Path"), menu);
    connect(copy_path, &QAction::triggered, this, [path] { copy_exact_path(path); });

    QAction *first_own = menu->actions().value(0);
    menu->insertActions(first_own, {open, show_in_folder, copy_path});
    if (first_own)
        menu->insertSeparator(first_own);
    return menu;
}

void ResultHits::show_menu(const std::optional<QString> &filepath, const QPoint &viewport_point)
{
    const QPoint scrolled(results->horizontalScrollBar()->value(), results->verticalScrollBar()->value());
    QMenu *menu = create_menu(filepath, viewport_point + scrolled);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(viewport->mapToGlobal(viewport_point));
}

bool ResultHits::eventFilter(QObject *watched, QEvent *event)
{
    // The event's type is looked at first: the text area also reports
    // events while it is being destroyed, when it must not be touched.
    switch (event->type()) {
    case QEvent::MouseButtonDblClick: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (watched != viewport || mouse->button() != Qt::LeftButton)
            break;
        if (const std::optional<QString> hit = filepath_at_point(mouse->position().toPoint())) {
            emit open_requested(*hit);
            return true;
        }
        break;
    }
    case QEvent::KeyPress: {
        const auto *key = static_cast<QKeyEvent *>(event);
        // A read-only text area leaves Ctrl+Home and Ctrl+End unanswered.
        const bool home_or_end = key->key() == Qt::Key_Home || key->key() == Qt::Key_End;
        if (watched == results && home_or_end && key->modifiers() == Qt::ControlModifier) {
            const bool home = key->key() == Qt::Key_Home;
            results->moveCursor(home ? QTextCursor::Start : QTextCursor::End);
            QScrollBar *bar = results->verticalScrollBar();
            bar->setValue(home ? bar->minimum() : bar->maximum());
            return true;
        }
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (watched != results || !enter || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            break;
        if (const std::optional<QString> hit = filepath_at(results->textCursor().position())) {
            emit open_requested(*hit);
            return true;
        }
        break;
    }
    case QEvent::ContextMenu: {
        if (watched != results && watched != viewport)
            break;
        // The text area's own menu, with the hit's entries on top.
        const auto *request = static_cast<QContextMenuEvent *>(event);
        if (request->reason() == QContextMenuEvent::Keyboard) {
            show_menu(filepath_at(results->textCursor().position()), results->cursorRect().center());
        } else {
            const QPoint point = watched == viewport ? request->pos() : viewport->mapFrom(results, request->pos());
            show_menu(filepath_at_point(point), point);
        }
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
