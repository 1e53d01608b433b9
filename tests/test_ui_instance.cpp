// One running Orvinta per data directory, with real processes of the built
// application: a second start hands over to the first and leaves the store
// alone, a lock left by a killed run is taken over, and a holder that cannot
// be reached is reported. Then the claim itself, within one process: judged
// by the system's lock on the file alone, within bounded waits, and never
// through a link or into a special file.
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
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(platform::SingleInstance::Claim)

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

qint64 own_pid()
{
    return QCoreApplication::applicationPid();
}

// A process of its own that holds the lock file at `path` locked as a
// running Orvinta does (flock), without listening, until it goes: a shell
// that opens the file, has flock(1) lock what it opened, and becomes a
// sleep that keeps it open.
class LockHolder
{
public:
    explicit LockHolder(const QString &path)
    {
        process.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"),
                       QStringLiteral("exec 9<>\"$0\" && flock --nonblock 9 && echo held && exec sleep 600"), path});
        if (!process.waitForReadyRead(START_TIMEOUT_MS) || process.readAllStandardOutput() != "held\n")
            qFatal("the lock holder did not take the lock");
    }
    ~LockHolder()
    {
        process.kill();
        process.waitForFinished();
    }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    qint64 pid() const { return process.processId(); }

private:
    QProcess process;
};

// What the lock file of a run says of it: its process, and what it holds
// the lock for.
QByteArray lock_text(qint64 pid, const QByteArray &purpose)
{
    return QByteArray::number(pid) + '\n' + purpose + '\n';
}

// What the previous form of the lock left behind a killed run: the lock file
// naming its process and program, and beside it, for an install, a mark
// naming the process again.
void write_previous_form(const QString &data_dir, qint64 pid, const QString &program, bool install)
{
    const QByteArray text = QByteArray::number(pid) + '\n' + program.toUtf8() + '\n'
                            + QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n';
    write_file(data_dir + QStringLiteral("/orvinta.lock"), text);
    if (install)
        write_file(data_dir + QStringLiteral("/orvinta.installing"), QByteArray::number(pid));
}

QString own_program()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

// The permission bits of `path`, its link not followed.
int mode_of(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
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
    void lock_file_nobody_holds_is_taken_over_data();
    void lock_file_nobody_holds_is_taken_over();
    void lock_file_held_by_a_process_is_respected_data();
    void lock_file_held_by_a_process_is_respected();
    void links_and_special_files_are_never_used_data();
    void links_and_special_files_are_never_used();
    void data_directory_that_is_a_link_stops_the_start();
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
    // home directory).
    const LockHolder held(lock_file());
    write_file(lock_file(), lock_text(held.pid(), "window"));

    Application second(home.path());
    QVERIFY2(second.finishes_within(START_TIMEOUT_MS), "the second start did not end");
    const QString errors = second.errors();
    QCOMPARE(second.exit_code(), 1);
    QCOMPARE(errors, QStringLiteral("Orvinta is already running with the data directory %1 (process %2), but its "
                                    "window could not be reached. If it does not come up, end that process, then "
                                    "start Orvinta again.\n")
                         .arg(home.app_data_dir())
                         .arg(held.pid()));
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
    // This process never holds a lock it is asking for: the file naming it
    // tells nothing of who does.
    QCOMPARE(second.holder(), 0);
    QTRY_COMPARE(asked.count(), 1);

    // Ending: no longer answering, the lock still held.
    first.stop_listening();
    platform::SingleInstance third(platform::app_data_dir());
    QVERIFY(third.claim(std::chrono::milliseconds(300)) == Claim::Unreachable);
    QCOMPARE(asked.count(), 1);
}

// Nobody holds the lock, whatever its file says: a run killed before it
// wrote the file, or one that named a process now alive (pid 1, this very
// process, as each launch in a PID namespace gets the same number; another
// Orvinta, serving another data directory), a window's or an install's, in
// this form or the form an earlier Orvinta left. The start takes it at once.
void TestInstance::lock_file_nobody_holds_is_taken_over_data()
{
    QTest::addColumn<QString>("left");
    QTest::addRow("empty: its maker killed before writing it") << QStringLiteral("empty");
    QTest::addRow("this process, as a window") << QStringLiteral("own window");
    QTest::addRow("this process, as an install") << QStringLiteral("own install");
    QTest::addRow("pid 1, as an install") << QStringLiteral("init install");
    QTest::addRow("another data directory's Orvinta, as an install") << QStringLiteral("other install");
    QTest::addRow("this process, in the earlier form") << QStringLiteral("own earlier window");
    QTest::addRow("this process, in the earlier form of an install") << QStringLiteral("own earlier install");
    QTest::addRow("another data directory's Orvinta, in the earlier form of an install")
        << QStringLiteral("other earlier install");
}

