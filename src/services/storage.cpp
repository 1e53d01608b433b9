// The store's table, index and statements, and a damaged store moved aside
// (services/storage.h).
#include "services/storage.h"

#include "base/error.h"
#include "base/file_name.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "services/configuration.h"

#include <QDateTime>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

namespace {

// Neighbour lists as 16-bit floats, at most 56 a row, and 100 candidates a
// search. Lists at full precision (the engine's default) take twice the disk
// for no better answers, 8-bit ones lose rows whose vectors are identical,
// and too few neighbours a row let the near-copies of one document (many
// versions of the same files) fill each other's lists, so that a search
// misses a whole group. Of the options that keep nearly every answer of an
// exact scan, these search fastest. The figures and how they were taken:
// "The vector index's options re-chosen for search speed" and "The document
// store" in bench/FINDINGS.md.
const QString INDEX_STATEMENT =
    QStringLiteral("create index documents_idx on documents(libsql_vector_idx(embedding, 'compress_neighbors=float16', "
                   "'max_neighbors=56', 'search_l=100'))");

const QString INSERT_STATEMENT =
    QStringLiteral("insert into documents (filepath, text, embedding) values (?, ?, vector32(?))");

const QString SEARCH_STATEMENT = QStringLiteral(R"(
    select d.filepath, d.text, vector_distance_cos(d.embedding, vector32(?)) as distance
    from vector_top_k('documents_idx', vector32(?), ?) as vtk
    join documents d on d.rowid = vtk.id
    order by distance asc
    )");

// Every row, nearest first: the answer when the table holds no more rows
// than were asked for.
const QString ALL_ROWS_STATEMENT = QStringLiteral(R"(
    select filepath, text, vector_distance_cos(embedding, vector32(?)) as distance
    from documents
    order by distance asc
    )");

// Counts rows only up to the given number, so it reads no more than that.
const QString COUNT_STATEMENT = QStringLiteral("select count(*) from documents");
const QString COUNT_UP_TO_STATEMENT = QStringLiteral("select count(*) from (select 1 from documents limit ?)");

QString table_statement(int dimension)
{
    return QStringLiteral(R"(
    create table documents (
        id integer primary key autoincrement,
        filepath text not null,
        text text not null,
        embedding f32_blob(%1)
    )
    )")
        .arg(dimension);
}

// One element as a JSON writer with default settings prints a double: the
// shortest text that reads back to the same value, positional notation for
// decimal exponents from -4 to 15 (with ".0" on whole numbers), else
// scientific with a signed exponent of at least two digits.
void append_number(std::string &out, double value)
{
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, std::size_t(result.ptr - buffer));
    const std::size_t e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    int exponent = 0;
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+'), scientific.data() + scientific.size(),
                    exponent);

    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    if (exponent < -4 || exponent >= 16) {
        out.append(scientific.substr(scientific.front() == '-' ? 1 : 0));
        return;
    }
    std::string digits;
    for (const char c : mantissa)
        if (c != '.')
            digits += c;
    const int point = exponent + 1; // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(std::size_t(-point), '0');
        out += digits;
    } else if (std::size_t(point) >= digits.size()) {
        out += digits;
        out.append(std::size_t(point) - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, std::size_t(point));
        out += '.';
        out.append(digits, std::size_t(point));
    }
}

// The engine reads "file:" names as URIs: '%' starts an escape, '?' the
// parameters, '#' a fragment, and a leading "//" an authority. Those alone are
// escaped so that no directory name can change which file is opened or add
// open options; and so is a byte that is not UTF-8 (file_name.h), which the
// engine takes back from its escape. Everything else, spaces included, stays
// as it is.
QString file_uri(const QString &path)
{
    QString escaped;
    escaped.reserve(path.size() + 8);
    for (const QChar c : path) {
        if (c == QLatin1Char('%'))
            escaped += QStringLiteral("%25");
        else if (c == QLatin1Char('?'))
            escaped += QStringLiteral("%3F");
        else if (c == QLatin1Char('#'))
            escaped += QStringLiteral("%23");
        else if (c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF)
            escaped += QLatin1Char('%') + QString::number(c.unicode() - 0xDC00, 16).toUpper();
        else
            escaped += c;
    }
    if (escaped.startsWith(QStringLiteral("//")))
        return QStringLiteral("file://") + escaped;
    return QStringLiteral("file:") + escaped;
}

