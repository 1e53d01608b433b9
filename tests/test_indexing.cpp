// The indexing run below the index worker: files read and embedded on one
// thread, stored and reported on another, on the fixture model and a real
// store. Runs under ThreadSanitizer in CI.
#include "base/text.h"
#include "services/embedder.h"
#include "services/indexing.h"
#include "services/libsql.h"
#include "services/scanner.h"
#include "services/storage.h"
#include "support/hostile_pdf.h"
#include "support/testing.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What makes a file of the test list fail, if anything: it cannot be read
// (and is skipped), the model fails on its text, or the store refuses it.
enum class Fault { None, Unreadable, Embedding, Insert };

struct Planted
{
    int position;
    Fault fault;
};

QString fault_name(Fault fault)
{
    switch (fault) {
    // clang-format off
    case Fault::None: return QStringLiteral("none");
    case Fault::Unreadable: return QStringLiteral("unreadable");
    case Fault::Embedding: return QStringLiteral("embedding");
    case Fault::Insert: return QStringLiteral("insert");
    }
    // clang-format on
    return {};
}

// The fixture tokenizer's pattern gives up on a long run of "a".
const QString UNENCODABLE_TEXT(200, QLatin1Char('a'));

// Limits this process's address space to what it takes now and `extra`
// bytes more, for the limit's lifetime: allocations beyond fail.
class AddressSpaceLimit
{
public:
    explicit AddressSpaceLimit(qint64 extra)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly) || ::getrlimit(RLIMIT_AS, &saved) != 0)
            qFatal("cannot read the address space in use");
        qint64 in_use = -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmSize:"))
                in_use = line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
        const rlimit limited{rlim_t(in_use + extra), saved.rlim_max};
        if (in_use < 0 || ::setrlimit(RLIMIT_AS, &limited) != 0)
            qFatal("cannot limit the address space");
    }
    ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &saved); }
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

private:
    rlimit saved{};
};

struct Row
{
    QString filepath;
    QString text;
    std::vector<float> embedding;
};

std::vector<Row> stored_rows(const QString &db_path)
{
    libsql::Connection side(QStringLiteral("file:") + db_path);
    auto statement = side.prepare(QStringLiteral("select filepath, text, embedding from documents order by id"));
    std::vector<Row> rows;
    while (statement.step()) {
        const QByteArray blob = statement.column_blob(2);
        rows.push_back({statement.column_text(0), statement.column_text(1),
                        std::vector<float>(reinterpret_cast<const float *>(blob.constData()),
                                           reinterpret_cast<const float *>(blob.constData() + blob.size()))});
    }
    return rows;
}

QStringList stored_paths(const QString &db_path)
{
    libsql::Connection side(QStringLiteral("file:") + db_path);
    auto statement = side.prepare(QStringLiteral("select filepath from documents order by id"));
    QStringList paths;
    while (statement.step())
        paths << statement.column_text(0);
    return paths;
}

// The services on the fixture model whose tokenizer fails on some texts, a
// store laid out for it and a folder for the files of one run.
struct Setup
{
    Setup() { storage.initialize(8); }
    ScratchConfiguration scratch;
    Embedder embedder{fixture_model_dir(QStringLiteral("split_over_retry_limit"))};
    FileScanner scanner;
    DocumentStorage storage{db_path()};
    QTemporaryDir top;

    QString add_file(int position, const QByteArray &content, const QString &extension = QStringLiteral("txt"))
    {
        const QString path = top.filePath(QStringLiteral("file%1.%2").arg(position).arg(extension));
        write_file(path, content);
        return path;
    }

    QString db_path() const { return scratch.configuration.make_data_dir().db_path; }

    // The engine refuses the row of `path`, as a full disk or a broken
    // store would.
    void refuse_insert_of(const QString &path)
    {
        libsql::Connection side(QStringLiteral("file:") + db_path());
        QString quoted = path;
        quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
        side.execute(QStringLiteral("create trigger \"refuse %1\" before insert on documents when new.filepath = '%1' "
                                    "begin select raise(abort, 'refused'); end")
                         .arg(quoted));
    }
};

