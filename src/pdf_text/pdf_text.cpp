// The PDF reader on poppler (pdf_text/pdf_text.h).
#include "pdf_text/pdf_text.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>
#include <new>

namespace pdf_text {

bool read_pages(const std::string &path, const std::function<bool(std::string_view page)> &page)
{
    // A damaged PDF only means "no text"; the reader must not write to stderr.
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string &, void *) {}, nullptr); });
    try {
        const std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
        if (!document || document->is_locked())
            return false;
        const int pages = document->pages();
        for (int index = 0; index < pages; ++index) {
            const std::unique_ptr<poppler::page> reader_page(document->create_page(index));
            if (!reader_page)
                return false;
            const poppler::byte_array utf8 = reader_page->text().to_utf8();
            std::string text(utf8.begin(), utf8.end());
            // The reader closes every page with its last line end and a form
            // feed; the page's own LF takes their place.
            if (!text.empty() && text.back() == '\f')
                text.pop_back();
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            text += '\n';
            if (!page(text))
                break;
        }
        return true;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (...) {
        return false;
    }
}

} // namespace pdf_text
