// The model download flow of the window: the progress dialog, cancelling,
// success and failure, against a local server.
#include "services/embedder.h"
#include "services/libsql.h"
#include "services/storage.h"
#include "support/application.h"
#include "support/archives.h"
#include "support/modal_answerer.h"
#include "support/model_server.h"
#include "support/testing.h"
#include "support/widgets.h"
#include "support/window_actions.h"
#include "ui/windows/main_window.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <signal.h>

namespace {

const QString CANCEL_LINE = QStringLiteral("Download canceled. You can retry by clicking the download button.");

// The server takes the model download's request and then sends nothing: the
// download stands still until it is cancelled.
Configuration stalling(ModelServer &model, const Configuration &configuration)
{
    model.server.set("/models.zip", HttpServer::Reply::stall());
    return model.serving(configuration);
}

// A shown window without a model whose download would stall.
struct StalledDownload
{
    StalledDownload()
        : window(stalling(model, scratch.configuration))
    {
        window.show();
    }

    ScratchConfiguration scratch;
    ModelServer model;
    MainWindow window;
};

// What a row of the stalled-download table does with its window, from the
// download's start to its cancel.
using StalledDownloadSteps = void (*)(StalledDownload &stalled);

void pressing_the_button_opens_the_progress_dialog(StalledDownload &stalled)
{
    MainWindow &window = stalled.window;
    QTest::mouseClick(window.models_btn, Qt::LeftButton);

    QProgressDialog *dialog = newest_child<QProgressDialog>(&window);
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->labelText(), QStringLiteral("Downloading models..."));
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QVERIFY(!dialog->autoClose());
    QCOMPARE(dialog->minimum(), 0);
    QCOMPARE(dialog->maximum(), 100);
    QCOMPARE(dialog->parent(), &window);
    QTest::qWait(200);
    QCOMPARE(dialog->labelText(), QStringLiteral("Downloading models..."));
    QVERIFY(newest_child<ModelDownloadThread>(&window)->isRunning());
    QVERIFY(window.models_btn->isVisible());

    ModalAnswerer answerer;
    press_cancel(dialog);
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));
}

void progress_label_shows_megabytes(StalledDownload &stalled)
{
    MainWindow &window = stalled.window;
    window.download_models();
    window.update_download_progress(50, 83886080, 167772160);
    QCOMPARE(newest_child<QProgressDialog>(&window)->value(), 50);
    QCOMPARE(newest_child<QProgressDialog>(&window)->labelText(),
             QStringLiteral("Downloading models... 80.0 MB / 160.0 MB"));
    window.update_download_progress(0, 1572864, 167772160);
    QCOMPARE(newest_child<QProgressDialog>(&window)->labelText(),
             QStringLiteral("Downloading models... 1.5 MB / 160.0 MB"));
    ModalAnswerer answerer;
    press_cancel(newest_child<QProgressDialog>(&window));
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));
}

void cancel_reports_once_and_allows_a_new_start(StalledDownload &stalled)
{
    MainWindow &window = stalled.window;
    const int lines_before = paragraphs(window.status).size();
    window.download_models();
    const QPointer<QProgressDialog> first = newest_child<QProgressDialog>(&window);

    ModalAnswerer answerer;
    press_cancel(first);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, QStringLiteral("Download Canceled"));
    QCOMPARE(answerer.seen.first().text,
             QStringLiteral("You can download the models later using the button at the top."));
    QCOMPARE(answerer.seen.first().icon, QMessageBox::Information);
    QCOMPARE(paragraphs(window.status).size(), lines_before + 1);
    QCOMPARE(paragraphs(window.status).last(), CANCEL_LINE);
    QVERIFY(window.models_btn->isVisible());
    QVERIFY(!has_model(window));

    // A report already on its way must not bring the dialog back.
    window.update_download_progress(40, 1000, 2000);
    QVERIFY(!first || !first->isVisible());

    // The stopped worker sends nothing more, not even at its time-out.
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));
    QTest::qWait(100);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(paragraphs(window.status).size(), lines_before + 1);

    window.download_models();
    QVERIFY(newest_child<QProgressDialog>(&window) != first);
    QVERIFY(newest_child<QProgressDialog>(&window)->isVisible());
    press_cancel(newest_child<QProgressDialog>(&window));
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));

    // Each attempt's dialog goes with its attempt.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(window.findChildren<QProgressDialog *>().size(), 0);
}

} // namespace

