// The hits of the last search beside the results text: from a place in the
// text to the hit's path, and the ways to open it.
#pragma once

#include <QObject>
#include <QString>

#include <optional>
#include <vector>

class QMenu;
class QPoint;
class QTextEdit;
class QWidget;

/// The hits of the last search, kept beside the results text with the
/// stretch of text each one was written to, so that a position in the text
/// leads to the stored path without reading the shown text again (a path or
/// a preview may hold line feeds, "File: " or a row of hyphens). It watches
/// the text area for what asks to open a hit: a double-click on any of its
/// lines, Enter with the text cursor in it, and the context menu; and it
/// gives the read-only area Ctrl+Home and Ctrl+End, which move the text
/// cursor to the first or last hit and into view.
class ResultHits : public QObject
{
    Q_OBJECT

public:
    /// Watches `results`, whose child it becomes.
    explicit ResultHits(QTextEdit *results);

    /// Forgets every hit; call it whenever the results text is cleared.
    void clear();
    /// The hit with the stored path `filepath` has just been written, from
    /// the text position `first_position` to the present end of the text.
    void add(const QString &filepath, int first_position);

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
    };

    void show_menu(const std::optional<QString> &filepath, const QPoint &viewport_point);

    QTextEdit *results;
    QWidget *viewport;
    /// In text order, each from its first to its last position inclusive.
    std::vector<Span> spans;
};
