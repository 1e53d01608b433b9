// Paths to file-system bytes and back, and text as a person reads it
// (base/file_name.h).
#include "base/file_name.h"

#include "base/text.h"

#include <algorithm>

namespace {

bool is_escaped_byte(char16_t unit)
{
    return unit >= 0xDC80 && unit <= 0xDCFF;
}

void append_hex(QString &out, const char *prefix, uint value, int digits)
{
    out += QLatin1String(prefix);
    out += QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

// What stands for `code_point` on the one line of display_text; empty when
// the character is shown as it is.
QString escape_of(char32_t code_point)
{
    QString escape;
    if (code_point < 0x10000 && is_escaped_byte(char16_t(code_point))) {
        append_hex(escape, "\\x", code_point - 0xDC00, 2);
    } else if (code_point == u'\n') {
        escape = QStringLiteral("\\n");
    } else if (code_point == u'\r') {
        escape = QStringLiteral("\\r");
    } else if (code_point == u'\t') {
        escape = QStringLiteral("\\t");
    } else if (code_point < 0x20 || code_point == 0x7F) {
        append_hex(escape, "\\x", code_point, 2);
    } else if ((code_point >= 0x80 && code_point <= 0x9F) || code_point == 0x2028 || code_point == 0x2029
               || QChar::isSurrogate(code_point) || QChar::category(code_point) == QChar::Other_Format) {
        // C1 controls and the separators that break a line; a lone surrogate
        // that stands for no byte (it would show as a box); and the
        // invisible format characters, which would reorder what follows
        // ("x" U+202E "txt.exe" reads "xexe.txt") or hide a difference
        // between two names.
        if (code_point < 0x10000)
            append_hex(escape, "\\u", code_point, 4);
        else
            append_hex(escape, "\\U", code_point, 8);
    }
    return escape;
}

} // namespace

QByteArray encode_file_name(const QString &path)
{
    QByteArray bytes;
    bytes.reserve(path.size());
    const qsizetype size = path.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = path.at(i).unicode();
        if (unit < 0x80) {
            bytes += char(unit);
        } else if (is_escaped_byte(unit)) {
            bytes += char(unit - 0xDC00);
        } else if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(path.at(i + 1).unicode())) {
            bytes += QStringView(path).mid(i, 2).toUtf8();
            ++i;
        } else {
            bytes += QStringView(path).mid(i, 1).toUtf8();
        }
    }
    return bytes;
}

QString decode_file_name(const QByteArray &bytes)
{
    QString path;
    path.reserve(bytes.size());
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const int length = utf8_sequence_length(data + i, size - i);
        if (length == 0) {
            path += QChar(char16_t(0xDC00 + data[i]));
            ++i;
            continue;
        }
        // Decoded here, one sequence at a time: Qt's decoders drop a
        // byte-order mark at the start of what they are given.
        char32_t code_point = length == 1 ? data[i] : data[i] & (0x7F >> length);
        for (int k = 1; k < length; ++k)
            code_point = (code_point << 6) | (data[i + k] & 0x3F);
        if (QChar::requiresSurrogates(code_point)) {
            path += QChar(QChar::highSurrogate(code_point));
            path += QChar(QChar::lowSurrogate(code_point));
        } else {
            path += QChar(char16_t(code_point));
        }
        i += length;
    }
    return path;
}

QString display_text(const QString &text, qsizetype limit)
{
    QString shown;
    shown.reserve(limit < 0 ? text.size() : std::min(text.size(), limit + 1));
    qsizetype shown_count = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size;) {
        const char16_t unit = text.at(i).unicode();
        const bool pair =
            QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(text.at(i + 1).unicode());
        const char32_t code_point = pair ? QChar::surrogateToUcs4(unit, text.at(i + 1).unicode()) : unit;
        const QString escape = escape_of(code_point);
        const qsizetype count = escape.isEmpty() ? 1 : escape.size();
        if (limit >= 0 && shown_count + count > limit) {
            shown += QChar(0x2026);
            break;
        }
        if (escape.isEmpty())
            shown += QStringView(text).mid(i, pair ? 2 : 1);
        else
            shown += escape;
        shown_count += count;
        i += pair ? 2 : 1;
    }
    return shown;
}
