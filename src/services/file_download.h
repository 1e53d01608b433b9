// Writing a transfer to a file: one GET streamed to disk in numbered blocks
// of 8192 bytes, with the checks of its length and of the free space.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <stop_token>

/// The raw block report of a transfer: block number (0 once the response
/// has arrived), block size 8192, declared length or -1.
using BlockCallback = std::function<void(std::int64_t block_num, std::int64_t block_size, std::int64_t total_size)>;

/// How a download that did not fail ended.
enum class DownloadEnding { Complete, Stopped };

/// Fetches `url` into the file at `path`, reporting block 0 when the
/// response has arrived and every block of 8192 bytes once written; each
/// wait for the next byte lasts at most `read_timeout`. The file is created
/// or emptied only once a successful response has arrived. A declared length
/// must fit in the free space and the body may not run past it; a body
/// without one may not run past `undeclared_limit` bytes. Returns Stopped,
/// the block in hand unwritten, once a stop is requested on `stop`. Fails with
/// an Error carrying the transfer's, the system's or its own text ("retrieval
/// incomplete: got only ... out of ... bytes"); what arrived stays in the file.
DownloadEnding download_file(const QString &url, const QString &path, std::chrono::milliseconds read_timeout,
                             const BlockCallback &report, std::stop_token stop,
                             std::int64_t undeclared_limit = std::numeric_limits<std::int64_t>::max());
