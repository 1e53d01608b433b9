// The application's one window: the services it owns, its widgets, and the
// commands and flows they start (indexing, search, model readiness, update
// check, model download).
#pragma once

#include "services/configuration.h"
#include "services/embedder.h"
#include "services/scanner.h"
#include "services/settings.h"
#include "services/storage.h"
#include "services/updater.h"
#include "ui/result_hits.h"
#include "ui/threads/index_thread.h"
#include "ui/threads/model_download_thread.h"
#include "ui/worker_set.h"

#include <QMainWindow>
#include <QPointer>
#include <QProgressDialog>

#include <chrono>
#include <memory>
#include <optional>

class QLineEdit;
class QPushButton;
class QTextEdit;

/// The application's one window: owns the services and the widgets, runs
/// the commands on the window thread and starts the two kinds of worker.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    /// Creates the services on the files and endpoints of `configuration`,
    /// builds the widgets and brings the model up when it is on disk. Fails
    /// (throws) when a service cannot be created or a model that is present
    /// cannot be loaded.
    explicit MainWindow(const Configuration &configuration);
    ~MainWindow() override;

    /// Asks running workers to end and waits for them, at most `limit` in
    /// all. False when some worker is still running afterwards.
    bool stop_workers(std::chrono::milliseconds limit) { return workers.stop_all(limit); }

    // Widget members, reached by the commands and by tests.
    QPushButton *models_btn = nullptr;
    QLineEdit *dir_input = nullptr;
    QTextEdit *status = nullptr;
    QLineEdit *search_input = nullptr;
    QTextEdit *results = nullptr;

    // Model readiness.
    void check_models_and_initialize();
    void initialize_embedder();

    // Directory selection, indexing and search.
    void select_directory();
    void index_directory();
    void search();

    // Opening a hit of the results: in its default application, or its
    // folder in the file manager. A file that is gone, or a desktop opener
    // that cannot be started, gets a warning box.
    void open_hit(const QString &filepath);
    void show_hit_in_folder(const QString &filepath);

    // Update check.
    void check_for_updates();

    // Model download.
    void download_models();
    void update_download_progress(int percent, int downloaded, int total);
    // The install that follows the transfer, in the same dialog.
    void update_unpack_progress(qint64 unpacked, qint64 total);
    void show_model_check();
    void cancel_download();
    void download_complete(bool success, const QString &error);

private:
    void setup_ui();
    /// Says in the status area that the store is empty and how to fill it.
    void hint_nothing_indexed();
    /// The shortcuts that put the cursor in a field, Ctrl+F the search
    /// field and Ctrl+L the directory field, and Ctrl+Q, which closes the
    /// window.
    void add_shortcuts();
    /// Lists `hits` in `results`, each as its score, path, preview and a
    /// rule, and keeps where each was written.
    void show_hits(const std::vector<SearchHit> &hits);
    bool warn_if_vanished(const QString &filepath);
    /// Hands `url` to the desktop's opener; when that cannot be started, a
    /// warning box says `what_failed`, names `path` and gives the reason.
    void open_or_warn(const QString &url, const QString &what_failed, const QString &path);

    const Configuration configuration;
    FileScanner scanner;
    DocumentStorage storage;
    Updater updater;
    std::unique_ptr<Embedder> embedder;
    /// The model a download has just installed, loaded by its check, until
    /// initialize_embedder takes it.
    std::optional<InstalledModel> downloaded_model;
    /// The folder indexed last, offered again at the next start.
    const Settings settings;

    /// The hits of the last search beside the text of `results`.
    ResultHits *result_hits = nullptr;
    QPointer<QProgressDialog> progress_dialog;
    QPointer<ModelDownloadThread> download_thread;
    /// The index worker: the window's design names it so. It hides
    /// QObject::thread(), which is reached as QObject::thread().
    QPointer<IndexThread> thread;
    /// Every worker from its start until its thread has ended; declared
    /// last, so that none outlives the services it uses.
    WorkerSet workers;
};
