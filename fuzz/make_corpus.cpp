// Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
//   fuzz_make_corpus <fuzz/corpus directory>
// The committed seeds were made with it; run it again only to change them.
#include "support/archives.h"
#include "support/pdf_builder.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <sys/stat.h>

namespace {

// Generates seed inputs for five fuzz targets and writes each to a file under the corpus
// directory. main sets that directory once, before the first seed, and every helper reaches it
// through write, which takes the target's name as the subdirectory. The helpers put each seed in
// the layout its target decodes: a leading choice or shift byte for the text targets, a zip for
// unpacking, plain JSON for the manifest and raw floats for the vectors. A seed that cannot be
// written ends the program.
QDir corpus;

void write(const QString &target, const QString &name, const QByteArray &content)
{
    corpus.mkpath(target);
    QFile file(corpus.filePath(target + QLatin1Char('/') + name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
}

// extract_text's first byte chooses the branch: odd a .txt file, even a PDF.
void text_seed(const QString &name, const QByteArray &content)
{
    write(QStringLiteral("fuzz_extract_text"), name, QByteArray(1, '\x01') + content);
}

// The first byte shifts the text against the end of the first decoded piece.
void pieces_seed(const QString &name, char shift, const QByteArray &content)
{
    write(QStringLiteral("fuzz_text_pieces"), name, QByteArray(1, shift) + content);
}

void pdf_seed(const QString &name, const QByteArray &content)
{
    // The count and character form is needed for a zero byte: a plain "\x00" literal would read as
    // an empty string.
    write(QStringLiteral("fuzz_extract_text"), name, QByteArray(1, '\x00') + content);
}

// A PDF written by hand: `pages` pages, each showing its text (if any) in
// the standard Helvetica.
QByteArray hand_made_pdf(const QList<QByteArray> &pages)
{
    PdfBuilder pdf;
    // Pages name the tree as their parent and the tree lists the pages, so the numbers of both top
    // objects are reserved now and their bodies set after the loop.
    const int catalog = pdf.reserve();
    const int tree = pdf.reserve();
    const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    QByteArray kids;
    for (const QByteArray &text : pages) {
        const int page = pdf.reserve();
        // The text goes between parentheses unescaped, so it must hold no backslash or unbalanced
        // parenthesis.
        const QByteArray stream = text.isEmpty() ? QByteArray() : "BT /F1 12 Tf 20 50 Td (" + text + ") Tj ET";
        // The length covers the stream's own bytes and not the line ends around them; an empty
        // page gets length 0.
        const int content =
            pdf.add("<< /Length " + QByteArray::number(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
        const QByteArray resources = "<< /Font << /F1 " + PdfBuilder::ref(font) + " >> >>";
        pdf.set(page, "<< /Type /Page /Parent " + PdfBuilder::ref(tree) + " /MediaBox [0 0 200 100] /Resources "
                          + resources + " /Contents " + PdfBuilder::ref(content) + " >>");
        kids += PdfBuilder::ref(page) + ' ';
    }
    pdf.set(catalog, "<< /Type /Catalog /Pages " + PdfBuilder::ref(tree) + " >>");
    // With no pages this becomes an empty Kids array and a Count of 0.
    pdf.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages.size()) + " >>");
    return pdf.finish(catalog);
}

QByteArray qt_pdf()
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner scope matters: the painter is destroyed first, then the writer, and the
        // document is complete only after that, before pdf is returned.
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QSizeF(60, 30), QPageSize::Millimeter));
        // At 72 dots per inch one unit is a point, so the 60 x 30 mm page is about 170 x 85 units
        // and both texts fit on it.
        writer.setResolution(72);
        QPainter painter(&writer);
        painter.drawText(10, 20, QStringLiteral("Qt page one"));
        writer.newPage();
        painter.drawText(10, 20, QStringLiteral("Zwei \u00e4\u00f6"));
    }
    return pdf;
}

void archive_seed(const QString &name, const QList<ArchiveEntry> &entries)
{
    write(QStringLiteral("fuzz_unpack_archive"), name, zip_archive(entries));
}

QByteArray floats(const std::vector<float> &values)
{
    // Copies the floats in the machine's own byte order, as the target copies them back with
    // memcpy.
    return QByteArray(reinterpret_cast<const char *>(values.data()), qsizetype(values.size() * sizeof(float)));
}

} // namespace

