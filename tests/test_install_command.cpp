// `orvinta --install-model ARCHIVE` with the built application: archives that
// install and archives that are refused, with the installed model before and
// after; a running window keeps the install out; the options themselves.
#include "base/file_name.h"
#include "platform/paths.h"
#include "services/storage.h"
#include "support/application.h"
#include "support/archives.h"
#include "support/store.h"
#include "support/testing.h"

#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <fstream>

#include <csignal>
#include <signal.h>

namespace {

constexpr int RUN_TIMEOUT_MS = 60000;

// The earlier model: loadable, and told apart from the archives' by its
// tokenizer.
const QString EARLIER_FIXTURE = QStringLiteral("wordpiece");

QString models_dir()
{
    return platform::app_data_dir() + QStringLiteral("/models");
}

QString model_dir()
{
    return models_dir() + QStringLiteral("/embeddinggemma-onnx");
}

struct Run
{
    int exit_code = -1;
    QString output;
    QString errors;
};

Run run(const QString &home, const QStringList &arguments,
        Application::Display display = Application::Display::Offscreen)
{
    Application application(home, arguments, QStringLiteral(ORVINTA_APP_PATH), display);
    if (!application.finishes_within(RUN_TIMEOUT_MS))
        return {};
    return {application.exit_code(), application.output(), application.errors()};
}

} // namespace

class TestInstallCommand : public QObject
{
    Q_OBJECT

private slots:
    void archives_data();
    void archives();
    void running_window_keeps_the_install_out();
    void archive_named_in_bytes_that_are_not_utf8();
    void signal_during_the_unpack_stops_and_cleans_up_data();
    void signal_during_the_unpack_stops_and_cleans_up();
    void options_data();
    void options();
    void toolkit_options_reach_the_toolkit();
};

void TestInstallCommand::archives_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("earlier_model");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("progress");

    QTest::addRow("good, first install") << zip_archive(fixture_model_entries()) << false << QString() << QString();
    QTest::addRow("good, over an earlier model")
        << zip_archive(fixture_model_entries()) << true << QString() << QString();
    // 32 MB of padding pack into a few kilobytes; a line every tenth.
    QTest::addRow("good and large") << fixture_model_archive(qint64(32) << 20) << true << QString()
                                    << QStringLiteral("Unpacking:   0% (0.0 of 32.0 MB)\n") + "Unpacking:  10% (";

    QByteArray damaged = zip_archive(fixture_model_entries(QStringLiteral("good"), true));
    damaged[damaged.indexOf("<pad>")] = '[';
    QTest::addRow("damaged") << damaged << true << QStringLiteral("CRC error") << QString();
    // The entry's name goes to the terminal as the window shows it: an
    // override in it reorders nothing.
    QList<ArchiveEntry> hostile = fixture_model_entries(QStringLiteral("good"), true);
    hostile.append({QStringLiteral("onnx/x\u202Egpj.onnx\u200B"), "CRC-PROTECTED", ArchiveEntry::File, true});
    QByteArray hostile_damaged = zip_archive(hostile);
    hostile_damaged[hostile_damaged.indexOf("PROTECTED")] = 'X';
    QTest::addRow("damaged, under a hostile name")
        << hostile_damaged << true << QStringLiteral("onnx/x\\u202Egpj.onnx\\u200B: CRC error") << QString();
    const QString unloadable = QStringLiteral("The model in the archive cannot be loaded: ");
    QTest::addRow("a tokenizer the library cannot load")
        << zip_archive(fixture_model_entries(QStringLiteral("charsmap_panics_at_load"))) << true << unloadable
        << QString();
    QList<ArchiveEntry> not_a_model = fixture_model_entries();
    not_a_model.first().content = "this is not a model";
    QTest::addRow("a model file that is no model") << zip_archive(not_a_model) << true << unloadable << QString();
    // Installed, these would stop every start, or every run at its first file.
    const QString unusable = QStringLiteral("The model in the archive cannot be used: ");
    QTest::addRow("vectors longer than the store holds")
        << zip_archive(fixture_model_entries(QStringLiteral("too_wide_vectors"))) << true
        << unusable + QStringLiteral("the model's vectors have 65537 values, more than the 65536 the store can hold")
        << QString();
    QTest::addRow("vectors of NaN") << zip_archive(fixture_model_entries(QStringLiteral("nan_vectors"))) << true
                                    << unusable << QString();
    // Whatever model is installed: the archive replaces it whole, never
    // borrowing a file from it.
    QTest::addRow("the tokenizer missing")
        << zip_archive(fixture_model_entries().mid(0, 1)) << false
        << QStringLiteral("The model archive holds no file tokenizer.json") << QString();
    QTest::addRow("the tokenizer missing, over an earlier model")
        << zip_archive(fixture_model_entries().mid(0, 1)) << true
        << QStringLiteral("The model archive holds no file tokenizer.json") << QString();
    QTest::addRow("no model file at all, over an earlier model")
        << zip_archive({{QStringLiteral("readme.txt"), "no model here"}}) << true
        << QStringLiteral("The model archive holds no file onnx/model_q4.onnx") << QString();
    QTest::addRow("a directory entry in place of the model")
        << zip_archive(
               {{QStringLiteral("onnx/model_q4.onnx/"), {}, ArchiveEntry::Directory}, fixture_model_entries().last()})
        << true << QStringLiteral("onnx/model_q4.onnx") << QString();
    QTest::addRow("not a ZIP archive") << QByteArray("this is not an archive") << true
                                       << QStringLiteral("Not a zip archive") << QString();
    QTest::addRow("a path that does not exist") << QByteArray() << true << QStringLiteral("No such file") << QString();
}

