// PDF files that keep the PDF reader busy: many pages, nested forms,
// content that inflates.
#pragma once

#include <QByteArray>
#include <QList>

/// PDF files written byte by byte, for tests and benchmarks that need the
/// PDF reader to work hard on a small file.

/// `pages` pages, all drawing one shared content stream that shows `text`.
QByteArray pdf_with_pages(int pages, const QByteArray &text);

/// One page that draws a form which draws the next form twice, `depth`
/// levels down: 2^depth times `text` from a file of a few kilobytes.
QByteArray pdf_with_nested_forms(int depth, const QByteArray &text);

/// One page whose content stream, compressed with Flate, shows `text` at the
/// same place again and again until it inflates to `inflated_bytes`: the
/// reader's text layout takes far more than linear time in the number of
/// words (400 MB from a file of about 1.2 MB holds a reader for many minutes).
QByteArray pdf_with_inflating_content(qint64 inflated_bytes, const QByteArray &text);

/// `pages` pages that each show `lines` one below the other from the top of
/// the page, in a small font; with `slow_page_bytes` above 0 one more page
/// follows whose content inflates to that many bytes, as in
/// pdf_with_inflating_content (the reader would take minutes over it).
QByteArray pdf_with_text_pages(int pages, const QList<QByteArray> &lines, qint64 slow_page_bytes = 0);
