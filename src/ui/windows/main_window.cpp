// The main window's widgets, commands and flows, with every text it shows;
// searching, indexing and installing are the services' work.
#include "ui/windows/main_window.h"

#include "base/error.h"
#include "base/file_name.h"
#include "base/report.h"
#include "base/text.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "services/model_layout.h"
#include "services/search.h"
#include "ui/guard.h"
#include "ui/threads/index_thread.h"
#include "ui/threads/model_download_thread.h"

#include <QDir>
#include <QFileDialog>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

const QString NOT_READY_TITLE = QStringLiteral("Not Ready");
const QString NOT_READY_TEXT = QStringLiteral("Please wait for models to download.");
const QString NOTHING_TO_SEARCH =
    QStringLiteral("\U0001F4A1 Nothing is indexed yet, so there is nothing to find: index a folder first.");

// QTextEdit::append takes a text that looks like HTML for rich text, so a
// file named "<b>x</b>.txt" or the preview of an HTML document would show as
// something else. Texts from outside (paths, document text, error texts) go
// in as plain text, still as a new paragraph at the end, kept in view as
// append keeps it.
void append_plain(QTextEdit *area, const QString &text)
{
    QScrollBar *bar = area->verticalScrollBar();
    const bool at_bottom = bar->value() >= bar->maximum();
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    if (!area->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(text);
    if (at_bottom)
        bar->setValue(bar->maximum());
}

// Message boxes take such a text for rich text as well; the boxes whose text
// carries words from a server show it as plain text.
QMessageBox::StandardButton plain_box(QMessageBox::Icon icon, QWidget *parent, const QString &title,
                                      const QString &text, QMessageBox::StandardButtons buttons)
{
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return box.standardButton(box.clickedButton());
}

// Only absolute http and https addresses from the update manifest go to the
// browser: anything else could open a local file or another program. A real
// address holds no blank and no control character; the URL parser would
// quietly mend one, and what opened would not be the manifest's address.
bool is_web_address(const QString &address)
{
    for (const QChar c : address) {
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return false;
    }
    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
           && !url.host().isEmpty();
}

// The folder the user means by what the directory field holds. A leading
// "~" is the home folder, as in a shell (the chooser never gives one), and
// blanks around the path, which a paste easily brings along, are dropped
// unless the path names something as typed (a folder's name may end in a
// blank). Anything else is taken as typed.
QString folder_meant(const QString &typed)
{
    const auto home_expanded = [](const QString &path) {
        if (path != QLatin1String("~") && !path.startsWith(QLatin1String("~/")))
            return path;
        QString home = platform::home_dir();
        if (home.endsWith(QLatin1Char('/')))
            home.chop(1);
        return home + path.mid(1);
    };
    const QString as_typed = home_expanded(typed);
    if (platform::file_kind(as_typed) != platform::FileKind::Missing)
        return as_typed;
    return home_expanded(typed.trimmed());
}

// The application's icon at the sizes drawn for it (data/icons) that the
// program carries in its resources.
QIcon application_icon()
{
    QIcon icon;
    const QDir sizes(QStringLiteral(":/icons/hicolor"));
    for (const QString &size : sizes.entryList(QDir::Dirs))
        icon.addFile(sizes.filePath(size) + QStringLiteral("/apps/orvinta.png"));
    return icon;
}

} // namespace

MainWindow::MainWindow(const Configuration &configuration)
    : configuration(configuration)
    , scanner(configuration.pdf_reader)
    , storage(configuration.make_data_dir().db_path)
    , updater(configuration)
    , settings(configuration.settings_file)
    , workers(this)
{
    setWindowTitle(QStringLiteral("Orvinta v1.0.0"));
    setGeometry(100, 100, 800, 600);
    // Its dialogs and boxes take it from the window.
    setWindowIcon(application_icon());
    // scanner, storage and updater are built before this body runs, in that
    // order; embedder starts empty.
    if (!storage.damaged_store_copy().isEmpty()) {
        report(QStringLiteral("%1 could not be read as a database: it was moved to %2 and a new store made")
                   .arg(configuration.db_path, storage.damaged_store_copy()));
    }
    setup_ui();
    add_shortcuts();
    // The folder indexed last is offered again; Return indexes it. Settings
    // that are not a file of Orvinta's own are said once, here, and left
    // alone.
    if (const QString refused = settings.refusal(); !refused.isEmpty())
        report(refused);
    dir_input->setText(settings.last_folder());
    check_models_and_initialize();
}

