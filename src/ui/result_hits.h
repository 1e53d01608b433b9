// The hits of the last search beside the results text: from a place in the
// text to the hit's path, the current hit and the keys that walk the hits,
// and the ways to open one.
#pragma once

#include <QObject>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

class QKeyEvent;
class QMenu;
class QPoint;
class QTextEdit;
class QWidget;

/// The hits of the last search, kept beside the results text with the
/// stretch of text each one was written to, so that a position in the text
/// leads to the stored path without reading the shown text again (a path or
/// a preview may hold line feeds, "File: " or a row of hyphens). One hit is
/// current: shown with the palette's highlight, told to a screen reader, and
/// the one that Return and the keyboard's context menu act on. It watches
/// the text area: Up and Down, Page Up and Page Down, Home and End (with
/// Ctrl too) move the current hit and keep it in view; a click or the text
/// cursor placed in a hit makes it current; a double-click on any of its
/// lines, Return, and the context menu open it. Without hits the keys do
/// what the text area does with them.
class ResultHits : public QObject
{
    Q_OBJECT

public:
    /// Watches `results`, whose child it becomes.
    explicit ResultHits(QTextEdit *results);

    /// Forgets every hit; call it whenever the results text is cleared.
    void clear();
    /// The hit with the stored path `filepath` and the shown score `score`
    /// has just been written, from the text position `first_position` to
    /// the present end of the text.
    void add(const QString &filepath, const QString &score, int first_position);
    /// Makes the hit `index` (0 the first written) current and brings it
    /// into view: the first one after a search.
    void set_current(std::size_t index);
    /// The stored path of the current hit; none without hits.
    std::optional<QString> current_filepath() const;

    /// The stored path of the hit written at `position` of the results text.
    std::optional<QString> filepath_at(int position) const;
    /// The stored path of the hit shown under `point` of the text area's
    /// viewport; none below the last line.
    std::optional<QString> filepath_at_point(const QPoint &point) const;

    /// The text area's own context menu (its copy and select-all entries),
    /// with "Open", "Show in Folder" and "Copy Path" on top when `filepath`
    /// is given. `document_point` is where it was asked for, in the text's
    /// coordinates. The caller owns the menu.
    QMenu *create_menu(const std::optional<QString> &filepath, const QPoint &document_point);

signals:
    void open_requested(const QString &filepath);
    void show_in_folder_requested(const QString &filepath);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Span
    {
        int first = 0;
        int last = 0;
        QString filepath;
        QString score;
    };
    enum class Scroll { IntoView, Keep };

    std::optional<std::size_t> index_at(int position) const;
    std::optional<std::size_t> index_at_point(const QPoint &point) const;
    void make_current(std::size_t index, Scroll scroll);
    /// The hit that Page Down or Page Up (`down` false) moves to from `from`.
    std::size_t page_from(std::size_t from, bool down) const;
    /// Where the hit `index` begins and ends in the text's coordinates.
    double top_of(std::size_t index) const;
    double bottom_of(std::size_t index) const;
    void scroll_into_view(std::size_t index);
    void highlight_current();
    void tell_screen_reader();
    /// Moves the current hit for a key that walks the hits; false for any
    /// other key.
    bool walk(const QKeyEvent &key);
    void show_menu(const std::optional<QString> &filepath, const QPoint &viewport_point);

    QTextEdit *results;
    QWidget *viewport;
    /// What the results area says of itself while it shows no hit.
    QString description_without_hits;
    /// In text order, each from its first to its last position inclusive.
    std::vector<Span> spans;
    std::optional<std::size_t> current;
};
