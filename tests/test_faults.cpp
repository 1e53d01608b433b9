// The services under a full disk: the model download and the store's insert
// each fail with the system's or the engine's text, and nothing already on
// disk is lost. A full disk is a file-size limit on this process: writes past
// it fail with EFBIG (SIGXFSZ ignored), exactly where the disk would be full.
#include "base/error.h"
#include "services/libsql.h"
#include "services/scanner.h"
#include "services/storage.h"
#include "services/updater.h"
#include "support/archives.h"
#include "support/model_server.h"
#include "support/store.h"
#include "support/testing.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <sys/resource.h>

namespace {

// Limits the size of every file this process writes, for its lifetime.
// Nothing may be reported while it holds: QtTest writes to a file with -o.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        if (::getrlimit(RLIMIT_FSIZE, &saved) != 0)
            qFatal("cannot read the file-size limit");
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &saved_action);
        const rlimit limited{bytes, saved.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &limited) != 0)
            qFatal("cannot set the file-size limit");
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &saved_action, nullptr);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit saved{};
    struct sigaction saved_action = {};
};

QByteArray random_bytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (char &byte : bytes)
        byte = char(generator.generate());
    return bytes;
}

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void download_into_a_full_disk_data();
    void download_into_a_full_disk();
    void unpack_into_a_full_disk();
    void unpack_larger_than_the_free_space();
    void insert_into_a_full_disk();
    void huge_text_is_decoded_exactly_data();
    void huge_text_is_decoded_exactly();
};

void TestFaults::download_into_a_full_disk_data()
{
    QTest::addColumn<qint64>("limit");
    // A block that does not fit at all, and one that fits only in part (the
    // partial write a nearly full disk gives before it refuses).
    QTest::addRow("full at a block boundary") << qint64(3 * 8192);
    QTest::addRow("full inside a block") << qint64(3 * 8192 + 100);
}

void TestFaults::download_into_a_full_disk()
{
    QFETCH(qint64, limit);
    ScratchConfiguration scratch;
    // Stored, so that the size of the incompressible content is known in
    // advance.
    QList<ArchiveEntry> entries = fixture_model_entries(QStringLiteral("good"), true);
    entries.append({QStringLiteral("onnx/padding.bin"), random_bytes(64 * 1024), ArchiveEntry::File, true});
    const ModelServer model(zip_archive(entries));

    const QString dest = scratch.path() + QStringLiteral("/models");
    const QString model_dir = dest + QStringLiteral("/embeddinggemma-onnx");
    const QString archive_path = dest + QStringLiteral("/models.zip");
    write_file(model_dir + QStringLiteral("/tokenizer.json"), "an earlier tokenizer");
    write_file(model_dir + QStringLiteral("/onnx/model_q4.onnx"), "an earlier model");
    write_file(model_dir + QStringLiteral("/notes.txt"), "kept");
    const auto model_before = file_tree(model_dir);

    const Updater updater(model.serving(scratch.configuration));
    QString failure;
    {
        const FileSizeLimit full{rlim_t(limit)};
        failure = error_text([&] { updater.download_models(dest); });
    }
    QVERIFY2(!failure.isEmpty(), "a download into a full disk reported success");
    // A block cut short is written on until the system says why it refuses.
    QCOMPARE(failure, archive_path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(EFBIG)));
    QVERIFY2(!QFileInfo::exists(archive_path), "the partial archive was left on the full disk");
    QCOMPARE(file_tree(model_dir), model_before);

    // Space again: the next attempt installs.
    updater.download_models(dest);
    QVERIFY(!QFileInfo::exists(archive_path));
    QCOMPARE(file_tree(model_dir).value(QStringLiteral("onnx/padding.bin")), random_bytes(64 * 1024));
    QCOMPARE(file_tree(model_dir).value(QStringLiteral("tokenizer.json")),
             read_file(fixture_model_dir() + QStringLiteral("/tokenizer.json")));
    QVERIFY2(!file_tree(model_dir).contains(QStringLiteral("notes.txt")), "a file of the earlier model stayed");
}

void TestFaults::unpack_into_a_full_disk()
{
    ScratchConfiguration scratch;
    // A megabyte of zeros packs into a few kilobytes: the archive fits under
    // the limit, the unpacked model does not.
    const ModelServer model(fixture_model_archive(1 << 20));
    const QString dest = scratch.path() + QStringLiteral("/models");
    const QString model_dir = dest + QStringLiteral("/embeddinggemma-onnx");
    write_file(model_dir + QStringLiteral("/tokenizer.json"), "an earlier tokenizer");
    write_file(model_dir + QStringLiteral("/onnx/model_q4.onnx"), "an earlier model");
    const auto model_before = file_tree(model_dir);

    const Updater updater(model.serving(scratch.configuration));
    QString failure;
    {
        const FileSizeLimit full{rlim_t(100000)};
        failure = error_text([&] { updater.download_models(dest); });
    }
    QVERIFY2(!failure.isEmpty(), "an unpack into a full disk reported success");
    const QString reason = QStringLiteral("/onnx/padding.bin: ") + QString::fromLocal8Bit(std::strerror(EFBIG));
    QVERIFY2(failure.endsWith(reason), qPrintable(failure));
    // Nothing of the failed unpack remains; the earlier model is untouched.
    QCOMPARE(file_tree(model_dir), model_before);
    QCOMPARE(QDir(dest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("embeddinggemma-onnx")});

    updater.download_models(dest);
    QCOMPARE(file_tree(model_dir).value(QStringLiteral("onnx/padding.bin")), QByteArray(1 << 20, '\0'));
    QCOMPARE(file_tree(model_dir).value(QStringLiteral("tokenizer.json")),
             read_file(fixture_model_dir() + QStringLiteral("/tokenizer.json")));
}

