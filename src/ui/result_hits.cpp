// The hits kept beside the results text, the current one, and the clicks,
// keys and menu that walk and open them (ui/result_hits.h).
#include "ui/result_hits.h"

#include "base/file_name.h"
#include "platform/browser.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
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
#include <cmath>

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
    , description_without_hits(results->accessibleDescription())
{
    // Key presses and focus reach the text area, mouse events its viewport.
    results->installEventFilter(this);
    viewport->installEventFilter(this);
    // A click, a selection or a program that puts the text cursor in a hit
    // makes it current, where the user looks; the view stays where it is.
    connect(results, &QTextEdit::cursorPositionChanged, this, [this] {
        if (const std::optional<std::size_t> index = index_at(this->results->textCursor().position()))
            make_current(*index, Scroll::Keep);
    });
}

void ResultHits::clear()
{
    spans.clear();
    current.reset();
    highlight_current();
    tell_screen_reader();
}

void ResultHits::add(const QString &filepath, const QString &score, int first_position)
{
    // The position after the last character of the text.
    const int last_position = results->document()->characterCount() - 1;
    spans.push_back({first_position, last_position, filepath, score});
}

void ResultHits::set_current(std::size_t index)
{
    if (index < spans.size())
        make_current(index, Scroll::IntoView);
}

std::optional<QString> ResultHits::current_filepath() const
{
    if (!current)
        return std::nullopt;
    return spans[*current].filepath;
}

std::optional<std::size_t> ResultHits::index_at(int position) const
{
    const auto span = std::lower_bound(spans.begin(), spans.end(), position,
                                       [](const Span &written, int wanted) { return written.last < wanted; });
    if (span == spans.end() || position < span->first)
        return std::nullopt;
    return std::size_t(span - spans.begin());
}

std::optional<std::size_t> ResultHits::index_at_point(const QPoint &point) const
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
    return index_at(cursor.position());
}

std::optional<QString> ResultHits::filepath_at(int position) const
{
    if (const std::optional<std::size_t> index = index_at(position))
        return spans[*index].filepath;
    return std::nullopt;
}

std::optional<QString> ResultHits::filepath_at_point(const QPoint &point) const
{
    if (const std::optional<std::size_t> index = index_at_point(point))
        return spans[*index].filepath;
    return std::nullopt;
}

void ResultHits::make_current(std::size_t index, Scroll scroll)
{
    const bool changed = current != index;
    current = index;
    if (scroll == Scroll::IntoView) {
        // The text cursor goes along: the keyboard's context menu opens
        // there, and a screen reader reads the line it stands on.
        QTextCursor cursor(results->document());
        cursor.setPosition(spans[index].first);
        results->setTextCursor(cursor);
        scroll_into_view(index);
    }
    if (changed) {
        highlight_current();
        tell_screen_reader();
    }
}

std::size_t ResultHits::page_from(std::size_t from, bool down) const
{
    // As far as one view's height, and always at least one hit.
    const double page = viewport->height();
    const double top = top_of(from);
    std::size_t to = from;
    if (down) {
        while (to + 1 < spans.size() && top_of(to + 1) - top <= page)
            ++to;
        return to == from ? std::min(from + 1, spans.size() - 1) : to;
    }
    while (to > 0 && top - top_of(to - 1) <= page)
        --to;
    return to == from && from > 0 ? from - 1 : to;
}

double ResultHits::top_of(std::size_t index) const
{
    const QTextDocument *text = results->document();
    return text->documentLayout()->blockBoundingRect(text->findBlock(spans[index].first)).top();
}

double ResultHits::bottom_of(std::size_t index) const
{
    const QTextDocument *text = results->document();
    return text->documentLayout()->blockBoundingRect(text->findBlock(spans[index].last)).bottom();
}

void ResultHits::scroll_into_view(std::size_t index)
{
    QScrollBar *bar = results->verticalScrollBar();
    // The first and the last hit take the text's margins along.
    if (index == 0) {
        bar->setValue(bar->minimum());
        return;
    }
    if (index + 1 == spans.size()) {
        bar->setValue(bar->maximum());
        return;
    }
    const int top = int(top_of(index));
    const int bottom = int(std::ceil(bottom_of(index)));
    const int height = viewport->height();
    // A hit taller than the view shows its beginning.
    if (top < bar->value())
        bar->setValue(top);
    else if (bottom > bar->value() + height)
        bar->setValue(std::min(top, bottom - height));
}