Q_DECLARE_METATYPE(StalledDownloadSteps)

class TestDownloadFlow : public QObject
{
    Q_OBJECT

public:
    /// Runs before the test object exists: with ORVINTA_TEST_DOWNLOAD_CHILD
    /// set, this process is the child of an_unpack_cut_short_leaves_no_model
    /// and only downloads the model into that directory.
    static void initMain()
    {
        const QByteArray dest = qgetenv("ORVINTA_TEST_DOWNLOAD_CHILD");
        if (dest.isEmpty())
            return;
        try {
            Updater().download_models(QFile::decodeName(dest));
        } catch (const std::exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
            std::exit(1);
        }
        std::exit(0);
    }

private slots:
    void stalled_download_data();
    void stalled_download();
    void a_new_press_waits_for_the_stopped_worker();
    void every_failure_of_the_worker_is_reported();
    void success_makes_the_window_ready_with_an_empty_store();
    void the_checked_model_is_taken_as_it_was_loaded();
    void dialog_shows_the_unpack_and_the_check();
    void home_that_is_not_utf8_holds_the_model_and_the_store();
    void failure_reports_the_error_data();
    void failure_reports_the_error();
    void unloadable_model_is_not_installed_data();
    void unloadable_model_is_not_installed();
    void window_closes_while_a_download_runs();
    void an_unpack_cut_short_leaves_no_model_data();
    void an_unpack_cut_short_leaves_no_model();
};

void TestDownloadFlow::stalled_download_data()
{
    QTest::addColumn<StalledDownloadSteps>("steps");
    QTest::addRow("pressing the button opens the progress dialog")
        << StalledDownloadSteps(&pressing_the_button_opens_the_progress_dialog);
    QTest::addRow("progress label shows megabytes") << StalledDownloadSteps(&progress_label_shows_megabytes);
    QTest::addRow("cancel reports once and allows a new start")
        << StalledDownloadSteps(&cancel_reports_once_and_allows_a_new_start);
}

void TestDownloadFlow::stalled_download()
{
    QFETCH(StalledDownloadSteps, steps);
    StalledDownload stalled;
    steps(stalled);
}

void TestDownloadFlow::a_new_press_waits_for_the_stopped_worker()
{
    ScratchConfiguration scratch;
    ModelServer model;
    HttpServer::Reply held = HttpServer::Reply::ok(fixture_model_archive());
    held.held = true;
    model.server.set("/models.zip", held);
    MainWindow window(model.serving(scratch.configuration));
    window.show();
    ModalAnswerer answerer;
    window.download_models();
    ModelDownloadThread *first = newest_child<ModelDownloadThread>(&window);

    // The first worker is kept where no stop check reaches it: inside its
    // first progress report, until the test lets it go.
    QSemaphore inside;
    QSemaphore gate;
    connect(
        first, &ModelDownloadThread::progress, first,
        [&] {
            inside.release();
            gate.acquire();
        },
        Qt::DirectConnection);
    const auto let_go = qScopeGuard([&] { gate.release(); });
    model.server.release_held();
    QVERIFY(inside.tryAcquire(1, 20000));
    press_cancel(newest_child<QProgressDialog>(&window));
    QVERIFY(first->isRunning());

    window.download_models();
    const QPointer<ModelDownloadThread> second = newest_child<ModelDownloadThread>(&window);
    QVERIFY(second != first);
    QVERIFY2(!second->isRunning(), "a second download started into the same directory while the first runs");
    QVERIFY(newest_child<QProgressDialog>(&window)->isVisible());

    // Cancelled while it waits, the second never starts; a third press
    // waits in its place and runs once the first has ended.
    press_cancel(newest_child<QProgressDialog>(&window));
    window.download_models();
    ModelDownloadThread *third = newest_child<ModelDownloadThread>(&window);
    QVERIFY(!third->isRunning());
    model.server.set("/models.zip", HttpServer::Reply::stall());
    model.server.clear_requests();
    gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(has_request(model.server, "/models.zip"), 10000);
    QVERIFY(third->isRunning());
    QCOMPARE(model.server.requests().size(), 1);
    QVERIFY2(second.isNull() || (!second->isRunning() && !second->isFinished()), "the cancelled download started");
    press_cancel(newest_child<QProgressDialog>(&window));
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));
}

