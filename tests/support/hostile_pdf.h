#pragma once

#include <QByteArray>

/// PDF files written byte by byte, for tests and benchmarks that need the
/// PDF reader to work hard on a small file.

/// `pages` pages, all drawing one shared content stream that shows `text`.
QByteArray pdf_with_pages(int pages, const QByteArray &text);

/// One page that draws a form which draws the next form twice, `depth`
/// levels down: 2^depth times `text` from a file of a few kilobytes.
QByteArray pdf_with_nested_forms(int depth, const QByteArray &text);
