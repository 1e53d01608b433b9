#include "support/window_actions.h"

#include "support/widgets.h"
#include "ui/windows/main_window.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>

QStringList index_and_wait(MainWindow &window, const QString &directory)
{
    window.dir_input->setText(directory);
    QTest::mouseClick(find_button(&window, QStringLiteral("Index Directory")), Qt::LeftButton);
    const QPointer<IndexThread> worker = window.current_index_thread();
    // The worker deletes itself after its thread has ended, and so after
    // its last queued message.
    if (!QTest::qWaitFor([&] { return worker.isNull(); }, 60000))
        qFatal("the index worker did not end");
    return paragraphs(window.status);
}

QStringList search_files(MainWindow &window, const QString &query)
{
    window.search_input->setText(query);
    QTest::keyClick(window.search_input, Qt::Key_Return);
    QStringList files;
    for (const QString &line : paragraphs(window.results)) {
        if (line.startsWith(QLatin1String("File: ")))
            files << line.mid(6);
    }
    files.sort();
    return files;
}

void wait_for_paragraph(MainWindow &window, const QString &text, int count)
{
    QTRY_VERIFY_WITH_TIMEOUT(paragraphs(window.status).count(text) >= count, 60000);
}

void press_cancel(QProgressDialog *dialog)
{
    find_button(dialog, QStringLiteral("Cancel"))->click();
}
