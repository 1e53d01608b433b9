/*
 * Drives a document store through its public calls and checks the answers, partly through separate
 * connections to the same database file. Qt Test runs init before each test function, or each row
 * of its data table, and cleanup after it, so no store outlives its test. Most tests keep one
 * order: open the store, lay it out with initialize for a vector length, insert rows, then search.
 * Random vectors come from generators with fixed seeds, so a failing run repeats with the same
 * numbers. Expected failures are thrown errors whose text error_text hands back; an empty text
 * means nothing was thrown.
 */
#include "base/error.h"
#include "platform/paths.h"
#include "services/embedder.h"
#include "services/libsql.h"
#include "services/scanner.h"
#include "services/storage.h"
#include "support/store.h"
#include "support/testing.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Vector = std::vector<float>;
// Lets a QVariant carry a Vector, which addColumn and QFETCH need for the "vector" column of
// vector_text_is_json.
Q_DECLARE_METATYPE(Vector)

namespace {

// The vector length most stores here are laid out for. D - 1 and D + 2 serve as lengths such a
// store must refuse, and D + 1 as the new length after a second initialize.
constexpr int D = 8;

// Stretches each draw from the range 0 to 1 onto -1 to 1, so 0.25 becomes -0.5. The generator is
// taken by reference and moves on, so the order of calls in a test decides which vector each
// document or query gets.
Vector random_vector(QRandomGenerator &random, int dimension = D)
{
    Vector vector(static_cast<std::size_t>(dimension));
    for (float &value : vector)
        value = float(random.generateDouble() * 2.0 - 1.0);
    return vector;
}

// Works on a copy, so the caller's vector keeps its signs. The result points exactly the other
// way, which gives a cosine of -1 and the last place in a ranking.
Vector negated(Vector vector)
{
    for (float &value : vector)
        value = -value;
    return vector;
}

// The reference the engine's answers are held against: the dot product over the root of both
// squared lengths. For (1, 0) and (3, 4) that is 3 / sqrt(1 * 25) = 0.6. b must be at least as
// long as a, whose size drives the loop, and a zero vector gives 0 / 0, which is NaN.
double cosine(const Vector &a, const Vector &b)
{
    double dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Casting one factor makes the whole product a double, so nothing is rounded to float
        // before it is added.
        dot += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return dot / std::sqrt(aa * bb);
}

// Keeps the order of the hits and any repeated path, so comparing with a list checks the ranking
// as well as the rows found.
QStringList paths_of(const std::vector<SearchHit> &hits)
{
    QStringList paths;
    for (const SearchHit &hit : hits)
        paths.append(hit.entity.filepath);
    return paths;
}

} // namespace

// Qt Test runs each private slot as a test, apart from init, cleanup and the slots ending in
// _data. Those fill a table, and the slot of the same name without the ending then runs once for
// each row.
class TestStorage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void vector_text_is_json_data();
    void vector_text_is_json();
    void vector_text_reads_back_bit_exact();
    void db_path_is_created_once_and_stable();
    void db_path_fails_when_a_file_stands_in_the_way();
    void data_directory_with_uri_characters_opens_the_named_file_data();
    void data_directory_with_uri_characters_opens_the_named_file();
    void data_directory_and_store_are_private_data();
    void data_directory_and_store_are_private();
    void unopenable_database_fails_with_the_engine_text();
    void store_that_is_no_database_is_set_aside_data();
    void store_that_is_no_database_is_set_aside();
    void only_the_newest_damaged_stores_are_kept();
    void initialize_discards_earlier_rows();
    void search_ranks_by_cosine_similarity();
    void same_path_twice_gives_two_rows();
    void listed_path_comes_back_as_listed_data();
    void listed_path_comes_back_as_listed();
    void stored_text_is_cut_at_1000_code_points_data();
    void stored_text_is_cut_at_1000_code_points();
    void search_without_limit_returns_at_most_ten();
    void vectors_as_long_as_the_engine_takes_are_stored();
    void search_over_no_more_rows_than_the_limit_returns_all_data();
    void search_over_no_more_rows_than_the_limit_returns_all();
    void identical_rows_in_a_larger_table_come_back_together();
    void rows_without_a_cosine_are_left_out();
    void engine_failures_carry_its_text_and_leave_nothing_behind();
    void search_during_concurrent_inserts_is_consistent();
    void insert_waits_for_a_reader_of_another_connection();

private:
    // Set only between init and cleanup. It must outlive the stores a test opens in its data
    // directory, which holds because those are local to the test function.
    std::unique_ptr<ScratchConfiguration> scratch;
    /// The store's file, its data directory made.
    QString db_path() const { return scratch->configuration.make_data_dir().db_path; }
};

void TestStorage::init()
{
    scratch = std::make_unique<ScratchConfiguration>();
}

// Runs after the test function has returned, also after a failed check, so the stores local to it
// are closed by the time the configuration goes.
void TestStorage::cleanup()
{
    scratch.reset();
}

