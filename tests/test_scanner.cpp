/*
 * Exercises the file scanner end to end: walking a directory tree, choosing how a file is read,
 * decoding its text, and turning file names into strings, back into bytes and into one displayable
 * line. Most tests come in pairs, where a function ending in _data fills a table and Qt Test runs
 * its partner once per row, handing over the columns by name through QFETCH. Tests that need files
 * build them in a temporary directory of their own, so none relies on another having run. Expected
 * results are literals or are built independently of the scanner, by a second directory walk or by
 * assembling bytes and text side by side.
 */
#include "base/error.h"
#include "base/file_name.h"
#include "base/text.h"
#include "services/scanner.h"
#include "services/skipped_document.h"
#include "support/testing.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using Extraction = std::optional<QString>;
// QTest columns and QFETCH carry values through QVariant, so the optional must be known to the
// meta-type system. The macro has to stand at global scope, outside the unnamed namespace. An
// Extraction without a value means "not read as text", while one holding an empty string means
// "read, and empty"; the tables below rely on that difference.
Q_DECLARE_METATYPE(Extraction)

namespace {

// Lone surrogates, which no string literal can hold.
QString units(std::initializer_list<char16_t> list)
{
    // The explicit length keeps zero units and makes a terminator unnecessary. QString does not
    // check that surrogates are paired, so units({0xDCE9}) stays exactly that one unit.
    return QString(reinterpret_cast<const QChar *>(std::data(list)), qsizetype(list.size()));
}

// Failure ends the whole run instead of returning, because a FIFO that was not created would let
// tests pass for the wrong reason: scanning a missing path also gives an empty list.
void make_fifo(const QString &path)
{
    if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
        qFatal("cannot create a FIFO");
}

// Whether the thread `tid` of this process is blocked in the system's open call.
bool waits_in_open(pid_t tid)
{
    // For a blocked thread this Linux file begins with the number of the system call, followed by
    // its arguments; a running thread shows a word instead. The space after each number is part of
    // the match: on x86-64 open is 2 and openat is 257, so a bare "2" would also match 257 and
    // other calls. Both are tested because a C library may use either one.
    const QByteArray call = read_file(QStringLiteral("/proc/self/task/%1/syscall").arg(tid));
    return call.startsWith(QByteArray::number(SYS_openat) + ' ') || call.startsWith(QByteArray::number(SYS_open) + ' ');
}

// Pages are empty unless a text is given for them.
void write_pdf(const QString &path, const QStringList &pages)
{
    // The painter is declared after the writer and so is destroyed first, which ends the painting
    // and completes the file while the writer still exists. The PDF can be read only once this
    // function has returned.
    QPdfWriter writer(path);
    QPainter painter(&writer);
    for (qsizetype i = 0; i < pages.size(); ++i) {
        // Starting the painter already opened the first page, so three entries need just two calls
        // of newPage().
        if (i > 0)
            writer.newPage();
        if (!pages.at(i).isEmpty())
            painter.drawText(QPointF(200, 400), pages.at(i));
    }
}

// The same walk told through Qt's unsorted directory iterator: files of a
// directory in listing order, then each real subdirectory in listing order.
void reference_walk(const QString &directory, QStringList &files)
{
    // Subdirectories are held back until the listing is finished, because each must come after all
    // files of its parent. Descending inside the loop would mix the two.
    QStringList subdirectories;
    // Without Hidden the walk would miss names such as ".hidden", and without System it would miss
    // FIFOs and broken links.
    QDirIterator it(directory, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        // isDir() follows links. A broken link is therefore no directory and counts as a file,
        // while a link to a directory passes this test and is then dropped by the isSymLink()
        // check.
        if (!entry.isDir())
            files.append(entry.filePath());
        else if (!entry.isSymLink())
            subdirectories.append(entry.filePath());
    }
    for (const QString &subdirectory : subdirectories)
        reference_walk(subdirectory, files);
}

} // namespace

// Qt Test finds the tests through the private slots and runs them in the order declared; a new
// test must be a slot here to run at all. A slot whose name ends in _data is not a test itself but
// is called before the slot it is named after. The class has no fields, so nothing carries over
// from one test to the next.
class TestScanner : public QObject
{
    Q_OBJECT

private slots:
    void scan_of_a_top_that_is_no_tree_is_empty_data();
    void scan_of_a_top_that_is_no_tree_is_empty();
    void scan_walks_files_first_then_subdirectories_unsorted();
    void scan_lists_links_and_special_files_but_not_linked_directories();
    void scan_joins_with_one_slash_data();
    void scan_joins_with_one_slash();
    void scan_ends_on_link_cycles_and_deep_trees();
    void name_that_is_not_utf8_is_listed_and_read_back();
    void file_name_bytes_come_back_exactly_data();
    void file_name_bytes_come_back_exactly();
    void path_is_shown_on_one_line_data();
    void path_is_shown_on_one_line();
    void shown_text_is_cut_at_its_limit_data();
    void shown_text_is_cut_at_its_limit();
    void extract_text_chooses_by_extension_data();
    void extract_text_chooses_by_extension();
    void text_is_decoded_with_bad_bytes_dropped_data();
    void text_is_decoded_with_bad_bytes_dropped();
    void pdf_gives_one_line_end_per_page_data();
    void pdf_gives_one_line_end_per_page();
    void pdf_that_cannot_be_read_gives_no_value_data();
    void pdf_that_cannot_be_read_gives_no_value();
    void text_file_that_cannot_be_read_fails_data();
    void text_file_that_cannot_be_read_fails();
    void fifo_is_never_opened_data();
    void fifo_is_never_opened();
    void read_failing_after_the_open_is_the_file_s_fault();
    void kernel_files_give_no_text_data();
    void kernel_files_give_no_text();
    void document_read_in_pieces_is_the_text_read_whole_data();
    void document_read_in_pieces_is_the_text_read_whole();
};