MainWindow::~MainWindow()
{
    // The workers use this window's services: none may outlive them. Start-up
    // has already waited a bounded time (and ended the process if needed);
    // here a worker can only be between two files or two blocks.
    stop_workers(std::chrono::milliseconds::max());
}

void MainWindow::setup_ui()
{
    auto *central = new QWidget;
    setCentralWidget(central);
    auto *layout = new QVBoxLayout(central);

    models_btn = new QPushButton(QStringLiteral("\u2B07\uFE0F Download AI Models (Required for Search)"));
    connect(models_btn, &QPushButton::clicked, this, [this] { guarded("download", [this] { download_models(); }); });
    models_btn->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #4CAF50; color: white; padding: 10px; font-weight: bold; }"));
    models_btn->setVisible(false);
    layout->addWidget(models_btn);

    dir_input = new QLineEdit;
    dir_input->setPlaceholderText(QStringLiteral("Directory path"));
    dir_input->setAccessibleName(QStringLiteral("Directory to index"));
    dir_input->setAccessibleDescription(
        QStringLiteral("The folder whose documents Index Directory reads: type its path or pick it with Select "
                       "Directory, then press Return or Index Directory."));
    // Return indexes the folder, as the button does.
    connect(dir_input, &QLineEdit::returnPressed, this,
            [this] { guarded("index directory", [this] { index_directory(); }); });
    layout->addWidget(dir_input);

    auto *select_btn = new QPushButton(QStringLiteral("Select Directory"));
    connect(select_btn, &QPushButton::clicked, this,
            [this] { guarded("select directory", [this] { select_directory(); }); });
    layout->addWidget(select_btn);

    auto *index_btn = new QPushButton(QStringLiteral("Index Directory"));
    connect(index_btn, &QPushButton::clicked, this,
            [this] { guarded("index directory", [this] { index_directory(); }); });
    layout->addWidget(index_btn);

    status = new QTextEdit;
    status->setMaximumHeight(150);
    status->setReadOnly(true);
    status->setAccessibleName(QStringLiteral("Indexing status"));
    status->setAccessibleDescription(
        QStringLiteral("Messages of the model download and of the indexing run, the newest last."));
    layout->addWidget(status);

    layout->addWidget(new QLabel(QStringLiteral("Search:")));

    search_input = new QLineEdit;
    search_input->setPlaceholderText(QStringLiteral("Enter search query"));
    search_input->setAccessibleName(QStringLiteral("Search query"));
    search_input->setAccessibleDescription(
        QStringLiteral("Words to search the indexed documents for by meaning: Return or Find lists the nearest ones."));
    connect(search_input, &QLineEdit::returnPressed, this, [this] { guarded("search", [this] { search(); }); });
    layout->addWidget(search_input);

    auto *search_btn = new QPushButton(QStringLiteral("Find"));
    connect(search_btn, &QPushButton::clicked, this, [this] { guarded("search", [this] { search(); }); });
    layout->addWidget(search_btn);

    results = new QTextEdit;
    results->setReadOnly(true);
    results->setAccessibleName(QStringLiteral("Search results"));
    results->setAccessibleDescription(
        QStringLiteral("The nearest documents, best first, each with its score, file and preview. Up and Down "
                       "move from hit to hit; Return or a double-click opens the current one."));
    layout->addWidget(results);
    result_hits = new ResultHits(results);
    connect(result_hits, &ResultHits::open_requested, this,
            [this](const QString &filepath) { guarded("open", [&] { open_hit(filepath); }); });
    connect(result_hits, &ResultHits::show_in_folder_requested, this,
            [this](const QString &filepath) { guarded("show in folder", [&] { show_hit_in_folder(filepath); }); });
}

void MainWindow::add_shortcuts()
{
    // The field's text is selected, so that typing replaces it.
    const auto put_cursor_in = [this](QLineEdit *field, QKeyCombination key) {
        connect(new QShortcut(QKeySequence(key), this), &QShortcut::activated, this, [field] {
            field->setFocus(Qt::ShortcutFocusReason);
            field->selectAll();
        });
    };
    put_cursor_in(search_input, Qt::CTRL | Qt::Key_F);
    put_cursor_in(dir_input, Qt::CTRL | Qt::Key_L);
    // The desktop's key to quit, as closing the window quits (Cmd+Q on
    // macOS). Spelt out: not every platform's standard keys have one.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this, [this] { close(); });
}

