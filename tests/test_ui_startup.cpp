// Start-up and the window's construction: the version file, failures before
// the event loop, the widget tree.
#include "services/settings.h"
#include "services/version.h"
#include "support/application.h"
#include "support/modal_answerer.h"
#include "support/stderr_capture.h"
#include "support/testing.h"
#include "support/widgets.h"
#include "support/window_actions.h"
#include "ui/windows/main_window.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct RunResult
{
    int exit_code = -1;
    QString standard_error;
};

// Runs a copy of the application from `dir` (so that the version file beside
// it is the test's) with a temporary HOME, headless.
RunResult run_application_copy(const QTemporaryDir &dir, const QString &home)
{
    const QString copy = dir.filePath(QStringLiteral("orvinta"));
    if (!QFile::exists(copy) && !QFile::copy(QStringLiteral(ORVINTA_APP_PATH), copy))
        qFatal("cannot copy the application");
    QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner);

    Application application(home, {}, copy);
    if (!application.finishes_within(60000))
        return {};
    return {application.exit_code(), application.errors()};
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void broken_version_file_ends_start_up_data();
    void broken_version_file_ends_start_up();
    void service_failure_ends_start_up_data();
    void service_failure_ends_start_up();
    void store_that_is_no_database_is_replaced_at_start();
    void version_file_members_besides_version_are_ignored();
    void window_title_geometry_and_widgets();
    void controls_have_accessible_names();
    void status_and_download_button_follow_the_model();
    void text_areas_can_be_copied_but_not_edited();
    void closing_the_window_ends_the_loop_with_zero();
    void ctrl_q_closes_the_window();
};

void TestStartup::broken_version_file_ends_start_up_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("cause");
    QTest::addRow("missing") << QByteArray() << false << QStringLiteral("version.json");
    QTest::addRow("not JSON") << QByteArray("{version: 1") << true << QStringLiteral("not valid JSON");
    QTest::addRow("array") << QByteArray(R"(["1.0.0"])") << true << QStringLiteral("JSON object");
    QTest::addRow("no version") << QByteArray(R"({"name": "x"})") << true << QStringLiteral("no member");
    QTest::addRow("empty file") << QByteArray("") << true << QStringLiteral("not valid JSON");
    // The application's version is a text; no other value stands in for one.
    const QString not_a_text = QStringLiteral("\"version\" is not a text");
    QTest::addRow("version a number") << QByteArray(R"({"version": 1.0})") << true << not_a_text;
    QTest::addRow("version null") << QByteArray(R"({"version": null})") << true << not_a_text;
    QTest::addRow("version an array") << QByteArray(R"({"version": ["1.0.0"]})") << true << not_a_text;
}

void TestStartup::broken_version_file_ends_start_up()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, present);
    QFETCH(QString, cause);
    QTemporaryDir dir;
    QTemporaryDir home;
    if (present)
        write_file(dir.filePath(QStringLiteral("version.json")), content);

    const RunResult result = run_application_copy(dir, home.path());
    QCOMPARE(result.exit_code, 1);
    QVERIFY2(result.standard_error.contains(cause), qPrintable(result.standard_error));
    QCOMPARE(result.standard_error.count(QLatin1Char('\n')), 1);
    // No window means no service was created either: the database is not there.
    QVERIFY(!QFile::exists(home.filePath(QStringLiteral(".local/share/Orvinta/orvinta.db"))));
}

void TestStartup::service_failure_ends_start_up_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addRow("data directory blocked by a file") << QStringLiteral("blocked");
    QTest::addRow("model present, tokenizer missing") << QStringLiteral("no tokenizer");
    QTest::addRow("model file not ONNX") << QStringLiteral("bad model");
    // The tokenizers library panics over these files: reported, not aborted.
    QTest::addRow("tokenizer library panics while loading") << QStringLiteral("charsmap_panics_at_load");
    QTest::addRow("tokenizer library panics on the probe text") << QStringLiteral("charsmap_panics_at_encode");
    // Files that would keep the loader waiting or reading for ever.
    QTest::addRow("model file a FIFO") << QStringLiteral("fifo onnx/model_q4.onnx");
    QTest::addRow("tokenizer a FIFO") << QStringLiteral("fifo tokenizer.json");
    QTest::addRow("weights file a FIFO") << QStringLiteral("fifo onnx/model_q4.onnx_data");
    QTest::addRow("model file a link to /dev/zero") << QStringLiteral("zero onnx/model_q4.onnx");
    QTest::addRow("tokenizer a link to /dev/zero") << QStringLiteral("zero tokenizer.json");
}

