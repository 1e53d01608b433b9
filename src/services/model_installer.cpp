// Installing a model archive with its atomic replace of the model directory.
#include "services/model_installer.h"

#include "base/error.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "services/model_layout.h"
#include "services/storage.h"
#include "services/zip_archive.h"

#include <QScopeGuard>

#include <array>
#include <exception>
#include <vector>

namespace {

// The model is unpacked into UNPACKING beside the model directory and takes
// its place only once every entry is written and checked, so the model
// directory only ever holds a complete unpack, whenever the process ends.
// REPLACED holds the earlier model directory between the two renames.
const QString UNPACKING_SUFFIX = QStringLiteral(".unpacking");
const QString REPLACED_SUFFIX = QStringLiteral(".replaced");

// The files the embedder loads; an unpack without them would make every
// later start fail.
const std::array<QString, 2> MODEL_FILES{model_layout::model_file_name(), model_layout::tokenizer_file_name()};

// Loads the model in `model_dir` as the window does when it brings the
// embedder up, probe embedding included, and asks the store whether it can
// keep the model's vectors: a model that fails here, once installed, would
// make every later start fail. The model loaded is the one the window then
// takes, so that it is not loaded twice.
InstalledModel load_checked(const QString &model_dir)
{
    InstalledModel model;
    std::vector<float> probe;
    try {
        model.embedder = std::make_unique<Embedder>(model_dir);
        probe = model.embedder->embed(QStringLiteral("test"));
    } catch (const std::exception &error) {
        throw Error(QStringLiteral("The model in the archive cannot be loaded: %1")
                        .arg(failure_text(std::current_exception())));
    }
    try {
        model.dimension = DocumentStorage::dimension_for(probe);
    } catch (const Error &error) {
        throw Error(QStringLiteral("The model in the archive cannot be used: %1").arg(error.text()));
    }
    return model;
}

} // namespace

ModelInstaller::ModelInstaller(const QString &models_dir)
    : models_dir(models_dir)
    , archive(models_dir + QStringLiteral("/models.zip"))
    , model_dir(model_layout::model_dir_in(models_dir))
    , unpacking(model_dir + UNPACKING_SUFFIX)
    , replaced(model_dir + REPLACED_SUFFIX)
{
}

void ModelInstaller::make_models_dir() const
{
    platform::make_private_directory(models_dir);
}

// On any failure, and when stopped (no value), the model directory is as it
// was and the unpack is gone.
std::optional<InstalledModel> ModelInstaller::install(const QString &archive_path, std::stop_token stop,
                                                      const InstallProgress &progress) const
{
    const ZipArchive zip(archive_path);
    make_models_dir();
    tidy_unfinished();

    const std::uint64_t needed = zip.unpacked_size();
    const std::uint64_t available = platform::free_space(models_dir);
    if (needed > available)
        throw Error(QStringLiteral("Not enough free disk space to unpack the models: %1 MB needed, %2 MB free")
                        .arg(megabytes(needed), megabytes(available)));

    platform::make_private_directory(unpacking);
    auto discard = qScopeGuard([&] {
        try {
            platform::remove_tree(unpacking);
        } catch (const std::exception &) {
            // The next start or install removes it.
        }
    });
    const bool unpacked = zip.extract_to(unpacking, stop, [&](std::uint64_t written) {
        if (progress)
            progress(InstallStage::Unpacking, written, needed);
    });
    if (!unpacked)
        return std::nullopt;
    for (const QString &file : MODEL_FILES) {
        if (platform::file_kind(unpacking + QLatin1Char('/') + file) != platform::FileKind::Regular)
            throw Error(QStringLiteral("The model archive holds no file %1").arg(file));
    }
    if (stop.stop_requested())
        return std::nullopt;
    if (progress)
        progress(InstallStage::Loading, needed, needed);
    // The loaded model keeps what it read: the directory may be renamed
    // under it.
    InstalledModel model = load_checked(unpacking);
    if (stop.stop_requested())
        return std::nullopt;

    replace_model_dir();
    discard.dismiss();
    return model;
}

void ModelInstaller::replace_model_dir() const
{
    const bool had_model_dir = platform::file_kind(model_dir, false) != platform::FileKind::Missing;
    if (had_model_dir)
        platform::rename_path(model_dir, replaced);
    try {
        platform::rename_path(unpacking, model_dir);
    } catch (const Error &) {
        if (had_model_dir)
            platform::rename_path(replaced, model_dir);
        throw;
    }
    try {
        platform::remove_tree(replaced);
    } catch (const Error &) {
        // The model is in place; the next start or install removes the rest.
    }
}

void ModelInstaller::tidy_unfinished() const
{
    platform::remove_tree(unpacking);
    if (platform::file_kind(replaced) != platform::FileKind::Missing
        && platform::file_kind(model_dir, false) == platform::FileKind::Missing)
        platform::rename_path(replaced, model_dir);
    else
        platform::remove_tree(replaced);
}

void ModelInstaller::remove_archive() const
{
    platform::remove_tree(archive);
}

void ModelInstaller::discard_archive() const noexcept
{
    try {
        remove_archive();
    } catch (const std::exception &) {
    }
}

void ModelInstaller::discard_unfinished() const noexcept
{
    try {
        tidy_unfinished();
    } catch (const std::exception &) {
        // Left beside the model directory it harms nothing; the next
        // install tries again and reports what stands in its way.
    }
    // Only a download that was cut short (the process killed) leaves its
    // archive; it is of no use to the next one, which starts afresh.
    discard_archive();
}
