// Clock readings and the statistics every benchmark reports them with.
#pragma once

#include <chrono>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point start, Clock::time_point end);
double ms_since(Clock::time_point start);
double seconds_since(Clock::time_point start);

/// The middle value, or the mean of the two middle ones; 0 when there are none.
double median(std::vector<double> values);

/// The nearest-rank `percent`th percentile (the smallest value with at least
/// `percent` of the values at or below it); 0 when there are none.
double percentile(std::vector<double> values, int percent);

} // namespace bench