void TestStartup::service_failure_ends_start_up()
{
    QFETCH(QString, setup);
    QTemporaryDir dir;
    QTemporaryDir home;
    write_file(dir.filePath(QStringLiteral("version.json")), R"({"version": "1.0.0"})");
    const QString data = home.filePath(QStringLiteral(".local/share/Orvinta"));
    const QString model = data + QStringLiteral("/models/embeddinggemma-onnx");
    QString replaced;
    if (setup == QLatin1String("blocked")) {
        write_file(data, "a file where the data directory belongs");
    } else if (setup == QLatin1String("no tokenizer")) {
        QDir().mkpath(model + QStringLiteral("/onnx"));
        QVERIFY(QFile::copy(fixture_model_dir() + QStringLiteral("/onnx/model_q4.onnx"),
                            model + QStringLiteral("/onnx/model_q4.onnx")));
    } else if (setup.startsWith(QLatin1String("charsmap"))) {
        for (const QString &file : {QStringLiteral("/onnx/model_q4.onnx"), QStringLiteral("/tokenizer.json")}) {
            QDir().mkpath(QFileInfo(model + file).path());
            QVERIFY(QFile::copy(fixture_model_dir(setup) + file, model + file));
        }
    } else if (setup == QLatin1String("bad model")) {
        write_file(model + QStringLiteral("/onnx/model_q4.onnx"), "not a model");
        QVERIFY(QFile::copy(fixture_model_dir() + QStringLiteral("/tokenizer.json"),
                            model + QStringLiteral("/tokenizer.json")));
    } else {
        // A good model, with one of its files replaced; the weights file
        // belongs to the model whose weights lie beside its graph.
        const QString kind = setup.section(QLatin1Char(' '), 0, 0);
        replaced = setup.section(QLatin1Char(' '), 1);
        const bool external = replaced.endsWith(QLatin1String("_data"));
        const QString fixture = fixture_model_dir(external ? QStringLiteral("external") : QStringLiteral("good"));
        QStringList names{QStringLiteral("onnx/model_q4.onnx"), QStringLiteral("tokenizer.json")};
        if (external)
            names << QStringLiteral("onnx/model_q4.onnx_data");
        for (const QString &name : names) {
            const QString target = model + QLatin1Char('/') + name;
            QDir().mkpath(QFileInfo(target).path());
            if (name != replaced)
                QVERIFY(QFile::copy(fixture + QLatin1Char('/') + name, target));
            else if (kind == QLatin1String("fifo"))
                QCOMPARE(::mkfifo(QFile::encodeName(target).constData(), 0600), 0);
            else
                QCOMPARE(::symlink("/dev/zero", QFile::encodeName(target).constData()), 0);
        }
    }
    const RunResult result = run_application_copy(dir, home.path());
    QCOMPARE(result.exit_code, 1);
    QVERIFY2(result.standard_error.startsWith(QStringLiteral("Orvinta: ")), qPrintable(result.standard_error));
    if (setup.startsWith(QLatin1String("charsmap"))) {
        QVERIFY2(result.standard_error.contains(QStringLiteral("index out of bounds"))
                     && result.standard_error.count(QLatin1Char('\n')) == 1,
                 qPrintable(result.standard_error));
    }
    // The report names the file that could not be loaded.
    QVERIFY2(result.standard_error.contains(replaced), qPrintable(result.standard_error));
}

