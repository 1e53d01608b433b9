// The model download flow of the window: the progress dialog, cancelling,
// success and failure, against a local server.
#include "services/libsql.h"
#include "services/zip_archive.h"
#include "support/http_server.h"
#include "support/modal_answerer.h"
#include "support/testing.h"
#include "support/widgets.h"
#include "ui/windows/main_window.h"

#include "platform/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

namespace {

// The fixture model packed as the model archive: its files at the root.
QByteArray model_archive()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("models.zip"));
    {
        ZipArchive archive(path, ZipArchive::Mode::Create);
        const QString source = fixture_model_dir();
        QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            QFile input(file);
            input.open(QIODevice::ReadOnly);
            archive.add_file(QDir(source).relativeFilePath(file), input.readAll());
        }
        archive.close();
    }
    QFile output(path);
    output.open(QIODevice::ReadOnly);
    return output.readAll();
}

// Serves the model archive (or whatever a test sets) and points the
// application at it for the test's lifetime.
struct ModelServer
{
    ModelServer()
    {
        qputenv("ORVINTA_MODEL_URL", server.url(QStringLiteral("/models.zip?token=secret")).toUtf8());
        qputenv("ORVINTA_UPDATE_URL", server.url(QStringLiteral("/version.json")).toUtf8());
        qputenv("ORVINTA_READ_TIMEOUT_MS", "1500");
    }
    ~ModelServer()
    {
        qunsetenv("ORVINTA_READ_TIMEOUT_MS");
    }
    HttpServer server;
};

bool has_request(const HttpServer &server, const QByteArray &path)
{
    for (const auto &request : server.requests()) {
        if (request.target.startsWith(path))
            return true;
    }
    return false;
}

// What the user does: the dialog's own Cancel button.
void press_cancel(QProgressDialog *dialog)
{
    find_button(dialog, QStringLiteral("Cancel"))->click();
}

const QString CANCEL_LINE = QStringLiteral("Download canceled. You can retry by clicking the download button.");

} // namespace

class TestDownloadFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void pressing_the_button_opens_the_progress_dialog();
    void progress_label_shows_megabytes();
    void cancel_reports_once_and_allows_a_new_start();
    void a_new_press_waits_for_the_stopped_worker();
    void success_makes_the_window_ready_with_an_empty_store();
    void failure_reports_the_error_data();
    void failure_reports_the_error();
    void window_can_close_during_a_download();
};

void TestDownloadFlow::initTestCase()
{
    write_file(platform::executable_dir() + QStringLiteral("/version.json"), R"({"version": "1.0.0"})");
}

void TestDownloadFlow::cleanupTestCase()
{
    QFile::remove(platform::executable_dir() + QStringLiteral("/version.json"));
}

void TestDownloadFlow::pressing_the_button_opens_the_progress_dialog()
{
    TemporaryHome home;
    ModelServer model;
    model.server.set("/models.zip", HttpServer::Reply::stall());
    MainWindow window;
    window.show();
    QTest::mouseClick(window.models_btn, Qt::LeftButton);

    QProgressDialog *dialog = window.current_progress_dialog();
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
    QVERIFY(window.current_download_thread()->isRunning());
    QVERIFY(window.models_btn->isVisible());

    ModalAnswerer answerer;
    press_cancel(dialog);
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));
}

void TestDownloadFlow::progress_label_shows_megabytes()
{
    TemporaryHome home;
    ModelServer model;
    model.server.set("/models.zip", HttpServer::Reply::stall());
    MainWindow window;
    window.show();
    window.download_models();
    window.update_download_progress(50, 83886080, 167772160);
    QCOMPARE(window.current_progress_dialog()->value(), 50);
    QCOMPARE(window.current_progress_dialog()->labelText(),
             QStringLiteral("Downloading models... 80.0 MB / 160.0 MB"));
    window.update_download_progress(0, 1572864, 167772160);
    QCOMPARE(window.current_progress_dialog()->labelText(),
             QStringLiteral("Downloading models... 1.5 MB / 160.0 MB"));
    ModalAnswerer answerer;
    press_cancel(window.current_progress_dialog());
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));
}

void TestDownloadFlow::cancel_reports_once_and_allows_a_new_start()
{
    TemporaryHome home;
    ModelServer model;
    model.server.set("/models.zip", HttpServer::Reply::stall());
    MainWindow window;
    window.show();
    const int lines_before = paragraphs(window.status).size();
    window.download_models();
    QProgressDialog *first = window.current_progress_dialog();

    ModalAnswerer answerer;
    press_cancel(first);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, QStringLiteral("Download Canceled"));
    QCOMPARE(answerer.seen.first().text, QStringLiteral("You can download the models later using the button at the top."));
    QCOMPARE(answerer.seen.first().icon, QMessageBox::Information);
    QCOMPARE(paragraphs(window.status).size(), lines_before + 1);
    QCOMPARE(paragraphs(window.status).last(), CANCEL_LINE);
    QVERIFY(window.models_btn->isVisible());
    QVERIFY(!window.current_embedder());

    // A report already on its way must not bring the dialog back.
    window.update_download_progress(40, 1000, 2000);
    QVERIFY(!first->isVisible());

    // The stopped worker sends nothing more, not even at its time-out.
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));
    QTest::qWait(100);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(paragraphs(window.status).size(), lines_before + 1);

    window.download_models();
    QVERIFY(window.current_progress_dialog() != first);
    QVERIFY(window.current_progress_dialog()->isVisible());
    press_cancel(window.current_progress_dialog());
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));
}

