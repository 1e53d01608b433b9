// One running Orvinta per data directory, with real processes of the built
// application: a second start hands over to the first and leaves the store
// alone, a lock left by a killed run is taken over, and a holder that cannot
// be reached is reported. Then the claim itself, within one process.
#include "base/file_name.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "services/libsql.h"
#include "services/storage.h"
#include "support/application.h"
#include "support/store.h"
#include "support/testing.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>

#include <sys/stat.h>

namespace {

constexpr int START_TIMEOUT_MS = 60000;

QString lock_file()
{
    return platform::app_data_dir() + QStringLiteral("/orvinta.lock");
}

libsql::Connection open_store()
{
    return libsql::Connection(QStringLiteral("file:") + DocumentStorage::get_db_path());
}

} // namespace

class TestInstance : public QObject
{
    Q_OBJECT

private slots:
    void second_start_hands_over_and_leaves_the_store();
    void lock_of_a_killed_run_is_taken_over();
    void holder_out_of_reach_is_reported();
    void start_during_an_install_waits_for_it();
    void claim_hands_over_while_the_holder_listens();
    void lock_file_without_its_holder_is_taken_over_once_old();
    void home_that_is_not_utf8_is_served_where_it_is();
};

void TestInstance::second_start_hands_over_and_leaves_the_store()
{
    TemporaryHome home;
    home.install_model();
    Application first(home.path());
    // The first run has laid the table afresh for its model; a document
    // stands in for an index the user has built since.
    QTRY_VERIFY_WITH_TIMEOUT(count_rows(DocumentStorage::get_db_path(), QStringLiteral("sqlite_master"),
                                        QStringLiteral("type = 'table' and name = 'documents'"))
                                 == 1,
                             START_TIMEOUT_MS);
    open_store().execute(QStringLiteral("insert into documents (filepath, text) values ('kept.txt', 'kept')"));

    Application second(home.path());
    QVERIFY2(second.finishes_within(START_TIMEOUT_MS), "the second start did not end");
    const QString output = second.output();
    QCOMPARE(second.exit_code(), 0);
    QVERIFY2(output.startsWith(QStringLiteral("Orvinta is already running with the data directory ")),
             qPrintable(output));
    QCOMPARE(count_rows(DocumentStorage::get_db_path()), qint64(1));
    QVERIFY(first.running());
}

void TestInstance::lock_of_a_killed_run_is_taken_over()
{
    TemporaryHome home;
    const QString lock = lock_file();
    {
        Application killed(home.path());
        QTRY_COMPARE_WITH_TIMEOUT(lock_holder(lock), killed.pid(), START_TIMEOUT_MS);
        killed.kill();
    }
    QVERIFY2(lock_holder(lock) != 0, "the killed run left no lock behind");

    Application next(home.path());
    QTRY_COMPARE_WITH_TIMEOUT(lock_holder(lock), next.pid(), START_TIMEOUT_MS);
    // It listens in place of the killed run: a later start reaches it.
    Application later(home.path());
    QVERIFY2(later.finishes_within(START_TIMEOUT_MS), "the later start did not end");
    QCOMPARE(later.exit_code(), 0);
    QVERIFY(next.running());

    // Another data directory is served by a run of its own.
    TemporaryHome other;
    Application elsewhere(other.path());
    QTRY_COMPARE_WITH_TIMEOUT(lock_holder(lock_file()), elsewhere.pid(), START_TIMEOUT_MS);
    QVERIFY(next.running());
}

void TestInstance::holder_out_of_reach_is_reported()
{
    TemporaryHome home;
    QVERIFY(QDir().mkpath(home.app_data_dir()));
    // A live holder without the socket (say, on another machine sharing the
    // home directory): this test process.
    QLockFile held(lock_file());
    QVERIFY(held.tryLock());

    Application second(home.path());
    QVERIFY2(second.finishes_within(START_TIMEOUT_MS), "the second start did not end");
    const QString errors = second.errors();
    QCOMPARE(second.exit_code(), 1);
    QVERIFY2(errors.contains(QStringLiteral("Orvinta is already running")), qPrintable(errors));
    QVERIFY2(errors.contains(QStringLiteral("process %1").arg(QCoreApplication::applicationPid())), qPrintable(errors));
    QVERIFY2(!QFile::exists(home.app_data_dir() + QStringLiteral("/orvinta.db")), "the second start opened the store");
}