void TestScanner::scan_of_a_top_that_is_no_tree_is_empty_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    // clang-format off
    QTest::addRow("empty directory") << "empty" << "directory";
    // The kind "none" matches no branch of the test, so nothing is created at the path.
    QTest::addRow("missing directory") << "missing" << "none";
    QTest::addRow("regular file") << "file.txt" << "file";
    QTest::addRow("FIFO") << "pipe" << "fifo";
    QTest::addRow("empty path") << "" << "none";
    // clang-format on
}

void TestScanner::scan_of_a_top_that_is_no_tree_is_empty()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QTemporaryDir dir;
    // Joining an empty name to the directory would name the temporary directory itself, which
    // exists, so the empty path has to be passed on as it is.
    const QString top = name.isEmpty() ? QString() : dir.filePath(name);
    if (kind == QLatin1String("directory"))
        QDir().mkpath(top);
    else if (kind == QLatin1String("file"))
        write_file(top, "text");
    else if (kind == QLatin1String("fifo"))
        make_fifo(top);
    QCOMPARE(FileScanner().scan_directory(top), QStringList());
}

void TestScanner::scan_walks_files_first_then_subdirectories_unsorted()
{
    QTemporaryDir dir;
    const QString top = dir.path();
    // Enough names per directory that listing order and sorted order differ.
    for (const char *name : {"m.txt", "a.png", "z.md", ".hidden", "k", "b.pdf", "q.json", "c.csv"})
        write_file(top + QLatin1Char('/') + QLatin1String(name), "x");
    // Each of the four subdirectories gets four files of its own and one leaf two levels further
    // down. Only files are written here, so write_file is relied on to create the parent
    // directories.
    for (const char *sub : {"sub1", "sub2", "sub3", "sub4"}) {
        for (const char *name : {"one.txt", "two.txt", "three.txt", "four.txt"})
            write_file(QStringLiteral("%1/%2/%3").arg(top, QLatin1String(sub), QLatin1String(name)), "x");
        write_file(QStringLiteral("%1/%2/inner/deeper/leaf.txt").arg(top, QLatin1String(sub)), "x");
    }
    // Directories without files must add nothing to the result, not even their own paths.
    QDir().mkpath(top + QStringLiteral("/empty/also_empty"));

    QStringList expected;
    reference_walk(top, expected);
    // Here 8 files lie at the top and 4 * 5 below it, 28 in all. Checking the reference first
    // keeps two walks that both miss something from agreeing unnoticed.
    QCOMPARE(expected.size(), 8 + 4 * 5);
    // The order is compared too, unsorted. Both walks see the same listing order because nothing
    // in the tree changes between them.
    QCOMPARE(FileScanner().scan_directory(top), expected);
}

void TestScanner::scan_lists_links_and_special_files_but_not_linked_directories()
{
    QTemporaryDir dir;
    // The link targets live in a second directory, so they can appear in the result only through a
    // link.
    QTemporaryDir outside;
    const QString top = dir.path();
    write_file(outside.filePath(QStringLiteral("target.txt")), "x");
    write_file(outside.filePath(QStringLiteral("tree/inside.txt")), "x");
    make_link(outside.filePath(QStringLiteral("target.txt")), top + QStringLiteral("/file-link.txt"));
    make_link(outside.filePath(QStringLiteral("tree")), top + QStringLiteral("/dir-link"));
    make_link(top + QStringLiteral("/nowhere"), top + QStringLiteral("/broken-link.txt"));
    make_fifo(top + QStringLiteral("/pipe"));

    // Listing order depends on the file system, so the result is sorted before it is compared. The
    // link "dir-link" must be absent, and so must the file behind it.
    QStringList listed = FileScanner().scan_directory(top);
    listed.sort();
    const QStringList expected{top + QStringLiteral("/broken-link.txt"), top + QStringLiteral("/file-link.txt"),
                               top + QStringLiteral("/pipe")};
    QCOMPARE(listed, expected);

    // A link to a directory as the top itself is the directory the user named.
    QCOMPARE(FileScanner().scan_directory(top + QStringLiteral("/dir-link")),
             QStringList{top + QStringLiteral("/dir-link/inside.txt")});
}

