// What the user does with the window, for the tests of the window only
// (they link the window library, which these need).
#pragma once

#include <QString>
#include <QStringList>

class MainWindow;
class QProgressDialog;

/// Indexes `directory` with the window's button and waits until the worker's
/// thread has ended, whether its run completed or stopped at an error. Gives
/// the status paragraphs then.
QStringList index_and_wait(MainWindow &window, const QString &directory);

/// Searches with the Return key, as the user does, and gives the listed
/// paths, sorted.
QStringList search_files(MainWindow &window, const QString &query);

/// Waits until the status area holds `text` as a paragraph `count` times.
void wait_for_paragraph(MainWindow &window, const QString &text, int count = 1);

/// The status line with which a window that has just brought its model up
/// says that its store is empty: how to index the folder that the
/// directory field offers, `offered` (shown as the window shows paths), or
/// how to pick one when it offers none.
QString empty_store_hint(const QString &offered = QString());

/// Presses the dialog's own Cancel button.
void press_cancel(QProgressDialog *dialog);

/// Whether the window has its model, found out as the user finds it out:
/// Find either searches, or says in the "Not Ready" box that the model is
/// missing. That box is closed here and no ModalAnswerer sees it; the search
/// field keeps its text, and the results show the search for "probe" (on an
/// empty store the status says that there is nothing to find).
bool has_model(MainWindow &window);