void TestDownloadFlow::every_failure_of_the_worker_is_reported()
{
    ScratchConfiguration scratch;
    ModelServer model;
    model.server.set("/models.zip", HttpServer::Reply::ok(fixture_model_archive()));
    const Updater updater(model.serving(scratch.configuration));
    ModelDownloadThread worker(&updater, scratch.path() + QStringLiteral("/models"));
    // Something that is no std::exception ends the download.
    connect(
        &worker, &ModelDownloadThread::progress, &worker, [] { throw 42; }, Qt::DirectConnection);
    QSignalSpy finished(&worker, &ModelDownloadThread::finished);
    worker.start();
    QVERIFY(worker.wait(20000));
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(0).toBool(), false);
    QVERIFY(!finished.first().at(1).toString().isEmpty());
}

void TestDownloadFlow::success_makes_the_window_ready_with_an_empty_store()
{
    ScratchConfiguration scratch;
    {
        // A table with a row left by an earlier run of the application.
        DocumentStorage earlier;
        earlier.initialize(8);
        earlier.insert(QStringLiteral("/old.txt"), QStringLiteral("old"), std::vector<float>(8, 1.0f));
    }
    ModelServer model;
    model.server.set("/models.zip", HttpServer::Reply::ok(fixture_model_archive()));
    model.server.set("/version.json", HttpServer::Reply::ok(R"({"version": "1.0.0"})"));
    MainWindow window(model.serving(scratch.configuration));
    window.show();
    QVERIFY(!has_request(model.server, "/version.json"));
    const int lines_before = paragraphs(window.status).size();

    ModalAnswerer answerer;
    window.download_models();
    // The window takes the model in the same step that shows the box.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, 20000);
    // Once the model is up, the status says that nothing is indexed yet.
    QCOMPARE(paragraphs(window.status).mid(lines_before),
             (QStringList{QStringLiteral("\u2705 Models downloaded successfully!"), empty_store_hint()}));
    QVERIFY(has_model(window));
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, QStringLiteral("Download Complete"));
    QCOMPARE(answerer.seen.first().text, QStringLiteral("Models downloaded successfully!"));
    QVERIFY(!newest_child<QProgressDialog>(&window) || !newest_child<QProgressDialog>(&window)->isVisible());
    QVERIFY(!window.models_btn->isVisible());
    QVERIFY2(has_request(model.server, "/version.json"), "the update check did not run after the download");
    QVERIFY(!QFile::exists(scratch.configuration.data_dir + QStringLiteral("/models/models.zip")));

    // Ready: the commands work, on a store laid afresh.
    window.search_input->setText(QStringLiteral("old"));
    window.search();
    QCOMPARE(answerer.seen.size(), 1);
    QVERIFY(window.results->toPlainText().isEmpty());
}

// The install's check has loaded the model on the download's thread; the
// window takes that model instead of loading it again on its own thread. The
// files on disk are not read again: spoilt while the "Download Complete" box
// is open, the window still comes up with the model that was checked. The
// order stays: the status line and the box, then readiness, then the update
// check.
void TestDownloadFlow::the_checked_model_is_taken_as_it_was_loaded()
{
    ScratchConfiguration scratch;
    ModelServer model;
    model.server.set("/models.zip", HttpServer::Reply::ok(fixture_model_archive()));
    model.server.set("/version.json", HttpServer::Reply::ok(R"({"version": "1.0.0"})"));
    MainWindow window(model.serving(scratch.configuration));
    window.show();

    ModalAnswerer answerer;
    bool ready_before_the_box = true;
    QStringList status_at_the_box;
    bool update_check_before_readiness = true;
    answerer.set_before_answer([&](const ModalAnswerer::Seen &) {
        ready_before_the_box = has_model(window);
        status_at_the_box = paragraphs(window.status);
        update_check_before_readiness = has_request(model.server, "/version.json");
        write_file(scratch.configuration.model_dir + QStringLiteral("/onnx/model_q4.onnx"), "spoilt");
        write_file(scratch.configuration.model_dir + QStringLiteral("/tokenizer.json"), "spoilt");
    });
    window.download_models();
    QTRY_VERIFY_WITH_TIMEOUT(has_request(model.server, "/version.json"), 20000);

    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, QStringLiteral("Download Complete"));
    QVERIFY(!ready_before_the_box);
    QVERIFY(!update_check_before_readiness);
    QCOMPARE(status_at_the_box.last(), QStringLiteral("\u2705 Models downloaded successfully!"));
    QVERIFY2(has_model(window), "the window loaded the model again from its files");
    // A row stored with the checked model's vector for the query is a
    // perfect match for the window's own: the window searches with that model.
    DocumentStorage(scratch.configuration.db_path)
        .insert(QStringLiteral("/a.txt"), QStringLiteral("a"),
                Embedder(fixture_model_dir()).embed(QStringLiteral("test"), true));
    QCOMPARE(search_files(window, QStringLiteral("test")), QStringList{QStringLiteral("/a.txt")});
    QCOMPARE(paragraphs(window.results).first(), QStringLiteral("Score: 1.0000"));
}