void TestScanner::scan_joins_with_one_slash_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addRow("plain") << "";
    QTest::addRow("trailing slash") << "/";
    QTest::addRow("dot component kept") << "/.";
}

void TestScanner::scan_joins_with_one_slash()
{
    QFETCH(QString, suffix);
    QTemporaryDir dir;
    write_file(dir.filePath(QStringLiteral("sub/file.txt")), "x");
    const QString top = dir.path() + suffix;
    // The top is kept as the caller wrote it, and a slash is added only where it lacks one. For a
    // top of /t the three rows give /t/sub/file.txt, /t/sub/file.txt and /t/./sub/file.txt.
    const QString joined = suffix.endsWith(QLatin1Char('/')) ? top : top + QLatin1Char('/');
    QCOMPARE(FileScanner().scan_directory(top), QStringList{joined + QStringLiteral("sub/file.txt")});
}

void TestScanner::scan_ends_on_link_cycles_and_deep_trees()
{
    QTemporaryDir dir;
    const QString top = dir.path();
    write_file(top + QStringLiteral("/a/file.txt"), "x");
    // Three kinds of cycle: an absolute link to the top, a relative link to the parent, and a link
    // to itself. The first two resolve to directories, so following them would never end.
    make_link(top, top + QStringLiteral("/to-top"));
    make_link(QStringLiteral(".."), top + QStringLiteral("/a/up"));
    make_link(QStringLiteral("self"), top + QStringLiteral("/self"));

    // The path gains 1501 components of two characters, 3002 in all. That is deep enough to strain
    // a walk that recurses, yet below the 4096 bytes Linux allows for a path, so the file at the
    // bottom can still be named in full.
    QString deep = top + QStringLiteral("/d");
    for (int level = 0; level < 1500; ++level)
        deep += QStringLiteral("/d");
    QVERIFY(QDir().mkpath(deep));
    write_file(deep + QStringLiteral("/bottom.txt"), "x");

    QStringList listed = FileScanner().scan_directory(top);
    listed.sort();
    // The self-referencing link resolves to nothing and so is a file.
    const QStringList expected{top + QStringLiteral("/a/file.txt"), deep + QStringLiteral("/bottom.txt"),
                               top + QStringLiteral("/self")};
    // The links "to-top" and "up" lead to directories and are left out. Each real file appears
    // once, under its direct path.
    QCOMPARE(listed, expected);
}

void TestScanner::name_that_is_not_utf8_is_listed_and_read_back()
{
    QTemporaryDir dir;
    // The names are built as raw bytes and used with system calls, because they are not valid
    // UTF-8: 0xFE and 0xFF never occur in it, and 0xE9 would need two continuation bytes where a
    // space follows.
    const QByteArray sub = QFile::encodeName(dir.path()) + "/d\xfe";
    const QByteArray file = sub + "/caf\xe9 \xff.txt";
    QCOMPARE(::mkdir(sub.constData(), 0700), 0);
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "latin-1 name", 12), ssize_t(12));
    ::close(fd);

    const FileScanner scanner;
    const QStringList listed = scanner.scan_directory(dir.path());
    QCOMPARE(listed.size(), 1);
    QVERIFY2(listed.front().startsWith(dir.path() + QLatin1Char('/')), "the listed path lost its top");
    // Reading the file through the listed path shows that the string still leads to the same bytes
    // on disk.
    QCOMPARE(scanner.extract_text(listed.front()), Extraction(QStringLiteral("latin-1 name")));
    // A listed subdirectory path can be walked again.
    const QString listed_sub = listed.front().left(listed.front().lastIndexOf(QLatin1Char('/')));
    // Cutting at the last slash leaves the path of the subdirectory, whose own name holds the bad
    // byte 0xFE. Scanning it must give the identical one-entry list.
    QCOMPARE(scanner.scan_directory(listed_sub), listed);

    // QTemporaryDir cannot name these entries to remove them.
    ::unlink(file.constData());
    ::rmdir(sub.constData());
}