struct Outcome
{
    QList<qsizetype> reported;
    QList<qsizetype> unreadable;
    QStringList unreadable_errors;
    bool in_list_order = true; // stored and unreadable files together
    bool complete = false;
    QString error;
    qsizetype stopped_at = -1; // the file whose failure ended the run
    bool reported_on_calling_thread = true;
};

// Runs the files through, on the setup's embedder unless another is given;
// with `stop_after`, a stop is requested once that many files have been
// reported.
Outcome run(Setup &setup, const QStringList &files, int stop_after = -1, const Embedder *embedder = nullptr)
{
    Outcome outcome;
    const auto caller = std::this_thread::get_id();
    int count = 0;
    std::stop_source stop;
    const auto stop_when_due = [&] {
        if (stop_after >= 0 && count >= stop_after)
            stop.request_stop();
    };
    stop_when_due();
    qsizetype last = -1;
    const auto in_order = [&](qsizetype position) {
        outcome.in_list_order &= position > last;
        last = position;
        outcome.reported_on_calling_thread &= std::this_thread::get_id() == caller;
    };
    const auto stored = [&](qsizetype position) {
        in_order(position);
        outcome.reported << position;
        ++count;
        stop_when_due();
    };
    const auto unreadable = [&](qsizetype position, const QString &error) {
        in_order(position);
        outcome.unreadable << position;
        outcome.unreadable_errors << error;
    };
    try {
        outcome.complete = index_files(files, embedder ? *embedder : setup.embedder, setup.scanner, setup.storage,
                                       stored, unreadable, stop.get_token());
    } catch (const IndexingStopped &stopped) {
        outcome.error = stopped.text();
        outcome.stopped_at = stopped.position();
    }
    return outcome;
}

} // namespace

Q_DECLARE_METATYPE(Planted)

class TestIndexing : public QObject
{
    Q_OBJECT

private slots:
    void stores_and_reports_in_list_order();
    void first_failure_ends_the_run_at_its_file_data();
    void first_failure_ends_the_run_at_its_file();
    void unreadable_files_are_skipped_data();
    void unreadable_files_are_skipped();
    void stop_request_stores_nothing_more();
    void huge_files_are_read_only_as_far_as_they_are_used_data();
    void huge_files_are_read_only_as_far_as_they_are_used();
    void long_pdf_is_read_only_as_far_as_the_model_uses();
};

// Many files, some skipped, the reading side far ahead of the storing one:
// rows and reports keep the list's order.
void TestIndexing::stores_and_reports_in_list_order()
{
    Setup setup;
    QStringList files;
    QStringList expected_paths;
    QList<qsizetype> expected_positions;
    for (int i = 0; i < 60; ++i) {
        if (i % 7 == 3) {
            files << setup.add_file(i, "picture", QStringLiteral("png"));
        } else if (i % 5 == 1) {
            files << setup.add_file(i, " \n\t ");
        } else {
            files << setup.add_file(i, "the test document number " + QByteArray::number(i));
            expected_paths << files.last();
            expected_positions << i;
        }
    }

    const Outcome outcome = run(setup, files);
    QCOMPARE(outcome.error, QString());
    QVERIFY(outcome.complete);
    QVERIFY2(outcome.reported_on_calling_thread, "a file was reported on the reading thread");
    QCOMPARE(outcome.reported, expected_positions);
    QCOMPARE(stored_paths(setup.db_path()), expected_paths);
    // Each row holds the vector of its own file, bit for bit.
    libsql::Connection side(QStringLiteral("file:") + setup.db_path());
    auto rows = side.prepare(QStringLiteral("select filepath, embedding from documents order by id"));
    while (rows.step()) {
        const QByteArray blob = rows.column_blob(1);
        const std::vector<float> stored(reinterpret_cast<const float *>(blob.constData()),
                                        reinterpret_cast<const float *>(blob.constData() + blob.size()));
        QFile file(rows.column_text(0));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(stored, setup.embedder.embed(QString::fromUtf8(file.readAll()), false));
    }
}

