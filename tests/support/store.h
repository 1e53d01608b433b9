// The store's rows counted from outside, as another process sees them.
#pragma once

#include <QString>
#include <QtGlobal>

/// The number of rows in `table` of the store's file at `db_path`, with
/// `condition` (an SQL expression) only those that meet it. Read through a
/// connection of its own, as another process sees the file: only committed
/// rows count.
qint64 count_rows(const QString &db_path, const QString &table = QStringLiteral("documents"),
                  const QString &condition = QString());