// The digits expected are those of the float widened to double, in as few as read back to that
// double. The rows sit on both sides of the points where the notation changes, 1e-4 and 1e16.
void TestStorage::vector_text_is_json_data()
{
    QTest::addColumn<Vector>("vector");
    QTest::addColumn<QString>("expected");
    // Makes floats that have no handy literal: pattern 1 is the smallest subnormal, 0x007fffff the
    // largest, one step below FLT_MIN.
    const auto bits = [](std::uint32_t value) { return std::bit_cast<float>(value); };
    const float inf = std::numeric_limits<float>::infinity();
    QTest::addRow("halves") << Vector{0.5f, -0.25f, 1.0f} << "[0.5, -0.25, 1.0]";
    QTest::addRow("empty") << Vector{} << "[]";
    QTest::addRow("signed zeros") << Vector{0.0f, -0.0f} << "[0.0, -0.0]";
    QTest::addRow("widened to double") << Vector{0.1f} << "[0.10000000149011612]";
    // 16777216 is 2^24, up to which a float holds every whole number. A whole value keeps its
    // ".0".
    QTest::addRow("whole numbers") << Vector{16777216.0f, 100.0f, -3.0f} << "[16777216.0, 100.0, -3.0]";
    QTest::addRow("positional down to 1e-4")
        << Vector{0.0001234f, 1.5e-4f} << "[0.00012339999375399202, 0.0001500000071246177]";
    // 1e-4f belongs here and not in the row above: the nearest float, once widened, is
    // 9.999999747378752e-05 and so just under the limit.
    QTest::addRow("scientific below 1e-4")
        << Vector{1e-4f, 1e-5f, 2.5e-5f} << "[9.999999747378752e-05, 9.999999747378752e-06, 2.499999936844688e-05]";
    // At this size floats lie far apart: near 123456789 the step is 8, so the literal is already
    // 123456792 before any text is made.
    QTest::addRow("positional below 1e16")
        << Vector{1e15f, 5e15f, 123456789.0f} << "[999999986991104.0, 5000000136282112.0, 123456792.0]";
    QTest::addRow("scientific from 1e16")
        << Vector{1e16f, 1.5e20f} << "[1.0000000272564224e+16, 1.500000030061316e+20]";
    QTest::addRow("limits") << Vector{bits(1), bits(0x007fffff), FLT_MIN, FLT_MAX, -FLT_MAX}
                            << "[1.401298464324817e-45, 1.1754942106924411e-38, 1.1754943508222875e-38, "
                               "3.4028234663852886e+38, -3.4028234663852886e+38]";
    // JSON has no such numbers, yet the text for them is fixed too. The engine refuses the NaN
    // form on insert, as engine_failures_carry_its_text_and_leave_nothing_behind expects.
    QTest::addRow("not finite") << Vector{std::numeric_limits<float>::quiet_NaN(), inf, -inf}
                                << "[NaN, Infinity, -Infinity]";
}

void TestStorage::vector_text_is_json()
{
    QFETCH(Vector, vector);
    QFETCH(QString, expected);
    QCOMPARE(DocumentStorage::vector_text(vector), expected);
}

// Sends floats through vector_text and the engine's own parser and compares bits, not values: with
// == a lost sign of -0.0 would go unnoticed, since -0.0 == 0.0.
void TestStorage::vector_text_reads_back_bit_exact()
{
    // The edges come first by hand: both zeros, subnormals, the ends of the normal range, and
    // values near the points where vector_text changes its notation.
    Vector vector{0.0f,
                  -0.0f,
                  std::bit_cast<float>(1u),
                  -std::bit_cast<float>(1u),
                  std::bit_cast<float>(0x007fffffu),
                  std::bit_cast<float>(0x00012345u),
                  FLT_MIN,
                  -FLT_MIN,
                  FLT_MAX,
                  -FLT_MAX,
                  std::nextafter(FLT_MAX, 0.0f),
                  0.1f,
                  1e-4f,
                  1e16f,
                  3.14159265f,
                  1.0f};
    // Random bit patterns reach every exponent and mantissa shape.
    QRandomGenerator random(7);
    // A random 32-bit number is a whole float pattern. Those with all exponent bits set are
    // infinities or NaN, about one in 256, and are skipped, so the loop draws somewhat more often
    // than it stores.
    while (vector.size() < 40000) {
        const float value = std::bit_cast<float>(random.generate());
        if (std::isfinite(value))
            vector.push_back(value);
    }
    // A plain connection is enough, since the query only converts its parameter and touches no
    // table. Calling db_path() also makes the directory the new database file needs.
    libsql::Connection conn(QStringLiteral("file:") + db_path());
    auto statement = conn.prepare(QStringLiteral("select vector32(?)"));
    // Parameters count from 1, while the columns read below count from 0.
    statement.bind(1, DocumentStorage::vector_text(vector));
    QVERIFY(statement.step());
    const QByteArray blob = statement.column_blob(0);
    // The blob must be four bytes an element and nothing more, 160000 bytes for 40000 values. The
    // reads in the loop rely on this check to stay inside it.
    QCOMPARE(blob.size(), qsizetype(vector.size() * sizeof(float)));
    for (std::size_t i = 0; i < vector.size(); ++i) {
        std::uint32_t stored = 0;
        // memcpy takes the four bytes whatever their alignment, where reading through a cast
        // pointer would not be allowed.
        std::memcpy(&stored, blob.constData() + i * sizeof(float), sizeof stored);
        if (stored != std::bit_cast<std::uint32_t>(vector[i]))
            QFAIL(qPrintable(QStringLiteral("element %1 (%2) came back as bits %3")
                                 .arg(i)
                                 .arg(DocumentStorage::vector_text(std::span(&vector[i], 1)))
                                 .arg(stored, 8, 16, QLatin1Char('0'))));
    }
}

// Uses the default location under a temporary home instead of the scratch configuration. The first
// get_db_path has to make the directory, the second finds it there and must give the same path,
// and only constructing a store may create the file.
void TestStorage::db_path_is_created_once_and_stable()
{
    const TemporaryHome home;
    const QString expected = platform::app_data_dir() + QStringLiteral("/orvinta.db");
    // Without this check a directory that was already there would let the isDir check below pass
    // without get_db_path having made anything.
    QVERIFY(!QFileInfo::exists(platform::app_data_dir()));
    QCOMPARE(DocumentStorage::get_db_path(), expected);
    QVERIFY(QFileInfo(platform::app_data_dir()).isDir());
    QCOMPARE(DocumentStorage::get_db_path(), expected);
    QVERIFY2(!QFileInfo::exists(expected), "finding the path created the database file");
    DocumentStorage storage;
    QVERIFY2(QFileInfo(expected).isFile(), "opening the store did not create the database file");
}

// With a plain file where the data directory belongs, constructing the store must throw, and the
// message must name that path so that a user can find the obstacle.
void TestStorage::db_path_fails_when_a_file_stands_in_the_way()
{
    const TemporaryHome home;
    write_file(platform::app_data_dir(), "not a directory");
    const QString text = error_text([] { DocumentStorage storage; });
    QVERIFY2(text.contains(platform::app_data_dir()), qPrintable(text));
}