void TestIndexing::first_failure_ends_the_run_at_its_file_data()
{
    QTest::addColumn<QList<Planted>>("faults");
    QTest::addColumn<int>("failing");

    // Twelve files; the first failure of the model or the store in list
    // order decides, whatever its kind and whichever thread meets it.
    // Unreadable files before it are skipped on the way.
    for (const Fault fault : {Fault::Embedding, Fault::Insert}) {
        for (const int position : {0, 4, 11}) {
            QTest::addRow("%s at file %d", qPrintable(fault_name(fault)), position)
                << QList<Planted>{{position, fault}} << position;
        }
    }
    QTest::addRow("insert at 3 before unreadable at 5")
        << QList<Planted>{{3, Fault::Insert}, {5, Fault::Unreadable}} << 3;
    QTest::addRow("unreadable at 3 before insert at 5")
        << QList<Planted>{{3, Fault::Unreadable}, {5, Fault::Insert}} << 5;
    QTest::addRow("unreadable at 0 and 8 around embedding at 6")
        << QList<Planted>{{0, Fault::Unreadable}, {6, Fault::Embedding}, {8, Fault::Unreadable}} << 6;
    QTest::addRow("insert at 2 before embedding at 3")
        << QList<Planted>{{2, Fault::Insert}, {3, Fault::Embedding}} << 2;
    QTest::addRow("embedding at 2 before insert at 3")
        << QList<Planted>{{2, Fault::Embedding}, {3, Fault::Insert}} << 2;
}

void TestIndexing::first_failure_ends_the_run_at_its_file()
{
    QFETCH(QList<Planted>, faults);
    QFETCH(int, failing);
    Setup setup;
    QStringList files;
    QString expected_error;
    QList<qsizetype> stored_before;
    QList<qsizetype> unreadable_before;
    for (int i = 0; i < 12; ++i) {
        Fault fault = Fault::None;
        for (const Planted &planted : faults)
            if (planted.position == i)
                fault = planted.fault;
        switch (fault) {
        case Fault::Unreadable:
            // Listed, then gone before it is read.
            files << setup.top.filePath(QStringLiteral("gone%1.txt").arg(i));
            break;
        case Fault::Embedding:
            files << setup.add_file(i, UNENCODABLE_TEXT.toUtf8());
            if (i == failing)
                expected_error = error_text([&] { setup.embedder.embed(UNENCODABLE_TEXT, false); });
            break;
        case Fault::Insert:
            files << setup.add_file(i, "a stored document");
            setup.refuse_insert_of(files.last());
            if (i == failing)
                expected_error = QStringLiteral("refused");
            break;
        case Fault::None:
            files << setup.add_file(i, "a stored document");
            break;
        }
        if (i < failing)
            (fault == Fault::Unreadable ? unreadable_before : stored_before) << i;
    }
    QVERIFY2(!expected_error.isEmpty(), "the planted fault does not fail on its own");

    const Outcome outcome = run(setup, files);
    QCOMPARE(outcome.error, expected_error);
    QCOMPARE(outcome.stopped_at, qsizetype(failing));
    QVERIFY(!outcome.complete);
    QCOMPARE(outcome.reported, stored_before);
    QCOMPARE(outcome.unreadable, unreadable_before);
    QVERIFY(outcome.in_list_order);
    QStringList stored_files;
    for (const qsizetype position : stored_before)
        stored_files << files.at(position);
    QCOMPARE(stored_paths(setup.db_path()), stored_files);
}