void TestScanner::file_name_bytes_come_back_exactly_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("path");
    QTest::addRow("ASCII") << QByteArray("/a/b.txt") << QStringLiteral("/a/b.txt");
    QTest::addRow("UTF-8") << QByteArray("caf\xc3\xa9") << QStringLiteral("caf\u00e9");
    QTest::addRow("leading byte-order mark kept") << QByteArray("\xef\xbb\xbfx") << QStringLiteral("\ufeffx");
    // Each byte that is not part of valid UTF-8 becomes the lone low surrogate 0xDC00 plus the
    // byte, so 0xE9 turns into 0xDCE9. Valid UTF-8 never decodes to a lone surrogate, so the two
    // cannot be confused.
    QTest::addRow("bad bytes") << QByteArray("caf\xe9 \xff") << QStringLiteral("caf") + units({0xDCE9, 0x20, 0xDCFF});
    // Its low half lies among the escapes of bad bytes: it must stay one
    // character.
    QTest::addRow("U+10080") << QByteArray("\xf0\x90\x82\x80") << QStringLiteral("\U00010080");
    // The bytes ED A0 80 would spell U+D800 and C0 AF an overlong slash. Neither is valid UTF-8,
    // so all five bytes are escaped one by one. Decoding the second as a slash would invent a path
    // separator.
    QTest::addRow("encoded surrogate and overlong form are bad bytes")
        << QByteArray("\xed\xa0\x80\xc0\xaf") << units({0xDCED, 0xDCA0, 0xDC80, 0xDCC0, 0xDCAF});
    QTest::addRow("sequence cut short") << QByteArray("a\xe2\x82") << QStringLiteral("a") + units({0xDCE2, 0xDC82});
    // Zero is left out because no file name can contain it.
    QByteArray every_byte;
    for (int byte = 1; byte < 256; ++byte)
        every_byte += char(byte);
    // The null path tells the test to skip the check of the decoded form and compare only the
    // round trip.
    QTest::addRow("every byte") << every_byte << QString();
}

void TestScanner::file_name_bytes_come_back_exactly()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, path);
    const QString decoded = decode_file_name(bytes);
    if (!path.isNull())
        QCOMPARE(decoded, path);
    // Encoding must tell an escape from the second half of a real pair. U+10080 is stored as D800
    // DC80, and its DC80 equals the escape of byte 0x80; only the high surrogate before it shows
    // that it belongs to a character.
    QCOMPARE(encode_file_name(decoded), bytes);
}

void TestScanner::path_is_shown_on_one_line_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown");
    // The name contains a literal backslash followed by x41, which is shown unchanged. Backslashes
    // are not doubled, so the shown form is for reading and cannot be turned back into the path.
    const QString ordinary = QStringLiteral("/home/u/My Notes/caf\u00e9 \\x41 <b>.txt");
    QTest::addRow("ordinary path as it is") << ordinary << ordinary;
    QTest::addRow("bad bytes by their value")
        << QStringLiteral("caf") + units({0xDCE9, 0xDCFF}) << QStringLiteral("caf\\xE9\\xFF");
    QTest::addRow("line ends and tab") << QStringLiteral("a\nb\r\tc") << QStringLiteral("a\\nb\\r\\tc");
    QTest::addRow("other control characters")
        << QStringLiteral("\x01\x1b\x7f") + QChar(0) << QStringLiteral("\\x01\\x1B\\x7F\\x00");
    // These take the four-digit form, since \x85 would read as the bad byte 0x85.
    QTest::addRow("C1 control, line and paragraph separators")
        << QStringLiteral("\u0085\u2028\u2029") << QStringLiteral("\\u0085\\u2028\\u2029");
    // The second character again ends in the unit DC80, which must not be shown as a bad byte when
    // it is half of a pair.
    QTest::addRow("characters beyond the BMP as they are")
        << QStringLiteral("\U0001F600\U00010080") << QStringLiteral("\U0001F600\U00010080");
    // Escapes of bad bytes lie from 0xDC80 to 0xDCFF, as bytes below 0x80 are plain ASCII. DC00 is
    // outside that range and is therefore shown as a code unit, not as \x00.
    QTest::addRow("lone surrogate that is no byte")
        << units({u'a', 0xD800, u'b', 0xDC00}) << QStringLiteral("a\\uD800b\\uDC00");
    // Invisible, yet they reorder what follows or hide a difference.
    QTest::addRow("bidirectional overrides, embeddings and isolates")
        << QStringLiteral("x\u202Etxt.exe\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069")
        << QStringLiteral("x\\u202Etxt.exe\\u202A\\u202B\\u202C\\u202D\\u2066\\u2067\\u2068\\u2069");
    QTest::addRow("zero-width characters, marks, byte-order mark, soft hyphen")
        << QStringLiteral("a\u200B\u200C\u200D\u200E\u200F\u2060\uFEFF\u00AD\u061Cb")
        << QStringLiteral("a\\u200B\\u200C\\u200D\\u200E\\u200F\\u2060\\uFEFF\\u00AD\\u061Cb");
    // A character above U+FFFF is escaped as one code point with eight digits, not as its two
    // surrogates.
    QTest::addRow("format characters beyond the BMP")
        << QStringLiteral("\U000E0001\U0001D173") << QStringLiteral("\\U000E0001\\U0001D173");
    // The selector U+FE0F is invisible as well, but it belongs to the emoji before it and stays.
    QTest::addRow("emoji with their variation selector as they are")
        << QStringLiteral("\u26A0\uFE0F \U0001F4A1") << QStringLiteral("\u26A0\uFE0F \U0001F4A1");
}

void TestScanner::path_is_shown_on_one_line()
{
    QFETCH(QString, path);
    QFETCH(QString, shown);
    QCOMPARE(display_text(path), shown);
}

