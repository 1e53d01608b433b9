// Finding and answering modal boxes and dialogs
// (support/modal_answerer.h).
#include "support/modal_answerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QScreen>
#include <QTextDocument>

// Looks through the application's top-level windows every 10 ms and answers each visible message
// box or file dialog once. The timer also fires inside the event loop that a modal box runs, which
// is how a box gets its answer while the code that opened it is still blocked. What was found is
// recorded before the answer is given, and `handled` keeps later polls off a box that is still
// closing.
ModalAnswerer::ModalAnswerer(QMessageBox::StandardButton answer)
    : button(answer)
{
    connect(&timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    timer.start(10);
}

void ModalAnswerer::poll()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (!widget->isVisible() || already_handled(widget) || widget->property(ANSWERED_ELSEWHERE).toBool())
            continue;
        if (auto *box = qobject_cast<QMessageBox *>(widget)) {
            // Marked first: the action or the click below may run an event loop, and a poll in
            // there would answer the same box again.
            handled.append(box);
            // Where the toolkit places a box is its own affair; its size is ours.
            const QSize room = box->screen()->availableGeometry().size();
            const QSize size = box->frameGeometry().size();
            const bool fits = size.width() <= room.width() && size.height() <= room.height();
            // Under AutoText the box picks the format from the text itself, so the text counts as
            // plain only if Qt sees no markup in it.
            const bool plain = box->textFormat() == Qt::PlainText
                               || (box->textFormat() == Qt::AutoText && !Qt::mightBeRichText(box->text()));
            seen.append({box->windowTitle(), box->text(), box->icon(), plain, fits});
            if (before_answer)
                before_answer(seen.last());
            QAbstractButton *target = box->button(button);
            if (target)
                target->click();
            else
                box->reject();
        } else if (auto *dialog = qobject_cast<QFileDialog *>(widget)) {
            handled.append(dialog);
            ++file_dialogs;
            file_dialog_directories << dialog->directory().absolutePath();
            if (directory_answer.isEmpty()) {
                dialog->reject();
            } else {
                dialog->setDirectory(directory_answer);
                // QFileDialog::accept() is protected, so it is called by name through the
                // meta-object.
                QMetaObject::invokeMethod(dialog, "accept");
            }
        }
    }
}

// A box is known by its live pointer only: a later box may reuse the memory
// of one that is gone.
bool ModalAnswerer::already_handled(QWidget *widget)
{
    // QPointer turns null when its widget is destroyed; dropping those entries keeps the list
    // short.
    handled.removeIf([](const QPointer<QWidget> &known) { return known.isNull(); });
    for (const QPointer<QWidget> &known : std::as_const(handled)) {
        if (known.data() == widget)
            return true;
    }
    return false;
}