// Once the last byte is in, the dialog follows the unpack, then says that
// the model is being checked, instead of standing at the download's last
// figures until the install is done.
void TestDownloadFlow::dialog_shows_the_unpack_and_the_check()
{
    ScratchConfiguration scratch;
    ModelServer model;
    HttpServer::Reply held = HttpServer::Reply::ok(fixture_model_archive(qint64(8) << 20));
    held.held = true;
    model.server.set("/models.zip", held);
    MainWindow window(model.serving(scratch.configuration));
    window.show();
    ModalAnswerer answerer;
    window.download_models();
    const QPointer<QProgressDialog> dialog = newest_child<QProgressDialog>(&window);
    ModelDownloadThread *worker = newest_child<ModelDownloadThread>(&window);

    // Connected after the window's own handlers, so they see what those did.
    QString download_label;
    QStringList labels;
    int maximum_at_check = -1;
    connect(worker, &ModelDownloadThread::progress, &window, [&] { download_label = dialog->labelText(); });
    connect(worker, &ModelDownloadThread::unpacking, &window, [&] { labels << dialog->labelText(); });
    connect(worker, &ModelDownloadThread::checking, &window, [&] {
        labels << dialog->labelText();
        maximum_at_check = dialog->maximum();
    });
    model.server.release_held();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, 20000);
    QVERIFY(has_model(window));

    QVERIFY2(download_label.startsWith(QStringLiteral("Downloading models... ")), qPrintable(download_label));
    QVERIFY2(labels.size() >= 3, qPrintable(labels.join(QLatin1Char('\n'))));
    QCOMPARE(labels.first(), QStringLiteral("Unpacking models... 0.0 MB / 8.0 MB"));
    QCOMPARE(labels.at(labels.size() - 2), QStringLiteral("Unpacking models... 8.0 MB / 8.0 MB"));
    QCOMPARE(labels.last(), QStringLiteral("Checking the models..."));
    QCOMPARE(maximum_at_check, 0);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, QStringLiteral("Download Complete"));
}

// HOME is taken as the file system's bytes, as any other name: the model
// and the store go below the real home, not below a directory whose name
// has U+FFFD where the home's name is not UTF-8.
void TestDownloadFlow::home_that_is_not_utf8_holds_the_model_and_the_store()
{
    TemporaryHome home;
    const QByteArray odd_home = home.move_to_a_name_that_is_not_utf8();
    ModelServer model;
    model.server.set("/models.zip", HttpServer::Reply::ok(fixture_model_archive()));
    MainWindow window(model.serving(Configuration::from_environment()));
    window.show();
    QCOMPARE(paragraphs(window.status).value(1),
             QStringLiteral("Models will be saved to: ") + home.path()
                 + QStringLiteral("/h\\xE9me/.local/share/Orvinta/models/embeddinggemma-onnx"));

    ModalAnswerer answerer;
    window.download_models();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, 20000);
    QVERIFY(has_model(window));
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, QStringLiteral("Download Complete"));
    const std::filesystem::path data(odd_home.toStdString() + "/.local/share/Orvinta");
    QVERIFY(std::filesystem::is_regular_file(data / "models/embeddinggemma-onnx/onnx/model_q4.onnx"));
    QVERIFY(std::filesystem::is_regular_file(data / "models/embeddinggemma-onnx/tokenizer.json"));
    QVERIFY(!std::filesystem::exists(data / "models/models.zip"));
    QVERIFY(std::filesystem::is_regular_file(data / "orvinta.db"));
    QStringList in_home;
    for (const auto &entry : std::filesystem::directory_iterator(QFile::encodeName(home.path()).toStdString()))
        in_home << QString::fromLatin1(QByteArray::fromStdString(entry.path().filename().native()).toHex());
    QCOMPARE(in_home, QStringList{QStringLiteral("68e96d65")});

    const Configuration here = Configuration::from_environment();
    DocumentStorage(here.db_path)
        .insert(QStringLiteral("/a.txt"), QStringLiteral("a"), Embedder(here.model_dir).embed(QStringLiteral("a")));
    window.search_input->setText(QStringLiteral("a"));
    window.search();
    QCOMPARE(paragraphs(window.results).value(1), QStringLiteral("File: /a.txt"));
}

