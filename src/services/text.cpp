/*
 * Walks the UTF-16 units to find where the leading code points end, then cuts there.
 */
#include "services/text.h"

QString first_code_points(const QString &text, qsizetype count)
{
    qsizetype units = 0;
    for (qsizetype seen = 0; seen < count && units < text.size(); ++seen) {
        // A lone surrogate, even the last unit, counts as one.
        const bool pair = text.at(units).isHighSurrogate() && units + 1 < text.size()
                          && text.at(units + 1).isLowSurrogate();
        units += pair ? 2 : 1;
    }
    return text.left(units);
}