// In the palette's colours for a selection, across the area's whole width;
// dimmed as the palette dims a selection while the area has no focus.
void ResultHits::highlight_current()
{
    QList<QTextEdit::ExtraSelection> highlights;
    if (current) {
        QTextEdit::ExtraSelection hit;
        hit.cursor = QTextCursor(results->document());
        hit.cursor.setPosition(spans[*current].first);
        hit.cursor.setPosition(spans[*current].last, QTextCursor::KeepAnchor);
        const QPalette::ColorGroup group = results->hasFocus() ? QPalette::Active : QPalette::Inactive;
        hit.format.setBackground(results->palette().brush(group, QPalette::Highlight));
        hit.format.setForeground(results->palette().brush(group, QPalette::HighlightedText));
        hit.format.setProperty(QTextFormat::FullWidthSelection, true);
        // A selection is drawn across the width on every line but the one it
        // ends in: that line, the rule, is the line of a cursor at its end.
        QTextEdit::ExtraSelection last_line = hit;
        last_line.cursor.clearSelection();
        highlights << hit << last_line;
    }
    results->setExtraSelections(highlights);
}

// The area's description names the current hit, its place, score and path;
// while the area has the focus, a focus event makes a screen reader read it
// again, as it does for the current row of a list.
void ResultHits::tell_screen_reader()
{
    if (!current) {
        results->setAccessibleDescription(description_without_hits);
        return;
    }
    const Span &hit = spans[*current];
    results->setAccessibleDescription(
        QStringLiteral("Hit %1 of %2, score %3: %4")
            .arg(QString::number(*current + 1), QString::number(spans.size()), hit.score, display_text(hit.filepath)));
    if (results->hasFocus()) {
        QAccessibleEvent focus(results, QAccessible::Focus);
        QAccessible::updateAccessibility(&focus);
    }
}

bool ResultHits::walk(const QKeyEvent &key)
{
    if (!current)
        return false;
    const Qt::KeyboardModifiers modifiers = key.modifiers() & ~Qt::KeypadModifier;
    const std::size_t last = spans.size() - 1;
    std::size_t to = *current;
    switch (key.key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        if (modifiers != Qt::NoModifier)
            return false;
        if (key.key() == Qt::Key_Up)
            to = to > 0 ? to - 1 : 0;
        else if (key.key() == Qt::Key_Down)
            to = std::min(to + 1, last);
        else
            to = page_from(to, key.key() == Qt::Key_PageDown);
        break;
    case Qt::Key_Home:
    case Qt::Key_End:
        // Ctrl+Home and Ctrl+End too, as in any text.
        if (modifiers != Qt::NoModifier && modifiers != Qt::ControlModifier)
            return false;
        to = key.key() == Qt::Key_Home ? 0 : last;
        break;
    default:
        return false;
    }
    make_current(to, Scroll::IntoView);
    return true;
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
        if (const std::optional<std::size_t> index = index_at_point(mouse->position().toPoint())) {
            make_current(*index, Scroll::Keep);
            emit open_requested(spans[*index].filepath);
            return true;
        }
        break;
    }
    case QEvent::KeyPress: {
        if (watched != results)
            break;
        const auto *key = static_cast<QKeyEvent *>(event);
        if (walk(*key))
            return true;
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (!enter || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            break;
        if (const std::optional<QString> hit = current_filepath()) {
            emit open_requested(*hit);
            return true;
        }
        break;
    }
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::PaletteChange:
        if (watched == results)
            highlight_current();
        break;
    case QEvent::ContextMenu: {
        if (watched != results && watched != viewport)
            break;
        // The text area's own menu, with the hit's entries on top.
        const auto *request = static_cast<QContextMenuEvent *>(event);
        if (request->reason() == QContextMenuEvent::Keyboard) {
            show_menu(current_filepath(), results->cursorRect().center());
        } else {
            const QPoint point = watched == viewport ? request->pos() : viewport->mapFrom(results, request->pos());
            const std::optional<std::size_t> index = index_at_point(point);
            if (index)
                make_current(*index, Scroll::Keep);
            show_menu(index ? std::optional<QString>(spans[*index].filepath) : std::nullopt, point);
        }
        return true;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
