// Text helpers that know nothing of Orvinta: code points, UTF-8 sequences,
// white space, and sizes and shares as people read them.
#pragma once

#include <QString>

#include <cstdint>

/// The first `count` code points of `text`; a surrogate pair is one.
QString first_code_points(const QString &text, qsizetype count);

/// Length of the well-formed UTF-8 sequence at the start of `bytes` (1 to
/// 4); 0 when the bytes there are not one. Overlong forms, surrogates and
/// values above U+10FFFF are not well formed.
int utf8_sequence_length(const unsigned char *bytes, qsizetype available);

/// True when `text` holds nothing but Unicode white space.
bool is_blank(const QString &text);

/// `bytes` in units of 1048576 with one digit after the point, as the
/// messages give sizes in MB: 1572864 is "1.5".
QString megabytes(std::uint64_t bytes);

/// How much of `whole` `part` is, in whole percent as a progress bar and a
/// progress line show it: truncated toward zero and never above 100; 100
/// when `whole` is 0, as there is nothing left to wait for.
int percent_of(std::uint64_t part, std::uint64_t whole);
