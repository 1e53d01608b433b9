// What the user does with the window, for the tests of the window
// (support/window_actions.h).
#include "support/window_actions.h"

#include "base/file_name.h"
#include "support/modal_answerer.h"
#include "support/widgets.h"
#include "ui/windows/main_window.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>

namespace {

// Closes the "Not Ready" box as it is shown, before the next poll of any
// ModalAnswerer, and remembers that it came.
class NotReadyCloser : public QObject
{
public:
    bool seen = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The filter sits on the application, so events of every object pass through here; the
        // cast gives null for anything but a message box.
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (event->type() == QEvent::Show && box && box->windowTitle() == QLatin1String("Not Ready")) {
            seen = true;
            box->setProperty(ANSWERED_ELSEWHERE, true);
            // Rejecting waits for the next turn of the event loop, as the box is still being shown
            // here. With the box as context, the call is dropped if the box is destroyed first.
            QTimer::singleShot(0, box, &QDialog::reject);
        }
        return false;
    }
};

} // namespace

QStringList index_and_wait(MainWindow &window, const QString &directory)
{
    window.dir_input->setText(directory);
    QTest::mouseClick(find_button(&window, QStringLiteral("Index Directory")), Qt::LeftButton);
    // Turns null when the worker is deleted, which is what the wait below watches. If the click
    // started no worker and none is left from before, it is null at once and the wait ends
    // immediately.
    const QPointer<IndexThread> worker = newest_child<IndexThread>(&window);
    // The worker deletes itself after its thread has ended, and so after
    // its last queued message.
    if (!QTest::qWaitFor([&] { return worker.isNull(); }, 60000))
        qFatal("the index worker did not end");
    return paragraphs(window.status);
}

QStringList search_files(MainWindow &window, const QString &query)
{
    // The results are read right after the key press with no wait, so this relies on the search
    // finishing inside the key handler.
    window.search_input->setText(query);
    QTest::keyClick(window.search_input, Qt::Key_Return);
    QStringList files;
    for (const QString &line : paragraphs(window.results)) {
        // "File: " is six characters, so mid(6) leaves the path alone.
        if (line.startsWith(QLatin1String("File: ")))
            files << line.mid(6);
    }
    // Drops the ranking: callers can compare the set of files, not their order.
    files.sort();
    return files;
}

void wait_for_paragraph(MainWindow &window, const QString &text, int count)
{
    // More than `count` matches pass too. On a time-out the macro marks the test failed and
    // returns from this helper only, so the caller runs on.
    QTRY_VERIFY_WITH_TIMEOUT(paragraphs(window.status).count(text) >= count, 60000);
}

QString empty_store_hint(const QString &offered)
{
    if (offered.isEmpty())
        return QStringLiteral(
            "\U0001F4A1 Nothing is indexed yet: type or select a folder, then press Return in the directory field.");
    return QStringLiteral("\U0001F4A1 Nothing is indexed yet (the index lasts one run): press Return in the "
                          "directory field to index %1.")
        .arg(display_text(offered));
}

void press_cancel(QProgressDialog *dialog)
{
    find_button(dialog, QStringLiteral("Cancel"))->click();
}

// Whether the box came is read as soon as click() returns, so it must have been shown during the
// click.
bool has_model(MainWindow &window)
{
    NotReadyCloser closer;
    QCoreApplication::instance()->installEventFilter(&closer);
    const QString typed = window.search_input->text();
    window.search_input->setText(QStringLiteral("probe"));
    find_button(&window, QStringLiteral("Find"))->click();
    window.search_input->setText(typed);
    QCoreApplication::instance()->removeEventFilter(&closer);
    return !closer.seen;
}