void TestStorage::data_directory_with_uri_characters_opens_the_named_file_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("name");
    // Characters that mean something in a "file:" URI: none may cut the
    // path, add parameters or be decoded.
    // clang-format off
    QTest::addRow("query, fragment, escapes, space") << "" << "odd home?mode=ro&x=1#frag %41%";
    // "file://x/..." would name x as a host.
    QTest::addRow("leading double slash") << "/" << "home";
    // clang-format on
}

void TestStorage::data_directory_with_uri_characters_opens_the_named_file()
{
    QFETCH(QString, prefix);
    QFETCH(QString, name);
    // A level of its own, so that the listing further down shows nothing but what this store
    // created.
    const QString stores = scratch->path() + QStringLiteral("/stores");
    const QString odd_dir = prefix + stores + QLatin1Char('/') + name;
    const QString expected = Configuration::in_data_dir(odd_dir).make_data_dir().db_path;
    QCOMPARE(expected, odd_dir + QStringLiteral("/orvinta.db"));
    DocumentStorage storage(expected);
    storage.initialize(D);
    storage.insert(QStringLiteral("a.txt"), QStringLiteral("text"), Vector(D, 1.0f));
    QVERIFY2(QFileInfo(expected).size() > 0, "the database was not written at the path in that directory");
    // Had the name been cut at "?" or "#", or "%41" been decoded to "A", the database would lie
    // under another entry, such as "odd home", and the list would differ.
    QCOMPARE(QDir(stores).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{name});
    QCOMPARE(paths_of(storage.search(Vector(D, 1.0f))), QStringList{QStringLiteral("a.txt")});
}

void TestStorage::data_directory_and_store_are_private_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<bool>("existing");
    QTest::addRow("umask 0000, new") << 0000 << false;
    QTest::addRow("umask 0022, new") << 0022 << false;
    QTest::addRow("umask 0000, open to all from an earlier run") << 0000 << true;
    QTest::addRow("umask 0022, readable by all from an earlier run") << 0022 << true;
}

// The store holds the beginning of every indexed document: no other account
// may read it, its journal or the directory, whatever the umask, and an
// earlier run's more open permissions are taken back.
void TestStorage::data_directory_and_store_are_private()
{
    QFETCH(int, mask);
    QFETCH(bool, existing);
    const QString directory = scratch->configuration.data_dir;
    const QString database = scratch->configuration.db_path;
    // The umask belongs to the whole process. The guard puts it back on every way out, including
    // the return a failed check makes, or later tests would create their files under this one's
    // mask.
    const mode_t saved = ::umask(mode_t(mask));
    const auto restore = qScopeGuard([&] { ::umask(saved); });
    if (existing) {
        // An empty file can play the store of an earlier run: it is opened in place and not set
        // aside, as the row "an empty file" of store_that_is_no_database_is_set_aside shows.
        write_file(database, QByteArray());
        // chmod ignores the umask, so the mask is taken off by hand: 0022 leaves 0755 for the
        // directory and 0644 for the file, 0000 leaves 0777 and 0666.
        QCOMPARE(::chmod(QFile::encodeName(directory).constData(), 0777 & ~mode_t(mask)), 0);
        QCOMPARE(::chmod(QFile::encodeName(database).constData(), 0666 & ~mode_t(mask)), 0);
    }
    // Gives the twelve permission bits, with setuid, setgid and sticky among them. A path that
    // cannot be examined gives -1, which equals no expected mode, so a missing journal fails the
    // test too.
    const auto mode = [](const QString &path) {
        struct stat status;
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
    };

    DocumentStorage storage(db_path());
    storage.initialize(D);
    QCOMPARE(mode(directory), 0700);
    QCOMPARE(mode(database), 0600);
    // The journal exists while another connection holds a write open.
    libsql::Connection side(QStringLiteral("file:") + database);
    side.begin();
    // The journal appears with the first change inside the transaction, so this has to come before
    // the check. The rollback afterwards takes the table away again.
    side.execute(QStringLiteral("create table other (x)"));
    QCOMPARE(mode(database + QStringLiteral("-journal")), 0600);
    side.rollback();
    // The model directory lies in the same private directory.
    QCOMPARE(QFileInfo(scratch->configuration.model_dir).path(), directory + QStringLiteral("/models"));
    // Making the directory again while it exists and holds a store must leave its mode as narrow
    // as before.
    scratch->configuration.make_data_dir();
    QCOMPARE(mode(directory), 0700);
}

void TestStorage::unopenable_database_fails_with_the_engine_text()
{
    // Puts a directory at the database's own path, so the path exists but cannot be opened as a
    // file.
    QVERIFY(QDir().mkpath(db_path()));
    // Constructor and initialize share one lambda, so the test holds whichever of the two first
    // reaches the engine.
    const QString text = error_text([&] {
        DocumentStorage storage(db_path());
        storage.initialize(D);
    });
    QVERIFY2(text.contains(QStringLiteral("unable to open database file")), qPrintable(text));
}

void TestStorage::store_that_is_no_database_is_set_aside_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("set_aside");
    // A piece of the message opening must fail with; empty means that opening succeeds.
    QTest::addColumn<QString>("error");
    // What the engine cannot read as a database is moved aside for a fresh
    // store; everything else is opened as it is, or fails as it did.
    QTest::addRow("text that is no database") << "text" << true << QString();
    QTest::addRow("a page of zeros") << "zeros" << true << QString();
    QTest::addRow("a database whose schema is damaged") << "damaged schema" << true << QString();
    QTest::addRow("no database, with a journal beside it") << "text with journal" << true << QString();
    QTest::addRow("an empty file") << "empty" << false << QString();
    QTest::addRow("a store of an earlier run") << "store" << false << QString();
    QTest::addRow("a link to text that is no database") << "link to text" << false << "is a symbolic link";
    QTest::addRow("a link to a store") << "link to store" << false << "is a symbolic link";
    QTest::addRow("no permission to read it") << "unreadable" << false << "unable to open database file";
}

