// Stores and models on the paths a benchmark is given or makes, handed to
// the services directly (no HOME of their own).
#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

namespace bench {

/// MODEL_DIR as a benchmark's command line gives it, made absolute. Fails
/// with an Error when it holds no model file (services/model_layout.h).
QString model_dir_argument(const QString &argument);

/// Removes a store's file and the engine's files beside it (-wal, -shm,
/// -journal), so that the next store there starts empty.
void remove_store_files(const QString &db_path);

/// The bytes of a store's file and its -wal file.
qint64 store_bytes(const QString &db_path);

/// A fresh temporary directory, removed with this object, and the path a
/// store takes in it as in a data directory (Configuration::in_data_dir).
class ScratchStore
{
public:
    /// In `parent`, by default the system's temporary directory.
    explicit ScratchStore(const QString &parent = QDir::tempPath());

    QString db_path() const { return path; }

private:
    QTemporaryDir dir;
    QString path;
};

} // namespace bench
