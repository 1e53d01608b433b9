// Stores and models on a benchmark's own paths
// (bench/support/scratch_store.h).
#include "bench/support/scratch_store.h"

#include "base/error.h"
#include "services/configuration.h"
#include "services/model_layout.h"

#include <QFile>
#include <QFileInfo>

namespace bench {

// Checks a model directory and manages the files of a benchmark's store. A ScratchStore makes its
// directory first and then takes the database path inside it from Configuration; both problems, a
// missing model file and a failed directory, surface as an Error.
QString model_dir_argument(const QString &argument)
{
    const QString model_dir = QFileInfo(argument).absoluteFilePath();
    if (!QFileInfo::exists(model_layout::model_file(model_dir)))
        throw Error(QStringLiteral("no %1 in %2").arg(model_layout::model_file_name(), argument));
    return model_dir;
}

void remove_store_files(const QString &db_path)
{
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(db_path + QLatin1String(suffix));
}

qint64 store_bytes(const QString &db_path)
{
    qint64 bytes = 0;
    // Recent writes can still sit in the -wal file, so the main file alone would give too small a
    // size.
    for (const char *suffix : {"", "-wal"}) {
        const QFileInfo info(db_path + QLatin1String(suffix));
        if (info.exists())
            bytes += info.size();
    }
    return bytes;
}

ScratchStore::ScratchStore(const QString &parent)
    : dir(parent + QStringLiteral("/bench-store-XXXXXX"))
{
    // QTemporaryDir reports failure through isValid() and does not throw, so this comes before any
    // path is built on it.
    if (!dir.isValid())
        throw Error(QStringLiteral("cannot create a scratch directory: ") + dir.errorString());
    path = Configuration::in_data_dir(dir.path()).db_path;
}

} // namespace bench
