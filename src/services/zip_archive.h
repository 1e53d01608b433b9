// The one wrapper of libzip: a ZIP archive read, and unpacked into a
// directory.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <stop_token>

class QFile;
struct zip; // libzip's archive handle

/// The only place of Orvinta that sees libzip's handles. Reads a ZIP
/// archive into a directory. Every failure is an Error with libzip's or the
/// system's description.
class ZipArchive
{
public:
    /// Opens the existing archive at `path` (an empty file, or anything but
    /// a regular file, is not an archive).
    explicit ZipArchive(const QString &path);
    ~ZipArchive();
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;

    /// Hears the bytes an unpack has written so far.
    using Progress = std::function<void(std::uint64_t written)>;

    /// Unpacks every entry below `target_dir`, which must exist. Entry
    /// names lose any drive part and every empty, "." and ".." component,
    /// so nothing lands outside `target_dir`; names ending in "/" make
    /// directories; every other entry, a symbolic link included, becomes a
    /// new regular file, streamed and read to its end so that its CRC-32 is
    /// checked, and never larger than the archive declares. Directories made
    /// are 0700 and files 0600, whatever the umask. Whatever stood at a
    /// file's path (a link, a hard link) is removed first, never written
    /// through; other files are left alone. Stops at the first failure,
    /// leaving what was written. Before each entry and after each piece
    /// written, `progress` hears the bytes written so far and `stop` is
    /// consulted; once a stop is requested the unpack stops there, leaving
    /// what was written, and the result is false.
    bool extract_to(const QString &target_dir, std::stop_token stop = {}, const Progress &progress = {}) const;

    /// The bytes that unpacking would write: the sum of the uncompressed
    /// sizes the archive declares for its entries.
    std::uint64_t unpacked_size() const;

private:
    class Unpack;

    /// Streams the entry at `index`, named `name`, into `out`, open on
    /// `target`, read to its end; false once the unpack is to stop.
    bool copy_entry(std::uint64_t index, const QString &name, QFile &out, const QString &target, Unpack &unpack) const;
    [[noreturn]] void fail() const;

    struct zip *archive = nullptr;
};
