// The index worker: one directory indexed on a thread of its own.
#pragma once

#include "ui/threads/worker_thread.h"

#include <QString>
#include <QStringList>

class Embedder;
class FileScanner;
class DocumentStorage;

/// Indexes one directory on a thread of its own: lists its files, extracts,
/// embeds and stores each one, and reports through `progress`. Serves exactly
/// one run, which a requested stop ends between two files; the services are
/// shared with the window, not owned.
class IndexThread : public WorkerThread
{
    Q_OBJECT

public:
    IndexThread(const QString &directory, const Embedder *embedder, const FileScanner *scanner,
                DocumentStorage *storage);

signals:
    void progress(const QString &message);
    /// Emitted once the directory has been listed: it can be read. Not for
    /// one that cannot be listed, which ends the run.
    void folder_read();
    /// Emitted once after the last file of a complete run. Hides QThread's
    /// own end notification of the same name, which still exists as
    /// &QThread::finished.
    void finished();

protected:
    void run() override;

private:
    void index_all(const QStringList &files);

    QString directory;
    const Embedder *embedder;
    const FileScanner *scanner;
    DocumentStorage *storage;
};
