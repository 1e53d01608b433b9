// The one wrapper of libSQL: a connection and its statements.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

/// The only place that sees libSQL's C handles. Every failure becomes an
/// Error with the engine's own message.
namespace libsql {

class Statement;

/// An open database connection, closed when the object goes.
class Connection
{
public:
    /// Opens `uri` (a "file:" name) for reading and writing, creating the
    /// file when missing. A statement waits up to five seconds for a lock
    /// that another connection holds before it fails.
    explicit Connection(const QString &uri);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    /// Runs one statement that returns no rows.
    void execute(const QString &sql);
    Statement prepare(const QString &sql);

    /// Starts a transaction unless one is open; commit() ends it.
    void begin();
    void commit();
    /// Rolls back an open transaction; never fails.
    void rollback() noexcept;

    /// Whether the engine reads the file as a database: false when it
    /// answers that the file is not one, or that its schema is malformed.
    /// Any other failure (a lock that another connection holds) is no
    /// answer about the file, and is left to the next statement to report.
    bool reads_as_database() noexcept;

    sqlite3 *handle() const { return db; }

private:
    sqlite3 *db = nullptr;
};

/// A prepared statement, finalized when the object goes.
class Statement
{
public:
    Statement(Connection &connection, const QString &sql);
    ~Statement();
    Statement(Statement &&other) noexcept;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    Statement &operator=(Statement &&) = delete;

    /// Positional parameters, counted from 1.
    void bind(int index, const QString &text);
    void bind(int index, std::int64_t value);
    void bind_blob(int index, const QByteArray &bytes);
    /// A text value of these exact bytes, whether they are UTF-8 or not.
    void bind_text_bytes(int index, const QByteArray &bytes);

    /// Advances to the next row; false at the end.
    bool step();
    /// Runs a statement that returns no rows.
    void run();

    bool column_is_null(int index) const;
    QString column_text(int index) const;
    double column_double(int index) const;
    std::int64_t column_int(int index) const;
    QByteArray column_blob(int index) const;
    /// A text value's bytes as stored, without decoding.
    QByteArray column_text_bytes(int index) const;

private:
    [[noreturn]] void fail() const;

    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
};

} // namespace libsql
