// A document's text decoded from UTF-8, held whole or read from its file
// only as far as it is asked for (services/document_text.h).
#include "services/document_text.h"

#include "base/error.h"
#include "base/text.h"
#include "platform/regular_file.h"
#include "services/skipped_document.h"

#include <cstring>
#include <optional>
#include <utility>

namespace {

// Well-formed runs go to Qt's decoder in pieces of at most this many bytes,
// so that decoding never holds a second copy of a huge run.
constexpr qsizetype DECODE_PIECE = qsizetype(1) << 20;

// Bytes read from a file at a time.
constexpr qsizetype READ_BLOCK = qsizetype(1) << 16;

// Reads as platform::read_at does; a read that fails makes the document one
// that an indexing run skips.
qsizetype read_document(const FileDescriptor &file, const QString &path, qint64 offset, char *buffer, qsizetype size)
{
    try {
        return platform::read_at(file, path, offset, buffer, size);
    } catch (const Error &failure) {
        throw UnreadableFile(failure);
    }
}

// How many bytes the sequence begun by `lead` has when it is well formed; 1
// for a byte that begins none.
int sequence_length_of(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

qsizetype count_code_points(QStringView text)
{
    qsizetype count = 0;
    for (const QChar c : text) {
        // Decoded UTF-8 holds no lone surrogates: each low one ends a pair.
        if (!c.isLowSurrogate())
            ++count;
    }
    return count;
}

} // namespace

void Utf8TextDecoder::decode(const char *data, qsizetype size, QString &out)
{
    const qsizetype start = out.size();
    if (pending.isEmpty()) {
        decode_bytes(data, size, false, out);
    } else {
        const QByteArray joined = std::exchange(pending, QByteArray()) + QByteArray(data, size);
        decode_bytes(joined.constData(), joined.size(), false, out);
    }
    normalise_line_ends(out, start);
}

void Utf8TextDecoder::finish(QString &out)
{
    const qsizetype start = out.size();
    const QByteArray rest = std::exchange(pending, QByteArray());
    decode_bytes(rest.constData(), rest.size(), true, out);
    normalise_line_ends(out, start);
}

void Utf8TextDecoder::decode_bytes(const char *bytes, qsizetype size, bool final, QString &out)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes);
    qsizetype run = 0;
    // Qt's decoder drops a byte-order mark at the start of its input, which
    // here is kept as the character it is.
    const auto flush = [&](qsizetype end) {
        while (end - run >= 3 && std::memcmp(bytes + run, "\xef\xbb\xbf", 3) == 0) {
            out += QChar(0xFEFF);
            run += 3;
        }
        if (end > run)
            out += QString::fromUtf8(bytes + run, end - run);
        run = end;
    };
    for (qsizetype i = 0; i < size;) {
        const int length = utf8_sequence_length(data + i, size - i);
        if (length > 0) {
            i += length;
            if (i - run >= DECODE_PIECE)
                flush(i);
            continue;
        }
        flush(i);
        // A sequence that the next bytes may complete waits for them.
        if (!final && sequence_length_of(data[i]) > size - i) {
            pending = QByteArray(bytes + i, size - i);
            return;
        }
        run = ++i;
    }
    flush(size);
}

// Universal line ends over what was just appended: CR LF and lone CR become
// LF, also when the CR ended the piece before.
void Utf8TextDecoder::normalise_line_ends(QString &out, qsizetype start)
{
    const QStringView added = QStringView(out).mid(start);
    if (added.isEmpty() || (!after_cr && !added.contains(QLatin1Char('\r'))))
        return;
    QChar *chars = out.data();
    qsizetype write = start;
    for (qsizetype read = start; read < out.size(); ++read) {
        const QChar c = chars[read];
        if (after_cr && c == QLatin1Char('\n')) {
            after_cr = false;
            continue;
        }
        after_cr = c == QLatin1Char('\r');
        chars[write++] = after_cr ? QChar(QLatin1Char('\n')) : c;
    }
    out.truncate(write);
}

DocumentText::DocumentText(QString text)
    : text(std::move(text))
{
}

DocumentText::DocumentText(FileDescriptor file, QString path)
    : file(std::move(file))
    , path(std::move(path))
    , at_end(false)
{
}

QString DocumentText::beginning(qsizetype count)
{
    read_until(count);
    return first_code_points(text, count);
}

bool DocumentText::longer_than(qsizetype count)
{
    read_until(count + 1);
    return !at_end || first_code_points(text, count).size() < text.size();
}

bool DocumentText::is_blank()
{
    if (!::is_blank(text))
        return false;
    if (at_end)
        return true;
    // The rest is decoded piece by piece and let go: a file of gigabytes
    // of blanks must not be held to learn that it is blank.
    Utf8TextDecoder rest = decoder;
    QString piece;
    QByteArray block(READ_BLOCK, Qt::Uninitialized);
    for (qint64 from = offset;;) {
        piece.clear();
        const qsizetype count = read_document(file, path, from, block.data(), block.size());
        if (count == 0) {
            rest.finish(piece);
            return ::is_blank(piece);
        }
        from += count;
        rest.decode(block.constData(), count, piece);
        if (!::is_blank(piece))
            return false;
    }
}

QString DocumentText::whole()
{
    if (!at_end) {
        if (const std::optional<qint64> size = platform::current_size(file); size && *size > offset)
            text.reserve(text.size() + qsizetype(*size - offset));
        read_until(-1);
    }
    return text;
}

// Decodes until `count` code points are held (a negative count: all of
// them) or the file has ended.
void DocumentText::read_until(qsizetype count)
{
    if (at_end || (count >= 0 && code_points >= count))
        return;
    QByteArray block(READ_BLOCK, Qt::Uninitialized);
    while (!at_end && (count < 0 || code_points < count)) {
        const qsizetype before = text.size();
        const qsizetype read = read_document(file, path, offset, block.data(), block.size());
        if (read == 0) {
            decoder.finish(text);
            at_end = true;
            file = FileDescriptor();
        } else {
            offset += read;
            decoder.decode(block.constData(), read, text);
        }
        // Reading to the end needs no count.
        if (count >= 0)
            code_points += count_code_points(QStringView(text).mid(before));
    }
}
