// The machine's load, printed beside figures taken on a shared machine.
#pragma once

#include <QByteArray>

namespace bench {

/// The kernel's load average line as it is ("0.52 0.58 0.59 1/467 12345");
/// "n/a" when it cannot be read.
QByteArray load_average_line();

/// Its first three fields, the load averages over 1, 5 and 15 minutes.
QByteArray load_averages();

} // namespace bench
