// The one wrapper of libzip: a ZIP archive read, and unpacked into a
// directory (services/zip_archive.h).
#include "services/zip_archive.h"

#include "base/error.h"
#include "base/file_name.h"
#include "platform/files.h"
#include "platform/private_files.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <zip.h>

#include <limits>
#include <memory>
#include <utility>

namespace {

QString libzip_text(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

struct EntryClose
{
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};
using EntryFile = std::unique_ptr<zip_file_t, EntryClose>;

// Creates the file an entry is unpacked to at `target`, its directory made
// as needed, its owner's alone. Whatever stood there, a link or a hard link,
// is replaced, never written through to the file it shares. Unbuffered, so
// that a full disk fails on the write that hit it.
void create_entry_file(QFile &out, const QString &target)
{
    platform::make_private_directory(QFileInfo(target).path());
    const platform::FileKind existing = platform::file_kind(target, false);
    if (existing != platform::FileKind::Missing && existing != platform::FileKind::Directory)
        platform::remove_tree(target);
    platform::open_file(out, target, QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
    platform::make_private(out, target);
}

// The relative path below the target directory that an entry named `name`
// is unpacked to; empty when nothing is left of the name.
QString clean_entry_name(const QString &name)
{
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    QString rest = name;
    rest.remove(drive);
    QStringList kept;
    for (const QString &part : rest.split(separators)) {
        if (!part.isEmpty() && part != QLatin1String(".") && part != QLatin1String(".."))
            kept << part;
    }
    return kept.join(QLatin1Char('/'));
}

} // namespace

// How far an unpack has got, whether it is to go on, and the buffer its
// entries stream through: a model file is far too big to hold.
class ZipArchive::Unpack
{
public:
    static constexpr zip_uint64_t BUFFER_SIZE = 1 << 16;

    Unpack(std::stop_token stop, const Progress &progress)
        : stop(std::move(stop))
        , progress(progress)
        , piece(new char[BUFFER_SIZE])
    {
    }

    /// Tells `progress` the bytes written so far; false once a stop is
    /// requested.
    bool goes_on() const
    {
        if (progress)
            progress(total_written);
        return !stop.stop_requested();
    }
    void add(std::uint64_t written) { total_written += written; }
    char *buffer() { return piece.get(); }

private:
    const std::stop_token stop;
    const Progress &progress;
    std::unique_ptr<char[]> piece;
    std::uint64_t total_written = 0;
};

ZipArchive::ZipArchive(const QString &path)
{
    // libzip opens an empty file as an archive without entries; an empty
    // download is no archive at all. Nor is a directory, or a FIFO or a
    // device, which would keep the reader waiting or reading for ever.
    const platform::FileStatus status = platform::file_status(path);
    if (status.kind != platform::FileKind::Missing && (status.kind != platform::FileKind::Regular || status.size == 0))
        throw Error(libzip_text(ZIP_ER_NOZIP));
    int code = ZIP_ER_OK;
    archive = zip_open(encode_file_name(path).constData(), ZIP_RDONLY, &code);
    if (!archive)
        throw Error(libzip_text(code));
}

ZipArchive::~ZipArchive()
{
    if (archive)
        zip_discard(archive);
}

void ZipArchive::fail() const
{
    throw Error(QString::fromUtf8(zip_error_strerror(zip_get_error(archive))));
}

bool ZipArchive::extract_to(const QString &target_dir, std::stop_token stop, const Progress &progress) const
{
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0)
        fail();
    Unpack unpack(std::move(stop), progress);
    for (zip_int64_t index = 0; index < count; ++index) {
        if (!unpack.goes_on())
            return false;
        const char *raw_name = zip_get_name(archive, zip_uint64_t(index), ZIP_FL_ENC_GUESS);
        if (!raw_name)
            fail();
        const QString name = QString::fromUtf8(raw_name);
        const QString relative = clean_entry_name(name);
        if (relative.isEmpty())
            continue;
        const QString target = target_dir + QLatin1Char('/') + relative;
        if (name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'))) {
            platform::make_private_directory(target);
            continue;
        }
        QFile out;
        create_entry_file(out, target);
        if (!copy_entry(zip_uint64_t(index), name, out, target, unpack))
            return false;
        out.close();
    }
    return true;
}

bool ZipArchive::copy_entry(std::uint64_t index, const QString &name, QFile &out, const QString &target,
                            Unpack &unpack) const
{
    zip_stat_t stat;
    if (zip_stat_index(archive, index, 0, &stat) != 0)
        fail();
    const zip_uint64_t declared = (stat.valid & ZIP_STAT_SIZE) ? stat.size : std::numeric_limits<zip_uint64_t>::max();
    EntryFile entry(zip_fopen_index(archive, index, 0));
    if (!entry)
        throw file_error(name, QString::fromUtf8(zip_error_strerror(zip_get_error(archive))));
    // libzip checks the CRC-32 only once an entry has been read to its end,
    // so every entry is read to its end; and it compares the size only then,
    // so an entry that inflates beyond its declared size is stopped here
    // before it fills the disk.
    zip_uint64_t written = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(entry.get(), unpack.buffer(), Unpack::BUFFER_SIZE);
        if (got < 0)
            throw file_error(name, QString::fromUtf8(zip_file_strerror(entry.get())));
        if (got == 0)
            break;
        written += zip_uint64_t(got);
        if (written > declared)
            throw file_error(name, libzip_text(ZIP_ER_INCONS));
        platform::write_all(out, target, unpack.buffer(), got);
        unpack.add(std::uint64_t(got));
        if (!unpack.goes_on())
            return false;
    }
    if (const int closed = zip_fclose(entry.release()); closed != 0)
        throw file_error(name, libzip_text(closed));
    return true;
}

std::uint64_t ZipArchive::unpacked_size() const
{
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0)
        fail();
    std::uint64_t total = 0;
    for (zip_int64_t index = 0; index < count; ++index) {
        zip_stat_t stat;
        if (zip_stat_index(archive, zip_uint64_t(index), 0, &stat) != 0)
            fail();
        if (!(stat.valid & ZIP_STAT_SIZE))
            continue;
        // Sizes are the archive's word: a sum that would wrap stays huge.
        total = stat.size > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + stat.size;
    }
    return total;
}
