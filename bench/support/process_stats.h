// What the benchmarks read about their own process: time since it began
// (the same reading the Python peer takes, so both include loading the
// program) and its memory.
#pragma once

#include <optional>

/// `value` rounded to `digits` decimals.
double rounded(double value, int digits);

/// Milliseconds since the process began, in the kernel's 10 ms steps.
std::optional<double> process_age_ms();

/// A field of a /proc file given in kB ("VmRSS" of /proc/self/status,
/// "MemAvailable" of /proc/meminfo), in MiB; -1 when it is not there.
double proc_field_mib(const char *file, const char *field);

/// "VmRSS", "VmHWM" and the like of this process, in MiB.
double status_mib(const char *field);

/// The process's peak resident set size so far, in MiB, one decimal.
double peak_rss_mb();

/// Resets VmHWM to the current resident size, so each case has its own peak.
void reset_peak();

/// CPU time of the calling thread alone, in seconds: not of the other threads
/// of the process (such as those of a local server).
double thread_cpu_seconds();
