// The failures of one document that an indexing run skips.
#pragma once

#include "base/error.h"

#include <QString>

/// A document that cannot be indexed for a fault of that one document,
/// which an indexing run skips, unlike a failure of the model or the store.
/// Its text is "path: " and the reason (file_error).
class SkippedDocument : public Error
{
public:
    SkippedDocument(const QString &path, const QString &reason);

protected:
    /// Takes over the text of `failure`, already worded "path: reason".
    explicit SkippedDocument(const Error &failure);
};

/// A document that cannot be opened or read, or is no regular file.
class UnreadableFile : public SkippedDocument
{
public:
    UnreadableFile(const QString &path, const QString &reason);
    /// The failure of opening or reading the document's file, as the
    /// platform's file operations word it: "path: reason".
    explicit UnreadableFile(const Error &file_failure);
};
