// Answering the modal boxes and dialogs of a headless test.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

/// A box whose property of this name is true is answered by another helper
/// (has_model's "Not Ready" box): no ModalAnswerer records or answers it.
inline constexpr char ANSWERED_ELSEWHERE[] = "answered_elsewhere";

/// Answers the modal boxes and dialogs that a command opens, so that
/// headless tests never wait for a person. Every box it sees is recorded.
class ModalAnswerer : public QObject
{
    Q_OBJECT

public:
    struct Seen
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        /// Whether the box shows its text as it is rather than as HTML.
        bool as_plain_text = false;
        /// Whether the whole box, buttons included, was no larger than its
        /// screen's available area.
        bool fits_screen = false;
    };

    /// `answer` is the button pressed in message boxes; a button that the box
    /// lacks closes it with Escape.
    explicit ModalAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok);

    void set_answer(QMessageBox::StandardButton answer) { button = answer; }
    /// Runs `action` on each message box just before it is answered.
    void set_before_answer(std::function<void(const Seen &)> action) { before_answer = std::move(action); }
    /// A directory chooser is accepted with this directory; an empty text
    /// cancels it (the default).
    void set_directory_answer(const QString &directory) { directory_answer = directory; }

    QList<Seen> seen;
    int file_dialogs = 0;
    /// The directory each directory chooser showed when it opened.
    QStringList file_dialog_directories;

private:
    void poll();

    QMessageBox::StandardButton button;
    std::function<void(const Seen &)> before_answer;
    QString directory_answer;
    QTimer timer;
    bool already_handled(QWidget *widget);

    QList<QPointer<QWidget>> handled;
};
