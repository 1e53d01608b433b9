// Paths that keep the file system's exact bytes, and text from outside shown
// on one line with nothing hidden.
#pragma once

#include <QByteArray>
#include <QString>

/// Paths as texts that keep the exact bytes of the file system. A name is
/// UTF-8 almost always; a byte that is not is kept as the lone surrogate
/// U+DC00 + byte (U+DC80..U+DCFF), which no well-formed UTF-8 can produce,
/// so that the path leads back to the same file.

/// The bytes of `path` for the file system: each U+DC80..U+DCFF becomes its
/// byte again, everything else is UTF-8.
QByteArray encode_file_name(const QString &path);

/// The path of file-system bytes: well-formed UTF-8 sequences as their
/// characters (a byte-order mark included), every other byte as
/// U+DC00 + byte. The inverse of encode_file_name.
QString decode_file_name(const QByteArray &bytes);

/// Text from outside (a path, a server's or the system's words) as a person
/// reads it on one line, with nothing hidden: a byte that is not UTF-8 as
/// \xE9; line feed, carriage return and tab as \n, \r, \t; every other
/// control character as \x1B or \u0085; the line and paragraph separators,
/// a lone surrogate and every invisible format character (bidirectional
/// embeddings, overrides and isolates, zero-width spaces and joiners, the
/// byte-order mark, tags) as \u202E or \U000E0001. Anything else is shown as
/// it is. With a `limit`, at most that many characters of the escaped text
/// are kept, never part of an escape, and "…" marks the cut.
QString display_text(const QString &text, qsizetype limit = -1);

/// How many characters of an error text from outside (a server's or the
/// system's words, which may be of any length) a person is shown in a line
/// or a box: a few lines' worth.
inline constexpr qsizetype SHOWN_ERROR_LIMIT = 500;
