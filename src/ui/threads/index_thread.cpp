#include "ui/threads/index_thread.h"

#include "services/embedder.h"
#include "services/scanner.h"
#include "services/storage.h"
#include "ui/guard.h"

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

    for (qsizetype i = 0; i < files.size(); ++i) {
        // Only the application's shutdown interrupts a run; the user cannot.
        if (isInterruptionRequested())
            return;
        const QString &path = files.at(i);
        const std::optional<QString> text = scanner->extract_text(path);
        if (!text || is_blank(*text))
            continue;
        const std::vector<float> embedding = embedder->embed(*text, false);
        storage->insert(path, *text, embedding);
        emit progress(QStringLiteral("Indexed %1/%2: %3").arg(QString::number(i + 1), total, path));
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
