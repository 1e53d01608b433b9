// The PDF reader's helper program, run in a process of its own within
// limits: a PDF's text, no value for a PDF it cannot read, or why it gave up.
#pragma once

#include "base/file_descriptor.h"

#include <QString>

#include <optional>
#include <stop_token>

/// Reads PDFs with the helper program orvinta-pdf-text in a process of its
/// own, limited in processor time and memory, which stops after the page
/// that brings the text to 1 MiB of characters other than white space (far
/// more than the model and the store use of it). Holds nothing but the
/// program's path, so one reader may be used from several threads at once.
class PdfReader
{
public:
    /// Runs the helper program at `program`.
    explicit PdfReader(QString program);

    /// The text of the PDF open as `file`, one LF after each page; no value
    /// when it cannot be read (not a PDF, damaged, locked), and when `stop`
    /// is requested meanwhile: the reader is then ended at once, and whoever
    /// stops has no use for the text. One that makes the reader crash or
    /// pass a limit, or a reader that cannot be started, fails with an
    /// UnreadableFile naming `filepath` and saying so.
    std::optional<QString> text_of(const FileDescriptor &file, const QString &filepath,
                                   std::stop_token stop = {}) const;

private:
    QString program;
};