// The database file, made its owner's alone before the engine opens it; the
// engine gives its journal the same permissions. A symbolic link in its
// place is refused, never followed: the store would be written wherever it
// points.
QString private_file(const QString &path)
{
    if (platform::file_kind(path, false) == platform::FileKind::Link)
        throw Error(QStringLiteral("%1: is a symbolic link; the store must be a file of its own there").arg(path));
    platform::make_private_file(path);
    return path;
}

// Copies of damaged stores kept beside the store, the newest ones.
constexpr qsizetype KEPT_DAMAGED_STORES = 3;
const QString DAMAGED_SUFFIX = QStringLiteral(".damaged-");

// The engine's companions of a database file: a journal left beside a
// damaged file belongs to it, and would be played into the fresh one.
const std::array<QString, 3> COMPANION_SUFFIXES{QStringLiteral("-journal"), QStringLiteral("-wal"),
                                                QStringLiteral("-shm")};

// Copies of damaged stores are named by when they were made, with a number
// after a second one of the same second: "orvinta.db.damaged-20250101-120000",
// then "...-120000-2". The key orders them oldest first.
std::pair<QString, int> damaged_copy_order(const QString &name, qsizetype prefix_size)
{
    const QString stamp = name.mid(prefix_size, 15);
    return {stamp, std::max(1, name.mid(prefix_size + 16).toInt())};
}

// Moves the file at `db_path` aside when the engine cannot read it as a
// database at all, so that a fresh store is made in its place: the table is
// laid afresh at every start, so the file holds nothing the next start
// would keep, and a damaged one would stop every start. Returns where it
// went, or nothing for a file that is fine (or missing). Only the few
// newest copies are kept.
QString set_aside_if_damaged(const QString &db_path)
{
    {
        libsql::Connection probe(file_uri(private_file(db_path)));
        if (probe.reads_as_database())
            return {};
    }
    const qsizetype slash = db_path.lastIndexOf(QLatin1Char('/'));
    const QString directory = db_path.left(slash);
    const QString prefix = db_path.mid(slash + 1) + DAMAGED_SUFFIX;
    QStringList copies = platform::names_in(directory);
    copies.removeIf([&](const QString &name) { return !name.startsWith(prefix); });
    const auto older = [&](const QString &a, const QString &b) {
        return damaged_copy_order(a, prefix.size()) < damaged_copy_order(b, prefix.size());
    };
    std::sort(copies.begin(), copies.end(), older);

    // After every copy there, even one made in this very second.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    int number = 0;
    for (const QString &name : std::as_const(copies)) {
        const auto [made, made_number] = damaged_copy_order(name, prefix.size());
        if (made == stamp)
            number = std::max(number, made_number);
    }
    QString name = prefix + stamp;
    if (number > 0)
        name += QLatin1Char('-') + QString::number(number + 1);
    const QString copy = directory + QLatin1Char('/') + name;
    platform::rename_path(db_path, copy);
    platform::make_private_file(copy);
    for (const QString &suffix : COMPANION_SUFFIXES)
        platform::remove_tree(db_path + suffix);

    copies << name;
    for (qsizetype i = 0; i + KEPT_DAMAGED_STORES < copies.size(); ++i)
        platform::remove_tree(directory + QLatin1Char('/') + copies.at(i));
    return copy;
}

} // namespace

QString DocumentStorage::get_db_path()
{
    return Configuration::from_environment().make_data_dir().db_path;
}