void TestInstallCommand::archives()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, earlier_model);
    QFETCH(QString, refusal);
    QFETCH(QString, progress);
    TemporaryHome home;
    if (earlier_model)
        home.install_model(EARLIER_FIXTURE);
    const QMap<QString, QByteArray> before = file_tree(model_dir());
    QTemporaryDir source;
    const QString archive_path = source.filePath(QStringLiteral("model archive.zip"));
    if (!archive.isEmpty())
        write_file(archive_path, archive);

    const Run result = run(home.path(), {QStringLiteral("--install-model"), archive_path});

    QVERIFY2(result.output.startsWith(
                 QStringLiteral("Installing the model archive %1\ninto %2\n").arg(archive_path, model_dir())),
             qPrintable(result.output));
    QCOMPARE(QDir(models_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             earlier_model || refusal.isEmpty() ? QStringList{QStringLiteral("embeddinggemma-onnx")} : QStringList());
    if (!refusal.isEmpty()) {
        QCOMPARE(result.exit_code, 1);
        QVERIFY2(result.errors.startsWith(QStringLiteral("Orvinta: the model was not installed: ")),
                 qPrintable(result.errors));
        QVERIFY2(result.errors.contains(refusal), qPrintable(result.errors));
        QVERIFY2(!result.errors.contains(QChar(0x202E)) && !result.errors.contains(QChar(0x200B)),
                 "a name reached the terminal unescaped");
        QCOMPARE(file_tree(model_dir()), before);
        QCOMPARE(read_file(archive_path), archive);
        return;
    }
    QVERIFY2(result.exit_code == 0, qPrintable(result.errors));
    QVERIFY2(result.output.endsWith(QStringLiteral("Loading the model to check it...\n"
                                                   "The model is installed. Start Orvinta to index and search your "
                                                   "documents.\n")),
             qPrintable(result.output));
    if (progress.isEmpty())
        QVERIFY2(!result.output.contains(QStringLiteral("Unpacking")), qPrintable(result.output));
    else
        QVERIFY2(result.output.contains(progress) && result.output.contains(QStringLiteral("Unpacking: 100% (")),
                 qPrintable(result.output));
    const QMap<QString, QByteArray> after = file_tree(model_dir());
    QCOMPARE(after.value(QStringLiteral("onnx/model_q4.onnx")),
             read_file(fixture_model_dir() + QStringLiteral("/onnx/model_q4.onnx")));
    QCOMPARE(after.value(QStringLiteral("tokenizer.json")),
             read_file(fixture_model_dir() + QStringLiteral("/tokenizer.json")));
    QCOMPARE(read_file(archive_path), archive);

    // The window now starts with the model: it lays the store out for it.
    Application window(home.path());
    QTRY_VERIFY_WITH_TIMEOUT(count_rows(DocumentStorage::get_db_path(), QStringLiteral("sqlite_master"),
                                        QStringLiteral("type = 'table' and name = 'documents'"))
                                 == 1,
                             RUN_TIMEOUT_MS);
    QVERIFY2(window.running(), qPrintable(window.errors()));
}

