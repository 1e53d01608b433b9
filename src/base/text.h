#pragma once

#include <QString>

/// The first `count` code points of `text`; a surrogate pair is one.
QString first_code_points(const QString &text, qsizetype count);

/// Length of the well-formed UTF-8 sequence at the start of `bytes` (1 to
/// 4); 0 when the bytes there are not one. Overlong forms, surrogates and
/// values above U+10FFFF are not well formed.
int utf8_sequence_length(const unsigned char *bytes, qsizetype available);

/// True when `text` holds nothing but Unicode white space.
bool is_blank(const QString &text);
