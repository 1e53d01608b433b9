// The PDF reader run in the calling process (support/pdf_in_process.h).
#include "support/pdf_in_process.h"

#include "base/file_name.h"
#include "pdf_text/pdf_text.h"

#include <string>
#include <string_view>

// Joins the pages that read_pages() hands to the callback and decodes them as UTF-8 at the end;
// pages gathered before a failure are dropped.
std::optional<QString> read_pdf_in_this_process(const QString &path)
{
    std::string text;
    if (!pdf_text::read_pages(encode_file_name(path).toStdString(), [&](std::string_view page) {
            text += page;
            return true;
        }))
        return std::nullopt;
    return QString::fromStdString(text);
}
