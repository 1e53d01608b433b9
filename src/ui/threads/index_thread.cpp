#include "ui/threads/index_thread.h"

#include "base/error.h"
#include "base/file_name.h"
#include "services/indexing.h"
#include "services/scanner.h"
#include "ui/guard.h"

#include <cstdio>

IndexThread::IndexThread(const QString &directory, const Embedder *embedder, const FileScanner *scanner,
                         DocumentStorage *storage)
    : QThread(nullptr)
    , directory(directory)
    , embedder(embedder)
    , scanner(scanner)
    , storage(storage)
{
}

void IndexThread::run()
{
    // A failure of the model or the store ends the run at the file where it
    // happened: rows stored so far stay, no `finished` follows, and nothing
    // leaves the thread. The status says that the run has stopped, how far it
    // got and why; standard error has the report.
    guarded("indexing", [this] {
        try {
            index_all();
        } catch (const IndexingStopped &stopped) {
            emit progress(QStringLiteral("\u274C Indexing stopped after %1 of %2 files: %3")
                              .arg(QString::number(stopped.position()), QString::number(file_count),
                                   display_text(stopped.text(), SHOWN_ERROR_LIMIT)));
            throw;
        }
    });
}

void IndexThread::index_all()
{
    const QStringList files = scanner->scan_directory(directory);
    file_count = files.size();
    const QString total = QString::number(files.size());
    emit progress(QStringLiteral("Found %1 files").arg(total));

    // Each file is announced on this thread once its row is committed, with
    // its path as a person reads it: a name with a line feed must not look
    // like a message of its own.
    const auto stored = [&](qsizetype position) {
        emit progress(QStringLiteral("Indexed %1/%2: %3")
                          .arg(QString::number(position + 1), total, display_text(files.at(position))));
    };
    // A file that cannot be read is skipped, and said so on stderr only: the
    // status area stays one line per stored file.
    const auto unreadable = [](qsizetype, const QString &error) {
        std::fprintf(stderr, "Orvinta: indexing: skipped %s\n", qUtf8Printable(error));
        std::fflush(stderr);
    };
    // Only the application's shutdown interrupts a run; the user cannot.
    const auto stop_requested = [this] { return isInterruptionRequested(); };
    if (index_files(files, *embedder, *scanner, *storage, stored, unreadable, stop_requested))
        emit finished();
}
