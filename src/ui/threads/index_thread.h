#pragma once

#include <QString>
#include <QThread>

class Embedder;
class FileScanner;
class DocumentStorage;

/// Indexes one directory on a thread of its own: lists its files, extracts,
/// embeds and stores each one, and reports through `progress`. Serves exactly
/// one run; the services are shared with the window, not owned.
class IndexThread : public QThread
{
    Q_OBJECT

public:
    IndexThread(const QString &directory, const Embedder *embedder, const FileScanner *scanner,
                DocumentStorage *storage);

    /// Whether the next file is read while the current one is embedded.
    /// Messages, their order and what is stored are the same either way. Off
    /// by default: with a real model, reading and extracting take under 1%
    /// of a run, so reading ahead cannot save more than that (the end-to-end
    /// benchmark measures both).
    void set_lookahead(bool enabled) { lookahead = enabled; }

signals:
    void progress(const QString &message);
    /// Emitted once after the last file of a complete run. Hides QThread's
    /// own end notification of the same name, which still exists as
    /// &QThread::finished.
    void finished();

protected:
    void run() override;

private:
    void index_all();

    QString directory;
    const Embedder *embedder;
    const FileScanner *scanner;
    DocumentStorage *storage;
    bool lookahead = false;
};

/// True when `text` holds nothing but Unicode white space.
bool is_blank(const QString &text);
