// Writing the PDF files that keep the reader busy (support/hostile_pdf.h).
#include "support/hostile_pdf.h"

#include "support/pdf_builder.h"

#include <zlib.h>

namespace {

// The text goes into a PDF literal string unescaped, so it must not hold backslashes or unbalanced
// parentheses. Whoever draws this must supply a font named F1 in its resources.
QByteArray show(const QByteArray &text)
{
    return "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET";
}

// A one-page document whose page draws `content` (with the stream
// dictionary's `stream_entries`) with `resources`.
QByteArray one_page(PdfBuilder &pdf, const QByteArray &content, const QByteArray &resources,
                    const QByteArray &stream_entries = QByteArray())
{
    // Numbers are reserved first because the objects refer to each other: the tree lists the page,
    // and the page names the tree as its parent.
    const int catalog = pdf.reserve();
    const int tree = pdf.reserve();
    const int page = pdf.reserve();
    const int stream = pdf.add_stream(stream_entries, content);
    pdf.set(catalog, "<< /Type /Catalog /Pages " + PdfBuilder::ref(tree) + " >>");
    pdf.set(tree, "<< /Type /Pages /Kids [" + PdfBuilder::ref(page) + "] /Count 1 >>");
    pdf.set(page, "<< /Type /Page /Parent " + PdfBuilder::ref(tree) + " /MediaBox [0 0 612 792] /Resources " + resources
                      + " /Contents " + PdfBuilder::ref(stream) + " >>");
    return pdf.finish(catalog);
}

} // namespace

QByteArray pdf_with_pages(int pages, const QByteArray &text)
{
    return pdf_with_text_pages(pages, {text});
}

QByteArray pdf_with_nested_forms(int depth, const QByteArray &text)
{
    PdfBuilder pdf;
    const int helvetica = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const QByteArray font = "/Font << /F1 " + PdfBuilder::ref(helvetica) + " >>";
    const QByteArray box = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
    // Level 0 shows the text; every level above draws the one below twice.
    int form = pdf.add_stream(box + " /Resources << " + font + " >>", show(text));
    // Each level adds one small object but doubles the drawing: the text is shown 2^depth times,
    // so depth 10 gives 1024 showings from 11 forms. Depth 0 leaves the page drawing the text form
    // once.
    for (int level = 1; level <= depth; ++level)
        form = pdf.add_stream(box + " /Resources << /XObject << /X " + PdfBuilder::ref(form) + " >> >>", "/X Do /X Do");
    return one_page(pdf, "/X Do", "<< /XObject << /X " + PdfBuilder::ref(form) + " >> >>");
}

namespace {

// A content stream, compressed with Flate, that shows `text` at the same
// place again and again until it inflates to `inflated_bytes`.
QByteArray inflating_content(qint64 inflated_bytes, const QByteArray &text)
{
    QByteArray unit;
    // Whole repetitions only, so the unit ends between operators and can be joined to itself. With
    // "words words" one repetition is 43 bytes, and 1525 of them make a unit of 65575 bytes.
    while (unit.size() < (1 << 16))
        unit += show(text) + '\n';

    // Compressed a piece at a time: the inflated content is never held.
    z_stream deflater{};
    if (deflateInit(&deflater, Z_BEST_COMPRESSION) != Z_OK)
        qFatal("deflateInit failed");
    QByteArray compressed;
    QByteArray out(1 << 16, Qt::Uninitialized);
    const auto deflate_piece = [&](const QByteArray &piece, int flush) {
        // zlib declares its input pointer non-const, hence the cast; deflate only reads from it.
        deflater.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.constData()));
        deflater.avail_in = uInt(piece.size());
        int result = Z_OK;
        // A completely filled output buffer may mean more is pending, so the loop goes round again
        // with the buffer reused. When finishing, it also runs until zlib reports the end of the
        // stream, as the trailer must be written too.
        do {
            deflater.next_out = reinterpret_cast<Bytef *>(out.data());
            deflater.avail_out = uInt(out.size());
            result = deflate(&deflater, flush);
            compressed.append(out.constData(), out.size() - qsizetype(deflater.avail_out));
        } while (deflater.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    };
    // Rounds up to whole units: 100000 bytes asked for with the 65575-byte unit gives two, 131150
    // bytes. Zero or less gives a valid, empty stream.
    for (qint64 inflated = 0; inflated < inflated_bytes; inflated += unit.size())
        deflate_piece(unit, Z_NO_FLUSH);
    // No input is left; this call flushes what zlib still holds and closes the stream, without
    // which the data would be truncated.
    deflate_piece(QByteArray(), Z_FINISH);
    deflateEnd(&deflater);
    return compressed;
}

} // namespace

QByteArray pdf_with_inflating_content(qint64 inflated_bytes, const QByteArray &text)
{
    PdfBuilder pdf;
    const int helvetica = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    // The filter entry must accompany this content, or a reader would take the compressed bytes
    // for drawing operators.
    return one_page(pdf, inflating_content(inflated_bytes, text),
                    "<< /Font << /F1 " + PdfBuilder::ref(helvetica) + " >> >>", "/Filter /FlateDecode");
}

QByteArray pdf_with_text_pages(int pages, const QList<QByteArray> &lines, qint64 slow_page_bytes)
{
    PdfBuilder pdf;
    // Reserved ahead of the pages: each page names the tree as its parent, while the tree's list
    // of kids is known only after the last page.
    const int catalog = pdf.reserve();
    const int tree = pdf.reserve();
    const int font = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    const QByteArray resources = "<< /Font << /F1 " + PdfBuilder::ref(font) + " >> >>";
    // 8-point lines, 8.5 points apart, from the top of a letter page.
    QByteArray text = "BT /F1 8 Tf 8.5 TL 20 780 Td";
    for (const QByteArray &line : lines)
        text += " (" + line + ") Tj T*";
    const int content = pdf.add_stream(QByteArray(), text + " ET");
    // All the ordinary pages share one content object, so a high page count adds page dictionaries
    // but no further copies of the text.
    QList<int> contents(pages, content);
    // The slow page comes last, after the quick ones, and relies on the same F1 font resource.
    if (slow_page_bytes > 0)
        contents.append(pdf.add_stream("/Filter /FlateDecode", inflating_content(slow_page_bytes, "words words")));
    QByteArray kids;
    for (const int page_content : std::as_const(contents)) {
        const int page =
            pdf.add("<< /Type /Page /Parent " + PdfBuilder::ref(tree) + " /MediaBox [0 0 612 792] /Resources "
                    + resources + " /Contents " + PdfBuilder::ref(page_content) + " >>");
        kids += PdfBuilder::ref(page) + ' ';
    }
    pdf.set(catalog, "<< /Type /Catalog /Pages " + PdfBuilder::ref(tree) + " >>");
    // Counted from the list rather than from the parameter, as the slow page adds one: 3 pages and
    // a slow one give 4.
    pdf.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(contents.size()) + " >>");
    return pdf.finish(catalog);
}
