#include "ui/guard.h"

#include "base/error.h"
#include "base/file_name.h"

#include <cstdio>

void report_failure(const char *where, const std::exception_ptr &failure) noexcept
{
    try {
        std::fprintf(stderr, "Orvinta: %s: %s\n", where, qUtf8Printable(display_text(failure_text(failure))));
    } catch (...) {
        std::fprintf(stderr, "Orvinta: %s: unknown failure\n", where);
    }
    std::fflush(stderr);
}
