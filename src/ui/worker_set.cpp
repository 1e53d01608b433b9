// Starting, stopping and waiting for the window's worker threads.
#include "ui/worker_set.h"

#include "ui/threads/worker_thread.h"

#include <QDeadlineTimer>

// Tracks worker threads in two lists, those launched and those held back because one of their
// class still runs. A worker enters through start or start_alone; launch puts it in the first list
// and ties its finished signal to ended, which drops it, schedules its deletion and lets
// start_waiting launch whatever it held up. The lists hold QPointers, so a worker deleted
// elsewhere reads as null, and they have no lock, so calls belong on the thread this object lives
// in.
WorkerSet::WorkerSet(QObject *parent)
    : QObject(parent)
{
}

WorkerSet::~WorkerSet()
{
    stop_all(std::chrono::milliseconds::max());
    // Every thread has ended; a worker whose end notification is still on
    // its way goes now rather than with an event loop that may not run.
    for (const QPointer<WorkerThread> &worker : std::as_const(started))
        delete worker.data();
}

void WorkerSet::start(WorkerThread *worker)
{
    worker->setParent(this);
    launch(worker);
}

void WorkerSet::start_alone(WorkerThread *worker)
{
    worker->setParent(this);
    // Classes are told apart by their meta-object. Dropping the earlier waiter here keeps at most
    // one waiting per class.
    for (auto it = waiting.begin(); it != waiting.end();) {
        if (*it && (*it)->metaObject() == worker->metaObject()) {
            delete it->data();
            it = waiting.erase(it);
        } else {
            ++it;
        }
    }
    if (one_alike_runs(worker))
        waiting.append(worker);
    else
        launch(worker);
}

void WorkerSet::stop(WorkerThread *worker)
{
    worker->request_stop();
    if (waiting.removeAll(worker) > 0)
        delete worker;
}

bool WorkerSet::stop_all(std::chrono::milliseconds limit)
{
    for (const QPointer<WorkerThread> &worker : std::as_const(waiting))
        delete worker.data();
    // Emptied before the waits: an end notification delivered later runs start_waiting, which must
    // find nothing to launch.
    waiting.clear();
    // One deadline serves all the waits: with 500 ms and three workers the total is 500 ms, not
    // 1500.
    const QDeadlineTimer deadline =
        limit == std::chrono::milliseconds::max() ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(limit);
    // All are asked before the first wait, so they wind down side by side.
    for (const QPointer<WorkerThread> &worker : std::as_const(started)) {
        if (worker)
            worker->request_stop();
    }
    bool all_ended = true;
    for (const QPointer<WorkerThread> &worker : std::as_const(started)) {
        if (worker && !worker->wait(deadline))
            all_ended = false;
    }
    return all_ended;
}

void WorkerSet::launch(WorkerThread *worker)
{
    started.removeIf([](const QPointer<WorkerThread> &known) { return known.isNull(); });
    started.append(worker);
    // With this object as context the call is queued to its thread; the worker may be deleted
    // before it arrives, hence the QPointer.
    connect(worker, &QThread::finished, this, [this, worker = QPointer<WorkerThread>(worker)] {
        if (worker)
            ended(worker);
    });
    worker->start();
}

void WorkerSet::ended(WorkerThread *worker)
{
    // Sent just before the thread ends; it has ended once wait returns.
    worker->wait();
    started.removeAll(worker);
    worker->deleteLater();
    start_waiting();
}

void WorkerSet::start_waiting()
{
    for (auto it = waiting.begin(); it != waiting.end();) {
        WorkerThread *worker = it->data();
        if (worker && one_alike_runs(worker)) {
            ++it;
            continue;
        }
        // Launching touches only the other list, so the iterator stays valid.
        it = waiting.erase(it);
        if (worker)
            launch(worker);
    }
}

bool WorkerSet::one_alike_runs(const WorkerThread *worker) const
{
    for (const QPointer<WorkerThread> &other : started) {
        if (other && other != worker && other->metaObject() == worker->metaObject() && other->isRunning())
            return true;
    }
    return false;
}
