// The PDF reader: a PDF file's text page by page, for the helper program
// orvinta-pdf-text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

/// The PDF reader's side of text extraction, linked into the helper program
/// orvinta-pdf-text (and into programs that measure or fuzz the reader in
/// their own process); Orvinta itself runs the helper.
namespace pdf_text {

/// Hands the text of each page of the PDF file at `path` to `page`, in
/// document order: what the reader extracts from the page, as UTF-8, then
/// one LF (a page without text gives the LF alone). `page` answers whether
/// to go on: once it answers false the reading ends there, and the pages
/// handed over are the result. Returns false when the document cannot be
/// read: not a PDF, damaged, locked, or a page the reader fails on; pages
/// handed over before that are then no result. A std::bad_alloc (memory
/// ran out) goes to the caller. Writes nothing to the standard error output.
bool read_pages(const std::string &path, const std::function<bool(std::string_view page)> &page);

} // namespace pdf_text
