// The PDF reader's helper program, run in a process of its own within
// limits: a PDF's text, no value for a PDF it cannot read, or why it gave up.
#pragma once

#include "base/file_descriptor.h"

#include <QString>

#include <optional>
#include <stop_token>

/// Reads PDFs with the helper program orvinta-pdf-text in a process of its
/// own, limited in processor time and memory, which can stop after the page
/// that brings the text to as many characters as are needed. Holds nothing
/// but the program's path, so one reader may be used from several threads
/// at once.
class PdfReader
{
public:
    /// Runs the helper program at `program`.
    explicit PdfReader(QString program);

    /// The text of the PDF open as `file`, one LF after each page, up to the
    /// page that brings it to `needed` code points other than white space
    /// (the whole text without `needed`); no value when it cannot be read
    /// (not a PDF, damaged, locked), and when `stop` is requested meanwhile:
    /// the reader is then ended at once, and whoever stops has no use for
    /// the text. White space is not counted, so that a run of blank pages
    /// does not end the text before its words. One that makes the reader
    /// crash or pass a limit, or a reader that cannot be started, fails with
    /// an UnreadableFile naming `filepath` and saying so.
    std::optional<QString> text_of(const FileDescriptor &file, const QString &filepath,
                                   std::optional<qsizetype> needed = std::nullopt, std::stop_token stop = {}) const;

private:
    QString program;
};
