#include "support/archives.h"

#include "services/zip_archive.h"
#include "support/testing.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>

#include <algorithm>

QByteArray zip_archive(const QList<ArchiveEntry> &entries)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("built.zip"));
    ZipArchive archive(path, ZipArchive::Mode::Create);
    for (const ArchiveEntry &entry : entries) {
        switch (entry.kind) {
        case ArchiveEntry::File:
            archive.add_file(entry.name, entry.content,
                             entry.stored ? ZipArchive::Compression::Store : ZipArchive::Compression::Default);
            break;
        case ArchiveEntry::Directory:
            archive.add_directory(entry.name);
            break;
        case ArchiveEntry::Symlink:
            archive.add_symlink(entry.name, entry.content);
            break;
        }
    }
    archive.close();
    return read_file(path);
}

QList<ArchiveEntry> fixture_model_entries(const QString &fixture, bool stored)
{
    const QDir source(fixture_model_dir(fixture));
    QList<ArchiveEntry> entries;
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
    if (padding > 0)
        entries.insert(entries.size() - 1, {QStringLiteral("onnx/padding.bin"), QByteArray(padding, '\0')});
    return zip_archive(entries);
}