void TestDownloadFlow::failure_reports_the_error_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("source");
    QTest::addRow("error status") << QStringLiteral("HTTP Error 404: Not Found") << "server";
    // A packaged build without a packager's address: the user is told what
    // to do instead.
    // clang-format off
    QTest::addRow("no model address")
        << QStringLiteral("This copy of Orvinta has no address to download the model from. Install a model archive "
                          "instead (a ZIP file with onnx/model_q4.onnx and tokenizer.json): close Orvinta, then run "
                          "\"orvinta --install-model ARCHIVE\" in a terminal, with the archive's path for ARCHIVE.")
        << "no address";
    // clang-format on
    QTest::addRow("empty error text") << QString() << "worker";
}

void TestDownloadFlow::failure_reports_the_error()
{
    QFETCH(QString, error);
    QFETCH(QString, source);
    ScratchConfiguration scratch;
    ModelServer model;
    MainWindow window(source == QLatin1String("no address") ? scratch.configuration
                                                            : model.serving(scratch.configuration));
    window.show();
    const int lines_before = paragraphs(window.status).size();
    ModalAnswerer answerer;
    if (source == QLatin1String("worker")) {
        window.download_complete(false, error);
    } else {
        QTest::mouseClick(window.models_btn, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, 20000);
    }
    QCOMPARE(answerer.seen.first().title, QStringLiteral("Download Failed"));
    QCOMPARE(answerer.seen.first().icon, QMessageBox::Critical);
    QCOMPARE(answerer.seen.first().text,
             QStringLiteral("Failed to download models: ") + error
                 + QStringLiteral("\n\nYou can try again by clicking the download button."));
    QCOMPARE(paragraphs(window.status).mid(lines_before),
             QStringList{QStringLiteral("\u274C Download failed: ") + error});
    QVERIFY(!paragraphs(window.status).contains(CANCEL_LINE));
    QVERIFY(window.models_btn->isVisible());
    QVERIFY(!has_model(window));
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));
}

void TestDownloadFlow::unloadable_model_is_not_installed_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addRow("a tokenizer the library cannot load")
        << zip_archive(fixture_model_entries(QStringLiteral("charsmap_panics_at_load")));
    QList<ArchiveEntry> no_model = fixture_model_entries();
    no_model.first().content = "this is not a model";
    QTest::addRow("a model file that is no model") << zip_archive(no_model);
}