// The window holds the data directory: the install says so and touches
// nothing; once the window has gone, the same command installs.
void TestInstallCommand::running_window_keeps_the_install_out()
{
    TemporaryHome home;
    QTemporaryDir source;
    const QString archive_path = source.filePath(QStringLiteral("models.zip"));
    write_file(archive_path, fixture_model_archive());
    const QString lock = platform::app_data_dir() + QStringLiteral("/orvinta.lock");
    const QStringList install{QStringLiteral("--install-model"), archive_path};

    {
        Application window(home.path());
        QTRY_COMPARE_WITH_TIMEOUT(lock_holder(lock), window.pid(), RUN_TIMEOUT_MS);

        const Run refused = run(home.path(), install);

        QCOMPARE(refused.exit_code, 1);
        QCOMPARE(refused.errors,
                 QStringLiteral("Orvinta is running with the data directory %1 (process %2): close it, then install "
                                "the model again.\n")
                     .arg(platform::app_data_dir())
                     .arg(window.pid()));
        QCOMPARE(refused.output, QString());
        QVERIFY2(!QFileInfo::exists(models_dir()), "the refused install touched the model directory");
        QVERIFY(window.running());
    }

    const Run installed = run(home.path(), install);
    QVERIFY2(installed.exit_code == 0, qPrintable(installed.errors));
    QVERIFY(QFileInfo::exists(model_dir() + QStringLiteral("/onnx/model_q4.onnx")));
}

void TestInstallCommand::signal_during_the_unpack_stops_and_cleans_up_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::addRow("SIGINT, Ctrl+C at the terminal") << int(SIGINT);
    QTest::addRow("SIGTERM") << int(SIGTERM);
    QTest::addRow("SIGHUP, the terminal closed") << int(SIGHUP);
}

// A signal in the middle of the unpack stops the install: the unpack is
// removed, the lock released, the installed model left as it was, and the
// process then ends by the signal.
void TestInstallCommand::signal_during_the_unpack_stops_and_cleans_up()
{
    QFETCH(int, signal_number);
    TemporaryHome home;
    home.install_model(EARLIER_FIXTURE);
    const QMap<QString, QByteArray> before = file_tree(model_dir());
    const QString unpacking = model_dir() + QStringLiteral(".unpacking");
    const QString lock = platform::app_data_dir() + QStringLiteral("/orvinta.lock");
    QTemporaryDir source;
    const QString archive_path = source.filePath(QStringLiteral("models.zip"));
    const auto padding_written = [&] { return QFileInfo(unpacking + QStringLiteral("/onnx/padding.bin")).size(); };

    // The install is paused with the padding partly written and signalled
    // there; an unpack too quick to catch is tried again with more padding.
    bool cut = false;
    for (qint64 padding = qint64(64) << 20; !cut && padding <= (qint64(256) << 20); padding *= 2) {
        write_file(archive_path, fixture_model_archive(padding));
        Application install(home.path(), {QStringLiteral("--install-model"), archive_path});
        cut = signal_while_writing(install.pid(), signal_number, padding, padding_written,
                                   [&] { return install.finishes_within(1); });
        QVERIFY(install.finishes_within(RUN_TIMEOUT_MS));
        if (!cut) {
            QCOMPARE(install.exit_code(), 0);
            home.install_model(EARLIER_FIXTURE);
            continue;
        }
        const QString errors = install.errors();
        QCOMPARE(install.exit_code(), -1);
        QVERIFY2(errors.startsWith(QStringLiteral("Orvinta: the model was not installed: stopped by ")),
                 qPrintable(errors));
        QVERIFY2(errors.endsWith(QStringLiteral("The model installed before is left as it was.\n")),
                 qPrintable(errors));
    }
    QVERIFY2(cut, "the unpack was never caught in the middle");
    QVERIFY2(!QFileInfo::exists(unpacking), "the unpack was left beside the model directory");
    QCOMPARE(lock_holder(lock), 0);
    QVERIFY(!QFileInfo::exists(platform::app_data_dir() + QStringLiteral("/orvinta.installing")));
    QCOMPARE(file_tree(model_dir()), before);
    QCOMPARE(QDir(models_dir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("embeddinggemma-onnx")});
}