// An install holds the data directory without a window to hand over to,
// and ends by itself: a start meanwhile says that an install runs and waits
// for it, rather than advising to remove the lock under it.
void TestInstance::start_during_an_install_waits_for_it()
{
    TemporaryHome home;
    home.install_model();
    // This process holds it as an install does.
    auto install = std::make_unique<platform::SingleInstance>(platform::app_data_dir());
    QVERIFY(install->hold());

    Application window(home.path());
    QString errors;
    QTRY_VERIFY_WITH_TIMEOUT((errors += window.errors()).contains(QStringLiteral("a model is being installed")),
                             START_TIMEOUT_MS);
    QCOMPARE(errors, QStringLiteral("Orvinta: a model is being installed into the data directory %1 (process %2): the "
                                    "window opens once the install has finished.\n")
                         .arg(platform::app_data_dir())
                         .arg(QCoreApplication::applicationPid()));
    // Longer than a start waits for a window that does not answer.
    QTest::qWait(7000);
    QVERIFY2(window.running(), qPrintable(errors + window.errors()));

    install.reset();
    QTRY_COMPARE_WITH_TIMEOUT(lock_holder(lock_file()), window.pid(), START_TIMEOUT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(count_rows(DocumentStorage::get_db_path(), QStringLiteral("sqlite_master"),
                                        QStringLiteral("type = 'table' and name = 'documents'"))
                                 == 1,
                             START_TIMEOUT_MS);
    QVERIFY(window.running());
    errors += window.errors();
    QVERIFY2(!errors.contains(QStringLiteral("remove")), qPrintable(errors));
}

void TestInstance::claim_hands_over_while_the_holder_listens()
{
    using Claim = platform::SingleInstance::Claim;
    TemporaryHome home;
    platform::SingleInstance first(platform::app_data_dir());
    QVERIFY(first.claim() == Claim::Acquired);
    QSignalSpy asked(&first, &platform::SingleInstance::activation_requested);

    platform::SingleInstance second(platform::app_data_dir());
    QVERIFY(second.claim() == Claim::HandedOver);
    QCOMPARE(second.holder(), QCoreApplication::applicationPid());
    QTRY_COMPARE(asked.count(), 1);

    // Ending: no longer answering, the lock still held.
    first.stop_listening();
    platform::SingleInstance third(platform::app_data_dir());
    QVERIFY(third.claim(std::chrono::milliseconds(300)) == Claim::Unreachable);
    QCOMPARE(asked.count(), 1);
}

void TestInstance::lock_file_without_its_holder_is_taken_over_once_old()
{
    using Claim = platform::SingleInstance::Claim;
    TemporaryHome home;
    // Its maker ended between creating the file and writing its details.
    write_file(lock_file(), "");
    {
        // A fresh one may be being written right now.
        platform::SingleInstance instance(platform::app_data_dir());
        QVERIFY(instance.claim(std::chrono::milliseconds(300)) == Claim::Unreachable);
    }
    QFile file(lock_file());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    file.close();
    platform::SingleInstance instance(platform::app_data_dir());
    QVERIFY(instance.claim(std::chrono::milliseconds(300)) == Claim::Acquired);
    QCOMPARE(lock_holder(lock_file()), QCoreApplication::applicationPid());
}

// With a HOME whose name is not UTF-8 (the environment handed down as it
// is, since QProcessEnvironment only holds texts), the application takes
// the lock, loads the model and opens the store below the real home; a
// later start reaches it there.
void TestInstance::home_that_is_not_utf8_is_served_where_it_is()
{
    TemporaryHome home;
    const QByteArray odd_home = home.move_to_a_name_that_is_not_utf8();
    const QString model_dir = platform::app_data_dir() + QStringLiteral("/models/embeddinggemma-onnx");
    std::filesystem::create_directories(encode_file_name(model_dir).toStdString());
    std::filesystem::copy(QFile::encodeName(fixture_model_dir()).toStdString(),
                          encode_file_name(model_dir).toStdString(), std::filesystem::copy_options::recursive);
    const QByteArray data_dir = odd_home + "/.local/share/Orvinta";
    QCOMPARE(encode_file_name(platform::app_data_dir()), data_dir);

    QProcess first;
    first.start(QStringLiteral(ORVINTA_APP_PATH), {});
    QVERIFY(first.waitForStarted());
    const auto stop = qScopeGuard([&] {
        first.kill();
        first.waitForFinished();
    });
    QTRY_COMPARE_WITH_TIMEOUT(lock_holder(lock_file()), first.processId(), START_TIMEOUT_MS);
    struct stat status;
    QTRY_VERIFY_WITH_TIMEOUT(::stat((data_dir + "/orvinta.db").constData(), &status) == 0 && status.st_size > 0,
                             START_TIMEOUT_MS);

    QProcess second;
    second.start(QStringLiteral(ORVINTA_APP_PATH), {});
    QVERIFY2(second.waitForFinished(START_TIMEOUT_MS), "the second start did not end");
    const QString output = QString::fromUtf8(second.readAllStandardOutput());
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(output.startsWith(QStringLiteral("Orvinta is already running")), qPrintable(output));
    QCOMPARE(first.state(), QProcess::Running);
    // Nothing was made beside the real home (Qt's own listing skips the
    // name that is not UTF-8).
    const std::filesystem::directory_iterator listing(QFile::encodeName(home.path()).toStdString());
    QCOMPARE(std::distance(std::filesystem::begin(listing), std::filesystem::end(listing)), 1);
}

QTEST_GUILESS_MAIN(TestInstance)
#include "test_ui_instance.moc"