// Builds the kind of file the row names and keeps its bytes in content, then opens a store on it.
// Those bytes must turn up again afterwards: in the untouched file when opening fails, in the copy
// when the file is set aside.
void TestStorage::store_that_is_no_database_is_set_aside()
{
    QFETCH(QString, kind);
    QFETCH(bool, set_aside);
    QFETCH(QString, error);
    // Permission bits do not stop root, so opening would succeed and the expected error would not
    // come.
    if (kind == QLatin1String("unreadable") && ::geteuid() == 0)
        QSKIP("root reads any file");
    const QString path = db_path();
    const QString elsewhere = scratch->path() + QStringLiteral("/elsewhere.db");
    // For the link rows the content goes to a file outside the data directory and the store's path
    // becomes a link to it. For the others both are the same file.
    const QString target = kind.startsWith(QLatin1String("link")) ? elsewhere : path;
    QByteArray content;
    // The ending "text" covers both "text" and "link to text"; the row with a journal ends
    // otherwise and has to be named.
    if (kind.endsWith(QLatin1String("text")) || kind == QLatin1String("text with journal")) {
        content = QByteArray("these are notes, not a database\n").repeated(200);
        write_file(target, content);
    } else if (kind == QLatin1String("zeros")) {
        content = QByteArray(4096, '\0');
        write_file(target, content);
    } else if (kind.endsWith(QLatin1String("store")) || kind == QLatin1String("damaged schema")
               || kind == QLatin1String("unreadable")) {
        {
            // The inner scope closes this store before its bytes are read, so the file is complete
            // and no connection is left on it when it is damaged or opened again.
            DocumentStorage earlier(target);
            earlier.initialize(D);
            earlier.insert(QStringLiteral("kept.txt"), QStringLiteral("kept"), Vector(D, 1.0f));
        }
        content = read_file(target);
        // The 100-byte header stays whole, so the file still begins like a database. The damage
        // comes to light only when the schema is read, a case apart from plain text or zeros.
        if (kind == QLatin1String("damaged schema")) {
            // The first page after its header holds the schema's table.
            for (qsizetype i = 100; i < 4096; ++i)
                content[i] = char(0xA5);
            write_file(target, content);
        }
    } else if (kind == QLatin1String("empty")) {
        write_file(target, QByteArray());
    }
    // The journal belongs to the file that is set aside. Left in place it would lie beside the
    // fresh store under the name the engine looks for, so the listing at the end must not show it.
    if (kind.endsWith(QLatin1String("journal")))
        write_file(path + QStringLiteral("-journal"), "a journal of the damaged file");
    if (kind.startsWith(QLatin1String("link")))
        make_link(elsewhere, path);
    if (kind == QLatin1String("unreadable"))
        QFile::setPermissions(path, {});
    // Runs on every way out, a failed check included, so that no file is left behind without
    // permissions.
    const auto readable_again =
        qScopeGuard([&] { QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner); });
    // Hidden and System entries are asked for as well, so that a stray dot file or a broken link
    // cannot escape the comparison.
    const auto names_in_data_dir = [&] {
        return QDir(scratch->configuration.data_dir)
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };

    // Declared outside the lambda so that the store lives on for the checks below. It stays null
    // when the constructor throws, which is why the branch for expected errors returns before
    // using it.
    std::unique_ptr<DocumentStorage> storage;
    const QString text = error_text([&] { storage = std::make_unique<DocumentStorage>(path); });

    if (!error.isEmpty()) {
        QVERIFY2(text.contains(error), qPrintable(text));
        // Needed for the unreadable row, where read_file on the next line would otherwise be
        // refused.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(read_file(target), content);
        QCOMPARE(names_in_data_dir(), QStringList{QStringLiteral("orvinta.db")});
        if (kind.startsWith(QLatin1String("link"))) {
            // The message has to begin with the path of the link, not with that of the file it
            // leads to.
            QVERIFY2(text.startsWith(path + QStringLiteral(": ")), qPrintable(text));
            QVERIFY2(QFileInfo(path).isSymLink(), "the link was replaced");
        }
        return;
    }
    QCOMPARE(text, QString());
    const QString copy = storage->damaged_store_copy();
    if (set_aside) {
        // The path is escaped because characters such as its dots would otherwise act as pattern.
        // After it come ".damaged-", eight digits, a dash and six digits; the pattern is not tied
        // to the end of the name.
        QVERIFY2(QRegularExpression(QRegularExpression::escape(path) + QStringLiteral("\\.damaged-\\d{8}-\\d{6}"))
                     .match(copy)
                     .hasMatch(),
                 qPrintable(copy));
        QCOMPARE(read_file(copy), content);
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(copy).constData(), &status), 0);
        // The copy still holds document text, so it must be as private as the store itself.
        QCOMPARE(status.st_mode & 07777, mode_t(0600));
        // Exactly two names, which also proves the planted journal gone. The listing is sorted,
        // and the store's name comes first because the copy's name begins with it.
        QCOMPARE(names_in_data_dir(), (QStringList{QStringLiteral("orvinta.db"), QFileInfo(copy).fileName()}));
    } else {
        // An empty answer is how the store says that it set nothing aside.
        QCOMPARE(copy, QString());
        QCOMPARE(names_in_data_dir(), QStringList{QStringLiteral("orvinta.db")});
    }
    // The store works, laid afresh as at every start.
    storage->initialize(D);
    storage->insert(QStringLiteral("a.txt"), QStringLiteral("text"), Vector(D, 1.0f));
    QCOMPARE(paths_of(storage->search(Vector(D, 1.0f))), QStringList{QStringLiteral("a.txt")});
}

// Each start that finds a damaged store keeps a copy of it; only the three
// newest stay.
void TestStorage::only_the_newest_damaged_stores_are_kept()
{
    const QString path = db_path();
    QStringList copies;
    for (int i = 1; i <= 5; ++i) {
        write_file(path, "damaged store " + QByteArray::number(i));
        // The store is a temporary and closes at the end of the statement. The next round can then
        // overwrite the fresh database at the same path with new damage.
        copies << DocumentStorage(path).damaged_store_copy();
    }
    // removeDuplicates gives the number of entries it removed, so 0 means five different names,
    // even though the starts may fall within one second.
    QCOMPARE(copies.removeDuplicates(), 0);
    // Of the five copies, 0 and 1 must be gone and 2, 3 and 4 still there.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(QFileInfo::exists(copies.at(i)), i >= 2);
    QCOMPARE(read_file(copies.at(4)), QByteArray("damaged store 5"));
    // Three copies and the fresh store itself.
    QCOMPARE(QDir(scratch->configuration.data_dir).entryList(QDir::Files).size(), 4);
}

