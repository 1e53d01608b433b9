// The slot and thread boundary: a failure that reaches it is reported and
// goes no further.
#pragma once

#include <exception>
#include <utility>

/// Writes a failure that reached a slot or a thread's run to the standard
/// error output, one line, prefixed with `where`, its text as a person reads
/// it (display_text: a file name's escape sequences do not reach the
/// terminal).
void report_failure(const char *where, const std::exception_ptr &failure) noexcept;

/// Runs `body` and keeps any failure from escaping into Qt's event loop or
/// out of a thread: it is reported, and the handler simply ends there.
template<typename Body>
void guarded(const char *where, Body &&body) noexcept
{
    try {
        std::forward<Body>(body)();
    } catch (...) {
        report_failure(where, std::current_exception());
    }
}
