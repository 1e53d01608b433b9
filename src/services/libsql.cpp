// Connections and statements on libSQL's C interface (services/libsql.h).
#include "services/libsql.h"

#include "base/error.h"

#include <sqlite3.h>

namespace libsql {
namespace {

// How long a statement waits for a lock that another connection holds (a
// backup tool or a script reading the file) before it fails with "database
// is locked". Long enough for such readers, short enough that a reader that
// never lets go ends the operation instead of stalling it for good.
constexpr int BUSY_TIMEOUT_MS = 5000;

// The handle's message describes its latest failed call, so this must run before another call on
// the connection replaces it. Without a handle the code's generic text serves.
[[noreturn]] void fail_with(sqlite3 *db, int code)
{
    const char *message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    throw Error(QString::fromUtf8(message ? message : sqlite3_errstr(code)));
}

} // namespace

Connection::Connection(const QString &uri)
{
    const QByteArray name = uri.toUtf8();
    // FULLMUTEX makes SQLite serialise calls on this connection; URI lets a "file:" name carry
    // parameters.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
    const int code = sqlite3_open_v2(name.constData(), &db, flags, nullptr);
    if (code != SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the close. A failed open can
        // still leave a handle, and the destructor does not run for a constructor that throws.
        const QString message = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
        sqlite3_close_v2(db);
        db = nullptr;
        throw Error(message);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
}

Connection::~Connection()
{
    sqlite3_close_v2(db);
}

void Connection::execute(const QString &sql)
{
    Statement(*this, sql).run();
}

Statement Connection::prepare(const QString &sql)
{
    return Statement(*this, sql);
}

void Connection::begin()
{
    // Autocommit is off exactly while a transaction is open, so a second begin does nothing:
    // transactions do not nest, and the first commit ends them all.
    if (sqlite3_get_autocommit(db))
        execute(QStringLiteral("begin"));
}

void Connection::commit()
{
    if (!sqlite3_get_autocommit(db))
        execute(QStringLiteral("commit"));
}

void Connection::rollback() noexcept
{
    // sqlite3_exec reports failure by a code, ignored here, where execute would throw out of a
    // noexcept function. SQLite may already have rolled back by itself after some errors, hence
    // the check.
    if (!sqlite3_get_autocommit(db))
        sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
}

bool Connection::reads_as_database() noexcept
{
    // The schema is read from the file's first pages, whose header tells a
    // database from anything else.
    const int code = sqlite3_exec(db, "select count(*) from sqlite_schema", nullptr, nullptr, nullptr) & 0xFF;
    // The mask reduces extended codes to their primary one: 267 & 0xFF is 11, SQLITE_CORRUPT.
    // Other failures, such as a locked file, still answer true.
    return code != SQLITE_NOTADB && code != SQLITE_CORRUPT;
}

Statement::Statement(Connection &connection, const QString &sql)
    : db(connection.handle())
{
    const QByteArray text = sql.toUtf8();
    const int code = sqlite3_prepare_v2(db, text.constData(), int(text.size()), &stmt, nullptr);
    if (code != SQLITE_OK)
        fail_with(db, code);
}

Statement::~Statement()
{
    sqlite3_finalize(stmt);
}

Statement::Statement(Statement &&other) noexcept
    : db(other.db)
    , stmt(other.stmt)
{
    // Leaves the statement with one owner; finalizing the null pointer left behind does nothing.
    other.stmt = nullptr;
}

void Statement::bind(int index, const QString &text)
{
    bind_text_bytes(index, text.toUtf8());
}

void Statement::bind_text_bytes(int index, const QByteArray &bytes)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's array, often a temporary, may
    // go at once. Parameter indexes start at 1.
    if (sqlite3_bind_text64(stmt, index, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT, SQLITE_UTF8)
        != SQLITE_OK)
        fail();
}

void Statement::bind(int index, std::int64_t value)
{
    if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK)
        fail();
}

void Statement::bind_blob(int index, const QByteArray &bytes)
{
    if (sqlite3_bind_blob64(stmt, index, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT)
        != SQLITE_OK)
        fail();
}

// True means a row is ready, its columns readable until the next step; false means the statement
// has finished.
bool Statement::step()
{
    const int code = sqlite3_step(stmt);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    fail();
}

void Statement::run()
{
    while (step()) {
    }
}

bool Statement::column_is_null(int index) const
{
    return sqlite3_column_type(stmt, index) == SQLITE_NULL;
}

QString Statement::column_text(int index) const
{
    return QString::fromUtf8(column_text_bytes(index));
}

QByteArray Statement::column_text_bytes(int index) const
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, index));
    // The text is fetched first because that may convert the value to UTF-8 and change its byte
    // count. The result is a copy that outlives the row.
    return QByteArray(text, sqlite3_column_bytes(stmt, index));
}

double Statement::column_double(int index) const
{
    return sqlite3_column_double(stmt, index);
}

std::int64_t Statement::column_int(int index) const
{
    return sqlite3_column_int64(stmt, index);
}

QByteArray Statement::column_blob(int index) const
{
    const auto *data = static_cast<const char *>(sqlite3_column_blob(stmt, index));
    // SQL NULL and an empty blob both come out as an empty array; column_is_null tells them apart.
    return QByteArray(data, sqlite3_column_bytes(stmt, index));
}

void Statement::fail() const
{
    fail_with(db, sqlite3_errcode(db));
}

} // namespace libsql
