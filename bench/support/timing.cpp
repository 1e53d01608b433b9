// Clock readings and their statistics (bench/support/timing.h).
#include "bench/support/timing.h"

#include <algorithm>

namespace bench {

// Turns steady-clock readings into fractional milliseconds or seconds and reduces samples to a
// median or percentile. Both statistics sort their own copy, so the caller's order of samples
// survives.
double ms_between(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double ms_since(Clock::time_point start)
{
    return ms_between(start, Clock::now());
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // For 4, 1, 3, 2 the sorted middle pair is 2 and 3, which gives 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double percentile(std::vector<double> values, int percent)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // In whole numbers, so that 95% of 20 values is rank 19 and not 20.
    const std::size_t rank = (values.size() * std::size_t(percent) + 99) / 100;
    // Ranks count from 1, hence the - 1. A percent of 0 gives rank 0, which the clamp lifts to 1
    // so that the index cannot wrap around.
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

} // namespace bench
