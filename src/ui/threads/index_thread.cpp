#include "ui/threads/index_thread.h"

#include "services/embedder.h"
#include "services/file_name.h"
#include "services/scanner.h"
#include "services/storage.h"
#include "ui/guard.h"

#include <future>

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
    // A failure ends the run at the file where it happened: rows stored so
    // far stay, no `finished` follows, and nothing leaves the thread.
    guarded("indexing", [this] { index_all(); });
}

void IndexThread::index_all()
{
    const QStringList files = scanner->scan_directory(directory);
    const QString total = QString::number(files.size());
    emit progress(QStringLiteral("Found %1 files").arg(total));

    // The next file is read on another thread while the current one is
    // embedded, so the model does not wait for the disk or the PDF library.
    // A read that failed surfaces only when the loop reaches that file.
    const auto read = [this](const QString &path) { return scanner->extract_text(path); };
    std::future<std::optional<QString>> next;
    if (lookahead && !files.isEmpty())
        next = std::async(std::launch::async, read, files.first());

    for (qsizetype i = 0; i < files.size(); ++i) {
        // Only the application's shutdown interrupts a run; the user cannot.
        if (isInterruptionRequested())
            return;
        const QString &path = files.at(i);
        std::optional<QString> text;
        if (lookahead) {
            text = next.get();
            if (i + 1 < files.size())
                next = std::async(std::launch::async, read, files.at(i + 1));
        } else {
            text = read(path);
        }
        if (!text || is_blank(*text))
            continue;
        const std::vector<float> embedding = embedder->embed(*text, false);
        storage->insert(path, *text, embedding);
        // The path as a person reads it: a name with a line feed must not
        // look like a message of its own.
        emit progress(QStringLiteral("Indexed %1/%2: %3").arg(QString::number(i + 1), total, display_path(path)));
    }
    emit finished();
}

bool is_blank(const QString &text)
{
    for (const QChar c : text) {
        // QChar::isSpace covers the Unicode separators, tab, line ends and
        // no-break spaces; U+001C..U+001F count as white space too.
        if (!c.isSpace() && !(c.unicode() >= 0x1C && c.unicode() <= 0x1F))
            return false;
    }
    return true;
}
