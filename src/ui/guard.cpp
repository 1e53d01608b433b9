// The slot and thread boundary: a failure that reached it, on the standard
// error output (ui/guard.h).
#include "ui/guard.h"

#include "base/error.h"
#include "base/report.h"

#include <cstdio>

void report_failure(const char *where, const std::exception_ptr &failure) noexcept
{
    try {
        report(QString::fromUtf8(where) + QStringLiteral(": ") + failure_text(failure));
    } catch (...) {
        // No memory left to word the failure in: a line that needs none.
        std::fprintf(stderr, "Orvinta: %s: unknown failure\n", where);
        std::fflush(stderr);
    }
}
