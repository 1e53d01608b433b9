// The model download worker: one model download on a thread of its own.
#pragma once

#include "services/updater.h"
#include "ui/threads/worker_thread.h"

#include <QString>

#include <optional>

/// Runs one model download on a thread of its own and reports progress and
/// the outcome through its signals. `request_stop` ends the download at its
/// next stop check; from the request on the worker emits nothing.
class ModelDownloadThread : public WorkerThread
{
    Q_OBJECT

public:
    ModelDownloadThread(const Updater *updater, const QString &dest_dir);

    /// The model a successful download installed, as the install's check
    /// loaded it; taken once, after `finished` reported success.
    std::optional<InstalledModel> take_installed_model();

signals:
    void progress(int percent, int downloaded, int total);
    /// Once the archive is in: how much of it has been unpacked, in bytes,
    /// at each whole percent.
    void unpacking(qint64 unpacked, qint64 total);
    /// The unpacked model is being loaded and checked.
    void checking();
    /// The outcome: success with an empty text, or failure with the error's
    /// text. Distinct from QThread's argument-less end notification.
    void finished(bool success, const QString &error);

protected:
    void run() override;

private:
    const Updater *updater;
    QString dest_dir;
    /// Set on the worker's thread before `finished` is emitted.
    std::optional<InstalledModel> installed_model;
};