int main(int argc, char **argv)
{
    // Must precede the QGuiApplication, which picks its platform when constructed; offscreen needs
    // no display. The application itself is needed for drawing text in qt_pdf.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Counted after Qt has removed the options it recognises from argc.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz/corpus directory>\n", argv[0]);
        return 2;
    }
    corpus.setPath(QString::fromLocal8Bit(argv[1]));

    text_seed(QStringLiteral("line_ends.txt"), "one\r\ntwo\rthree\nfour\r\r\n");
    // Mixes a BOM and valid characters with a stray FF, an overlong sequence and an encoded
    // surrogate. The last FF stands between CR and LF, which become neighbours once it is dropped.
    text_seed(QStringLiteral("bom_and_invalid.txt"),
              "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F\xFF e\xE0\x80\xAF \xED\xA0\x80 \xF0\x9F\x98\x80\r\xFF\n");
    text_seed(QStringLiteral("empty.txt"), "");
    // With shift 0 the 1 MiB mark falls 8 bytes in: after 3 + 3 bytes, it splits the four-byte
    // character in half.
    pieces_seed(QStringLiteral("sequences_across"), 0,
                "\xE2\x82\xAC\xEF\xBB\xBF\xF0\x9F\x98\x80\r\n\xC3\r\xEF\xBB\xBFz");
    // With shift 5 only 3 bytes remain before the mark. FF is not well-formed, so counting
    // well-formed bytes puts the mark one byte into the first BOM. The literal is split because
    // "a" would otherwise extend the hex escape.
    pieces_seed(QStringLiteral("bom_at_the_end"), 5,
                "\r\n\xFF\xEF\xBB\xBF\xEF\xBB\xBF"
                "a");
    pdf_seed(QStringLiteral("hand_made.pdf"), hand_made_pdf({"Hello PDF", "", "Third page"}));
    pdf_seed(QStringLiteral("no_pages.pdf"), hand_made_pdf({}));
    pdf_seed(QStringLiteral("qt_writer.pdf"), qt_pdf());

    // Must equal ROOT in the unpacking target, or the absolute entries would land where it does
    // not look.
    const QString root = QStringLiteral("/tmp/orvinta-fuzz-unpack");
    archive_seed(QStringLiteral("model.zip"),
                 {{QStringLiteral("tokenizer.json"), "{\"model\": {}}"},
                  {QStringLiteral("onnx/"), {}, ArchiveEntry::Directory},
                  {QStringLiteral("onnx/model_q4.onnx"), QByteArray(300, 'w'), ArchiveEntry::File, true}});
    // From model/, the first entry climbs to the work root and the second, after entering a, one
    // level higher; the third tries backslashes as separators.
    archive_seed(QStringLiteral("parents.zip"), {{QStringLiteral("../escape.txt"), "up"},
                                                 {QStringLiteral("a/../../../b.txt"), "up"},
                                                 {QStringLiteral("..\\..\\c.txt"), "up"}});
    archive_seed(QStringLiteral("absolute.zip"), {{root + QStringLiteral("/escape.txt"), "absolute"},
                                                  {QStringLiteral("C:\\abs.txt"), "drive"},
                                                  {QStringLiteral("C:/..//y.txt"), "drive"}});
    // One link names a file outside model/, the other the parent directory. The target reports
    // either if it is left as a link.
    archive_seed(QStringLiteral("symlink.zip"),
                 {{QStringLiteral("link"), (root + QStringLiteral("/escape.txt")).toUtf8(), ArchiveEntry::Symlink},
                  {QStringLiteral("up"), "..", ArchiveEntry::Symlink}});
    // The last entry reuses the name of a directory that already has content, forcing a clash
    // during unpacking.
    archive_seed(QStringLiteral("directories.zip"), {{QStringLiteral("d/"), {}, ArchiveEntry::Directory},
                                                     {QStringLiteral("d/e/"), {}, ArchiveEntry::Directory},
                                                     {QStringLiteral("d/e/f.txt"), "f"},
                                                     {QStringLiteral("d"), "file over a directory"}});

    const auto manifest = [](const QString &name, const QByteArray &json) {
        write(QStringLiteral("fuzz_manifest"), name, json);
    };
    manifest(QStringLiteral("update.json"), R"({"version": "2.0.1", "url": "https://example.org/2.dmg"})");
    manifest(QStringLiteral("same.json"), R"({"version": "1.0.0", "url": "https://example.org/1.dmg"})");
    manifest(QStringLiteral("other_types.json"),
             R"({"version": {"major": [2, 1e3, true]}, "url": null, "x": "\u00e9\ud83d\ude00"})");
    manifest(QStringLiteral("empty_version.json"), R"({"version": "", "url": "u"})");
    manifest(QStringLiteral("bom.json"), "\xEF\xBB\xBF{\"version\": \"3\"}");

    const auto vector = [](const QString &name, const QByteArray &content) {
        write(QStringLiteral("fuzz_vector_text"), name, content);
    };
    vector(QStringLiteral("simple"), floats({0.5f, -0.25f, 1.0f}));
    // Signed zero and the extremes of the range, plus values near the switch between positional
    // and exponent form. Rounding to float counts here: 1e-4f is slightly below 0.0001, so its
    // decimal exponent is -5.
    vector(QStringLiteral("edges"), floats({-0.0f, std::numeric_limits<float>::denorm_min(), -FLT_MIN, FLT_MAX, 1e-5f,
                                            1e16f, 123456789.0f, 0.1f, 1.0f / 3.0f, 1e-4f, 9999999999999998.0f}));
    // The finite 2.0 at the end shows that one bad element is enough for the engine to have to
    // refuse the whole vector.
    vector(QStringLiteral("not_finite"),
           floats({std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                   -std::numeric_limits<float>::infinity(), 2.0f}));
    // A full-length vector of 768 * 4 = 3072 bytes, computed from a sine within 0.08 of zero, with
    // no random source.
    std::vector<float> embedding(768);
    for (std::size_t i = 0; i < embedding.size(); ++i)
        embedding[i] = float(std::sin(double(i) * 0.37) * 0.08);
    vector(QStringLiteral("embedding_768"), floats(embedding));
    return 0;
}