// Fills a store, closes it and opens it again, to show that opening keeps the rows and initialize
// is what drops them.
void TestStorage::initialize_discards_earlier_rows()
{
    QRandomGenerator random(1);
    {
        DocumentStorage earlier_run(db_path());
        earlier_run.initialize(D);
        for (int i = 0; i < 5; ++i)
            earlier_run.insert(QStringLiteral("old%1.txt").arg(i), QStringLiteral("old"), random_vector(random));
        QCOMPARE(earlier_run.count(), qint64(5));
    }
    // count_rows is given the path and not the store, so it sees what reached the file, where
    // count() is the store's own answer.
    QCOMPARE(count_rows(db_path()), qint64(5));

    DocumentStorage storage(db_path());
    QCOMPARE(storage.count(), qint64(5));
    // Another length than before, 9 instead of 8, shows that the table is laid out anew and not
    // just emptied: the insert below would fail in a table for 8 values.
    storage.initialize(D + 1);
    QCOMPARE(count_rows(db_path()), qint64(0));
    QCOMPARE(storage.count(), qint64(0));
    QCOMPARE(storage.search(Vector(D + 1, 1.0f)).size(), std::size_t(0));
    // The new length is the one the table takes.
    storage.insert(QStringLiteral("new.txt"), QStringLiteral("new"), random_vector(random, D + 1));
    QCOMPARE(count_rows(db_path()), qint64(1));
    QCOMPARE(storage.count(), qint64(1));
}

void TestStorage::search_ranks_by_cosine_similarity()
{
    QRandomGenerator random(2);
    const Vector query = random_vector(random);
    // The map hands its entries out in path order, so the rows go in as longer, opposite, other0
    // to other3, same. A search that merely kept the insert order would fail.
    std::map<QString, Vector> documents{{QStringLiteral("same.txt"), query},
                                        {QStringLiteral("opposite.txt"), negated(query)}};
    for (int i = 0; i < 4; ++i)
        documents.emplace(QStringLiteral("other%1.txt").arg(i), random_vector(random));
    // Same direction, other length: still a cosine of 1.
    Vector longer = query;
    for (float &value : longer)
        value *= 3.0f;
    documents.emplace(QStringLiteral("longer.txt"), longer);

    DocumentStorage storage(db_path());
    storage.initialize(D);
    // Searching a table without rows is no error; it gives no hits.
    QCOMPARE(storage.search(query).size(), std::size_t(0));
    for (const auto &[path, vector] : documents)
        storage.insert(path, QStringLiteral("text of ") + path, vector);

    // The limit of 20 lies above the seven documents, so all of them must come back, the opposite
    // one included.
    const std::vector<SearchHit> hits = storage.search(query, 20);
    QCOMPARE(hits.size(), documents.size());
    // Both have a cosine of 1 and differ at most by rounding, so either may come first and only
    // the pair is checked.
    const QSet<QString> first_two{hits[0].entity.filepath, hits[1].entity.filepath};
    QCOMPARE(first_two, (QSet<QString>{QStringLiteral("same.txt"), QStringLiteral("longer.txt")}));
    // Despite its name, distance holds the similarity: 1 for the same direction, -1 for the
    // opposite, larger meaning nearer.
    QVERIFY(std::abs(hits.front().distance - 1.0) < 1e-6);
    QCOMPARE(hits.back().entity.filepath, QStringLiteral("opposite.txt"));
    QVERIFY(std::abs(hits.back().distance + 1.0) < 1e-6);
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const SearchHit &hit = hits[i];
        QCOMPARE(hit.entity.text, QStringLiteral("text of ") + hit.entity.filepath);
        QVERIFY2(std::abs(hit.distance - cosine(query, documents.at(hit.entity.filepath))) < 1e-5,
                 "a hit's distance is not the cosine similarity");
        if (i > 0)
            QVERIFY2(hits[i - 1].distance >= hit.distance, "hits are not nearest first");
    }
    QCOMPARE(storage.search(query, 3).size(), std::size_t(3));
    // A limit of 0 means no hits and does not fall back to the default of ten.
    QCOMPARE(storage.search(query, 0).size(), std::size_t(0));
}

void TestStorage::same_path_twice_gives_two_rows()
{
    // The same file indexed twice: same path, same vector.
    QRandomGenerator random(3);
    DocumentStorage storage(db_path());
    storage.initialize(D);
    const Vector vector = random_vector(random);
    storage.insert(QStringLiteral("twice.txt"), QStringLiteral("one"), vector);
    // Puts twenty rows between the two of the same path, which makes 22 in all.
    for (int i = 0; i < 20; ++i)
        storage.insert(QStringLiteral("other%1.txt").arg(i), QStringLiteral("other"), random_vector(random));
    storage.insert(QStringLiteral("twice.txt"), QStringLiteral("two"), vector);
    QCOMPARE(count_rows(db_path()), qint64(22));
    const std::vector<SearchHit> hits = storage.search(vector, 2);
    QCOMPARE(paths_of(hits), (QStringList{QStringLiteral("twice.txt"), QStringLiteral("twice.txt")}));
    // The two hits are equal in path and vector, so only their texts tell them apart. A set is
    // compared because their order is open.
    const QSet<QString> texts{hits[0].entity.text, hits[1].entity.text};
    QCOMPARE(texts, (QSet<QString>{QStringLiteral("one"), QStringLiteral("two")}));
}

void TestStorage::listed_path_comes_back_as_listed_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addRow("Latin-1 byte 0xE9") << QByteArray("caf\xe9.txt");
    QTest::addRow("byte 0xFF") << QByteArray("\xff.txt");
    QTest::addRow("bad bytes beside UTF-8") << QByteArray("\xf0\x9f\x98\x80 \xe9\xff caf\xc3\xa9.txt");
    // Names that are UTF-8 are stored as the same bytes as ever.
    QTest::addRow("UTF-8") << QByteArray("caf\xc3\xa9.txt");
    QTest::addRow("leading byte-order mark") << QByteArray("\xef\xbb\xbf.txt");
}

