// The failures of one document that an indexing run skips
// (services/skipped_document.h).
#include "services/skipped_document.h"

SkippedDocument::SkippedDocument(const QString &path, const QString &reason)
    : Error(file_error(path, reason))
{
}

SkippedDocument::SkippedDocument(const Error &failure)
    : Error(failure)
{
}

UnreadableFile::UnreadableFile(const QString &path, const QString &reason)
    : SkippedDocument(path, reason)
{
}

UnreadableFile::UnreadableFile(const Error &file_failure)
    : SkippedDocument(file_failure)
{
}
