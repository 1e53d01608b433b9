// The file side of indexing (services/scanner.h): which branch a file's
// extension takes, and the two branches.
#include "services/scanner.h"

#include "base/error.h"
#include "platform/directory_walk.h"
#include "platform/regular_file.h"
#include "services/configuration.h"

#include <utility>

// Entries must be lower case and keep their dot, because kind_of lowers the extension before
// looking it up here.
const QSet<QString> FileScanner::TEXT_EXTENSIONS = {
    QStringLiteral(".txt"),  QStringLiteral(".md"),  QStringLiteral(".py"),   QStringLiteral(".js"),
    QStringLiteral(".html"), QStringLiteral(".css"), QStringLiteral(".json"), QStringLiteral(".xml"),
    QStringLiteral(".csv"),  QStringLiteral(".log"),
};

namespace {

enum class Kind { Other, Pdf, PlainText };

// The branch of extraction for the file's extension: the last component's
// text from its last "." on, when something before that "." is no ".".
Kind kind_of(const QString &filepath)
{
    // Without a "/" lastIndexOf gives -1, so the name starts at 0 and is the whole path.
    const QStringView name = QStringView(filepath).mid(filepath.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    bool has_extension = false;
    // Leading dots make no extension: ".txt" has its last dot at 0 and "..txt" has only a dot
    // before it, so both are Other. A name without a dot gives -1 and skips the loop too, so
    // mid(dot) below never gets a negative position. "a.tar.PDF" passes and yields ".pdf".
    for (qsizetype i = 0; i < dot; ++i) {
        if (name.at(i) != QLatin1Char('.')) {
            has_extension = true;
            break;
        }
    }
    if (!has_extension)
        return Kind::Other;
    const QString extension = name.mid(dot).toString().toLower();
    if (extension == QStringLiteral(".pdf"))
        return Kind::Pdf;
    if (FileScanner::TEXT_EXTENSIONS.contains(extension))
        return Kind::PlainText;
    return Kind::Other;
}

} // namespace

FileScanner::FileScanner()
    : FileScanner(Configuration::from_environment().pdf_reader)
{
}

FileScanner::FileScanner(QString pdf_reader)
    : pdf_reader(std::move(pdf_reader))
{
}

QStringList FileScanner::scan_directory(const QString &directory) const
{
    return platform::files_below(directory, platform::UnlistableTop::GivesNothing);
}

QStringList FileScanner::scan_readable_directory(const QString &directory) const
{
    return platform::files_below(directory, platform::UnlistableTop::Fails);
}

std::optional<DocumentText> FileScanner::extract_document(const QString &filepath, std::optional<qsizetype> needed,
                                                          std::stop_token stop) const
{
    // Only the PDF branch uses `needed` and `stop`; a plain-text file is opened here but read
    // later, through the DocumentText.
    switch (kind_of(filepath)) {
    case Kind::Pdf:
        if (std::optional<QString> text = _extract_pdf(filepath, needed, std::move(stop)))
            return DocumentText(std::move(*text));
        return std::nullopt;
    case Kind::PlainText:
        return _extract_text_file(filepath);
    case Kind::Other:
        break;
    }
    return std::nullopt;
}

std::optional<QString> FileScanner::extract_text(const QString &filepath) const
{
    // With neither `needed` nor `stop` given, a PDF is read to its last page.
    std::optional<DocumentText> document = extract_document(filepath);
    if (!document)
        return std::nullopt;
    return document->whole();
}

DocumentText FileScanner::_extract_text_file(const QString &filepath) const
{
    std::optional<FileDescriptor> file;
    try {
        file = platform::open_regular_file(filepath);
    } catch (const Error &failure) {
        // Rethrown as the type that an indexing run skips and reports, so one file that cannot be
        // opened does not end the run.
        throw UnreadableFile(failure);
    }
    if (!file)
        return DocumentText();
    // The open descriptor moves into the DocumentText, which reads from it as its text is asked
    // for.
    return DocumentText(std::move(*file), filepath);
}

std::optional<QString> FileScanner::_extract_pdf(const QString &filepath, std::optional<qsizetype> needed,
                                                 std::stop_token stop) const
{
    std::optional<FileDescriptor> file;
    try {
        file = platform::open_regular_file(filepath);
    } catch (const Error &) {
        // Unlike a plain-text file, a PDF that cannot be opened gives no value instead of an
        // UnreadableFile.
        return std::nullopt;
    }
    if (!file)
        return std::nullopt;
    // `file` stays owned here and is open until text_of returns, by which time the helper's run is
    // over.
    return pdf_reader.text_of(*file, filepath, needed, std::move(stop));
}