void TestIndexing::unreadable_files_are_skipped_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("reason");
    // Five files; the one at `position` cannot be read, and how.
    const QString missing = QStringLiteral("No such file or directory");
    const QString special = QStringLiteral("not a regular file");
    // clang-format off
    QTest::addRow("first file removed after the scan") << "removed" << "gone.txt" << 0 << missing;
    QTest::addRow("middle file removed after the scan") << "removed" << "gone.txt" << 2 << missing;
    QTest::addRow("last file removed after the scan") << "removed" << "gone.txt" << 4 << missing;
    QTest::addRow("dangling link") << "dangling link" << "broken.txt" << 2 << missing;
    QTest::addRow("FIFO without a writer") << "FIFO" << "pipe.log" << 2 << special;
    QTest::addRow("link to /dev/null") << "/dev/null" << "null.md" << 2 << special;
    QTest::addRow("link to /dev/zero") << "/dev/zero" << "zero.json" << 2 << special;
    QTest::addRow("replaced by a directory") << "directory" << "folder.csv" << 2 << QStringLiteral("Is a directory");
    // clang-format on
}

// A document that cannot be opened or read is one fault of that file: it
// is skipped and named with its reason, the other files are stored and the
// run reaches its end.
void TestIndexing::unreadable_files_are_skipped()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(int, position);
    QFETCH(QString, reason);
    Setup setup;
    QStringList files;
    QList<qsizetype> stored;
    for (int i = 0; i < 5; ++i) {
        if (i != position) {
            files << setup.add_file(i, "a stored document");
            stored << i;
            continue;
        }
        files << setup.top.filePath(name);
        const QByteArray path = QFile::encodeName(files.last());
        if (kind == QLatin1String("dangling link"))
            make_link(setup.top.filePath(QStringLiteral("nowhere")), files.last());
        else if (kind == QLatin1String("FIFO"))
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        else if (kind.startsWith(QLatin1String("/dev/")))
            make_link(kind, files.last());
        else if (kind == QLatin1String("directory"))
            QCOMPARE(::mkdir(path.constData(), 0700), 0);
    }

    const Outcome outcome = run(setup, files);
    QCOMPARE(outcome.error, QString());
    QVERIFY2(outcome.complete, "an unreadable file ended the run");
    QCOMPARE(outcome.reported, stored);
    QCOMPARE(outcome.unreadable, QList<qsizetype>{position});
    QCOMPARE(outcome.unreadable_errors, QStringList{files.at(position) + QStringLiteral(": ") + reason});
    QVERIFY(outcome.in_list_order);
    QCOMPARE(stored_paths(setup.db_path()).size(), stored.size());
}

void TestIndexing::stop_request_stores_nothing_more()
{
    Setup setup;
    QStringList files;
    for (int i = 0; i < 30; ++i)
        files << setup.add_file(i, "a stored document");

    const Outcome outcome = run(setup, files, 2);
    QCOMPARE(outcome.error, QString());
    QVERIFY(!outcome.complete);
    QCOMPARE(outcome.reported, (QList<qsizetype>{0, 1}));
    QCOMPARE(stored_paths(setup.db_path()), files.mid(0, 2));
}

void TestIndexing::huge_files_are_read_only_as_far_as_they_are_used_data()
{
    QTest::addColumn<qint64>("longest_token");
    QTest::addRow("the fixture's tokenizer") << qint64(0);
    // How much of a text is encoded follows from the longest token, up to
    // a bound: a token of 200,000 characters once had the whole file encoded.
    QTest::addRow("a vocabulary token of 200,000 characters") << qint64(200000);
}