// A store the engine cannot read stopped every start; it holds nothing a
// start would keep, so it is moved aside, said so, and the window comes up.
void TestStartup::store_that_is_no_database_is_replaced_at_start()
{
    ScratchConfiguration scratch;
    scratch.install_model();
    const QString db_path = scratch.configuration.make_data_dir().db_path;
    write_file(db_path, "not a database");

    StderrCapture errors;
    MainWindow window(scratch.configuration);
    const QString reported = errors.text();

    QVERIFY(has_model(window));
    const QStringList copies = QDir(scratch.configuration.data_dir).entryList({QStringLiteral("orvinta.db.damaged-*")});
    QCOMPARE(copies.size(), 1);
    const QString copy = scratch.configuration.data_dir + QLatin1Char('/') + copies.first();
    QCOMPARE(read_file(copy), QByteArray("not a database"));
    QCOMPARE(reported, QStringLiteral("Orvinta: %1 could not be read as a database: it was moved to %2 and a new store "
                                      "made\n")
                           .arg(db_path, copy));
}

void TestStartup::version_file_members_besides_version_are_ignored()
{
    const ScratchConfiguration scratch;
    write_file(scratch.configuration.version_file, R"({"channel": "beta", "version": "2.5.0-rc1", "build": 7})");
    QCOMPARE(get_version(scratch.configuration.version_file), QStringLiteral("2.5.0-rc1"));
}

void TestStartup::window_title_geometry_and_widgets()
{
    ScratchConfiguration scratch;
    scratch.install_model();
    MainWindow window(scratch.configuration);

    QCOMPARE(window.windowTitle(), QStringLiteral("Orvinta v1.0.0"));
    QCOMPARE(window.geometry(), QRect(100, 100, 800, 600));

    // From top to bottom, the nine widgets in their order.
    auto *layout = qobject_cast<QVBoxLayout *>(window.centralWidget()->layout());
    QVERIFY(layout);
    QCOMPARE(layout->count(), 9);
    QCOMPARE(layout->itemAt(0)->widget(), window.models_btn);
    QCOMPARE(layout->itemAt(1)->widget(), window.dir_input);
    QCOMPARE(qobject_cast<QPushButton *>(layout->itemAt(2)->widget())->text(), QStringLiteral("Select Directory"));
    QCOMPARE(qobject_cast<QPushButton *>(layout->itemAt(3)->widget())->text(), QStringLiteral("Index Directory"));
    QCOMPARE(layout->itemAt(4)->widget(), window.status);
    QCOMPARE(qobject_cast<QLabel *>(layout->itemAt(5)->widget())->text(), QStringLiteral("Search:"));
    QCOMPARE(layout->itemAt(6)->widget(), window.search_input);
    QCOMPARE(qobject_cast<QPushButton *>(layout->itemAt(7)->widget())->text(), QStringLiteral("Find"));
    QCOMPARE(layout->itemAt(8)->widget(), window.results);

    QCOMPARE(window.models_btn->text(), QStringLiteral("\u2B07\uFE0F Download AI Models (Required for Search)"));
    QCOMPARE(window.models_btn->styleSheet(),
             QStringLiteral(
                 "QPushButton { background-color: #4CAF50; color: white; padding: 10px; font-weight: bold; }"));
    QCOMPARE(window.dir_input->placeholderText(), QStringLiteral("Directory path"));
    QCOMPARE(window.search_input->placeholderText(), QStringLiteral("Enter search query"));
    QCOMPARE(window.status->maximumHeight(), 150);
    QCOMPARE(window.results->maximumHeight(), QWIDGETSIZE_MAX);

    // The application's icon, from the program itself: the test runs from
    // the build tree, where no icon theme holds it.
    const QList<QSize> sizes = window.windowIcon().availableSizes();
    for (const int side : {16, 24, 32, 48, 64, 128, 256})
        QVERIFY2(sizes.contains(QSize(side, side)), qPrintable(QStringLiteral("no %1 px icon").arg(side)));
}

// What a screen reader announces for each control besides its role: the
// fields and text areas have a name and a description of their own, the
// buttons speak their labels.
void TestStartup::controls_have_accessible_names()
{
    ScratchConfiguration scratch;
    MainWindow window(scratch.configuration);
    window.show();
    const auto spoken = [](QWidget *widget, QAccessible::Text kind) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
        return accessible ? accessible->text(kind) : QStringLiteral("<not accessible>");
    };
    const QList<std::pair<QWidget *, QString>> named{{window.dir_input, QStringLiteral("Directory to index")},
                                                     {window.status, QStringLiteral("Indexing status")},
                                                     {window.search_input, QStringLiteral("Search query")},
                                                     {window.results, QStringLiteral("Search results")}};
    for (const auto &[widget, name] : named) {
        QCOMPARE(spoken(widget, QAccessible::Name), name);
        QVERIFY2(!spoken(widget, QAccessible::Description).isEmpty(), qPrintable(name + " has no description"));
    }
    for (const QString &label :
         {QStringLiteral("Select Directory"), QStringLiteral("Index Directory"), QStringLiteral("Find"),
          QStringLiteral("\u2B07\uFE0F Download AI Models (Required for Search)")})
        QCOMPARE(spoken(find_button(&window, label), QAccessible::Name), label);
}

