// The options of the benchmarks that take their arguments by hand (a name
// and a value, anywhere among the positional arguments).
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace bench {

/// Takes every "`name` VALUE" pair out of `args` and gives the last VALUE;
/// none when `name` is followed by no value. What the options leave in
/// `args` are the positional arguments.
std::optional<QString> take_option(QStringList &args, const char *name);

/// take_option's value as a whole number, `fallback` without one, and never
/// less than `least`.
int take_count(QStringList &args, const char *name, int fallback, int least = 1);

} // namespace bench
