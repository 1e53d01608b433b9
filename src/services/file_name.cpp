/*
 * Carries file-system names through QString and back without losing a byte, and makes them
 * readable for messages. Decoding turns each byte outside well-formed UTF-8 into one reserved lone
 * surrogate, and encoding turns that surrogate back into the byte. The display form goes one way
 * only and must not be used to open a file. The existence check encodes its path first, so it also
 * finds names that are not UTF-8.
 */
#include "services/file_name.h"

#include "services/text.h"

#include <sys/stat.h>

namespace {

bool is_escaped_byte(char16_t unit)
{
    return unit >= 0xDC80 && unit <= 0xDCFF;
}

void append_hex(QString &out, const char *prefix, uint value, int digits)
{
    out += QLatin1String(prefix);
    // Padding only widens: 0x7 with two digits gives 07, while 0x2028 with four stays 2028.
    out += QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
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
            // U+DCE9 gives back the byte 0xE9. This has to come before the general UTF-8 branch,
            // which cannot encode a lone surrogate as that byte.
            bytes += char(unit - 0xDC00);
        } else if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(path.at(i + 1).unicode())) {
            // Both halves are converted in one call, since neither has a UTF-8 form alone.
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
            // Only this one byte is escaped and the scan resumes at the next, so 41 E9 42 becomes
            // A, U+DCE9, B.
            path += QChar(char16_t(0xDC00 + data[i]));
            ++i;
            continue;
        }
        // Decoded here, one sequence at a time: Qt's decoders drop a
        // byte-order mark at the start of what they are given.
        char32_t code_point = length == 1 ? data[i] : data[i] & (0x7F >> length);
        // Each continuation byte adds six bits. For E2 82 AC the lead leaves 2, then 0x82, then
        // 0x20AC, the euro sign.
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

QString display_path(const QString &path)
{
    QString shown;
    shown.reserve(path.size());
    const qsizetype size = path.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = path.at(i).unicode();
        // Valid pairs are taken first, or their halves would be escaped by the surrogate tests
        // below.
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(path.at(i + 1).unicode())) {
            shown += QStringView(path).mid(i, 2);
            ++i;
        } else if (is_escaped_byte(unit)) {
            append_hex(shown, "\\x", unit - 0xDC00, 2);
        } else if (unit == u'\n') {
            shown += QLatin1String("\\n");
        } else if (unit == u'\r') {
            shown += QLatin1String("\\r");
        } else if (unit == u'\t') {
            shown += QLatin1String("\\t");
        } else if (unit < 0x20 || unit == 0x7F) {
            append_hex(shown, "\\x", unit, 2);
        } else if ((unit >= 0x80 && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029 || QChar::isSurrogate(unit)) {
            // C1 controls, the separators that break a line, and a lone
            // surrogate that stands for no byte (it would show as a box).
            append_hex(shown, "\\u", unit, 4);
        } else {
            // A backslash in the name also passes unchanged, so an escape and the same characters
            // typed in a name look alike.
            shown += QChar(unit);
        }
    }
    return shown;
}

bool file_exists(const QString &path)
{
    struct stat status;
    // Any failure of stat counts as absent, including a dangling link or a directory that may not
    // be searched.
    return ::stat(encode_file_name(path).constData(), &status) == 0;
}