// Only the white-space test, the model and the row use a file's text, and
// each no more than its beginning: a log far larger than the memory the run
// may take is stored as if it had been read whole, and a file that is blank
// up to its last byte is still skipped.
void TestIndexing::huge_files_are_read_only_as_far_as_they_are_used()
{
    QFETCH(qint64, longest_token);
    Setup setup;
    QTemporaryDir model_copy;
    std::optional<Embedder> long_token_embedder;
    if (longest_token > 0) {
        install_model_with_a_long_token(model_copy.path(), longest_token);
        long_token_embedder.emplace(model_copy.path());
    }
    const Embedder &embedder = long_token_embedder ? *long_token_embedder : setup.embedder;
    constexpr qint64 GiB = qint64(1) << 30;
    // Zero bytes that take no disk; U+0000 is no white space.
    const QString huge = setup.top.filePath(QStringLiteral("file0.log"));
    {
        const int fd = ::open(QFile::encodeName(huge).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::ftruncate(fd, 2 * GiB), 0);
        ::close(fd);
    }
    // White space over many blocks of reading, with multi-byte characters
    // and line ends that fall across the blocks' borders.
    QByteArray blanks;
    while (blanks.size() < 300000)
        blanks += " \t\r\n\xc2\xa0\xe3\x80\x80\r";
    const QString blank = setup.add_file(1, blanks);
    const QString late = setup.add_file(2, blanks + "\r\nthe late words");

    // What reading them whole gives; the model sees no more of the huge one
    // than its first million characters.
    const QString huge_start(1 << 20, QChar(0));
    const std::vector<float> huge_vector = embedder.embed(huge_start, false);
    const QString late_text = setup.scanner.extract_text(late).value();
    QVERIFY(is_blank(setup.scanner.extract_text(blank).value()));

    Outcome outcome;
    {
        const AddressSpaceLimit limit(GiB);
        outcome = run(setup, {huge, blank, late}, -1, &embedder);
    }
    QCOMPARE(outcome.error, QString());
    QVERIFY(outcome.complete);
    QCOMPARE(outcome.reported, (QList<qsizetype>{0, 2}));
    const std::vector<Row> rows = stored_rows(setup.db_path());
    QCOMPARE(rows.size(), std::size_t(2));
    QCOMPARE(rows[0].filepath, huge);
    QCOMPARE(rows[0].text, huge_start.left(1000));
    QCOMPARE(rows[0].embedding, huge_vector);
    QCOMPARE(rows[1].filepath, late);
    QCOMPARE(rows[1].text, first_code_points(late_text, 1000));
    QCOMPARE(rows[1].embedding, embedder.embed(late_text, false));
}

// A long PDF is read to the page that gives the text the model uses, and no
// further: a page beyond, which would hold the reader for minutes, is never
// reached, and the row is that of the whole text.
void TestIndexing::long_pdf_is_read_only_as_far_as_the_model_uses()
{
    Setup setup;
    QList<QByteArray> lines;
    for (int i = 0; i < 80; ++i)
        lines << "line " + QByteArray::number(i) + " of a page of a long manual, in words";
    const QString whole_path = setup.top.filePath(QStringLiteral("whole/manual.pdf"));
    write_file(whole_path, pdf_with_text_pages(1, lines));
    const qsizetype page = setup.scanner.extract_text(whole_path).value().size();
    // Three times what the model uses, then the slow page.
    const int pages = int(3 * setup.embedder.text_code_points_used() / page) + 1;
    write_file(whole_path, pdf_with_text_pages(pages, lines));
    const QString manual =
        setup.add_file(0, pdf_with_text_pages(pages, lines, qint64(40) << 20), QStringLiteral("pdf"));
    const QString whole = setup.scanner.extract_text(whole_path).value();

    const Outcome outcome = run(setup, {manual});
    QCOMPARE(outcome.unreadable_errors, QStringList());
    QCOMPARE(outcome.reported, QList<qsizetype>{0});
    const std::vector<Row> rows = stored_rows(setup.db_path());
    QCOMPARE(rows.size(), std::size_t(1));
    QCOMPARE(rows[0].text, first_code_points(whole, DocumentStorage::STORED_TEXT_CODE_POINTS));
    QCOMPARE(rows[0].embedding, setup.embedder.embed(whole, false));
}

QTEST_MAIN(TestIndexing)
#include "test_indexing.moc"
