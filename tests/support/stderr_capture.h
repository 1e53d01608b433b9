// This process's standard error output, caught in a file for a test.
#pragma once

#include <QString>
#include <QTemporaryFile>

/// Sends the standard error output of this process to a file for its
/// lifetime.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    /// Everything written so far; stderr goes back to where it was.
    QString text();
    /// Everything written so far; stderr stays caught, for a test that
    /// waits for a line.
    QString so_far() const;

private:
    void restore();

    QTemporaryFile file;
    int saved = -1;
};
