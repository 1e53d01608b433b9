#include "ui/guard.h"

#include <cstdio>
#include <stdexcept>

void report_failure(const char *where, const std::exception_ptr &failure) noexcept
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Orvinta: %s: %s\n", where, error.what());
    } catch (...) {
        std::fprintf(stderr, "Orvinta: %s: unknown failure\n", where);
    }
    std::fflush(stderr);
}