// The archive unpacks cleanly, but its model does not load: the download
// fails with the reason, nothing is installed, and the next start offers the
// download again rather than failing.
void TestDownloadFlow::unloadable_model_is_not_installed()
{
    QFETCH(QByteArray, archive);
    ScratchConfiguration scratch;
    ModelServer model;
    model.server.set("/models.zip", HttpServer::Reply::ok(archive));
    const QString models = scratch.configuration.data_dir + QStringLiteral("/models");
    {
        MainWindow window(model.serving(scratch.configuration));
        window.show();
        const int lines_before = paragraphs(window.status).size();
        ModalAnswerer answerer;
        window.download_models();
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, 20000);
        QVERIFY(window.stop_workers(std::chrono::seconds(10)));

        const QString reason = QStringLiteral("The model in the archive cannot be loaded: ");
        QCOMPARE(answerer.seen.first().title, QStringLiteral("Download Failed"));
        QVERIFY2(answerer.seen.first().text.startsWith(QStringLiteral("Failed to download models: ") + reason),
                 qPrintable(answerer.seen.first().text));
        const QStringList added = paragraphs(window.status).mid(lines_before);
        QCOMPARE(added.size(), 1);
        QVERIFY2(added.first().startsWith(QStringLiteral("\u274C Download failed: ") + reason),
                 qPrintable(added.first()));
        QVERIFY(window.models_btn->isVisible());
        QVERIFY(!has_model(window));
        QCOMPARE(QDir(models).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    MainWindow later(model.serving(scratch.configuration));
    QVERIFY(later.models_btn->isVisibleTo(&later));
    QVERIFY(!has_model(later));
}

// The user cancels and closes the window while the stopped worker has not
// yet reached its next stop check, and what start-up does then follows: the
// loop ends with 0 at once, the worker ends at that check, within the bound
// start-up waits before it ends the process, and only then does the window
// go. The worker object outlives its thread and is deleted after it.
void TestDownloadFlow::window_closes_while_a_download_runs()
{
    ScratchConfiguration scratch;
    ModelServer model;
    model.server.set("/models.zip", HttpServer::Reply::ok(fixture_model_archive()));
    auto window = std::make_unique<MainWindow>(model.serving(scratch.configuration));
    window->show();
    ModalAnswerer answerer;
    window->download_models();
    const QPointer<ModelDownloadThread> worker = newest_child<ModelDownloadThread>(window.get());

    // The worker is kept where no stop check reaches it: inside its first
    // progress report, until the test lets it go.
    QSemaphore inside;
    QSemaphore gate;
    connect(
        worker, &ModelDownloadThread::progress, worker,
        [&] {
            inside.release();
            gate.acquire();
        },
        Qt::DirectConnection);
    const auto let_go = qScopeGuard([&] { gate.release(); });
    QVERIFY(inside.tryAcquire(1, 20000));
    press_cancel(newest_child<QProgressDialog>(window.get()));

    // A loop that does not end fails the test rather than hanging it.
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    limit.start(30000);
    QTimer::singleShot(0, window.get(), &QWidget::close);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY2(worker && worker->isRunning(), "the download ended before the window was closed");

    gate.release();
    QVERIFY2(window->stop_workers(std::chrono::seconds(5)), "the download did not end within five seconds");
    QVERIFY(worker && worker->isFinished());
    window.reset();
    QTRY_VERIFY(worker.isNull());
    QCOMPARE(answerer.seen.size(), 1);
    QVERIFY2(!QFileInfo::exists(scratch.configuration.data_dir + QStringLiteral("/models/embeddinggemma-onnx")),
             "a cancelled download installed the model");
}

void TestDownloadFlow::an_unpack_cut_short_leaves_no_model_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::addRow("SIGTERM, as at logout") << int(SIGTERM);
    // As when the window was closed after a cancel and the exit bound ends
    // the process with the worker still unpacking.
    QTest::addRow("SIGKILL, as the exit bound") << int(SIGKILL);
}

void TestDownloadFlow::an_unpack_cut_short_leaves_no_model()
{
    QFETCH(int, signal_number);
    ScratchConfiguration scratch;
    ModelServer model;
    const QString dest = scratch.configuration.data_dir + QStringLiteral("/models");
    const auto padding_written = [&]() -> qint64 {
        QDirIterator it(dest, {QStringLiteral("padding.bin")}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        return it.hasNext() ? QFileInfo(it.next()).size() : 0;
    };

    // The child is stopped when the padding is partly written, and ended
    // there; an unpack too quick to catch is tried again with more padding.
    bool cut = false;
    for (qint64 padding = qint64(64) << 20; !cut && padding <= (qint64(256) << 20); padding *= 2) {
        QDir(dest).removeRecursively();
        model.server.set("/models.zip", HttpServer::Reply::ok(fixture_model_archive(padding)));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVINTA_TEST_DOWNLOAD_CHILD"), dest);
        environment.insert(QStringLiteral("ORVINTA_MODEL_URL"), model.endpoints().model_url);
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        cut = signal_while_writing(child.processId(), signal_number, padding, padding_written,
                                   [&] { return child.waitForFinished(1); });
        QVERIFY(child.waitForFinished(60000));
    }
    QVERIFY2(cut, "the unpack was never caught under way");

    QVERIFY2(!QFileInfo::exists(scratch.configuration.model_dir + QStringLiteral("/onnx/model_q4.onnx")),
             "an unpack cut short left a model file in place");
    // The next start offers the download and leaves nothing of the cut
    // download behind, neither the unpack nor the archive.
    MainWindow window(model.serving(scratch.configuration));
    QVERIFY(window.models_btn->isVisibleTo(&window));
    QCOMPARE(QDir(dest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

QTEST_MAIN(TestDownloadFlow)
#include "test_ui_download.moc"
