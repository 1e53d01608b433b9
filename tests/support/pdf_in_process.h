// The PDF reader run in the calling process, as the helper program runs it:
// for the tests, benchmarks and fuzz target that compare the two or measure
// the reader alone.
#pragma once

#include <QString>

#include <optional>

/// The text of the PDF file at `path` as the helper program writes it (each
/// page's text and one LF), read in this process; no value when the reader
/// cannot read the document.
std::optional<QString> read_pdf_in_this_process(const QString &path);
