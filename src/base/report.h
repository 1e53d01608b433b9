// What Orvinta says on the standard error output: each line escaped, written
// whole and flushed, so that lines from two threads never mix.
#pragma once

#include <QString>

/// Writes "Orvinta: " and `message` as one line to the standard error
/// output and flushes it. The message is shown as display_text shows it
/// (base/file_name.h): a name or a server's words in it cannot break the
/// line or hide what it says.
void report(const QString &message);

/// Writes `line` the same way without the prefix: for the lines that name
/// Orvinta in their own words, and for a line that follows a report.
void report_line(const QString &line);