void TestInstallCommand::options_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("says");

    QTest::addRow("--help") << QStringList{QStringLiteral("--help")} << 0
                            << QStringLiteral("       orvinta --install-model ARCHIVE\n");
    // The version of version.json beside the executable, and no window.
    QTest::addRow("--version") << QStringList{QStringLiteral("--version")} << 0 << QStringLiteral("Orvinta 1.0.0\n");
    QTest::addRow("-v") << QStringList{QStringLiteral("-v")} << 0 << QStringLiteral("Orvinta 1.0.0\n");
    QTest::addRow("-h") << QStringList{QStringLiteral("-h")} << 0 << QStringLiteral("  -v, --version ");
    // An option nobody knows is refused as command lines refuse one.
    QTest::addRow("a misspelt option") << QStringList{QStringLiteral("--verison")} << 2
                                       << QStringLiteral("Orvinta: unknown option --verison (see orvinta --help)\n");
    QTest::addRow("a short one") << QStringList{QStringLiteral("-x")} << 2
                                 << QStringLiteral("Orvinta: unknown option -x (see orvinta --help)\n");
    QTest::addRow("among toolkit options")
        << QStringList{QStringLiteral("-style"), QStringLiteral("fusion"), QStringLiteral("--reverse"),
                       QStringLiteral("-qwindowtitle=T"), QStringLiteral("--nonsense")}
        << 2 << QStringLiteral("unknown option --nonsense");
    QTest::addRow("an option's value is no option")
        << QStringList{QStringLiteral("-qwindowtitle"), QStringLiteral("-x"), QStringLiteral("-v")} << 0
        << QStringLiteral("Orvinta 1.0.0\n");
    QTest::addRow("after --, nothing is an option")
        << QStringList{QStringLiteral("-v"), QStringLiteral("--"), QStringLiteral("--nonsense")} << 0
        << QStringLiteral("Orvinta 1.0.0\n");
    QTest::addRow("-h among toolkit options")
        << QStringList{QStringLiteral("-style"), QStringLiteral("fusion"), QStringLiteral("-h")} << 0
        << QStringLiteral("  --install-model ARCHIVE  install the model from a model archive");
    QTest::addRow("no archive") << QStringList{QStringLiteral("--install-model")} << 1
                                << QStringLiteral("Orvinta: --install-model needs the path of a model archive (see "
                                                  "orvinta --help)\n");
    QTest::addRow("an empty archive path")
        << QStringList{QStringLiteral("--install-model=")} << 1 << QStringLiteral("needs the path of a model archive");
    QTest::addRow("two archives") << QStringList{QStringLiteral("--install-model=a.zip"),
                                                 QStringLiteral("--install-model"), QStringLiteral("b.zip")}
                                  << 1 << QStringLiteral("--install-model takes one archive");
    QTest::addRow("something else beside")
        << QStringList{QStringLiteral("--install-model"), QStringLiteral("a.zip"), QStringLiteral("-platform")} << 1
        << QStringLiteral("unexpected argument beside --install-model: -platform");
}

// The options touch nothing, not even the data directory, and need no
// display: they answer on a text console.
void TestInstallCommand::options()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exit_code);
    QFETCH(QString, says);
    TemporaryHome home;

    const Run result = run(home.path(), arguments, Application::Display::None);

    QCOMPARE(result.exit_code, exit_code);
    const QString text = exit_code == 0 ? result.output : result.errors;
    QVERIFY2(text.contains(says), qPrintable(text));
    QVERIFY(!QFileInfo::exists(platform::app_data_dir()));
    // An installed Orvinta holds none of the source tree's scripts.
    QVERIFY2(!text.contains(QLatin1String("scripts/")), qPrintable(text));
}

// The archive's name on the command line is the file's own bytes, UTF-8 or
// not: it is found, shown with the byte escaped, and installed.
void TestInstallCommand::archive_named_in_bytes_that_are_not_utf8()
{
    TemporaryHome home;
    QTemporaryDir source;
    const QByteArray archive_bytes = encode_file_name(source.path()) + "/mod\xe8le.zip";
    const QByteArray archive = fixture_model_archive();
    std::ofstream(archive_bytes.toStdString(), std::ios::binary).write(archive.constData(), archive.size());

    // A shell hands the bytes over, which an argument list of texts cannot.
    Application application(home.path(),
                            {QStringLiteral("-c"),
                             QStringLiteral(R"sh(exec "$0" --install-model "$1/$(printf 'mod\350le.zip')")sh"),
                             QStringLiteral(ORVINTA_APP_PATH), source.path()},
                            QStringLiteral("/bin/sh"));
    QVERIFY(application.finishes_within(RUN_TIMEOUT_MS));
    const QString errors = application.errors();
    QVERIFY2(application.exit_code() == 0, qPrintable(errors));
    QVERIFY2(application.output().startsWith(
                 QStringLiteral("Installing the model archive %1/mod\\xE8le.zip\n").arg(source.path())),
             qPrintable(errors));
    QCOMPARE(read_file(model_dir() + QStringLiteral("/tokenizer.json")),
             read_file(fixture_model_dir() + QStringLiteral("/tokenizer.json")));
}

// Without a display the window comes up only when the toolkit has taken
// -platform from the command line; its other options pass as well.
void TestInstallCommand::toolkit_options_reach_the_toolkit()
{
    TemporaryHome home;
    Application window(home.path(),
                       {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-style"),
                        QStringLiteral("fusion"), QStringLiteral("--reverse"), QStringLiteral("-qwindowtitle=Notes")},
                       QStringLiteral(ORVINTA_APP_PATH), Application::Display::None);
    // The window's store is made when the window is built.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(platform::app_data_dir() + QStringLiteral("/orvinta.db")),
                             RUN_TIMEOUT_MS);
    QVERIFY2(window.running(), qPrintable(window.errors()));
}

QTEST_GUILESS_MAIN(TestInstallCommand)
#include "test_install_command.moc"
