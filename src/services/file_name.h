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

/// `path` as a person reads it on one line: a byte that is not UTF-8 as
/// \xE9, line feed, carriage return and tab as \n, \r, \t, every other
/// control character and the Unicode line and paragraph separators as
/// \x1B or \u2028. Anything else is shown as it is.
QString display_path(const QString &path);

/// Whether `path` names something that exists (a link counts by its target).
bool file_exists(const QString &path);
