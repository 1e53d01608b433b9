// ZIP archives built for the tests and benchmarks (support/archives.h):
// the only writer of archives, which Orvinta itself only reads.
#include "support/archives.h"

#include "base/error.h"
#include "base/file_name.h"
#include "support/testing.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

#include <zip.h>

#include <algorithm>
#include <memory>

#include <sys/stat.h>

namespace {

// An archive being written: discarded unless zip_close wrote it.
struct Discard
{
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using NewArchive = std::unique_ptr<zip_t, Discard>;

// The message is copied into the Error before unwinding discards the archive that owns it.
[[noreturn]] void fail(zip_t *archive)
{
    throw Error(QString::fromUtf8(zip_error_strerror(zip_get_error(archive))));
}

// Adds `content` (which must live until the archive is written) as the file
// entry `name`; its index.
zip_int64_t add_file(zip_t *archive, const QString &name, const QByteArray &content, bool stored)
{
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so a
    // temporary passed as content would dangle by then.
    zip_source_t *source = zip_source_buffer(archive, content.constData(), zip_uint64_t(content.size()), 0);
    if (!source)
        fail(archive);
    // With ZIP_FL_OVERWRITE a repeated file name replaces the earlier entry and keeps its index,
    // so duplicates do not pile up.
    const zip_int64_t index =
        zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // The archive takes over the source only when the add succeeds; after a failure it is
        // still ours to free.
        zip_source_free(source);
        fail(archive);
    }
    if (stored && zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0) < 0)
        fail(archive);
    return index;
}

} // namespace

QByteArray zip_archive(const QList<ArchiveEntry> &entries)
{
    // Declared before the archive, so the directory is removed after the archive has been closed
    // or discarded.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("built.zip"));
    int code = ZIP_ER_OK;
    NewArchive archive(zip_open(encode_file_name(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!archive) {
        // No archive exists to ask for its error, so the text is built from the bare code, and
        // copied before zip_error_fini releases it.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const QString reason = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        throw Error(QStringLiteral("%1: %2").arg(path, reason));
    }
    for (const ArchiveEntry &entry : entries) {
        switch (entry.kind) {
        case ArchiveEntry::File:
            add_file(archive.get(), entry.name, entry.content, entry.stored);
            break;
        case ArchiveEntry::Directory:
            if (zip_dir_add(archive.get(), entry.name.toUtf8().constData(), ZIP_FL_ENC_UTF_8) < 0)
                fail(archive.get());
            break;
        case ArchiveEntry::Symlink: {
            const zip_int64_t index = add_file(archive.get(), entry.name, entry.content, true);
            // ZIP keeps the Unix mode in the upper 16 bits of the external attributes: S_IFLNK |
            // 0777 is 0xA1FF, shifted to 0xA1FF0000. Without it the entry would be an ordinary
            // file holding the target's path.
            if (zip_file_set_external_attributes(archive.get(), zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                                 zip_uint32_t(S_IFLNK | 0777) << 16)
                < 0)
                fail(archive.get());
            break;
        }
        }
    }
    // A failed zip_close leaves the archive open, so its error can still be read and the
    // unique_ptr still discards it.
    if (zip_close(archive.get()) < 0)
        fail(archive.get());
    archive.release(); // written and freed by zip_close
    return read_file(path);
}

QList<ArchiveEntry> fixture_model_entries(const QString &fixture, bool stored)
{
    const QDir source(fixture_model_dir(fixture));
    QList<ArchiveEntry> entries;
    // The iterator promises no order, so the entries are sorted by name afterwards.
    QDirIterator it(source.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries.append({source.relativeFilePath(path), read_file(path), ArchiveEntry::File, stored});
    }
    // The model first, as the real archive has it.
    std::sort(entries.begin(), entries.end(),
              [](const ArchiveEntry &a, const ArchiveEntry &b) { return a.name < b.name; });
    return entries;
}

QByteArray fixture_model_archive(qint64 padding)
{
    QList<ArchiveEntry> entries = fixture_model_entries();
    // Inserted before the last entry: of three entries, the one at index 2 moves to 3. The fixture
    // must hold at least one file, or the index would be -1. The entry keeps the default
    // compression, whatever its size.
    if (padding > 0)
        entries.insert(entries.size() - 1, {QStringLiteral("onnx/padding.bin"), QByteArray(padding, '\0')});
    return zip_archive(entries);
}
