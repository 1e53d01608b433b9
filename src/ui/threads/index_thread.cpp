// The index worker's run and the messages it sends to the window.
#include "ui/threads/index_thread.h"

#include "base/error.h"
#include "base/file_name.h"
#include "base/report.h"
#include "services/indexing.h"
#include "services/scanner.h"
#include "ui/guard.h"

namespace {

// Up to this many skipped files are named in the status after the run,
// each with its reason; beyond, the status gives their number.
constexpr qsizetype SKIPPED_FILES_NAMED = 3;

} // namespace

IndexThread::IndexThread(const QString &directory, const Embedder *embedder, const FileScanner *scanner,
                         DocumentStorage *storage)
    : directory(directory)
    , embedder(embedder)
    , scanner(scanner)
    , storage(storage)
{
}

void IndexThread::run()
{
    // A folder that cannot be listed is said to be so, rather than reported
    // as a folder without files. A failure of the model or the store ends the
    // run at the file where it happened: rows stored so far stay, no
    // `finished` follows, and nothing leaves the thread. Either way the status
    // says what ended the run, and standard error has the report.
    guarded("indexing", [this] {
        QStringList files;
        try {
            files = scanner->scan_readable_directory(directory);
        } catch (const Error &error) {
            emit progress(QStringLiteral("\u274C The folder cannot be read: ")
                          + display_text(error.text(), SHOWN_ERROR_LIMIT));
            throw;
        }
        emit folder_read();
        try {
            index_all(files);
        } catch (const IndexingStopped &stopped) {
            emit progress(QStringLiteral("\u274C Indexing stopped after %1 of %2 files: %3")
                              .arg(QString::number(stopped.position()), QString::number(files.size()),
                                   display_text(stopped.text(), SHOWN_ERROR_LIMIT)));
            throw;
        }
    });
}

void IndexThread::index_all(const QStringList &files)
{
    const QString total = QString::number(files.size());
    emit progress(QStringLiteral("Found %1 files").arg(total));

    // Each file is announced on this thread once its row is committed, with
    // its path as a person reads it: a name with a line feed must not look
    // like a message of its own.
    const auto stored = [&](qsizetype position) {
        emit progress(QStringLiteral("Indexed %1/%2: %3")
                          .arg(QString::number(position + 1), total, display_text(files.at(position))));
    };
    // A file that cannot be read is skipped and named on stderr; the status
    // area stays one line per stored file until the end of the run, which
    // says how many were skipped.
    qsizetype skipped = 0;
    QStringList first_reasons;
    const auto unreadable = [&](qsizetype, const QString &error) {
        report(QStringLiteral("indexing: skipped ") + error);
        if (++skipped <= SKIPPED_FILES_NAMED)
            first_reasons << error;
    };
    // Only the window's closing stops a run; the user cannot.
    if (!index_files(files, *embedder, *scanner, *storage, stored, unreadable, stop_token()))
        return;
    emit finished();
    // After "Indexing complete", which the window adds for `finished`.
    if (skipped == 0)
        return;
    const QString count = skipped == 1 ? QStringLiteral("1 file could not be indexed and was skipped")
                                       : QStringLiteral("%1 files could not be indexed and were skipped").arg(skipped);
    if (skipped > SKIPPED_FILES_NAMED) {
        emit progress(QStringLiteral("\u26A0\uFE0F ") + count + QStringLiteral("; the reasons are on standard error."));
        return;
    }
    emit progress(QStringLiteral("\u26A0\uFE0F ") + count + QLatin1Char(':'));
    for (const QString &reason : std::as_const(first_reasons))
        emit progress(display_text(reason, SHOWN_ERROR_LIMIT));
}
