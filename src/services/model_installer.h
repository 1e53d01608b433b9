// Installing a model archive: unpacked beside the model directory, checked
// by loading it, and put in the model directory's place by renaming, so
// that the model directory only ever holds a whole model that loads.
#pragma once

#include "services/embedder.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

/// The model that an install has put in place, as its check loaded it: an
/// embedder ready to embed, and the length of its vectors, which the store
/// can keep.
struct InstalledModel
{
    std::unique_ptr<Embedder> embedder;
    int dimension = 0;
};

enum class InstallStage {
    Unpacking, ///< bytes unpacked so far of the bytes the archive declares
    Loading,   ///< the unpacked model is being loaded and checked
};
/// How far an install has got; called on the installing thread.
using InstallProgress = std::function<void(InstallStage stage, std::uint64_t unpacked, std::uint64_t total)>;

/// Installs models into one models directory, whose places it works out
/// once: the archive a download leaves there, the model directory
/// (services/model_layout.h), the unpack beside it and, between two renames,
/// the earlier model directory.
class ModelInstaller
{
public:
    explicit ModelInstaller(const QString &models_dir);

    /// models_dir/models.zip: where a download puts the model archive.
    const QString &archive_path() const { return archive; }

    /// Creates the models directory with any missing parents, its owner's
    /// alone (platform/private_files.h). Fails with an Error carrying the
    /// system's description.
    void make_models_dir() const;

    /// Installs the model archive at `archive_path` into the model
    /// directory, the way every model gets there: the archive is unpacked
    /// into a new directory beside the model directory (when the disk has
    /// room for what it declares; directories 0700, files 0600), which must
    /// then hold the model's two files and load as the embedder loads them,
    /// the probe text "test" embedded, its vector one the store can keep;
    /// only then does it take the model directory's place, so that the model
    /// directory holds exactly what the archive holds, nothing of an earlier
    /// model. Fails with an Error carrying a text, and stops once a stop is
    /// requested on `stop` (between the pieces of the unpack and before the
    /// model directory is replaced); either way the model
    /// directory is as it was and the unpack is removed. The archive itself
    /// is left alone. Returns the model as the check loaded it, or no value
    /// when stopped.
    std::optional<InstalledModel> install(const QString &archive_path, std::stop_token stop,
                                          const InstallProgress &progress) const;

    /// Removes the archive at archive_path(); nothing there is no error.
    /// Fails with an Error carrying the system's description.
    void remove_archive() const;
    /// remove_archive, for an archive of no further use: one that cannot be
    /// removed is tried again at the next start. Never fails.
    void discard_archive() const noexcept;

    /// Removes what an install or a download that ended early (the process
    /// killed while unpacking, say) left: the archive, and the unpack beside
    /// the model directory, which is always either a complete model or as it
    /// was. Never fails.
    void discard_unfinished() const noexcept;

private:
    /// Removes the unpack; an install that ended between its two renames
    /// gets the earlier model directory back.
    void tidy_unfinished() const;
    /// Puts the checked unpack in the model directory's place.
    void replace_model_dir() const;

    QString models_dir;
    QString archive;
    QString model_dir;
    QString unpacking;
    QString replaced;
};
