// Standard error sent to a file and back (support/stderr_capture.h).
#include "support/stderr_capture.h"

#include "support/testing.h"

#include <cstdio>

#include <unistd.h>

// Points the standard error descriptor at a temporary file and keeps a duplicate of the old one in
// `saved`, where -1 means already restored, so text() and then the destructor may both restore.
// The flush before each switch puts buffered text on the side where it was written.
StderrCapture::StderrCapture()
{
    if (!file.open())
        qFatal("cannot create the stderr capture file");
    std::fflush(stderr);
    saved = ::dup(STDERR_FILENO);
    ::dup2(file.handle(), STDERR_FILENO);
}

QString StderrCapture::text()
{
    restore();
    return QString::fromUtf8(read_file(file.fileName()));
}

QString StderrCapture::so_far() const
{
    std::fflush(stderr);
    return QString::fromUtf8(read_file(file.fileName()));
}

void StderrCapture::restore()
{
    if (saved < 0)
        return;
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    saved = -1;
}