void TestScanner::shown_text_is_cut_at_its_limit_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("shown");
    QTest::addRow("shorter, whole") << QStringLiteral("abc") << 5 << QStringLiteral("abc");
    QTest::addRow("as long, whole") << QStringLiteral("abcde") << 5 << QStringLiteral("abcde");
    // The mark is added on top of the limit: a limit of 5 gives five characters and the ellipsis,
    // six in all.
    QTest::addRow("longer, cut and marked") << QStringLiteral("abcdef") << 5 << QStringLiteral("abcde\u2026");
    // The limit counts characters as shown. After "ab" the carriage return would need two more for
    // its escape, making 4 where 3 are allowed, so the cut falls before it.
    QTest::addRow("an escape is never split") << QStringLiteral("ab\r\ncd") << 3 << QStringLiteral("ab\u2026");
    // Two characters are kept, which are four UTF-16 units. Counting units would keep only one of
    // them.
    QTest::addRow("a surrogate pair is one character")
        << QStringLiteral("\U0001F600\U0001F600\U0001F600") << 2 << QStringLiteral("\U0001F600\U0001F600\u2026");
    QTest::addRow("a reason phrase of 56 KB")
        << QString(56 * 1024, QLatin1Char('x')) << 500 << QString(500, QLatin1Char('x')) + QChar(0x2026);
}

void TestScanner::shown_text_is_cut_at_its_limit()
{
    QFETCH(QString, text);
    QFETCH(int, limit);
    QFETCH(QString, shown);
    QCOMPARE(display_text(text, limit), shown);
}

void TestScanner::extract_text_chooses_by_extension_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Extraction>("expected");
    const Extraction content = QStringLiteral("content");
    QTest::addRow("plain text") << "b.txt" << content;
    QTest::addRow("upper case") << "NOTES.TXT" << content;
    QTest::addRow("mixed case") << "Notes.Txt" << content;
    QTest::addRow("other text kind") << "page.HTML" << content;
    QTest::addRow("each text kind") << "data.json" << content;
    QTest::addRow("dots before the name") << "..hidden.md" << content;
    QTest::addRow("image") << "a.png" << Extraction();
    QTest::addRow("last extension counts") << "archive.txt.gz" << Extraction();
    QTest::addRow("hidden name only") << ".bashrc" << Extraction();
    // A dot counts as the start of an extension only if something other than dots stands before it
    // in the name. So ".txt" and "..txt" have none, while "..hidden.md" has "md".
    QTest::addRow("hidden name that looks like text") << ".txt" << Extraction();
    QTest::addRow("only dots before the dot") << "..txt" << Extraction();
    QTest::addRow("ends in a dot") << "notes." << Extraction();
    QTest::addRow("no extension") << "README" << Extraction();
    // The extension is taken from the last path component alone; the dot in the directory name
    // must not count.
    QTest::addRow("extension of a directory part") << "folder.txt/readme" << Extraction();
    // The extension leads to the PDF reader whatever its case, and that finds no PDF in the plain
    // text. The same bytes under a text extension would be returned.
    QTest::addRow("PDF extension, upper case, text inside") << "Paper.PDF" << Extraction();
}

void TestScanner::extract_text_chooses_by_extension()
{
    QFETCH(QString, name);
    QFETCH(Extraction, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    write_file(path, "content");
    QCOMPARE(FileScanner().extract_text(path), expected);
    // A file that is not read gives no value even when it is not there.
    if (!expected) {
        // With the file gone the answer must still be "no value" and not an error. A missing file
        // with a text extension throws UnreadableFile instead.
        QFile::remove(path);
        QCOMPARE(FileScanner().extract_text(path), Extraction());
    }
}

void TestScanner::text_is_decoded_with_bad_bytes_dropped_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Extraction>("expected");
    // An empty text file has a value, the empty string, unlike a file that is not read as text.
    QTest::addRow("empty file is empty text") << QByteArray() << Extraction(QString());
    // clang-format off
    QTest::addRow("0xFF bytes dropped") << QByteArray("a\xff" "b\xff\xfe") << Extraction(QStringLiteral("ab"));
    // clang-format on
    QTest::addRow("CR LF") << QByteArray("one\r\ntwo\r\n") << Extraction(QStringLiteral("one\ntwo\n"));
    QTest::addRow("lone CR") << QByteArray("one\rtwo\r") << Extraction(QStringLiteral("one\ntwo\n"));
    // The first CR stands alone and the second pairs with the LF, which makes two line ends.
    QTest::addRow("CR CR LF") << QByteArray("a\r\r\nb") << Extraction(QStringLiteral("a\n\nb"));
    // The bad byte is dropped before line ends are joined, so CR and LF become neighbours and
    // count as one line end.
    QTest::addRow("CR, bad byte, LF") << QByteArray("a\r\xff\nb") << Extraction(QStringLiteral("a\nb"));
    QTest::addRow("BOM kept") << QByteArray("\xef\xbb\xbfhi") << Extraction(QStringLiteral("\ufeffhi"));
    QTest::addRow("BOM after a bad byte kept")
        << QByteArray("\xff\xef\xbb\xbf\xef\xbb\xbfhi") << Extraction(QStringLiteral("\ufeff\ufeffhi"));
    // This is the valid encoding of U+FFFD itself. Decoding bad bytes to U+FFFD and then removing
    // that character would lose it.
    QTest::addRow("replacement character kept") << QByteArray("\xef\xbf\xbd") << Extraction(QStringLiteral("\ufffd"));
    QTest::addRow("multi-byte characters")
        << QByteArray("caf\xc3\xa9 \xf0\x9f\x98\x80") << Extraction(QStringLiteral("caf\u00e9 \U0001F600"));
    // clang-format off
    QTest::addRow("overlong form") << QByteArray("a\xc0\xaf" "b") << Extraction(QStringLiteral("ab"));
    QTest::addRow("encoded surrogate") << QByteArray("a\xed\xa0\x80" "b") << Extraction(QStringLiteral("ab"));
    // These four bytes would spell 0x110000, one past the last code point.
    QTest::addRow("above U+10FFFF") << QByteArray("a\xf4\x90\x80\x80" "b") << Extraction(QStringLiteral("ab"));
    // Only the two bytes of the unfinished sequence go. The "b" after them is a character of its
    // own and must not be swallowed.
    QTest::addRow("cut sequence before ASCII") << QByteArray("a\xe2\x82" "b") << Extraction(QStringLiteral("ab"));
    // clang-format on
    QTest::addRow("cut sequence at the end") << QByteArray("a\xf0\x9f\x98") << Extraction(QStringLiteral("a"));
    // The length 3 is given on both sides, since otherwise the strings would end at the NUL.
    QTest::addRow("NUL kept") << QByteArray("a\0b", 3) << Extraction(QString::fromUtf16(u"a\0b", 3));
}

