// An indexing run over a list of files: read and embedded on one thread,
// stored in list order on the calling one.
#pragma once

#include "base/error.h"
#include "services/skipped_document.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <stop_token>

class Embedder;
class FileScanner;
class DocumentStorage;

/// The failure that ended an indexing run, with the failure's own text, at
/// the file of the list at `position` (counted from 0): every file before it
/// went through, and nothing from it on was stored.
class IndexingStopped : public Error
{
public:
    IndexingStopped(qsizetype position, const QString &text);
    qsizetype position() const { return at; }

private:
    qsizetype at;
};

/// Indexes `files` in list order: extracts each file's text, skips a blank
/// one, embeds the others as documents and stores each with its own commit.
/// Files are read and embedded on a second thread while this one stores the
/// files before them, so the model does not wait for the store's commits.
///
/// `stored(i)` runs on the calling thread right after the commit of
/// files[i]; `unreadable(i, error)` runs there instead for a file that cannot
/// be opened or read, or is no regular file (an UnreadableFile, wherever
/// reading it failed), or whose vector has a value that is not a finite
/// number (a SkippedDocument), which is skipped like a blank one; both in
/// list order.
/// The first other failure in list order (an embedding or an insert) ends the
/// run at that file: it is thrown as an IndexingStopped once every file
/// before it is stored and reported, and nothing after it is stored or
/// reported. `stop` is consulted before each file on both threads; once a
/// stop is requested nothing more is stored and false is returned. Returns
/// true when the whole list went through.
bool index_files(const QStringList &files, const Embedder &embedder, const FileScanner &scanner,
                 DocumentStorage &storage, const std::function<void(qsizetype position)> &stored,
                 const std::function<void(qsizetype position, const QString &error)> &unreadable, std::stop_token stop);
