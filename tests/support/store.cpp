// Counting rows through a connection of its own (support/store.h).
#include "support/store.h"

#include "services/libsql.h"

// Opens a new connection for each call and reads the single row of a count. Table and condition go
// into the SQL as they are, so they must be valid SQL.
qint64 count_rows(const QString &db_path, const QString &table, const QString &condition)
{
    libsql::Connection side(QStringLiteral("file:") + db_path);
    QString sql = QStringLiteral("select count(*) from ") + table;
    if (!condition.isEmpty())
        sql += QStringLiteral(" where ") + condition;
    auto statement = side.prepare(sql);
    statement.step();
    return statement.column_int(0);
}
