// Text helpers that know nothing of Orvinta.
#include "base/text.h"

#include <algorithm>

// Cuts, checks and words text with stateless functions that work from their arguments alone; none
// calls another.
QString first_code_points(const QString &text, qsizetype count)
{
    qsizetype units = 0;
    for (qsizetype seen = 0; seen < count && units < text.size(); ++seen) {
        // A surrogate without its partner counts as one code point, so the cut never splits a
        // pair.
        const bool pair =
            text.at(units).isHighSurrogate() && units + 1 < text.size() && text.at(units + 1).isLowSurrogate();
        units += pair ? 2 : 1;
    }
    return text.left(units);
}

int utf8_sequence_length(const unsigned char *bytes, qsizetype available)
{
    // Read before `available` is checked: the caller must have at least one byte.
    const unsigned char lead = bytes[0];
    if (lead < 0x80)
        return 1;
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte's range narrows: E0 80 80 would be overlong, ED A0 80 the surrogate
        // U+D800.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (available < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        const unsigned char next = bytes[i];
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

bool is_blank(const QString &text)
{
    for (const QChar c : text) {
        // QChar::isSpace covers the Unicode separators, tab, line ends and
        // no-break spaces; U+001C..U+001F count as white space too.
        if (!c.isSpace() && !(c.unicode() >= 0x1C && c.unicode() <= 0x1F))
            return false;
    }
    // An empty text also ends here and counts as blank.
    return true;
}

QString megabytes(std::uint64_t bytes)
{
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

int percent_of(std::uint64_t part, std::uint64_t whole)
{
    // Answered first, since the division below cannot take a zero. 1 of 3 gives 100 / 3 = 33; 5 of
    // 4 gives 125, capped to 100.
    if (whole == 0)
        return 100;
    // Integer division of non-negative numbers truncates like the real one.
    return int(std::min<std::uint64_t>(100, part * 100 / whole));
}