void TestInstance::lock_file_nobody_holds_is_taken_over()
{
    using Claim = platform::SingleInstance::Claim;
    QFETCH(QString, left);
    TemporaryHome other_home;
    std::unique_ptr<Application> other;
    if (left.startsWith(QLatin1String("other"))) {
        other = std::make_unique<Application>(other_home.path());
        QTRY_COMPARE_WITH_TIMEOUT(lock_holder(other_home.app_data_dir() + QStringLiteral("/orvinta.lock")),
                                  other->pid(), START_TIMEOUT_MS);
    }
    TemporaryHome home;
    const QString data_dir = platform::app_data_dir();
    QVERIFY(QDir().mkpath(data_dir));
    const qint64 pid = left.startsWith(QLatin1String("own")) ? own_pid() : other ? other->pid() : 1;
    const bool install = left.endsWith(QLatin1String("install"));
    if (left == QLatin1String("empty"))
        write_file(lock_file(), "");
    else if (left.contains(QLatin1String("earlier")))
        write_previous_form(data_dir, pid, other ? QStringLiteral("orvinta") : own_program(), install);
    else
        write_file(lock_file(), lock_text(pid, install ? "install" : "window"));

    QElapsedTimer timer;
    timer.start();
    platform::SingleInstance instance(data_dir);
    QVERIFY(instance.claim(std::chrono::seconds(5), std::chrono::seconds(5)) == Claim::Acquired);
    QVERIFY2(timer.elapsed() < 2500, "the claim waited for a holder that is not there");
    QCOMPARE(lock_holder(lock_file()), own_pid());
    if (other)
        QVERIFY(other->running());
}

// A process holds the lock: the claim never takes it, whatever the file
// says, and waits no longer than it was told to, for a window that does not
// answer or for an install that does not end.
void TestInstance::lock_file_held_by_a_process_is_respected_data()
{
    using Claim = platform::SingleInstance::Claim;
    QTest::addColumn<QString>("names");
    QTest::addColumn<QByteArray>("purpose");
    QTest::addColumn<int>("install_patience_ms");
    QTest::addColumn<Claim>("claim");
    QTest::addRow("its holder, as a window")
        << QStringLiteral("holder") << QByteArray("window") << 0 << Claim::Unreachable;
    QTest::addRow("nobody") << QString() << QByteArray() << 0 << Claim::Unreachable;
    QTest::addRow("this process: another PID namespace's number")
        << QStringLiteral("own") << QByteArray("window") << 0 << Claim::Unreachable;
    QTest::addRow("its holder, as an install")
        << QStringLiteral("holder") << QByteArray("install") << 0 << Claim::InstallRunning;
    QTest::addRow("its holder, as an install that does not end while waited for")
        << QStringLiteral("holder") << QByteArray("install") << 1000 << Claim::InstallRunning;
    QTest::addRow("this process, as an install")
        << QStringLiteral("own") << QByteArray("install") << 1000 << Claim::InstallRunning;
}

void TestInstance::lock_file_held_by_a_process_is_respected()
{
    using Claim = platform::SingleInstance::Claim;
    QFETCH(QString, names);
    QFETCH(QByteArray, purpose);
    QFETCH(int, install_patience_ms);
    QFETCH(Claim, claim);
    TemporaryHome home;
    QVERIFY(QDir().mkpath(platform::app_data_dir()));
    const LockHolder held(lock_file());
    const qint64 named = names == QLatin1String("own") ? own_pid() : names.isEmpty() ? 0 : held.pid();
    write_file(lock_file(), names.isEmpty() ? QByteArray() : lock_text(named, purpose));

    QElapsedTimer timer;
    timer.start();
    platform::SingleInstance instance(platform::app_data_dir());
    QCOMPARE(instance.claim(std::chrono::milliseconds(300), std::chrono::milliseconds(install_patience_ms)), claim);
    QVERIFY2(timer.elapsed() >= (claim == Claim::Unreachable ? 300 : install_patience_ms),
             "the claim gave up before its time");
    QVERIFY2(timer.elapsed() < install_patience_ms + 3000, "the claim waited beyond its bound");
    QCOMPARE(instance.holder(), names == QLatin1String("holder") ? held.pid() : 0);
    QVERIFY(!instance.hold());
}

