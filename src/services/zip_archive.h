// The one wrapper of libzip: a ZIP archive unpacked into a directory, or
// written.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

struct zip;        // libzip's archive handle
struct zip_source; // and a source of an entry's bytes

/// The only place that sees libzip's handles. Reads a ZIP archive into a
/// directory, or writes one (tests and benchmarks build their archives so).
/// Every failure is an Error with libzip's or the system's description.
class ZipArchive
{
public:
    enum class Mode { Read, Create };
    enum class Compression { Default, Store };

    /// Read: opens an existing archive (an empty file, or anything but a
    /// regular file, is not an archive).
    /// Create: starts a new archive at `path`, replacing any file there when
    /// close() writes it.
    ZipArchive(const QString &path, Mode mode);
    /// Discards whatever was not written by close().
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

    /// The relative path below the target directory that an entry named
    /// `name` is unpacked to; empty when nothing is left of the name.
    static QString clean_entry_name(const QString &name);

    void add_file(const QString &name, const QByteArray &content, Compression compression = Compression::Default);
    /// Adds the file at `source_path`, read when close() writes the archive.
    void add_file_from(const QString &name, const QString &source_path,
                       Compression compression = Compression::Default);
    void add_directory(const QString &name);
    /// A Unix symbolic link entry pointing at `target`.
    void add_symlink(const QString &name, const QByteArray &target);
    /// Writes the archive to disk; the object is closed afterwards.
    void close();

private:
    [[noreturn]] void fail() const;
    void set_compression(long long index, Compression compression);
    long long add_buffer(const QString &name, const QByteArray &content, Compression compression);
    /// Adds `source` (freed on failure) as entry `name`; its index.
    long long add_source(const QString &name, struct zip_source *source, Compression compression);

    struct zip *archive = nullptr;
    QString path;
    // Buffers handed to libzip must live until close() has written them.
    std::vector<QByteArray> contents;
};
