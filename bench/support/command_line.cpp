// Benchmark options by name (bench/support/command_line.h).
#include "bench/support/command_line.h"

namespace bench {

std::optional<QString> take_option(QStringList &args, const char *name)
{
    std::optional<QString> value;
    for (qsizetype i = 0; i + 1 < args.size();) {
        if (args[i] == QLatin1String(name)) {
            value = args[i + 1];
            args.remove(i, 2);
        } else {
            ++i;
        }
    }
    return value;
}

} // namespace bench
