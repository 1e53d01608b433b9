// Writing a transfer to a file in blocks of 8192 bytes.
#include "services/file_download.h"

#include "base/error.h"
#include "base/text.h"
#include "platform/files.h"
#include "services/http.h"

#include <QFile>

#include <algorithm>
#include <array>

namespace {

constexpr std::int64_t BLOCK_SIZE = 8192;

} // namespace

DownloadEnding download_file(const QString &url, const QString &path, std::chrono::milliseconds read_timeout,
                             const BlockCallback &report, std::stop_token stop, std::int64_t undeclared_limit)
{
    // Unbuffered, so that a full disk fails on the block that hit it.
    QFile file;
    std::int64_t total_size = -1;
    std::int64_t received = 0;
    std::int64_t block_num = 0;
    // libcurl hands over pieces of any size; they are regrouped here so that
    // blocks, their numbering and the reports are exactly 8192 bytes apiece.
    std::array<char, BLOCK_SIZE> pending;
    std::size_t pending_size = 0;

    const auto write_block = [&](const char *data, std::size_t size) {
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
    };

    const auto on_head = [&](const http::ResponseHead &head) {
        platform::open_file(file, path, QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
        // The answer came, but the request fails with libcurl's words for it.
        if (head.refused)
            return false;
        if (head.content_length_malformed)
            throw Error(QStringLiteral("the server declared a length that is not a whole number"));
        total_size = head.content_length;
        // Refused now rather than once the disk is full.
        if (total_size > 0) {
            const std::uint64_t available = platform::free_space(path.left(path.lastIndexOf(QLatin1Char('/'))));
            if (std::uint64_t(total_size) > available)
                throw Error(QStringLiteral("Not enough free disk space for the download: %1 MB needed, %2 MB free")
                                .arg(megabytes(std::uint64_t(total_size)), megabytes(available)));
        }
        if (stop.stop_requested())
            return false;
        if (report)
            report(0, BLOCK_SIZE, total_size);
        return true;
    };

    const auto on_body = [&](const char *data, std::size_t size) {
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
    };

    http::Request request(url, {.idle = read_timeout});
    http::Ending ending;
    try {
        ending = request.run(on_head, on_body, stop);
    } catch (const Error &) {
        // The bytes that did arrive stay in the file.
        if (file.isOpen() && pending_size > 0)
            file.write(pending.data(), qint64(pending_size));
        throw;
    }
    if (ending == http::Ending::Stopped)
        return DownloadEnding::Stopped;
    // The end of the body (or of the connection) completes the last block.
    if (pending_size > 0 && !write_block(pending.data(), pending_size))
        return DownloadEnding::Stopped;
    file.close();
    if (total_size >= 0 && received < total_size)
        throw Error(QString::asprintf("retrieval incomplete: got only %lld out of %lld bytes",
                                      static_cast<long long>(received), static_cast<long long>(total_size)));
    return DownloadEnding::Complete;
}
