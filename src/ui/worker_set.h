// The window's worker threads, started, stopped and waited for in one place.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include <chrono>

class WorkerThread;

/// Owns the window's workers from their start to their deletion, each one
/// its child: each is deleted once its thread has ended, never while it
/// runs, and never before this set has waited for it.
class WorkerSet : public QObject
{
    Q_OBJECT

public:
    /// A child of `parent`, the window, so that the window's objects include
    /// its workers.
    explicit WorkerSet(QObject *parent);
    /// Stops every worker, waits for all of them and deletes them.
    ~WorkerSet() override;

    /// Takes `worker` and starts it.
    void start(WorkerThread *worker);
    /// Takes `worker` and starts it once no other worker of its class runs:
    /// at once, or when the running one has ended. A worker that still waits
    /// is replaced by a later one of its class, which then waits instead.
    void start_alone(WorkerThread *worker);
    /// Asks `worker` to stop; one that waits to start never starts and is
    /// deleted.
    void stop(WorkerThread *worker);
    /// Asks every worker to stop and waits for their threads to end, `limit`
    /// at most in all (milliseconds::max() without a limit). False when a
    /// thread still runs afterwards.
    bool stop_all(std::chrono::milliseconds limit);

private:
    void launch(WorkerThread *worker);
    /// Deletes `worker`, whose thread has ended, and starts a worker that
    /// waited for it.
    void ended(WorkerThread *worker);
    void start_waiting();
    /// Whether a worker of `worker`'s class other than itself runs.
    bool one_alike_runs(const WorkerThread *worker) const;

    /// Started, and not yet known to have ended.
    QList<QPointer<WorkerThread>> started;
    /// Taken, waiting for a worker of its class to end.
    QList<QPointer<WorkerThread>> waiting;
};