void TestFaults::unpack_larger_than_the_free_space()
{
    ScratchConfiguration scratch;
    // Small entries that claim almost 4 GiB each, enough of them to claim
    // more than the disk has free.
    constexpr quint32 claimed = 0xFFFFFFFEu;
    const qint64 entries = QStorageInfo(scratch.path()).bytesAvailable() / claimed + 2;
    if (entries > 10000)
        QSKIP("the disk has too much free space for an archive claiming more");
    QList<ArchiveEntry> contents{{QStringLiteral("onnx/model_q4.onnx"), "weights"},
                                 {QStringLiteral("tokenizer.json"), "tokenizer"}};
    for (qint64 i = 0; i < entries; ++i)
        contents.append({QStringLiteral("part-%1.bin").arg(i), QByteArray(100, 'p')});
    QByteArray archive = zip_archive(contents);
    for (const QByteArray &signature : {QByteArray("PK\x03\x04", 4), QByteArray("PK\x01\x02", 4)}) {
        const int size_at = signature.at(2) == 3 ? 22 : 24;
        for (qsizetype at = archive.indexOf(signature); at >= 0; at = archive.indexOf(signature, at + 4)) {
            if (qFromLittleEndian<quint32>(archive.constData() + at + size_at) == 100)
                qToLittleEndian<quint32>(claimed, archive.data() + at + size_at);
        }
    }
    const ModelServer model(archive);
    const QString dest = scratch.path() + QStringLiteral("/models");

    const QString failure = error_text([&] { Updater(model.serving(scratch.configuration)).download_models(dest); });

    QVERIFY2(failure.startsWith(QStringLiteral("Not enough free disk space to unpack the models: ")),
             qPrintable(failure.isEmpty() ? QStringLiteral("no failure") : failure));
    QCOMPARE(QDir(dest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TestFaults::insert_into_a_full_disk()
{
    ScratchConfiguration scratch;
    const QString db_path = scratch.configuration.make_data_dir().db_path;
    DocumentStorage storage(db_path);
    storage.initialize(8);
    const std::vector<float> vector{1, 0, 0, 0, 0, 0, 0, 0.5f};
    const QString text(1000, QLatin1Char('x'));
    for (int i = 0; i < 5; ++i)
        storage.insert(QStringLiteral("/before/%1.txt").arg(i), text, vector);

    // The database may not grow any more: rows go in while its free pages
    // last, then the insert fails.
    int stored_under_limit = 0;
    QString failure;
    {
        const FileSizeLimit full(rlim_t(QFileInfo(db_path).size()));
        for (int i = 0; i < 100 && failure.isEmpty(); ++i) {
            failure = error_text([&] { storage.insert(QStringLiteral("/during/%1.txt").arg(i), text, vector); });
            if (failure.isEmpty())
                ++stored_under_limit;
        }
    }
    QVERIFY2(!failure.isEmpty(), "the database grew past the file-size limit");
    const QStringList engine_texts{QStringLiteral("database or disk is full"), QStringLiteral("disk I/O error")};
    QVERIFY2(engine_texts.contains(failure), qPrintable(QStringLiteral("not the engine's text: ") + failure));

    const std::int64_t expected = 5 + stored_under_limit;
    // The same store goes on once there is space again.
    QCOMPARE(std::int64_t(storage.search(vector, 1000).size()), expected);
    storage.insert(QStringLiteral("/after.txt"), text, vector);

    // Reopened: every committed row is there, no half row, the file is sound.
    libsql::Connection conn(QStringLiteral("file:") + db_path);
    QCOMPARE(count_rows(db_path), qint64(expected + 1));
    QCOMPARE(count_rows(db_path, QStringLiteral("documents"), QStringLiteral("filepath like '/during/%'")),
             qint64(stored_under_limit));
    auto check = conn.prepare(QStringLiteral("pragma integrity_check"));
    QVERIFY(check.step());
    QCOMPARE(check.column_text(0), QStringLiteral("ok"));
}

void TestFaults::huge_text_is_decoded_exactly_data()
{
    // Text files are decoded in pieces of 1 MiB; nothing may change where
    // one piece ends and the next begins.
    constexpr qsizetype piece = 1 << 20;
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");
    const QString euros(piece / 3 + 10, QChar(0x20AC));
    QTest::addRow("three-byte characters across the boundary") << euros.toUtf8() << euros;
    QString smileys;
    for (qsizetype i = 0; i < piece / 4 + 10; ++i)
        smileys += QStringLiteral("\U0001F600");
    QTest::addRow("four-byte characters across the boundary") << smileys.toUtf8() << smileys;
    const QByteArray before(piece, 'a');
    QTest::addRow("byte-order mark right after the boundary")
        << before + "\xef\xbb\xbftail" << QString::fromLatin1(before) + QChar(0xFEFF) + QStringLiteral("tail");
    QTest::addRow("invalid byte right after the boundary")
        << before + "\xfftail" << QString::fromLatin1(before) + QStringLiteral("tail");
    QTest::addRow("CR LF across the boundary")
        << QByteArray(piece - 1, 'a') + "\r\nb" << QString(piece - 1, QLatin1Char('a')) + QStringLiteral("\nb");
}

void TestFaults::huge_text_is_decoded_exactly()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.txt"));
    write_file(path, content);
    const std::optional<QString> text = FileScanner().extract_text(path);
    QVERIFY(text);
    QCOMPARE(text->size(), expected.size());
    QVERIFY2(*text == expected, "the decoded text differs from the file's text");
}

QTEST_GUILESS_MAIN(TestFaults)
#include "test_faults.moc"