// Follows one file name from the disk through the scanner into the store, out again as a hit and
// back to the disk. The path must survive each step, even when its bytes are not valid UTF-8.
void TestStorage::listed_path_comes_back_as_listed()
{
    QFETCH(QByteArray, name);
    QTemporaryDir dir;
    // Put together as bytes, because a name that is not UTF-8 would not survive ordinary decoding
    // into a QString.
    const QByteArray file = QFile::encodeName(dir.path()) + '/' + name;
    // O_EXCL makes the call fail when the name is already taken, so the file read later is surely
    // the one written here.
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "the document", 12), ssize_t(12));
    ::close(fd);
    // QTemporaryDir cannot name an entry that is not UTF-8 to remove it.
    const auto remove = qScopeGuard([&] { ::unlink(file.constData()); });

    const FileScanner scanner;
    const QStringList listed = scanner.scan_directory(dir.path());
    QCOMPARE(listed.size(), 1);
    DocumentStorage storage(db_path());
    storage.initialize(D);
    storage.insert(listed.front(), QStringLiteral("the document"), Vector(D, 1.0f));

    const std::vector<SearchHit> hits = storage.search(Vector(D, 1.0f));
    QCOMPARE(paths_of(hits), listed);
    // Opens the file by the path the search gave back, which works only if that path still encodes
    // to the bytes on disk.
    QCOMPARE(scanner.extract_text(hits.front().entity.filepath),
             std::optional<QString>(QStringLiteral("the document")));
    libsql::Connection side(QStringLiteral("file:") + db_path());
    auto stored = side.prepare(QStringLiteral("select filepath from documents"));
    QVERIFY(stored.step());
    // Compares the raw bytes in the database, since decoding them first could hide a change.
    QCOMPARE(stored.column_text_bytes(0), file);
}

void TestStorage::stored_text_is_cut_at_1000_code_points_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // One code point but two UTF-16 units, so 1001 of them are 2002 units in a QString and the cut
    // has to leave 2000.
    const QString emoji = QStringLiteral("\U0001F600");
    QTest::addRow("empty") << QString() << QString();
    QTest::addRow("999 ASCII") << QString(999, u'a') << QString(999, u'a');
    QTest::addRow("1000 ASCII") << QString(1000, u'a') << QString(1000, u'a');
    QTest::addRow("1001 ASCII") << QString(1001, u'a') << QString(1000, u'a');
    QTest::addRow("accented letters") << QString(1500, u'\u00e9') << QString(1000, u'\u00e9');
    QTest::addRow("outside the BMP") << emoji.repeated(1001) << emoji.repeated(1000);
    // 999 letters and the pair are 1000 code points but 1001 units. A cut counted in units would
    // keep only half of the pair.
    QTest::addRow("pair at the cut kept whole")
        << QString(999, u'a') + emoji + QStringLiteral("b") << QString(999, u'a') + emoji;
    QTest::addRow("pair after the cut dropped") << QString(999, u'a') + emoji + emoji << QString(999, u'a') + emoji;
    // Each repeat is four code points, so 300 repeats are 1200, and the cut at 1000 falls after
    // 250 repeats.
    QTest::addRow("mixed widths") << (QStringLiteral("\u00e9a\u4e2d") + emoji).repeated(300)
                                  << (QStringLiteral("\u00e9a\u4e2d") + emoji).repeated(250);
}

void TestStorage::stored_text_is_cut_at_1000_code_points()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    DocumentStorage storage(db_path());
    storage.initialize(D);
    storage.insert(QStringLiteral("doc.txt"), text, Vector(D, 1.0f));
    const std::vector<SearchHit> hits = storage.search(Vector(D, 1.0f));
    QCOMPARE(hits.size(), std::size_t(1));
    QCOMPARE(hits.front().entity.text, expected);
}

void TestStorage::search_without_limit_returns_at_most_ten()
{
    QRandomGenerator random(4);
    DocumentStorage storage(db_path());
    storage.initialize(D);
    for (int i = 0; i < 25; ++i)
        storage.insert(QStringLiteral("doc%1.txt").arg(i), QStringLiteral("text"), random_vector(random));
    // No limit is passed, so ten of the 25 rows come back.
    QCOMPARE(storage.search(random_vector(random)).size(), std::size_t(10));
}

