#include "support/store.h"

#include "services/libsql.h"
#include "services/storage.h"

qint64 count_rows(const QString &table, const QString &condition)
{
    libsql::Connection side(QStringLiteral("file:") + DocumentStorage::get_db_path());
    QString sql = QStringLiteral("select count(*) from ") + table;
    if (!condition.isEmpty())
        sql += QStringLiteral(" where ") + condition;
    auto statement = side.prepare(sql);
    statement.step();
    return statement.column_int(0);
}