QString DocumentStorage::vector_text(std::span<const float> vector)
{
    std::string text = "[";
    text.reserve(vector.size() * 14 + 2);
    for (std::size_t i = 0; i < vector.size(); ++i) {
        if (i > 0)
            text += ", ";
        append_number(text, double(vector[i]));
    }
    text += ']';
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

bool DocumentStorage::is_finite(std::span<const float> vector)
{
    return std::all_of(vector.begin(), vector.end(), [](float value) { return std::isfinite(value); });
}

int DocumentStorage::dimension_for(std::span<const float> probe)
{
    if (probe.empty())
        throw Error(QStringLiteral("the model's vectors have no values"));
    if (probe.size() > std::size_t(MAX_DIMENSION))
        throw Error(QStringLiteral("the model's vectors have %1 values, more than the %2 the store can hold")
                        .arg(probe.size())
                        .arg(MAX_DIMENSION));
    if (!is_finite(probe))
        throw Error(QStringLiteral("the model's vector for a probe text holds values that are not finite numbers"));
    return int(probe.size());
}

DocumentStorage::DocumentStorage()
    : DocumentStorage(get_db_path())
{
}

DocumentStorage::DocumentStorage(const QString &db_path)
    : damaged_copy(set_aside_if_damaged(db_path))
    , conn(file_uri(private_file(db_path)))
{
}

void DocumentStorage::initialize(int dimension)
{
    const std::lock_guard guard(lock);
    conn.execute(QStringLiteral("drop table if exists documents"));
    conn.execute(table_statement(dimension));
    conn.execute(INDEX_STATEMENT);
    conn.commit();
}

void DocumentStorage::insert(const QString &filepath, const QString &text, const std::vector<float> &embedding)
{
    const QString vector = vector_text(embedding);
    const std::lock_guard guard(lock);
    // The row and its index entries are written together or not at all.
    conn.begin();
    try {
        auto statement = conn.prepare(INSERT_STATEMENT);
        // The path's own bytes: a name that is not UTF-8 stays the name of
        // its file (as text it would turn into "?").
        statement.bind_text_bytes(1, encode_file_name(filepath));
        statement.bind(2, first_code_points(text, STORED_TEXT_CODE_POINTS));
        statement.bind(3, vector);
        statement.run();
        conn.commit();
    } catch (...) {
        conn.rollback();
        throw;
    }
}

std::vector<SearchHit> DocumentStorage::search(const std::vector<float> &query_embedding, int limit)
{
    // The engine's vector_top_k corrupts its heap when asked for no rows.
    if (limit == 0)
        return {};
    const QString vector = vector_text(query_embedding);
    const std::lock_guard guard(lock);
    // The index's graph can lose rows whose vectors equal others' (of ten
    // identical rows it may give back three). When the whole table fits in
    // the answer, every row is ranked instead: that reads no more rows than
    // the index would.
    auto count = conn.prepare(COUNT_UP_TO_STATEMENT);
    count.bind(1, std::int64_t(limit) + 1);
    count.step();
    const bool whole_table = count.column_int(0) <= limit;
    auto statement = conn.prepare(whole_table ? ALL_ROWS_STATEMENT : SEARCH_STATEMENT);
    statement.bind(1, vector);
    if (!whole_table) {
        statement.bind(2, vector);
        statement.bind(3, std::int64_t(limit));
    }
    std::vector<SearchHit> hits;
    while (statement.step()) {
        // A zero vector on either side has no cosine: the engine answers NULL,
        // which must not read as distance 0 (a perfect match).
        if (statement.column_is_null(2))
            continue;
        hits.push_back({1.0 - statement.column_double(2),
                        {decode_file_name(statement.column_text_bytes(0)), statement.column_text(1)}});
    }
    return hits;
}

qint64 DocumentStorage::count()
{
    const std::lock_guard guard(lock);
    auto statement = conn.prepare(COUNT_STATEMENT);
    statement.step();
    return statement.column_int(0);
}