void MainWindow::check_models_and_initialize()
{
    const QString &model_dir = configuration.model_dir;
    const QString model_file = model_layout::model_file(model_dir);
    // A download the last run did not finish left its archive, or its
    // partial unpack beside the model directory, which it never touched.
    updater.discard_unfinished_install(configuration.models_dir);
    if (!platform::file_exists(model_file)) {
        models_btn->setVisible(true);
        status->append(
            QStringLiteral("\u26A0\uFE0F AI models not found. Click the button above to download them (~160MB)."));
        append_plain(status, QStringLiteral("Models will be saved to: ") + display_text(model_dir));
        status->append(QString());
        status->append(QStringLiteral("\U0001F4A1 You can still browse the app while models are downloading."));
        return;
    }
    models_btn->setVisible(false);
    initialize_embedder();
    check_for_updates();
}

void MainWindow::initialize_embedder()
{
    // After a download the install's check has loaded the model on the
    // download's thread, and found a vector length the store can keep:
    // loading it again here would hold the window for seconds.
    if (downloaded_model) {
        InstalledModel model = std::move(*std::exchange(downloaded_model, std::nullopt));
        embedder = std::move(model.embedder);
        storage.initialize(model.dimension);
        hint_nothing_indexed();
        return;
    }
    embedder = std::make_unique<Embedder>(configuration.model_dir);
    const std::vector<float> probe = embedder->embed(QStringLiteral("test"));
    // The probe's length, once the store has said that it can keep such
    // vectors: a model that fails here says so rather than the engine.
    const int embedding_dim = DocumentStorage::dimension_for(probe);
    storage.initialize(embedding_dim);
    hint_nothing_indexed();
}

// The store has just been laid afresh, empty: a search would find nothing,
// and a folder indexed in an earlier run is not in it.
void MainWindow::hint_nothing_indexed()
{
    const QString folder = dir_input->text();
    if (folder.isEmpty()) {
        status->append(QStringLiteral(
            "\U0001F4A1 Nothing is indexed yet: type or select a folder, then press Return in the directory field."));
        return;
    }
    append_plain(status, QStringLiteral("\U0001F4A1 Nothing is indexed yet (the index lasts one run): press Return in "
                                        "the directory field to index ")
                             + display_text(folder) + QLatin1Char('.'));
}

void MainWindow::select_directory()
{
    // The chooser opens at the folder typed in the field, else at the one
    // indexed last. Only a folder that is there: the chooser would take
    // anything else for a name to choose, and refuse it when accepted.
    QString start;
    for (const QString &folder : {folder_meant(dir_input->text()), settings.last_folder()}) {
        if (!folder.isEmpty() && platform::file_kind(folder) == platform::FileKind::Directory) {
            start = folder;
            break;
        }
    }
    const QString directory = QFileDialog::getExistingDirectory(this, QStringLiteral("Select Directory"), start);
    if (!directory.isEmpty())
        dir_input->setText(directory);
}

void MainWindow::index_directory()
{
    if (!embedder) {
        QMessageBox::warning(this, NOT_READY_TITLE, NOT_READY_TEXT);
        return;
    }
    // A field of blanks alone holds no folder, as an empty one.
    const QString directory = folder_meant(dir_input->text());
    if (directory.isEmpty())
        return;

    status->clear();
    status->append(QStringLiteral("Starting indexing..."));

    auto *worker = new IndexThread(directory, embedder.get(), &scanner, &storage);
    thread = worker;
    connect(worker, &IndexThread::progress, this, [this](const QString &message) { append_plain(status, message); });
    connect(worker, &IndexThread::finished, this, [this] {
        status->append(QStringLiteral("Indexing complete"));
        // "Found N files" counts files without text too, which are never
        // stored: what a search can find is the store's count.
        guarded("counting the documents", [this] {
            const qint64 documents = storage.count();
            status->append(documents == 1 ? QStringLiteral("1 document can now be searched.")
                                          : QStringLiteral("%1 documents can now be searched.").arg(documents));
        });
    });
    // Kept for the next start only once the worker could list it: one that
    // cannot be read would be offered again in vain. Not being able to keep
    // it spoils nothing of the run: said on stderr.
    connect(worker, &IndexThread::folder_read, this,
            [this, directory] { guarded("remembering the folder", [&] { settings.set_last_folder(directory); }); });
    // An earlier worker replaced in `thread` runs on to its end.
    workers.start(worker);
}

