// What every worker thread of the window has: a stop that can be requested
// from any thread, and the stop token its run hands down to the services.
#pragma once

#include <QThread>

#include <stop_token>

/// A worker thread that can be asked to stop. It serves one run; the window's
/// WorkerSet starts it, stops it and waits for it.
class WorkerThread : public QThread
{
    Q_OBJECT

public:
    /// Asks the run to end at its next stop check and returns at once. Safe
    /// from any thread; a second request is as the first.
    void request_stop() { stop_source.request_stop(); }

protected:
    WorkerThread()
        : QThread(nullptr)
    {
    }

    /// The token that run hands down: requested once request_stop is called.
    std::stop_token stop_token() const { return stop_source.get_token(); }

private:
    std::stop_source stop_source;
};