// MAX_DIMENSION is the engine's own limit: a store of that many values a
// vector is laid out, filled and searched; one more value it refuses.
void TestStorage::vectors_as_long_as_the_engine_takes_are_stored()
{
    DocumentStorage storage(db_path());
    QRandomGenerator random(3);
    storage.initialize(DocumentStorage::MAX_DIMENSION);
    const Vector widest = random_vector(random, DocumentStorage::MAX_DIMENSION);
    storage.insert(QStringLiteral("a.txt"), QStringLiteral("a"), widest);
    storage.insert(QStringLiteral("b.txt"), QStringLiteral("b"), negated(widest));
    // The negated vector has a cosine of -1, the lowest there is, and is still a hit: a search
    // ranks rows and does not drop distant ones.
    QCOMPARE(paths_of(storage.search(widest)), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    QCOMPARE(DocumentStorage::dimension_for(widest), DocumentStorage::MAX_DIMENSION);

    const QString text = error_text([&] { storage.initialize(DocumentStorage::MAX_DIMENSION + 1); });
    QVERIFY2(text.contains(QStringLiteral("max vector dimension exceeded")), qPrintable(text));
    // dimension_for has to refuse the same length on its own, before any table is laid out. Only
    // the fact that it fails is checked, not the wording.
    QVERIFY(!error_text([&] {
                 DocumentStorage::dimension_for(Vector(DocumentStorage::MAX_DIMENSION + 1, 1.0f));
             }).isEmpty());
}

void TestStorage::search_over_no_more_rows_than_the_limit_returns_all_data()
{
    QTest::addColumn<int>("dimension");
    QTest::addColumn<int>("copies");
    QTest::addColumn<int>("others");
    QTest::addColumn<int>("limit");
    // Identical vectors are where the engine's graph loses rows.
    QTest::addRow("30 identical, limit 30") << 8 << 30 << 0 << 30;
    QTest::addRow("15 copies among 20, limit 25") << 8 << 15 << 5 << 25;
    QTest::addRow("9 copies among 49, limit 50") << 768 << 9 << 40 << 50;
}

// When the limit is not below the number of rows, each row must come back, the copies in the first
// places and the others behind them.
void TestStorage::search_over_no_more_rows_than_the_limit_returns_all()
{
    QFETCH(int, dimension);
    QFETCH(int, copies);
    QFETCH(int, others);
    QFETCH(int, limit);
    QRandomGenerator random(9);
    const Vector same = random_vector(random, dimension);
    DocumentStorage storage(db_path());
    storage.initialize(dimension);
    const int total = copies + others;
    // total / copies is the step between copies: 49 / 9 gives 5, so they go in at 0, 5, 10 and so
    // on up to 40. For 15 among 20 the step is 1, and they take the first fifteen places.
    for (int i = 0, stored = 0; i < total; ++i) {
        // The copies spread over the insert order.
        if (stored < copies && i % std::max(1, total / copies) == 0) {
            storage.insert(QStringLiteral("copy.txt"), QStringLiteral("copy"), same);
            ++stored;
        } else {
            storage.insert(QStringLiteral("other%1.txt").arg(i), QStringLiteral("other"),
                           random_vector(random, dimension));
        }
    }
    const std::vector<SearchHit> hits = storage.search(same, limit);
    QCOMPARE(int(hits.size()), total);
    for (int i = 0; i < total; ++i) {
        // Must be true for the first `copies` places and false for the rest, so one comparison
        // catches both a missing copy and an other row ranked too high.
        QCOMPARE(hits[std::size_t(i)].entity.filepath == QLatin1String("copy.txt"), i < copies);
        if (i > 0)
            QVERIFY2(hits[std::size_t(i) - 1].distance >= hits[std::size_t(i)].distance, "hits are not nearest first");
    }
}

void TestStorage::identical_rows_in_a_larger_table_come_back_together()
{
    // Copies of one file among many others, at the model's vector length:
    // the index must lead to every copy (with neighbour lists compressed to
    // 8 bits it finds two or three of them).
    constexpr int dimension = 768, copies = 20, others = 100;
    QRandomGenerator random(11);
    const Vector same = random_vector(random, dimension);
    DocumentStorage storage(db_path());
    storage.initialize(dimension);
    // 120 rows with 20 copies give a step of 6, so the copies go in at 0, 6, 12 and so on up to
    // 114.
    for (int i = 0, stored = 0; i < copies + others; ++i) {
        if (stored < copies && i % ((copies + others) / copies) == 0) {
            storage.insert(QStringLiteral("copy.txt"), QStringLiteral("copy"), same);
            ++stored;
        } else {
            storage.insert(QStringLiteral("other%1.txt").arg(i), QStringLiteral("other"),
                           random_vector(random, dimension));
        }
    }
    // Both limits are no larger than the number of copies, so each hit has to be a copy. Both are
    // also below the 120 rows, unlike in the test above, where the limit covers the whole table.
    for (const int limit : {10, copies}) {
        const std::vector<SearchHit> hits = storage.search(same, limit);
        QCOMPARE(int(hits.size()), limit);
        for (const SearchHit &hit : hits)
            QCOMPARE(hit.entity.filepath, QStringLiteral("copy.txt"));
    }
}

void TestStorage::rows_without_a_cosine_are_left_out()
{
    QRandomGenerator random(5);
    DocumentStorage storage(db_path());
    storage.initialize(D);
    // A zero vector has no direction, and its cosine would be 0 / 0. The insert is accepted all
    // the same; it is the search that leaves the row out.
    storage.insert(QStringLiteral("zero.txt"), QStringLiteral("zero"), Vector(D, 0.0f));
    for (int i = 0; i < 3; ++i)
        storage.insert(QStringLiteral("doc%1.txt").arg(i), QStringLiteral("text"), random_vector(random));
    const Vector query = random_vector(random);
    const std::vector<SearchHit> hits = storage.search(query);
    QVERIFY2(!paths_of(hits).contains(QStringLiteral("zero.txt")), "a zero vector was reported as a hit");
    // Four rows lie below the default limit of ten, so the zero row is missing for want of a
    // cosine and not for want of room.
    QCOMPARE(hits.size(), std::size_t(3));
    // A zero query has no cosine with any row, which gives an empty result and no error.
    QCOMPARE(storage.search(Vector(D, 0.0f)).size(), std::size_t(0));
}

void TestStorage::engine_failures_carry_its_text_and_leave_nothing_behind()
{
    QRandomGenerator random(6);
    DocumentStorage storage(db_path());
    // Before initialize there is no table. The message is compared whole, so nothing may be added
    // around the engine's own text.
    QCOMPARE(error_text([&] { storage.search(random_vector(random)); }), QStringLiteral("no such table: documents"));
    QCOMPARE(error_text([&] { storage.insert(QStringLiteral("a.txt"), QStringLiteral("a"), random_vector(random)); }),
             QStringLiteral("no such table: documents"));

    storage.initialize(D);
    storage.insert(QStringLiteral("kept.txt"), QStringLiteral("kept"), random_vector(random));
    // Seven values for a table of eight.
    QString text =
        error_text([&] { storage.insert(QStringLiteral("short.txt"), QStringLiteral("s"), Vector(D - 1, 1.0f)); });
    QVERIFY2(text.contains(QStringLiteral("dimensions are different")), qPrintable(text));
    Vector not_finite = random_vector(random);
    // vector_text writes this element as NaN, which the engine then refuses to parse.
    not_finite[2] = std::numeric_limits<float>::quiet_NaN();
    text = error_text([&] { storage.insert(QStringLiteral("nan.txt"), QStringLiteral("n"), not_finite); });
    QVERIFY2(text.contains(QStringLiteral("invalid float")), qPrintable(text));
    // Ten values against eight. Only the failure counts here, whatever its text.
    text = error_text([&] { storage.search(Vector(D + 2, 1.0f)); });
    QVERIFY2(!text.isEmpty(), "a query of the wrong length did not fail");

    // Neither the table nor the index kept a trace, and the connection is
    // not left inside a transaction: the next insert commits as usual.
    QCOMPARE(count_rows(db_path()), qint64(1));
    // The index keeps its entries in a table of its own, which must hold as many rows as the
    // documents table: one now, two after the next insert.
    QCOMPARE(count_rows(db_path(), QStringLiteral("documents_idx_shadow")), qint64(1));
    storage.insert(QStringLiteral("after.txt"), QStringLiteral("after"), random_vector(random));
    QCOMPARE(count_rows(db_path()), qint64(2));
    QCOMPARE(count_rows(db_path(), QStringLiteral("documents_idx_shadow")), qint64(2));
}

// Two threads insert through one store while this thread searches it. Each hit is checked against
// the vector it was inserted with, so a half-written row or a mixed-up result would show.
void TestStorage::search_during_concurrent_inserts_is_consistent()
{
    constexpr int PER_THREAD = 150;
    QRandomGenerator random(8);
    std::map<QString, Vector> documents;
    // Filled before the threads start and only read after that, so the threads can share the map
    // without a lock.
    for (int thread = 0; thread < 2; ++thread)
        for (int i = 0; i < PER_THREAD; ++i)
            documents.emplace(QStringLiteral("t%1/doc%2.txt").arg(thread).arg(i), random_vector(random));

    DocumentStorage storage(db_path());
    storage.initialize(D);
    // The number of threads still inserting. It is atomic because both count it down while the
    // search loop reads it.
    std::atomic<int> running{2};
    std::mutex failures_lock;
    QStringList failures;
    // An exception leaving a thread's function would end the whole program, so an Error is caught
    // here and noted for the check after the joins.
    auto inserter = [&](int thread) {
        try {
            for (int i = 0; i < PER_THREAD; ++i) {
                const QString path = QStringLiteral("t%1/doc%2.txt").arg(thread).arg(i);
                storage.insert(path, path, documents.at(path));
            }
        } catch (const Error &error) {
            const std::lock_guard guard(failures_lock);
            failures.append(error.text());
        }
        // Stands after the catch so that a thread whose insert failed is counted down too;
        // otherwise the search loop would go on waiting for it.
        --running;
    };
    std::thread first(inserter, 0);
    std::thread second(inserter, 1);

    // Nothing returns from here before both threads are joined: a failed
    // check is noted and the searching stops.
    const auto fail = [&](const QString &failure) {
        const std::lock_guard guard(failures_lock);
        failures.append(failure);
    };
    int searches = 0;
    bool searching = true;
    // Goes on while a thread still inserts, and for at least five searches even if both finish
    // early.
    while (searching && (running > 0 || searches < 5)) {
        const Vector query = random_vector(random);
        std::vector<SearchHit> hits;
        try {
            hits = storage.search(query);
        } catch (const Error &error) {
            fail(error.text());
            // Leaves only the loop, so the joins below are still reached.
            break;
        }
        ++searches;
        if (hits.size() > 10)
            fail(QStringLiteral("%1 hits").arg(hits.size()));
        // Each branch of the chain notes one kind of failure. A good hit reaches the continue, and
        // anything else falls through to the line that ends both loops.
        for (std::size_t i = 0; i < hits.size() && searching; ++i) {
            const QString &path = hits[i].entity.filepath;
            const auto found = documents.find(path);
            if (found == documents.end())
                fail(QStringLiteral("a hit names no inserted document: ") + path);
            else if (hits[i].entity.text != path)
                fail(QStringLiteral("the hit %1 carries the text %2").arg(path, hits[i].entity.text));
            else if (std::abs(hits[i].distance - cosine(query, found->second)) >= 1e-5)
                fail(QStringLiteral("the hit %1 has distance %2, its vector %3")
                         .arg(path)
                         .arg(hits[i].distance)
                         .arg(cosine(query, found->second)));
            else if (i > 0 && hits[i - 1].distance < hits[i].distance)
                fail(QStringLiteral("the hits are not nearest first at %1").arg(i));
            else
                continue;
            searching = false;
        }
    }
    // A failed check returns from the function, and destroying a thread that was not joined ends
    // the program, so both joins come before the first check. From here on failures can be read
    // without the lock.
    first.join();
    second.join();
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    QCOMPARE(count_rows(db_path()), qint64(2 * PER_THREAD));
    // The last document of the second thread, t1/doc149.txt, must be the best match for its own
    // vector, so rows added late can be found as well.
    const Vector &last = documents.at(QStringLiteral("t1/doc%1.txt").arg(PER_THREAD - 1));
    QCOMPARE(storage.search(last, 1).front().entity.filepath, QStringLiteral("t1/doc%1.txt").arg(PER_THREAD - 1));
}

void TestStorage::insert_waits_for_a_reader_of_another_connection()
{
    QRandomGenerator random(9);
    const Vector vector = random_vector(random);
    DocumentStorage storage(db_path());
    storage.initialize(D);

    // Another program (a backup tool, a script) reads the file inside a
    // transaction for two seconds; the insert's commit has to wait for it.
    libsql::Connection reader(QStringLiteral("file:") + db_path());
    reader.begin();
    {
        // Beginning a transaction does not yet lock the file; reading does. The statement ends
        // with this scope, but the open transaction keeps the read lock until the commit.
        auto statement = reader.prepare(QStringLiteral("select count(*) from documents"));
        while (statement.step()) {
        }
    }
    // Written by the writer thread and read only after the join, so it needs no lock.
    QString failure;
    std::thread writer(
        [&] { failure = error_text([&] { storage.insert(QStringLiteral("a.txt"), QStringLiteral("a"), vector); }); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Lets go of the read lock, after which the waiting insert can commit. It has to come before
    // the join, or each side would wait for the other.
    reader.commit();
    writer.join();
    // An empty text means that the insert waited; giving up on the locked file would have left an
    // error here.
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(count_rows(db_path()), qint64(1));
}

// Runs the tests on a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestStorage)
#include "test_storage.moc"
