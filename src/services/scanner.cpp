#include "services/scanner.h"

#include "base/error.h"
#include "base/file_name.h"
#include "base/text.h"
#include "platform/child_process.h"
#include "platform/kernel_file_system.h"
#include "services/configuration.h"

#include <QByteArray>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QSet<QString> FileScanner::TEXT_EXTENSIONS = {
    QStringLiteral(".txt"), QStringLiteral(".md"),  QStringLiteral(".py"),   QStringLiteral(".js"),
    QStringLiteral(".html"), QStringLiteral(".css"), QStringLiteral(".json"), QStringLiteral(".xml"),
    QStringLiteral(".csv"), QStringLiteral(".log"),
};

namespace {

// The PDF reader runs in a process of its own (pdf_text/main.cpp) with these
// limits; one that reaches any of them, or crashes, has given the PDF up. An
// ordinary PDF takes milliseconds, 20,000 pages well under a second
// (bench_slow_pdf).
constexpr int PDF_CPU_SECONDS = 10;
constexpr int PDF_MEMORY_MIB = 1024;
// The reader stops after the page that brings its text to this many bytes
// of characters other than white space. The model reads no more than 2,048
// tokens (a few pages) and the store keeps 1,000 characters, so the
// document's vector and row are those of its whole text, and a manual of
// thousands of pages is read in seconds rather than given up at the
// processor time above. Counting no white space keeps a run of blank pages
// from ending the text before its words.
constexpr qsizetype PDF_TEXT_CUT = qsizetype(1) << 20;
// Time enough for the processor time above on a busy machine; the reader is
// killed when it has not ended by then (it may wait on a stalled disk).
constexpr std::chrono::seconds PDF_WALL_TIME(60);
// A guard beyond the cut: one page may hold much text, and blank text is
// not counted there, but a reader that goes on past this is given up.
constexpr qsizetype PDF_TEXT_BYTES = qsizetype(64) << 20;
// The reader's own exit statuses (pdf_text/main.cpp).
constexpr int PDF_CANNOT_BE_READ = 1;
constexpr int PDF_OUT_OF_MEMORY = 3;

enum class Kind { Other, Pdf, PlainText };

// The branch of extraction for the file's extension: the last component's
// text from its last "." on, when something before that "." is no ".".
Kind kind_of(const QString &filepath)
{
    const QStringView name = QStringView(filepath).mid(filepath.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    bool has_extension = false;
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

class DirectoryStream
{
public:
    // Opens a directory for listing; a symbolic link is followed only when
    // `follow_link` is set (the walk's top), never below it.
    DirectoryStream(const QByteArray &path, bool follow_link)
    {
        const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
        const int fd = ::open(path.constData(), flags);
        if (fd < 0) {
            error = errno;
            return;
        }
        dir = ::fdopendir(fd);
        if (!dir) {
            error = errno;
            ::close(fd);
        }
    }
    ~DirectoryStream()
    {
        if (dir)
            ::closedir(dir);
    }
    DirectoryStream(const DirectoryStream &) = delete;
    DirectoryStream &operator=(const DirectoryStream &) = delete;

    explicit operator bool() const { return dir != nullptr; }
    DIR *get() const { return dir; }
    /// Why the directory could not be opened (an errno value).
    int open_error() const { return error; }

private:
    DIR *dir = nullptr;
    int error = 0;
};

// Whether a listed entry counts as a directory (itself or through a link),
// and whether the walk may enter it (only a real directory).
struct EntryKind
{
    bool directory = false;
    bool enter = false;
};

EntryKind entry_kind(DIR *dir, const dirent *entry)
{
    unsigned char type = entry->d_type;
    struct stat status;
    if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return {};
        if (S_ISDIR(status.st_mode))
            type = DT_DIR;
        else if (S_ISLNK(status.st_mode))
            type = DT_LNK;
    }
    if (type == DT_DIR)
        return {true, true};
    if (type == DT_LNK && ::fstatat(::dirfd(dir), entry->d_name, &status, 0) == 0 && S_ISDIR(status.st_mode))
        return {true, false};
    return {};
}

void refuse_unless_regular(const QString &filepath, const struct stat &status)
{
    if (S_ISDIR(status.st_mode))
        throw UnreadableFile(filepath, EISDIR);
    if (!S_ISREG(status.st_mode))
        throw UnreadableFile(filepath, QStringLiteral("not a regular file"));
}

// Opens a listed file for reading when it is a regular file; fails with
// UnreadableFile otherwise. A FIFO or a device is never opened (opening
// alone may block, or act on the device): the kind is asked first, and asked
// again of what was opened, in case the file was replaced meanwhile; the
// open does not block on a FIFO put there. No value for a file of the
// kernel's pseudo file systems, which is not opened either where a link
// leads there directly.
std::optional<FileDescriptor> open_regular_file(const QString &filepath)
{
    const QByteArray path = encode_file_name(filepath);
    struct stat status;
    if (::stat(path.constData(), &status) != 0)
        throw UnreadableFile(filepath, errno);
    refuse_unless_regular(filepath, status);
    if (platform::on_kernel_file_system(path))
        return std::nullopt;
    FileDescriptor file(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        throw UnreadableFile(filepath, errno);
    if (::fstat(file.get(), &status) != 0)
        throw UnreadableFile(filepath, errno);
    refuse_unless_regular(filepath, status);
    if (platform::on_kernel_file_system(file.get()))
        return std::nullopt;
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

// Why the reader gave a PDF up, for the report of the skipped file.
QString reason_given_up(const platform::ChildProcess::Result &result)
{
    using End = platform::ChildProcess::Result::End;
    switch (result.end) {
    case End::Exited:
        if (result.code == PDF_OUT_OF_MEMORY)
            return QStringLiteral("the PDF reader needed more than its %1 MiB of memory").arg(PDF_MEMORY_MIB);
        return QStringLiteral("the PDF reader failed with exit status %1").arg(result.code);
    case End::Signalled:
        if (result.code == SIGXCPU)
            return QStringLiteral("the PDF reader used up its %1 s of processor time").arg(PDF_CPU_SECONDS);
        return QStringLiteral("the PDF reader ended with signal %1 (%2)")
            .arg(QString::number(result.code), QString::fromLocal8Bit(::strsignal(result.code)));
    case End::TimedOut:
        return QStringLiteral("the PDF reader had not finished after %1 s").arg(PDF_WALL_TIME.count());
    case End::OutputTooLong:
        return QStringLiteral("the PDF reader gave more than %1 MiB of text").arg(PDF_TEXT_BYTES >> 20);
    case End::Lost:
        break;
    }
    return QStringLiteral("the PDF reader's result could not be read");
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
    return walk(directory, false);
}

QStringList FileScanner::scan_readable_directory(const QString &directory) const
{
    return walk(directory, true);
}

QStringList FileScanner::walk(const QString &directory, bool top_must_be_readable) const
{
    struct Pending
    {
        QString path;
        QByteArray bytes;
    };

    QStringList files;
    // An explicit stack rather than recursion, so a deep tree cannot exhaust
    // the thread's stack. Subdirectories are pushed in reverse listing order
    // so they are walked in listing order, each completely before the next.
    std::vector<Pending> stack{{directory, encode_file_name(directory)}};
    bool top = true;
    while (!stack.empty()) {
        const Pending current = std::move(stack.back());
        stack.pop_back();
        const bool at_top = std::exchange(top, false);
        const DirectoryStream dir(current.bytes, at_top);
        if (!dir) {
            if (at_top && top_must_be_readable)
                throw file_error(directory, dir.open_error());
            continue;
        }

        const bool has_slash = current.path.endsWith(QLatin1Char('/'));
        const QString prefix = has_slash ? current.path : current.path + QLatin1Char('/');
        const QByteArray prefix_bytes = has_slash ? current.bytes : current.bytes + '/';

        QStringList listed;
        std::vector<Pending> subdirectories;
        int listing_error = 0;
        for (;;) {
            errno = 0;
            const dirent *entry = ::readdir(dir.get());
            if (!entry) {
                listing_error = errno;
                break;
            }
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const EntryKind kind = entry_kind(dir.get(), entry);
            if (!kind.directory)
                listed.append(prefix + decode_file_name(name));
            else if (kind.enter)
                subdirectories.push_back({prefix + decode_file_name(name), prefix_bytes + name});
        }
        // A listing that breaks off counts as one that could not be read.
        if (listing_error != 0) {
            if (at_top && top_must_be_readable)
                throw file_error(directory, listing_error);
            continue;
        }
        files.append(listed);
        for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it)
            stack.push_back(std::move(*it));
    }
    return files;
}

std::optional<QString> FileScanner::extract_text(const QString &filepath) const
{
    switch (kind_of(filepath)) {
    case Kind::Pdf:
        return _extract_pdf(filepath);
    case Kind::PlainText:
        return _extract_text_file(filepath);
    case Kind::Other:
        break;
    }
    return std::nullopt;
}

std::optional<DocumentText> FileScanner::extract_document(const QString &filepath) const
{
    switch (kind_of(filepath)) {
    case Kind::Pdf:
        if (std::optional<QString> text = _extract_pdf(filepath))
            return DocumentText(std::move(*text));
        return std::nullopt;
    case Kind::PlainText:
        return _open_text_file(filepath);
    case Kind::Other:
        break;
    }
    return std::nullopt;
}

QString FileScanner::_extract_text_file(const QString &filepath) const
{
    return _open_text_file(filepath).whole();
}

DocumentText FileScanner::_open_text_file(const QString &filepath) const
{
    std::optional<FileDescriptor> file = open_regular_file(filepath);
    if (!file)
        return DocumentText();
    return DocumentText(std::move(*file), filepath);
}

std::optional<QString> FileScanner::_extract_pdf(const QString &filepath) const
{
    std::optional<FileDescriptor> file;
    try {
        file = open_regular_file(filepath);
    } catch (const UnreadableFile &) {
        return std::nullopt;
    }
    if (!file)
        return std::nullopt;
    const auto deadline = platform::ChildProcess::Clock::now() + PDF_WALL_TIME;
    std::optional<platform::ChildProcess> reader;
    try {
        reader.emplace(pdf_reader,
                       QStringList{QString::number(PDF_CPU_SECONDS), QString::number(PDF_MEMORY_MIB),
                                   QString::number(PDF_TEXT_CUT), QString::number(::getpid())},
                       file->get());
    } catch (const Error &error) {
        // A broken installation, not a fault of this file: said for each PDF
        // an indexing run skips, while the other documents are indexed.
        throw UnreadableFile(filepath, error.text());
    }
    const platform::ChildProcess::Result result = reader->run_to_end(PDF_TEXT_BYTES, deadline);
    if (result.succeeded())
        return QString::fromUtf8(result.output);
    // A damaged PDF has no text, as the reader saw it; one it gave up on at
    // a limit may be a good document, and is reported as a skipped file.
    if (result.end == platform::ChildProcess::Result::End::Exited && result.code == PDF_CANNOT_BE_READ)
        return std::nullopt;
    throw UnreadableFile(filepath, reason_given_up(result));
}
