// Numbering the objects and writing the cross-reference table
// (support/pdf_builder.h).
#include "support/pdf_builder.h"

// Gathers object bodies in a list, where object N sits at index N - 1, and joins them into one
// file at the end. A number can be reserved first, used in references and given its body at any
// time before finish().
int PdfBuilder::reserve()
{
    objects.append(QByteArray());
    return int(objects.size());
}

void PdfBuilder::set(int number, const QByteArray &body)
{
    objects[number - 1] = body;
}

int PdfBuilder::add(const QByteArray &body)
{
    const int number = reserve();
    set(number, body);
    return number;
}

int PdfBuilder::add_stream(const QByteArray &dictionary_entries, const QByteArray &content)
{
    return add("<< " + dictionary_entries + " /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content
               + "\nendstream");
}

QByteArray PdfBuilder::finish(int root) const
{
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it points at its "N 0 obj" line; the first is 9,
        // the length of the header line.
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects.at(i) + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    // Entries have a fixed 20 bytes, the space before the line feed included, so that a reader can
    // compute where each one lies: offset 9 becomes "0000000009 00000 n".
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root " + ref(root) + " >>\nstartxref\n"
           + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}
