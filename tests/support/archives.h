// ZIP archives built for tests and benchmarks: entries of any name and kind,
// and the fixture model packed as the model archive.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

/// One entry of a ZIP archive built for a test.
struct ArchiveEntry
{
    enum Kind { File, Directory, Symlink };
    QString name;
    /// A file's bytes, or a link's target.
    QByteArray content;
    Kind kind = File;
    /// Stored rather than compressed: the archive's size then follows the
    /// content's byte for byte.
    bool stored = false;
};

/// The bytes of a ZIP archive of `entries`, in this order.
QByteArray zip_archive(const QList<ArchiveEntry> &entries);

/// The files of a fixture model (see fixture_model_dir) as entries at the
/// archive's root, stored or compressed.
QList<ArchiveEntry> fixture_model_entries(const QString &fixture = QStringLiteral("good"), bool stored = false);

/// The fixture model packed as the model archive, its files at the root.
/// With `padding`, a file of that many zero bytes comes between the model
/// and the tokenizer: it packs small and takes a while to unpack.
QByteArray fixture_model_archive(qint64 padding = 0);
