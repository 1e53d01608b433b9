// The document store: paths, texts and vectors in libSQL with a vector
// index, and the searches of it.
#pragma once

#include "services/libsql.h"

#include <QString>

#include <mutex>
#include <span>
#include <vector>

/// The stored document of a search hit.
struct DocumentEntity
{
    QString filepath;
    QString text;
};

/// One result of DocumentStorage::search. `distance` is 1 minus the cosine
/// distance, that is the cosine similarity: higher is closer.
struct SearchHit
{
    double distance = 0.0;
    DocumentEntity entity;
};

/// The indexed documents in one libSQL database file with a vector index.
/// Every operation holds the store's lock for its whole duration, so one
/// store may be used from several threads. Every failure reaches the caller
/// as an Error with the engine's or the system's text.
class DocumentStorage
{
public:
    /// The absolute path of orvinta.db in the application data directory of
    /// the configuration from the environment (services/configuration.h),
    /// which is created when missing.
    static QString get_db_path();

    /// The vector's JSON array text, "[0.5, -0.25, 1.0]": each element the
    /// shortest decimal that reads back to the same 32-bit value.
    static QString vector_text(std::span<const float> vector);

    /// Opens the database file of get_db_path.
    DocumentStorage();
    /// Opens (and creates when missing, its owner's alone) the database file
    /// at `db_path`, whose directory must exist. A file there that the engine
    /// cannot read as a database is first moved aside to
    /// "<db_path>.damaged-<local time>" (the three newest such copies are
    /// kept) and a fresh store is made; any other failure to open it (no
    /// permission, a symbolic link in its place, which is never followed)
    /// fails with an Error.
    explicit DocumentStorage(const QString &db_path);

    /// Where a damaged store found at opening was moved; empty when none was.
    const QString &damaged_store_copy() const { return damaged_copy; }

    /// Discards any table and index and lays them afresh for vectors of
    /// `dimension` values; commits.
    void initialize(int dimension);

    /// The most values a stored vector may have: what the engine's vector
    /// column takes (MAX_VECTOR_SZ of the libSQL release built in).
    static constexpr int MAX_DIMENSION = 65536;

    /// Whether every value of `vector` is a finite number: the engine takes
    /// neither NaN nor infinity.
    static bool is_finite(std::span<const float> vector);

    /// The length to lay the store out for, from the model's vector for a
    /// probe text: that vector's length. Fails with an Error saying why when
    /// the store cannot keep the model's vectors: no values, more than
    /// MAX_DIMENSION, or a value that is not a finite number.
    static int dimension_for(std::span<const float> probe);

    /// Code points of a document's text that a row keeps.
    static constexpr qsizetype STORED_TEXT_CODE_POINTS = 1000;

    /// Adds one row (the first 1000 code points of `text`) and commits. The
    /// path is stored as the file system's bytes (base/file_name.h), so
    /// that search gives back the very path, a name that is not UTF-8 too.
    void insert(const QString &filepath, const QString &text, const std::vector<float> &embedding);

    /// At most `limit` hits through the vector index, nearest first; every
    /// row when the table holds no more than `limit`. Rows without a cosine
    /// (a zero vector on either side) are left out.
    std::vector<SearchHit> search(const std::vector<float> &query_embedding, int limit = 10);

    /// The number of stored rows: the documents a search can find.
    qint64 count();

private:
    QString damaged_copy; // before the connection, which opens the fresh store
    std::mutex lock;
    libsql::Connection conn;
};