// Without the model the status area explains in four paragraphs, the third
// one empty, where the model will go; with it, one line says that nothing is
// indexed yet and how to index the folder offered.
void TestStartup::status_and_download_button_follow_the_model()
{
    {
        ScratchConfiguration scratch;
        MainWindow window(scratch.configuration);
        window.show();
        QVERIFY(window.models_btn->isVisible());
        QVERIFY(!has_model(window));
        const QString model_dir = scratch.configuration.model_dir;
        QCOMPARE(paragraphs(window.status),
                 (QStringList{QStringLiteral("\u26A0\uFE0F AI models not found. Click the button above to download "
                                             "them (~160MB)."),
                              QStringLiteral("Models will be saved to: ") + model_dir, QString(),
                              QStringLiteral(
                                  "\U0001F4A1 You can still browse the app while models are downloading.")}));
    }
    {
        ScratchConfiguration scratch;
        scratch.install_model();
        MainWindow window(scratch.configuration);
        window.show();
        QVERIFY(!window.models_btn->isVisible());
        QCOMPARE(paragraphs(window.status), QStringList{empty_store_hint()});
        QVERIFY(has_model(window));
    }
    {
        // The folder indexed last, offered again; a name with a line feed
        // shows on the hint's one line.
        ScratchConfiguration scratch;
        scratch.install_model();
        const QString folder = scratch.path() + QStringLiteral("/my\nnotes");
        Settings(scratch.configuration.settings_file).set_last_folder(folder);
        MainWindow window(scratch.configuration);
        QCOMPARE(paragraphs(window.status), QStringList{empty_store_hint(folder)});
        QVERIFY(paragraphs(window.status).first().endsWith(QStringLiteral("/my\\nnotes.")));
    }
}

// The user can select and copy what the text areas show, but neither type,
// delete nor paste into them.
void TestStartup::text_areas_can_be_copied_but_not_edited()
{
    ScratchConfiguration scratch;
    MainWindow window(scratch.configuration);
    window.show();
    window.results->append(QStringLiteral("a result"));
    for (QTextEdit *area : {window.status, window.results}) {
        const QString before = area->toPlainText();
        area->setFocus();
        QTest::keyClicks(area, QStringLiteral("typed"));
        QTest::keySequence(area, QKeySequence::SelectAll);
        QTest::keyClick(area, Qt::Key_Delete);
        QTest::keyClick(area, Qt::Key_Backspace);
        QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
        QTest::keySequence(area, QKeySequence::Paste);
        QCOMPARE(area->toPlainText(), before);

        QTest::keySequence(area, QKeySequence::SelectAll);
        QTest::keySequence(area, QKeySequence::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), before);
    }
}

void TestStartup::closing_the_window_ends_the_loop_with_zero()
{
    ScratchConfiguration scratch;
    MainWindow window(scratch.configuration);
    window.show();
    QTimer::singleShot(50, &window, &QWidget::close);
    QCOMPARE(QApplication::exec(), 0);
}

// The desktop's key to quit closes the window, which ends the loop as
// closing it does.
void TestStartup::ctrl_q_closes_the_window()
{
    ScratchConfiguration scratch;
    MainWindow window(scratch.configuration);
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.search_input->setFocus();
    QTimer::singleShot(50, &window,
                       [&window] { QTest::keyClick(window.search_input, Qt::Key_Q, Qt::ControlModifier); });
    // Without the key, the loop would run on: it is ended with another value.
    QTimer::singleShot(20000, &window, [] { QApplication::exit(3); });
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!window.isVisible());
}

QTEST_MAIN(TestStartup)
#include "test_ui_startup.moc"