void TestScanner::text_is_decoded_with_bad_bytes_dropped()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Extraction, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("file.txt"));
    write_file(path, bytes);
    QCOMPARE(FileScanner().extract_text(path), expected);
}

void TestScanner::pdf_gives_one_line_end_per_page_data()
{
    QTest::addColumn<QStringList>("pages");
    QTest::addRow("three empty pages") << QStringList{QString(), QString(), QString()};
    QTest::addRow("text on two of three pages")
        << QStringList{QStringLiteral("alpha"), QString(), QStringLiteral("gamma")};
}

void TestScanner::pdf_gives_one_line_end_per_page()
{
    QFETCH(QStringList, pages);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Paper.PDF"));
    write_pdf(path, pages);
    const Extraction text = FileScanner().extract_text(path);
    // This must come before the text is dereferenced, as reading an optional without a value is
    // undefined.
    QVERIFY2(text, "a readable PDF gave no value");
    // With no text on any page the result can be compared exactly. The literal stands for three
    // pages, so a row of empty pages must have that many.
    if (pages.join(QString()).isEmpty()) {
        QCOMPARE(*text, QStringLiteral("\n\n\n"));
        return;
    }
    QVERIFY(text->endsWith(QLatin1Char('\n')));
    const QStringList lines = text->split(QLatin1Char('\n'));
    // Every page ends in a line end, so the split yields one more, empty part after the last page:
    // "alpha\n\ngamma\n" gives four parts for three pages.
    QCOMPARE(lines.size(), pages.size() + 1);
    // Spaces around a page's text come from the PDF's layout and are not part of what is checked.
    for (qsizetype i = 0; i < pages.size(); ++i)
        QCOMPARE(lines.at(i).trimmed(), pages.at(i));
}

void TestScanner::pdf_that_cannot_be_read_gives_no_value_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content");
    QTest::addRow("plain text named .pdf") << "file" << QByteArray("this is no PDF\n");
    // The right header and end marker do not suffice; without a readable structure between them
    // there is no value.
    QTest::addRow("PDF header and garbage") << "file" << QByteArray("%PDF-1.7\n\x01\x02garbage\n%%EOF\n");
    QTest::addRow("empty file") << "file" << QByteArray();
    QTest::addRow("missing file") << "none" << QByteArray();
    QTest::addRow("broken link") << "broken-link" << QByteArray();
    QTest::addRow("directory") << "directory" << QByteArray();
    QTest::addRow("FIFO without a writer") << "fifo" << QByteArray();
}

void TestScanner::pdf_that_cannot_be_read_gives_no_value()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.pdf"));
    if (kind == QLatin1String("file"))
        write_file(path, content);
    else if (kind == QLatin1String("broken-link"))
        make_link(dir.filePath(QStringLiteral("nowhere.pdf")), path);
    else if (kind == QLatin1String("directory"))
        QDir().mkpath(path);
    else if (kind == QLatin1String("fifo"))
        make_fifo(path);
    // A PDF that cannot be read gives no value and throws nothing, whatever the cause. Text files
    // behave differently, as text_file_that_cannot_be_read_fails shows.
    QCOMPARE(FileScanner().extract_text(path), Extraction());
}