// Orvinta's own files in the data directory, and the directory itself, are
// never followed when they are links nor opened when they are not regular
// files: the start stops and says what it found, leaving it as it was.
void TestInstance::links_and_special_files_are_never_used_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("install");
    QTest::addColumn<QString>("says");
    QTest::addRow("the lock a link to a file") << QStringLiteral("orvinta.lock") << QStringLiteral("link to file")
                                               << false << QStringLiteral("is a symbolic link");
    QTest::addRow("the lock a link to a file, for an install")
        << QStringLiteral("orvinta.lock") << QStringLiteral("link to file") << true
        << QStringLiteral("is a symbolic link");
    QTest::addRow("the lock a dangling link") << QStringLiteral("orvinta.lock") << QStringLiteral("dangling link")
                                              << false << QStringLiteral("is a symbolic link");
    QTest::addRow("the lock a FIFO") << QStringLiteral("orvinta.lock") << QStringLiteral("fifo") << false
                                     << QStringLiteral("is a named pipe (FIFO)");
    QTest::addRow("the lock a directory")
        << QStringLiteral("orvinta.lock") << QStringLiteral("directory") << false << QStringLiteral("is a directory");
    QTest::addRow("the data directory a link to one others share")
        << QString() << QStringLiteral("link to directory") << false << QStringLiteral("is a symbolic link");
    QTest::addRow("the data directory a link, for an install")
        << QString() << QStringLiteral("link to directory") << true << QStringLiteral("is a symbolic link");
    // What an earlier Orvinta wrote beside the lock during an install.
    QTest::addRow("the install mark a link to a file")
        << QStringLiteral("orvinta.installing") << QStringLiteral("link to file") << true << QString();
}

void TestInstance::links_and_special_files_are_never_used()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, install);
    QFETCH(QString, says);
    TemporaryHome home;
    QTemporaryDir elsewhere;
    const QString data_dir = platform::app_data_dir();
    const QString path = name.isEmpty() ? data_dir : data_dir + QLatin1Char('/') + name;
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    const QString victim = elsewhere.filePath(QStringLiteral("victim"));
    if (kind == QLatin1String("link to file")) {
        write_file(victim, "someone else's file");
        QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0644) == 0);
        make_link(victim, path);
    } else if (kind == QLatin1String("link to directory")) {
        QVERIFY(QDir().mkpath(victim));
        QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0777) == 0);
        make_link(victim, path);
    } else if (kind == QLatin1String("dangling link")) {
        make_link(victim, path);
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        QVERIFY(QDir().mkpath(path));
    }
    const int victim_mode = mode_of(victim);

    platform::SingleInstance instance(data_dir);
    const QString text = error_text([&] {
        if (install)
            QVERIFY(instance.hold());
        else
            instance.claim(std::chrono::milliseconds(300));
    });
    if (says.isEmpty()) {
        QCOMPARE(text, QString());
    } else {
        QVERIFY2(text.startsWith(path + QStringLiteral(": ") + says), qPrintable(text));
        QVERIFY2(text.contains(name.isEmpty() ? QStringLiteral("put a directory in its place")
                                              : QStringLiteral("remove it")),
                 qPrintable(text));
    }
    // What the link leads to is as it was.
    QCOMPARE(mode_of(victim), victim_mode);
    if (kind == QLatin1String("link to file"))
        QCOMPARE(read_file(victim), QByteArray("someone else's file"));
    if (kind == QLatin1String("link to directory"))
        QCOMPARE(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    else if (kind == QLatin1String("dangling link"))
        QVERIFY(!QFileInfo::exists(victim));
}

// A data directory that is a link ends the start with the reason, exit
// status 1, before anything is made behind the link.
void TestInstance::data_directory_that_is_a_link_stops_the_start()
{
    TemporaryHome home;
    QTemporaryDir shared;
    QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
    QVERIFY(QDir().mkpath(QFileInfo(home.app_data_dir()).path()));
    make_link(shared.path(), home.app_data_dir());

    Application start(home.path());
    QVERIFY2(start.finishes_within(START_TIMEOUT_MS), "the start did not end");
    QCOMPARE(start.exit_code(), 1);
    QCOMPARE(start.errors(), QStringLiteral("Orvinta: %1: is a symbolic link; Orvinta keeps its files only in a "
                                            "directory of its own, never behind a link: put a directory in its "
                                            "place\n")
                                 .arg(home.app_data_dir()));
    QCOMPARE(mode_of(shared.path()), 01777);
    QCOMPARE(QDir(shared.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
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
