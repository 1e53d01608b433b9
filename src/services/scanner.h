// The file side of indexing: the files below a directory, and the text of
// one file by its extension.
#pragma once

#include "services/document_text.h"
#include "services/pdf_reader.h"
#include "services/skipped_document.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <stop_token>

/// Lists the files below a directory and turns one file into text: plain
/// text files by reading them, PDF files page by page. Never changed after
/// construction, so one scanner may be used from several threads at once.
class FileScanner
{
public:
    /// Reads PDFs with the helper program of the configuration from the
    /// environment (services/configuration.h).
    FileScanner();
    /// Reads PDFs with the helper program at `pdf_reader`.
    explicit FileScanner(QString pdf_reader);

    /// Extensions read as plain text, lower case with their leading dot.
    static const QSet<QString> TEXT_EXTENSIONS;

    /// Every file below `directory`, top down in the order the system lists
    /// each directory, paths joined with "/" from `directory` as given
    /// (platform/directory_walk.h). Symbolic links to directories are
    /// neither followed nor listed. A name that is not UTF-8 keeps each
    /// undecodable byte as the lone surrogate U+DC00 + byte
    /// (base/file_name.h), so its path can be handed back to extract_text.
    /// Never fails: unlistable directories contribute nothing.
    QStringList scan_directory(const QString &directory) const;

    /// scan_directory, except that a `directory` that itself cannot be
    /// listed (it does not exist, is no directory, may not be read) fails
    /// with an Error: "directory: " and the system's reason.
    QStringList scan_readable_directory(const QString &directory) const;

    /// The text of a ".pdf" file (one LF after each page) or of a file with
    /// a plain-text extension (UTF-8, bad bytes dropped, line ends made LF),
    /// else no value, as a DocumentText from which a plain-text file is read
    /// only as far as its text is asked for. A plain-text file that cannot
    /// be opened, or is no regular file, fails here with an UnreadableFile;
    /// a read that fails after the open fails so where the text is asked
    /// for. A PDF is read by the helper program in a process of its own
    /// (services/pdf_reader.h): a PDF that cannot be read (not a PDF,
    /// damaged, locked) gives no value; one that makes the reader crash or
    /// pass a limit, or a reader that cannot be started, fails with an
    /// UnreadableFile saying so (which an indexing run skips and reports, as
    /// it does any such file). The reader stops after the page that brings
    /// the text to `needed` code points other than white space: what the
    /// caller can use of it (the whole text without `needed`). Files of the
    /// kernel's pseudo file systems (/proc, /sys) are never read: a
    /// plain-text one gives the empty text, a PDF no value. A PDF whose
    /// reading `stop` ends gives no value too: the reader's process is ended
    /// the moment a stop is requested.
    std::optional<DocumentText> extract_document(const QString &filepath,
                                                 std::optional<qsizetype> needed = std::nullopt,
                                                 std::stop_token stop = {}) const;

    /// The whole text of extract_document, with every failure of reading
    /// it.
    std::optional<QString> extract_text(const QString &filepath) const;

private:
    DocumentText _extract_text_file(const QString &filepath) const;
    std::optional<QString> _extract_pdf(const QString &filepath, std::optional<qsizetype> needed,
                                        std::stop_token stop) const;

    PdfReader pdf_reader;
};