void TestScanner::text_file_that_cannot_be_read_fails_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addRow("missing file") << "none";
    QTest::addRow("broken link") << "broken-link";
    QTest::addRow("directory") << "directory";
    QTest::addRow("FIFO without a writer") << "fifo";
    // The device is /dev/zero, reached through a link with a text extension. Reading it would
    // never come to an end.
    QTest::addRow("character device") << "device";
}

void TestScanner::text_file_that_cannot_be_read_fails()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.txt"));
    if (kind == QLatin1String("broken-link"))
        make_link(dir.filePath(QStringLiteral("nowhere.txt")), path);
    else if (kind == QLatin1String("directory"))
        QDir().mkpath(path);
    else if (kind == QLatin1String("fifo"))
        make_fifo(path);
    else if (kind == QLatin1String("device"))
        make_link(QStringLiteral("/dev/zero"), path);
    try {
        // The result is of no interest, only the exception. An exception of another type is not
        // caught here and so does not count as the expected failure.
        FileScanner().extract_text(path);
        QFAIL("an unreadable text file gave a result instead of an error");
    } catch (const UnreadableFile &error) {
        QVERIFY2(error.text().startsWith(path + QStringLiteral(": ")), qPrintable(error.text()));
        // The 2 covers the colon and the space, so at least one character of reason must follow
        // them.
        QVERIFY2(error.text().size() > path.size() + 2, "the error carries no reason");
    }
}

// A FIFO is never opened, not even without blocking: a writer waiting for a
// reader would be let through, and then find its reader gone.
void TestScanner::fifo_is_never_opened_data()
{
    // Both names are needed because the extension decides between two ways of reading, and neither
    // may open the FIFO.
    QTest::addColumn<QString>("name");
    QTest::addRow("plain text") << "pipe.log";
    QTest::addRow("PDF") << "pipe.pdf";
}

void TestScanner::fifo_is_never_opened()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    make_fifo(path);
    const QByteArray native = QFile::encodeName(path);
    // A writer that waits in open() until some reader opens the FIFO.
    std::atomic<bool> writer_through{false};
    // Zero means that the writer thread has not started yet. The thread stores its id before it
    // calls open(), so the test can watch it block.
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
        writer_tid = ::gettid();
        const int fd = ::open(native.constData(), O_WRONLY | O_CLOEXEC);
        writer_through = true;
        if (fd >= 0)
            ::close(fd);
    });
    // The guard also runs when a check below returns early; a std::thread destroyed without being
    // joined would end the program. Opening the read end without blocking succeeds at once and
    // lets the writer through. It is closed only after the join, because a writer that had not yet
    // reached open() would otherwise find no reader and wait forever.
    const auto release_writer = qScopeGuard([&] {
        const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer.join();
        if (fd >= 0)
            ::close(fd);
    });
    // Waiting until the writer really blocks gives the final check its meaning: before that, the
    // flag would be false whatever the scanner did.
    QTRY_VERIFY(writer_tid != 0 && waits_in_open(writer_tid));

    const FileScanner scanner;
    // What the two calls return or throw is not compared here. All that counts is whether either
    // of them let the writer through.
    error_text([&] { scanner.extract_text(path); });
    error_text([&] { scanner.extract_document(path); });
    // Had the FIFO been opened, the writer would need a moment to wake and set its flag. Checking
    // at once could miss that.
    QTest::qWait(100);
    QVERIFY2(!writer_through, "the scanner opened the FIFO");
}

// A read that fails after the file was opened fails as the file's own
// fault, wherever the text is asked for.
void TestScanner::read_failing_after_the_open_is_the_file_s_fault()
{
    int ends[2];
    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
    const FileDescriptor write_end(ends[1]);
    // A pipe cannot be read at an offset: every read fails.
    DocumentText document{FileDescriptor(ends[0]), QStringLiteral("/docs/notes.txt")};
    try {
        document.beginning(10);
        QFAIL("a failed read gave a text");
    } catch (const UnreadableFile &error) {
        // ESPIPE is what the system reports for reading a pipe at an offset. The reason is taken
        // from strerror and not written out, as its wording depends on the locale.
        QCOMPARE(error.text(), QStringLiteral("/docs/notes.txt: ") + QString::fromLocal8Bit(std::strerror(ESPIPE)));
    }
}

void TestScanner::kernel_files_give_no_text_data()
{
    QTest::addColumn<QString>("target");
    QTest::addRow("process environment") << "/proc/self/environ";
    QTest::addRow("process status") << "/proc/self/status";
    QTest::addRow("kernel object attribute") << "/sys/devices/system/cpu/online";
}

// Files of /proc and /sys are views of the kernel and of processes, never
// documents, however a link in the tree leads there.
void TestScanner::kernel_files_give_no_text()
{
    QFETCH(QString, target);
    // Some systems, such as containers with a reduced /proc or /sys, lack one of these files. The
    // row is then skipped and not failed.
    if (!QFileInfo(target).isFile())
        QSKIP("this system does not show that file");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    make_link(target, path);
    // The outcome is an empty text, neither a missing value nor the error that a device gives. The
    // link's own name and place look like an ordinary note, so the decision has to rest on what it
    // leads to.
    QCOMPARE(FileScanner().extract_text(path), Extraction(QString()));
}

