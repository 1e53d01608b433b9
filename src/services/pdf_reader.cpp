// Running the PDF reader's helper program and reading its answer
// (services/pdf_reader.h).
#include "services/pdf_reader.h"

#include "base/error.h"
#include "platform/child_process.h"
#include "services/skipped_document.h"

#include <QCoreApplication>
#include <QStringList>

#include <chrono>
#include <limits>
#include <utility>

namespace {

// The PDF reader runs in a process of its own (pdf_text/main.cpp) with these
// limits; one that reaches any of them, or crashes, has given the PDF up. An
// ordinary PDF takes milliseconds, 20,000 pages well under a second
// (bench_slow_pdf).
constexpr int PDF_CPU_SECONDS = 10;
constexpr int PDF_MEMORY_MIB = 1024;
// Time enough for the processor time above on a busy machine; the reader is
// killed when it has not ended by then (it may wait on a stalled disk).
constexpr std::chrono::seconds PDF_WALL_TIME(60);
// A guard beyond the cut: one page may hold much text, and blank text is
// not counted there, but a reader that goes on past this is given up.
constexpr qsizetype PDF_TEXT_BYTES = qsizetype(64) << 20;
// The reader's own exit statuses (pdf_text/main.cpp).
constexpr int PDF_CANNOT_BE_READ = 1;
constexpr int PDF_OUT_OF_MEMORY = 3;

// Why the reader gave a PDF up, for the report of the skipped file.
QString reason_given_up(const platform::ChildProcess::Result &result)
{
    using End = platform::ChildProcess::Result::End;
    switch (result.end) {
    case End::Exited:
        if (result.code == PDF_OUT_OF_MEMORY)
            return QStringLiteral("the PDF reader needed more than its %1 MiB of memory").arg(PDF_MEMORY_MIB);
        return QStringLiteral("the PDF reader failed with exit status %1").arg(result.code);
    case End::Signalled:
        if (result.out_of_processor_time())
            return QStringLiteral("the PDF reader used up its %1 s of processor time").arg(PDF_CPU_SECONDS);
        return QStringLiteral("the PDF reader ended with signal %1 (%2)")
            .arg(QString::number(result.code), result.signal_description());
    case End::TimedOut:
        return QStringLiteral("the PDF reader had not finished after %1 s").arg(PDF_WALL_TIME.count());
    case End::OutputTooLong:
        return QStringLiteral("the PDF reader gave more than %1 MiB of text").arg(PDF_TEXT_BYTES >> 20);
    case End::Stopped: // no value then, never a reason
    case End::Lost:
        break;
    }
    return QStringLiteral("the PDF reader's result could not be read");
}

} // namespace

PdfReader::PdfReader(QString program)
    : program(std::move(program))
{
}

std::optional<QString> PdfReader::text_of(const FileDescriptor &file, const QString &filepath,
                                          std::optional<qsizetype> needed, std::stop_token stop) const
{
    const auto deadline = platform::ChildProcess::Clock::now() + PDF_WALL_TIME;
    std::optional<platform::ChildProcess> reader;
    try {
        // Its last argument lets the reader end with this process.
        reader.emplace(program,
                       QStringList{QString::number(PDF_CPU_SECONDS), QString::number(PDF_MEMORY_MIB),
                                   QString::number(needed.value_or(std::numeric_limits<qsizetype>::max())),
                                   QString::number(QCoreApplication::applicationPid())},
                       file.get());
    } catch (const Error &error) {
        // A broken installation, not a fault of this file: said for each PDF
        // an indexing run skips, while the other documents are indexed.
        throw UnreadableFile(filepath, error.text());
    }
    const platform::ChildProcess::Result result = reader->run_to_end(PDF_TEXT_BYTES, deadline, std::move(stop));
    if (result.succeeded())
        return QString::fromUtf8(result.output);
    if (result.end == platform::ChildProcess::Result::End::Stopped)
        return std::nullopt;
    // A damaged PDF has no text, as the reader saw it; one it gave up on at
    // a limit may be a good document, and is reported as a skipped file.
    if (result.end == platform::ChildProcess::Result::End::Exited && result.code == PDF_CANNOT_BE_READ)
        return std::nullopt;
    throw UnreadableFile(filepath, reason_given_up(result));
}