void MainWindow::search()
{
    if (!embedder) {
        QMessageBox::warning(this, NOT_READY_TITLE, NOT_READY_TEXT);
        return;
    }
    const QString query = search_input->text();
    if (query.isEmpty())
        return;

    results->clear();
    result_hits->clear();
    if (storage.count() == 0) {
        // Said once, however often the user tries.
        if (status->document()->lastBlock().text() != NOTHING_TO_SEARCH)
            status->append(NOTHING_TO_SEARCH);
        return;
    }
    const std::optional<std::vector<SearchHit>> hits = search_documents(*embedder, storage, query);
    if (!hits) {
        QMessageBox::warning(this, QStringLiteral("Cannot Search"),
                             QStringLiteral("The model gives this query a vector whose values are not all finite "
                                            "numbers, so nothing can be found for it. Try other words."));
        return;
    }
    show_hits(*hits);
}

void MainWindow::show_hits(const std::vector<SearchHit> &hits)
{
    for (const SearchHit &hit : hits) {
        const QString score = QString::number(hit.distance, 'f', 4);
        results->append(QStringLiteral("Score: ") + score);
        // Where the hit's lines begin, as written: a preview may hold line
        // feeds and anything else, so the text is never read back.
        const int first_position = results->document()->lastBlock().position();
        append_plain(results, QStringLiteral("File: ") + display_text(hit.entity.filepath));
        append_plain(results,
                     QStringLiteral("Preview: ") + first_code_points(hit.entity.text, 200) + QStringLiteral("..."));
        results->append(QString(80, QLatin1Char('-')));
        result_hits->add(hit.entity.filepath, score, first_position);
    }
    // Appending kept the end in view; the best hit is the one to read first.
    if (!hits.empty())
        result_hits->set_current(0);
}

void MainWindow::open_hit(const QString &filepath)
{
    if (warn_if_vanished(filepath))
        return;
    open_or_warn(platform::local_file_url(filepath), QStringLiteral("The file could not be opened:\n"), filepath);
}

void MainWindow::show_hit_in_folder(const QString &filepath)
{
    if (warn_if_vanished(filepath))
        return;
    const qsizetype slash = filepath.lastIndexOf(QLatin1Char('/'));
    // A relative path without a folder lies in the working directory.
    const QString folder = slash < 0 ? QString() : slash == 0 ? QStringLiteral("/") : filepath.left(slash);
    open_or_warn(platform::local_file_url(folder), QStringLiteral("The folder of this file could not be opened:\n"),
                 filepath);
}

// Without a desktop opener that starts, or with one that fails (xdg-open
// without a desktop), a double-click would otherwise do nothing at all. An
// opener's failure is known only once it has ended: the box comes then.
void MainWindow::open_or_warn(const QString &url, const QString &what_failed, const QString &path)
{
    const auto warn = [this, what_failed, path](const QString &reason) {
        plain_box(QMessageBox::Warning, this, QStringLiteral("Cannot Open"),
                  what_failed + display_text(path) + QStringLiteral("\n\n") + display_text(reason, SHOWN_ERROR_LIMIT),
                  QMessageBox::Ok);
    };
    try {
        platform::open_url(url, this, [warn](const QString &reason) { guarded("open", [&] { warn(reason); }); });
    } catch (const Error &error) {
        warn(error.text());
    }
}

// A document indexed earlier may have been moved or deleted since.
bool MainWindow::warn_if_vanished(const QString &filepath)
{
    if (platform::file_exists(filepath))
        return false;
    plain_box(QMessageBox::Warning, this, QStringLiteral("File Not Found"),
              QStringLiteral("The file no longer exists:\n") + display_text(filepath), QMessageBox::Ok);
    return true;
}

void MainWindow::check_for_updates()
{
    const UpdateInfo update_info = updater.check_for_updates();
    if (!update_info.available)
        return;
    const QMessageBox::StandardButton reply =
        plain_box(QMessageBox::Question, this, QStringLiteral("Update Available"),
                  QStringLiteral("Version ") + display_text(update_info.version.value_or(QString()))
                      + QStringLiteral(" is available. Download now?"),
                  QMessageBox::Yes | QMessageBox::No);
    if (reply != QMessageBox::Yes)
        return;
    const QString url = update_info.url.value_or(QString());
    if (!is_web_address(url)) {
        report(QStringLiteral("the update offers no web address to open"));
        return;
    }
    // A browser that cannot be opened is not reported in the window.
    try {
        platform::open_url(url, this, report);
    } catch (const Error &error) {
        report(error.text());
    }
}

