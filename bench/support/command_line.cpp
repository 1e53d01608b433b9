// Benchmark options by name (bench/support/command_line.h).
#include "bench/support/command_line.h"

#include <algorithm>

namespace bench {

// Pulls named options out of the argument list in place; a repeated option keeps its last value.
std::optional<QString> take_option(QStringList &args, const char *name)
{
    std::optional<QString> value;
    for (qsizetype i = 0; i + 1 < args.size();) {
        if (args[i] == QLatin1String(name)) {
            value = args[i + 1];
            // The next argument slides into i, so i stays put.
            args.remove(i, 2);
        } else {
            ++i;
        }
    }
    return value;
}

int take_count(QStringList &args, const char *name, int fallback, int least)
{
    const std::optional<QString> value = take_option(args, name);
    // Text that is not a number reads as 0, not as `fallback`.
    return std::max(least, value ? value->toInt() : fallback);
}

} // namespace bench
