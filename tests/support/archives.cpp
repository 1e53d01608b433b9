#include "support/archives.h"

#include "services/zip_archive.h"
#include "support/testing.h"

#include <QTemporaryDir>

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

QByteArray fixture_model_archive(qint64 padding)
{
    const QString source = fixture_model_dir();
    QList<ArchiveEntry> entries{
        {QStringLiteral("onnx/model_q4.onnx"), read_file(source + QStringLiteral("/onnx/model_q4.onnx"))}};
    if (padding > 0)
        entries.append({QStringLiteral("onnx/padding.bin"), QByteArray(padding, '\0')});
    entries.append({QStringLiteral("tokenizer.json"), read_file(source + QStringLiteral("/tokenizer.json"))});
    return zip_archive(entries);
}