void MainWindow::download_models()
{
    const QString &destination = configuration.models_dir;

    progress_dialog =
        new QProgressDialog(QStringLiteral("Downloading models..."), QStringLiteral("Cancel"), 0, 100, this);
    progress_dialog->setWindowModality(Qt::WindowModal);
    progress_dialog->setAutoClose(false);
    connect(progress_dialog, &QProgressDialog::canceled, this,
            [this] { guarded("cancel download", [this] { cancel_download(); }); });

    auto *worker = new ModelDownloadThread(&updater, destination);
    download_thread = worker;
    connect(worker, &ModelDownloadThread::progress, this, [this, worker](int percent, int downloaded, int total) {
        if (worker == download_thread)
            guarded("download progress", [&] { update_download_progress(percent, downloaded, total); });
    });
    connect(worker, &ModelDownloadThread::unpacking, this, [this, worker](qint64 unpacked, qint64 total) {
        if (worker == download_thread)
            guarded("download progress", [&] { update_unpack_progress(unpacked, total); });
    });
    connect(worker, &ModelDownloadThread::checking, this, [this, worker] {
        if (worker == download_thread)
            guarded("download progress", [&] { show_model_check(); });
    });
    connect(worker, &ModelDownloadThread::finished, this, [this, worker](bool success, const QString &error) {
        guarded("download complete", [&] {
            if (success)
                downloaded_model = worker->take_installed_model();
            download_complete(success, error);
        });
    });

    // A cancelled worker may still be ending (until its next stop check):
    // the new one starts into the same directory only once that thread has
    // ended, and the window stays responsive meanwhile.
    workers.start_alone(worker);
    progress_dialog->show();
}

void MainWindow::update_download_progress(int percent, int downloaded, int total)
{
    // Reports already on their way when the user cancelled must not bring
    // the hidden dialog back.
    if (!progress_dialog || progress_dialog->wasCanceled())
        return;
    progress_dialog->setValue(percent);
    progress_dialog->setLabelText(QStringLiteral("Downloading models... ") + megabytes(std::uint64_t(downloaded))
                                  + QStringLiteral(" MB / ") + megabytes(std::uint64_t(total)) + QStringLiteral(" MB"));
}

// After the last byte the archive is unpacked and the model loaded to check
// it, which takes as long as a slow download: the dialog says so rather than
// stand at the download's last figures.
void MainWindow::update_unpack_progress(qint64 unpacked, qint64 total)
{
    if (!progress_dialog || progress_dialog->wasCanceled())
        return;
    progress_dialog->setValue(percent_of(std::uint64_t(unpacked), std::uint64_t(total)));
    progress_dialog->setLabelText(QStringLiteral("Unpacking models... ") + megabytes(std::uint64_t(unpacked))
                                  + QStringLiteral(" MB / ") + megabytes(std::uint64_t(total)) + QStringLiteral(" MB"));
}

void MainWindow::show_model_check()
{
    if (!progress_dialog || progress_dialog->wasCanceled())
        return;
    progress_dialog->setLabelText(QStringLiteral("Checking the models..."));
    // A bar that moves without a figure: the load gives no progress.
    progress_dialog->setRange(0, 0);
}

void MainWindow::cancel_download()
{
    // One still waiting for an earlier worker to end never starts.
    if (download_thread)
        workers.stop(download_thread);
    // The dialog has hidden itself; each attempt has a dialog of its own.
    if (progress_dialog)
        progress_dialog->deleteLater();
    status->append(QStringLiteral("Download canceled. You can retry by clicking the download button."));
    QMessageBox::information(this, QStringLiteral("Download Canceled"),
                             QStringLiteral("You can download the models later using the button at the top."));
}

void MainWindow::download_complete(bool success, const QString &error)
{
    if (progress_dialog) {
        // Closing a progress dialog emits `canceled`; this close is the end
        // of the download, not a cancellation.
        disconnect(progress_dialog, &QProgressDialog::canceled, this, nullptr);
        progress_dialog->close();
        progress_dialog->deleteLater();
    }
    if (success) {
        models_btn->setVisible(false);
        status->append(QStringLiteral("\u2705 Models downloaded successfully!"));
        QMessageBox::information(this, QStringLiteral("Download Complete"),
                                 QStringLiteral("Models downloaded successfully!"));
        initialize_embedder();
        check_for_updates();
    } else {
        const QString shown_error = display_text(error, SHOWN_ERROR_LIMIT);
        append_plain(status, QStringLiteral("\u274C Download failed: ") + shown_error);
        plain_box(QMessageBox::Critical, this, QStringLiteral("Download Failed"),
                  QStringLiteral("Failed to download models: ") + shown_error
                      + QStringLiteral("\n\nYou can try again by clicking the download button."),
                  QMessageBox::Ok);
    }
}
