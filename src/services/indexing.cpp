// An indexing run: files read and embedded on a thread of their own while
// the calling thread stores the ones before them.
#include "services/indexing.h"

#include "base/error.h"
#include "platform/memory.h"
#include "services/embedder.h"
#include "services/model_contract.h"
#include "services/scanner.h"
#include "services/storage.h"

#include <QScopeGuard>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

// Embedded files that may wait for their insert. Inserts are far shorter
// than embeddings, so the queue is nearly always empty; the room is for the
// odd slow commit, and bounds the texts held in memory.
constexpr std::size_t WAITING_FILES = 4;

// An embedded file, one that could not be read, or the failure that ends
// the run at this file.
struct EmbeddedFile
{
    qsizetype position = 0;
    QString text; // as much of the text as the row keeps
    std::vector<float> embedding;
    // Why the file could not be read (never empty then: it names the file);
    // empty for a file that was read.
    QString unreadable;
    std::exception_ptr failure;
};

// Carries embedded files, in order, from the embedding thread to the
// storing one. The embedding side ends the stream with `finish`; the storing
// side `close`s it when it stops early, which makes the embedding side stop
// too.
class Handover
{
public:
    /// Waits for room; false (and the file dropped) once closed.
    bool put(EmbeddedFile file)
    {
        std::unique_lock guard(lock);
        room.wait(guard, [this] { return closed || files.size() < WAITING_FILES; });
        if (closed)
            return false;
        files.push_back(std::move(file));
        ready.notify_one();
        return true;
    }

    void finish()
    {
        const std::lock_guard guard(lock);
        ended = true;
        ready.notify_one();
    }

    /// The next file, or none at the end of the stream.
    std::optional<EmbeddedFile> take()
    {
        std::unique_lock guard(lock);
        ready.wait(guard, [this] { return ended || !files.empty(); });
        if (files.empty())
            return std::nullopt;
        std::optional<EmbeddedFile> file(std::move(files.front()));
        files.pop_front();
        room.notify_one();
        return file;
    }

    void close()
    {
        const std::lock_guard guard(lock);
        closed = true;
        room.notify_all();
    }

    bool is_closed()
    {
        const std::lock_guard guard(lock);
        return closed;
    }

private:
    std::mutex lock;
    std::condition_variable ready;
    std::condition_variable room;
    std::deque<EmbeddedFile> files;
    bool ended = false;
    bool closed = false;
};

// Reads and embeds the files on a thread of its own. Whatever way the
// storing side leaves, it closes the handover first and then waits for this
// thread, so nothing outlives the call of index_files.
class EmbeddingThread
{
public:
    EmbeddingThread(const QStringList &files, const Embedder &embedder, const FileScanner &scanner,
                    std::stop_token stop)
        : thread([this, &files, &embedder, &scanner, stop] { embed_all(files, embedder, scanner, stop); })
    {
    }
    ~EmbeddingThread()
    {
        handover.close();
        thread.join();
    }
    EmbeddingThread(const EmbeddingThread &) = delete;
    EmbeddingThread &operator=(const EmbeddingThread &) = delete;

    Handover handover; // before the thread, which uses it from its first moment

private:
    void embed_all(const QStringList &files, const Embedder &embedder, const FileScanner &scanner,
                   const std::stop_token &stop) noexcept
    {
        for (qsizetype i = 0; i < files.size(); ++i) {
            if (handover.is_closed() || stop.stop_requested())
                break;
            std::optional<EmbeddedFile> file;
            try {
                file = embed_one(i, files.at(i), embedder, scanner, stop);
            } catch (const SkippedDocument &error) {
                file = EmbeddedFile{i, {}, {}, error.text(), {}};
            } catch (...) {
                // The end of the run, which the storing side meets in order.
                handover.put(EmbeddedFile{i, {}, {}, QString(), std::current_exception()});
                break;
            }
            if (file && !handover.put(std::move(*file)))
                break;
        }
        handover.finish();
    }

    // The file's row, or none for a file without text. The text is read as
    // the model asks for it, so a file can turn out to be unreadable at any
    // step here. Only the white-space test, the model and the row use the
    // text, each no more than its beginning: a huge file is never held whole.
    static std::optional<EmbeddedFile> embed_one(qsizetype position, const QString &path, const Embedder &embedder,
                                                 const FileScanner &scanner, const std::stop_token &stop)
    {
        // A PDF is read only as far as the model uses its text, which is
        // always more than the row keeps; a stop ends its reader at once, so
        // closing the window does not wait for a slow PDF.
        static_assert(qsizetype(model_contract::MAX_TOKENS) * 4 >= DocumentStorage::STORED_TEXT_CODE_POINTS);
        const qsizetype needed = embedder.text_code_points_used();
        std::optional<DocumentText> document = scanner.extract_document(path, needed, stop);
        if (!document || document->is_blank())
            return std::nullopt;
        std::vector<float> embedding = embedder.embed(*document, false);
        if (!DocumentStorage::is_finite(embedding))
            throw SkippedDocument(path, QStringLiteral("the model gives its text a vector whose values are not all "
                                                       "finite numbers"));
        QString text = document->beginning(DocumentStorage::STORED_TEXT_CODE_POINTS);
        return EmbeddedFile{position, std::move(text), std::move(embedding), QString(), {}};
    }

    std::thread thread;
};

} // namespace

IndexingStopped::IndexingStopped(qsizetype position, const QString &text)
    : Error(text)
    , at(position)
{
}

bool index_files(const QStringList &files, const Embedder &embedder, const FileScanner &scanner,
                 DocumentStorage &storage, const std::function<void(qsizetype position)> &stored,
                 const std::function<void(qsizetype position, const QString &error)> &unreadable, std::stop_token stop)
{
    // However the run ends, once the embedding thread is gone, the heaps
    // give back what the run freed on the threads it ran on: kept
    // resident, it would stay with the window after indexing and add itself
    // to the peak of the next run (bench/FINDINGS.md).
    const auto release = qScopeGuard([] { platform::release_free_memory(); });
    EmbeddingThread embedding(files, embedder, scanner, stop);
    while (std::optional<EmbeddedFile> file = embedding.handover.take()) {
        if (stop.stop_requested())
            return false;
        if (file->failure)
            throw IndexingStopped(file->position, failure_text(file->failure));
        if (!file->unreadable.isEmpty()) {
            unreadable(file->position, file->unreadable);
            continue;
        }
        try {
            storage.insert(files.at(file->position), file->text, file->embedding);
        } catch (...) {
            throw IndexingStopped(file->position, failure_text(std::current_exception()));
        }
        stored(file->position);
    }
    return !stop.stop_requested();
}