void TestDownloadFlow::a_new_press_waits_for_the_stopped_worker()
{
    TemporaryHome home;
    ModelServer model;
    model.server.set("/models.zip", HttpServer::Reply::stall());
    MainWindow window;
    window.show();
    ModalAnswerer answerer;
    window.download_models();
    ModelDownloadThread *first = window.current_download_thread();
    QTRY_VERIFY(has_request(model.server, "/models.zip"));
    press_cancel(window.current_progress_dialog());
    QVERIFY(first->isRunning()); // still waiting for its read time-out

    window.download_models();
    ModelDownloadThread *second = window.current_download_thread();
    QVERIFY(second != first);
    QVERIFY2(!second->isRunning(), "a second download started into the same directory while the first runs");
    QVERIFY(window.current_progress_dialog()->isVisible());

    // Once the first has ended, the second runs (and reaches the server).
    model.server.clear_requests();
    QTRY_VERIFY_WITH_TIMEOUT(has_request(model.server, "/models.zip"), 10000);
    press_cancel(window.current_progress_dialog());
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));
}

void TestDownloadFlow::success_makes_the_window_ready_with_an_empty_store()
{
    TemporaryHome home;
    {
        // A table with a row left by an earlier run of the application.
        DocumentStorage earlier;
        earlier.initialize(8);
        earlier.insert(QStringLiteral("/old.txt"), QStringLiteral("old"), std::vector<float>(8, 1.0f));
    }
    ModelServer model;
    model.server.set("/models.zip", HttpServer::Reply::ok(model_archive()));
    model.server.set("/version.json", HttpServer::Reply::ok(R"({"version": "1.0.0"})"));
    MainWindow window;
    window.show();
    QVERIFY(!has_request(model.server, "/version.json"));
    const int lines_before = paragraphs(window.status).size();

    ModalAnswerer answerer;
    window.download_models();
    QTRY_VERIFY_WITH_TIMEOUT(window.current_embedder(), 20000);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().title, QStringLiteral("Download Complete"));
    QCOMPARE(answerer.seen.first().text, QStringLiteral("Models downloaded successfully!"));
    QVERIFY(!window.current_progress_dialog() || !window.current_progress_dialog()->isVisible());
    QVERIFY(!window.models_btn->isVisible());
    QCOMPARE(paragraphs(window.status).mid(lines_before),
             QStringList{QStringLiteral("\u2705 Models downloaded successfully!")});
    QVERIFY2(has_request(model.server, "/version.json"), "the update check did not run after the download");
    QVERIFY(!QFile::exists(home.app_data_dir() + QStringLiteral("/models/models.zip")));

    // Ready: the commands work, on a store laid afresh.
    window.search_input->setText(QStringLiteral("old"));
    window.search();
    QCOMPARE(answerer.seen.size(), 1);
    QVERIFY(window.results->toPlainText().isEmpty());
}

void TestDownloadFlow::failure_reports_the_error_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("from_server");
    QTest::addRow("error status") << QStringLiteral("HTTP Error 404: Not Found") << true;
    QTest::addRow("empty error text") << QString() << false;
}

void TestDownloadFlow::failure_reports_the_error()
{
    QFETCH(QString, error);
    QFETCH(bool, from_server);
    TemporaryHome home;
    ModelServer model;
    MainWindow window;
    window.show();
    const int lines_before = paragraphs(window.status).size();
    ModalAnswerer answerer;
    if (from_server) {
        window.download_models();
        QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), 1, 20000);
    } else {
        window.download_complete(false, error);
    }
    QCOMPARE(answerer.seen.first().title, QStringLiteral("Download Failed"));
    QCOMPARE(answerer.seen.first().icon, QMessageBox::Critical);
    QCOMPARE(answerer.seen.first().text, QStringLiteral("Failed to download models: ") + error
                                             + QStringLiteral("\n\nYou can try again by clicking the download button."));
    QCOMPARE(paragraphs(window.status).mid(lines_before), QStringList{QStringLiteral("\u274C Download failed: ") + error});
    QVERIFY(!paragraphs(window.status).contains(CANCEL_LINE));
    QVERIFY(window.models_btn->isVisible());
    QVERIFY(!window.current_embedder());
    QVERIFY(window.stop_workers(std::chrono::seconds(10)));
}

void TestDownloadFlow::window_can_close_during_a_download()
{
    TemporaryHome home;
    ModelServer model;
    // A transfer in progress: part of the body, then silence.
    model.server.set("/models.zip", HttpServer::Reply::stall_after(QByteArray(100000, 'x'), 20000));
    auto window = std::make_unique<MainWindow>();
    window->show();
    window->download_models();
    QTRY_VERIFY(window->current_progress_dialog()->value() >= 0);
    QVERIFY2(window->stop_workers(std::chrono::seconds(5)), "the download did not end within five seconds");
    window.reset();
}

QTEST_MAIN(TestDownloadFlow)
#include "test_ui_download.moc"
