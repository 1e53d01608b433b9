// Writing a transfer to a file in blocks of 8192 bytes.
#include "services/file_download.h"

#include "base/error.h"
#include "base/text.h"
#include "platform/files.h"
#include "services/http.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <utility>

namespace {

constexpr std::int64_t BLOCK_SIZE = 8192;

// One transfer into one file: the response's head opens the file, and the
// body, in whatever pieces libcurl hands over, is regrouped into blocks of
// exactly 8192 bytes, so that blocks, their numbering and the reports are
// the same whatever the network does. Each block is checked against the
// length, written and reported.
class BlockWriter
{
public:
    BlockWriter(const QString &path, const BlockCallback &report, std::stop_token stop, std::int64_t undeclared_limit)
        : path(path)
        , report(report)
        , stop(std::move(stop))
        , undeclared_limit(undeclared_limit)
    {
    }

    /// Opens the file once a successful response has arrived, and reports
    /// block 0; false to end the transfer.
    bool take_head(const http::ResponseHead &head)
    {
        platform::open_file(file, path, QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
        // The answer came, but the request fails with libcurl's words for it.
        if (head.refused)
            return false;
        if (head.content_length_malformed)
            throw Error(QStringLiteral("the server declared a length that is not a whole number"));
        total_size = head.content_length;
        // Refused now rather than once the disk is full.
        if (total_size > 0)
            require_free_space();
        if (stop.stop_requested())
            return false;
        if (report)
            report(0, BLOCK_SIZE, total_size);
        return true;
    }

    /// Writes every whole block of what has arrived and keeps the rest for
    /// the next piece; false once a stop is requested.
    bool take_body(const char *data, std::size_t size)
    {
        while (size > 0) {
            if (pending_size == 0 && size >= std::size_t(BLOCK_SIZE)) {
                if (!write_block(data, BLOCK_SIZE))
                    return false;
                data += BLOCK_SIZE;
                size -= BLOCK_SIZE;
                continue;
            }
            const std::size_t take = std::min(std::size_t(BLOCK_SIZE) - pending_size, size);
            std::copy_n(data, take, pending.data() + pending_size);
            pending_size += take;
            data += take;
            size -= take;
            if (pending_size == std::size_t(BLOCK_SIZE)) {
                pending_size = 0;
                if (!write_block(pending.data(), BLOCK_SIZE))
                    return false;
            }
        }
        return true;
    }

    /// The transfer failed: the bytes that did arrive stay in the file.
    void keep_what_arrived()
    {
        if (file.isOpen() && pending_size > 0)
            file.write(pending.data(), qint64(pending_size));
    }

    /// The body (or the connection) has ended: its last, partial block is
    /// written, and a body shorter than declared fails.
    DownloadEnding finish()
    {
        if (pending_size > 0 && !write_block(pending.data(), pending_size))
            return DownloadEnding::Stopped;
        file.close();
        if (total_size >= 0 && received < total_size)
            throw Error(QString::asprintf("retrieval incomplete: got only %lld out of %lld bytes",
                                          static_cast<long long>(received), static_cast<long long>(total_size)));
        return DownloadEnding::Complete;
    }

private:
    void require_free_space() const
    {
        const std::uint64_t available = platform::free_space(path.left(path.lastIndexOf(QLatin1Char('/'))));
        if (std::uint64_t(total_size) > available)
            throw Error(QStringLiteral("Not enough free disk space for the download: %1 MB needed, %2 MB free")
                            .arg(megabytes(std::uint64_t(total_size)), megabytes(available)));
    }

    bool write_block(const char *data, std::size_t size)
    {
        if (stop.stop_requested())
            return false;
        if (total_size >= 0 && received + std::int64_t(size) > total_size)
            throw Error(QStringLiteral("the server sent more than the %1 bytes it declared").arg(total_size));
        if (total_size < 0 && received + std::int64_t(size) > undeclared_limit)
            throw Error(QStringLiteral("the server sent more than %1 MB without declaring a length")
                            .arg(megabytes(std::uint64_t(undeclared_limit))));
        platform::write_all(file, path, data, std::int64_t(size));
        received += std::int64_t(size);
        ++block_num;
        if (report)
            report(block_num, BLOCK_SIZE, total_size);
        return true;
    }

    const QString &path;
    const BlockCallback &report;
    const std::stop_token stop;
    const std::int64_t undeclared_limit;
    // Unbuffered, so that a full disk fails on the block that hit it.
    QFile file;
    std::int64_t total_size = -1;
    std::int64_t received = 0;
    std::int64_t block_num = 0;
    std::array<char, BLOCK_SIZE> pending;
    std::size_t pending_size = 0;
};

} // namespace

DownloadEnding download_file(const QString &url, const QString &path, std::chrono::milliseconds read_timeout,
                             const BlockCallback &report, std::stop_token stop, std::int64_t undeclared_limit)
{
    BlockWriter writer(path, report, stop, undeclared_limit);
    http::Request request(url, {.idle = read_timeout});
    http::Ending ending;
    try {
        ending = request.run([&](const http::ResponseHead &head) { return writer.take_head(head); },
                             [&](const char *data, std::size_t size) { return writer.take_body(data, size); }, stop);
    } catch (const Error &) {
        writer.keep_what_arrived();
        throw;
    }
    if (ending == http::Ending::Stopped)
        return DownloadEnding::Stopped;
    return writer.finish();
}
