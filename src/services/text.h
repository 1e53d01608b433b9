#pragma once

#include <QString>

/// The first `count` code points of `text`; a surrogate pair is one.
QString first_code_points(const QString &text, qsizetype count);