void TestScanner::document_read_in_pieces_is_the_text_read_whole_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("tail");
    // Random characters, bad bytes, byte-order marks and line ends, shifted
    // by one to three bytes so that each kind falls on some border between
    // two pieces of reading.
    for (const int shift : {0, 1, 2, 3})
        QTest::addRow("mixed text, shifted by %d", shift) << QByteArray(shift, 'x') << QByteArray();
    // Blank for many pieces: the white-space test reads on and must leave
    // the reading of the text as it was.
    QTest::addRow("blank until the last word") << QByteArray() << QByteArray(" last");
}

// What extract_document gives, asked for in any order and any amount, is
// what extract_text gives by reading the file whole.
void TestScanner::document_read_in_pieces_is_the_text_read_whole()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, tail);
    // Pairing bytes with their text lets the test build the expected result without using the
    // scanner's decoder.
    struct Unit
    {
        QByteArray bytes;
        QString text; // before line ends are made LF
    };
    // Each unit is white space or is dropped, so the text stays blank up to the tail. The no-break
    // and ideographic spaces count as white space too.
    const QList<Unit> blank_units{{" ", " "},
                                  {"\r", "\r"},
                                  {"\n", "\n"},
                                  {"\xc2\xa0", QStringLiteral("\u00a0")},
                                  {"\xe3\x80\x80", QStringLiteral("\u3000")},
                                  {"\xff", QString()}};
    // No unit starts with a continuation byte (0x80 to 0xBF). That keeps the cut sequence E2 82
    // cut whichever unit follows; a unit breaking this rule could complete it and make the
    // expected text wrong.
    const QList<Unit> text_units{{"a", "a"},
                                 {"\xc3\xa9", QStringLiteral("\u00e9")},
                                 {"\xe2\x82\xac", QStringLiteral("\u20ac")},
                                 {"\xf0\x9f\x98\x80", QStringLiteral("\U0001F600")},
                                 {"\r\n", "\r\n"},
                                 {"\r", "\r"},
                                 {"\n", "\n"},
                                 {"\xff", QString()},
                                 {"\xe2\x82", QString()},
                                 {"\xef\xbb\xbf", QStringLiteral("\ufeff")}};
    // A tail is given only in the blank row, so it also selects the set of units.
    const bool blank = !tail.isEmpty();
    const QList<Unit> &units = blank ? blank_units : text_units;
    // The fixed seed makes every run build the same bytes, so a failure can be repeated.
    QRandomGenerator random(7);
    QByteArray bytes = head;
    QString text = QString::fromLatin1(head);
    while (bytes.size() < 300000) {
        const Unit &unit = units.at(random.bounded(int(units.size())));
        bytes += unit.bytes;
        text += unit.text;
    }
    bytes += tail;
    text += QString::fromLatin1(tail);
    // Line ends are converted on the joined text because a CR and an LF from neighbouring units
    // form one line end, even with a dropped 0xFF between them. The pair must be replaced before
    // the lone CR, or each CR LF would become two line ends.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mixed.txt"));
    write_file(path, bytes);
    const FileScanner scanner;
    // Once this holds, comparing the pieces below with the built text is the same as comparing
    // them with extract_text.
    QCOMPARE(scanner.extract_text(path), Extraction(text));

    // The counts run from nothing to most of the text. Doubled, the largest asks for 200000
    // characters, more than the text has, so reading beyond the end is covered as well.
    for (const qsizetype count : {qsizetype(0), qsizetype(1), qsizetype(4000), qsizetype(65536), qsizetype(100000)}) {
        // Each count gets a new document, so that nothing read for an earlier count can help a
        // later one.
        std::optional<DocumentText> document = scanner.extract_document(path);
        QVERIFY(document);
        QCOMPARE(document->beginning(count), first_code_points(text, count));
        // In the blank row this has to read on to the very end to find "last", far beyond what was
        // asked for before. The calls after it show that this neither loses nor repeats text.
        QCOMPARE(document->is_blank(), false);
        // A prefix of count code points that is shorter than the text means that more follows. For
        // a count of 0 the prefix is empty, so the answer is true.
        QCOMPARE(document->longer_than(count), first_code_points(text, count).size() < text.size());
        QCOMPARE(document->beginning(2 * count), first_code_points(text, 2 * count));
        QCOMPARE(document->whole(), text);
        // size() counts UTF-16 units, which are never fewer than the code points, so the text
        // cannot be longer than that.
        QCOMPARE(document->longer_than(text.size()), false);
    }
}

// The macro creates the application object before running the tests; drawing text into the PDFs
// needs one with GUI support for its fonts. The moc output is included after it because the
// Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TestScanner)
#include "test_scanner.moc"
