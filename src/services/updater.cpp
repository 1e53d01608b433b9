#include "services/updater.h"

#include "base/error.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "services/embedder.h"
#include "services/http.h"
#include "services/model_layout.h"
#include "services/storage.h"
#include "services/version.h"
#include "services/zip_archive.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QScopeGuard>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace {

constexpr std::int64_t BLOCK_SIZE = 8192;

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr qsizetype MANIFEST_LIMIT = 1 << 20;

enum class Transfer { Complete, Stopped };

QString megabytes(std::uint64_t bytes)
{
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

// Fetches `url` into the file at `path` in blocks of BLOCK_SIZE, reporting
// block 0 when the response has arrived and every block once written, each
// wait for the next byte at most `read_timeout`. The
// file is created or emptied only once a successful response has arrived.
// A declared length must fit in the free space, and the body may not run
// past it; a body without one may not run past `undeclared_limit` bytes.
Transfer transfer(const QString &url, const QString &path, std::chrono::milliseconds read_timeout,
                  const BlockCallback &report, const StopCheck &should_stop, std::int64_t undeclared_limit = std::numeric_limits<std::int64_t>::max())
{
    const http::Request::StopCheck stop_requested = [&] { return should_stop && should_stop(); };
    // Unbuffered, so that a full disk fails on the block that hit it.
    QFile file;
    std::int64_t total_size = -1;
    std::int64_t received = 0;
    std::int64_t block_num = 0;
    // libcurl hands over pieces of any size; they are regrouped here so that
    // blocks, their numbering and the reports are exactly 8192 bytes apiece.
    std::array<char, BLOCK_SIZE> pending;
    std::size_t pending_size = 0;

    const auto write_block = [&](const char *data, std::size_t size) {
        if (stop_requested())
            return false;
        if (total_size >= 0 && received + std::int64_t(size) > total_size)
            throw Error(QStringLiteral("the server sent more than the %1 bytes it declared").arg(total_size));
        if (total_size < 0 && received + std::int64_t(size) > undeclared_limit)
            throw Error(QStringLiteral("the server sent more than %1 MB without declaring a length")
                            .arg(megabytes(std::uint64_t(undeclared_limit))));
        platform::write_all(file, path, data, std::int64_t(size));
        received += std::int64_t(size);
        ++block_num;
        if (report)
            report(block_num, BLOCK_SIZE, total_size);
        return true;
    };

    const auto on_head = [&](const http::ResponseHead &head) {
        platform::open_file(file, path, QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered);
        // The answer came, but the request fails with libcurl's words for it.
        if (head.refused)
            return false;
        if (head.content_length_malformed)
            throw Error(QStringLiteral("the server declared a length that is not a whole number"));
        total_size = head.content_length;
        // Refused now rather than once the disk is full.
        if (total_size > 0) {
            const std::uint64_t available = platform::free_space(path.left(path.lastIndexOf(QLatin1Char('/'))));
            if (std::uint64_t(total_size) > available)
                throw Error(QStringLiteral("Not enough free disk space for the download: %1 MB needed, %2 MB free")
                                .arg(megabytes(std::uint64_t(total_size)), megabytes(available)));
        }
        if (stop_requested())
            return false;
        if (report)
            report(0, BLOCK_SIZE, total_size);
        return true;
    };

    const auto on_body = [&](const char *data, std::size_t size) {
        while (size > 0) {
            if (pending_size == 0 && size >= std::size_t(BLOCK_SIZE)) {
                if (!write_block(data, BLOCK_SIZE))
                    return false;
                data += BLOCK_SIZE;
                size -= BLOCK_SIZE;
                continue;
            }
            const std::size_t take = std::min(std::size_t(BLOCK_SIZE) - pending_size, size);
            std::copy_n(data, take, pending.data() + pending_size);
            pending_size += take;
            data += take;
            size -= take;
            if (pending_size == std::size_t(BLOCK_SIZE)) {
                pending_size = 0;
                if (!write_block(pending.data(), BLOCK_SIZE))
                    return false;
            }
        }
        return true;
    };

    http::Request request(url, {read_timeout, std::chrono::milliseconds(0)});
    http::Ending ending;
    try {
        ending = request.run(on_head, on_body, should_stop ? stop_requested : http::Request::StopCheck());
    } catch (const Error &) {
        // The bytes that did arrive stay in the file.
        if (file.isOpen() && pending_size > 0)
            file.write(pending.data(), qint64(pending_size));
        throw;
    }
    if (ending == http::Ending::Stopped)
        return Transfer::Stopped;
    // The end of the body (or of the connection) completes the last block.
    if (pending_size > 0 && !write_block(pending.data(), pending_size))
        return Transfer::Stopped;
    file.close();
    if (total_size >= 0 && received < total_size)
        throw Error(QString::asprintf("retrieval incomplete: got only %lld out of %lld bytes",
                                      static_cast<long long>(received), static_cast<long long>(total_size)));
    return Transfer::Complete;
}

// The model is unpacked into UNPACKING beside the model directory and takes
// its place only once every entry is written and checked, so the model
// directory only ever holds a complete unpack, whenever the process ends.
// REPLACED holds the earlier model directory between the two renames.
const QString UNPACKING_SUFFIX = QStringLiteral(".unpacking");
const QString REPLACED_SUFFIX = QStringLiteral(".replaced");

// The files the embedder loads; an unpack without them would make every
// later start fail.
const std::array<QString, 2> MODEL_FILES{model_layout::model_file_name(), model_layout::tokenizer_file_name()};

// Removes what an install that ended early left beside the model directory.
// Ended between its two renames, the earlier model directory goes back.
void tidy_unfinished_install(const QString &dest_dir)
{
    const QString model_dir = model_layout::model_dir_in(dest_dir);
    platform::remove_tree(model_dir + UNPACKING_SUFFIX);
    const QString replaced = model_dir + REPLACED_SUFFIX;
    if (platform::file_kind(replaced) != platform::FileKind::Missing
        && platform::file_kind(model_dir, false) == platform::FileKind::Missing)
        platform::rename_path(replaced, model_dir);
    else
        platform::remove_tree(replaced);
}

// Removes a model archive that is of no further use; one that cannot be
// removed is tried again at the next start.
void discard_archive(const QString &path) noexcept
{
    try {
        platform::remove_tree(path);
    } catch (const std::exception &) {
    }
}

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

// Unpacks `archive` into a new directory and puts it in the model
// directory's place once it holds a model that loads: the model directory
// then holds what the archive holds, and nothing of the earlier one. On any
// failure, and when stopped (no value), the model directory is as it was.
std::optional<InstalledModel> install_model(const ZipArchive &archive, const QString &dest_dir,
                                            const std::function<bool()> &stop_requested,
                                            const Updater::InstallProgress &progress)
{
    const QString model_dir = model_layout::model_dir_in(dest_dir);
    const QString unpacking = model_dir + UNPACKING_SUFFIX;
    const QString replaced = model_dir + REPLACED_SUFFIX;
    tidy_unfinished_install(dest_dir);

    const std::uint64_t needed = archive.unpacked_size();
    const std::uint64_t available = platform::free_space(dest_dir);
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
    const bool unpacked = archive.extract_to(unpacking, [&](std::uint64_t written) {
        if (progress)
            progress(Updater::InstallStage::Unpacking, written, needed);
        return !stop_requested();
    });
    if (!unpacked)
        return std::nullopt;
    for (const QString &file : MODEL_FILES) {
        if (platform::file_kind(unpacking + QLatin1Char('/') + file) != platform::FileKind::Regular)
            throw Error(QStringLiteral("The model archive holds no file %1").arg(file));
    }
    if (stop_requested())
        return std::nullopt;
    if (progress)
        progress(Updater::InstallStage::Loading, needed, needed);
    // The loaded model keeps what it read: the directory may be renamed
    // under it.
    InstalledModel model = load_checked(unpacking);
    if (stop_requested())
        return std::nullopt;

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
    discard.dismiss();
    try {
        platform::remove_tree(replaced);
    } catch (const Error &) {
        // The model is in place; the next start or install removes the rest.
    }
    return model;
}

// What counts as no version at all: missing, null, false, zero, or an empty
// text, array or object.
bool is_empty(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return true;
    case QJsonValue::Bool:
        return !value.toBool();
    case QJsonValue::Double:
        return value.toDouble() == 0.0;
    case QJsonValue::String:
        return value.toString().isEmpty();
    case QJsonValue::Array:
        return value.toArray().isEmpty();
    case QJsonValue::Object:
        return value.toObject().isEmpty();
    }
    return true;
}

// The longest version a release could carry; anything longer is no version.
constexpr qsizetype MAX_VERSION_CHARACTERS = 100;

// A version is one short line: a longer text, a control character or a
// line break cannot name a release, and the question box would lay it out
// for half a minute or push its buttons off the screen.
bool is_plausible_version(const QString &version)
{
    qsizetype characters = 0;
    for (qsizetype i = 0; i < version.size(); ++i) {
        const QChar c = version.at(i);
        if (c.isHighSurrogate() && i + 1 < version.size() && version.at(i + 1).isLowSurrogate())
            ++i;
        if (++characters > MAX_VERSION_CHARACTERS)
            return false;
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return false;
    }
    return true;
}

// A text stays itself; any other value is carried as its compact JSON, so
// a number 2 becomes "2" (and never equals a running version "2").
QString as_text(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

} // namespace

void Updater::report_progress(const ProgressCallback &progress_callback, std::int64_t block_num,
                              std::int64_t block_size, std::int64_t total_size)
{
    if (!progress_callback || total_size <= 0)
        return;
    const std::int64_t downloaded = block_num * block_size;
    // Integer division of non-negative numbers truncates like the real one.
    const std::int64_t percent = std::min<std::int64_t>(100, downloaded * 100 / total_size);
    progress_callback(int(percent), downloaded, total_size);
}

UpdateInfo Updater::read_manifest(const QByteArray &body, const std::function<QString()> &running_version)
{
    try {
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8.decode(body);
        if (utf8.hasError())
            return {};
        QJsonParseError parse_error;
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parse_error);
        if (parse_error.error != QJsonParseError::NoError || !document.isObject())
            return {};
        const QJsonObject manifest = document.object();

        const QJsonValue version = manifest.value(QStringLiteral("version"));
        if (is_empty(version))
            return {};
        const QString version_text = as_text(version);
        if (!is_plausible_version(version_text))
            return {};
        const QString running = running_version();
        if (version.isString() && version_text == running)
            return {};

        UpdateInfo info;
        info.available = true;
        info.version = version_text;
        const QJsonValue url = manifest.value(QStringLiteral("url"));
        if (!url.isUndefined() && !url.isNull())
            info.url = as_text(url);
        return info;
    } catch (const std::exception &) {
        // A version file that cannot be read is no update either.
        return {};
    }
}

Updater::Updater()
    : Updater(Configuration::from_environment())
{
}

Updater::Updater(const Configuration &configuration)
    : endpoints(configuration.endpoints)
    , timeouts(configuration.timeouts)
    , version_file(configuration.version_file)
    , update_download_path(configuration.update_download_path)
{
}

UpdateInfo Updater::check_for_updates() const
{
    try {
        const std::chrono::milliseconds limit = timeouts.update_check;
        QByteArray body;
        http::Request request(endpoints.update_url, {limit, limit});
        const http::Ending ending = request.run([](const http::ResponseHead &head) { return !head.content_length_malformed; },
                                                [&](const char *data, std::size_t size) {
                                                    if (body.size() + qsizetype(size) > MANIFEST_LIMIT)
                                                        return false;
                                                    body.append(data, qsizetype(size));
                                                    return true;
                                                });
        if (ending != http::Ending::Complete)
            return {};
        return read_manifest(body, [this] { return get_version(version_file); });
    } catch (const std::exception &) {
        // A failed check is an answer without update; nothing is reported.
        return {};
    }
}

QString Updater::download_update(const QString &url, const BlockCallback &callback) const
{
    transfer(url, update_download_path, timeouts.transfer, callback, {});
    return update_download_path;
}

void Updater::discard_unfinished_install(const QString &dest_dir) const noexcept
{
    try {
        tidy_unfinished_install(dest_dir);
    } catch (const std::exception &) {
        // Left beside the model directory it harms nothing; the next
        // install tries again and reports what stands in its way.
    }
    // Only a download that was cut short (the process killed) leaves its
    // archive; it is of no use to the next one, which starts afresh.
    discard_archive(dest_dir + QStringLiteral("/models.zip"));
}

std::optional<InstalledModel> Updater::install_model_archive(const QString &archive_path, const QString &dest_dir,
                                                             const StopCheck &should_stop,
                                                             const InstallProgress &progress) const
{
    const ZipArchive archive(archive_path, ZipArchive::Mode::Read);
    platform::make_private_directory(dest_dir);
    return install_model(archive, dest_dir, [&] { return should_stop && should_stop(); }, progress);
}

std::optional<InstalledModel> Updater::download_models(const QString &dest_dir,
                                                       const ProgressCallback &progress_callback,
                                                       const StopCheck &should_stop,
                                                       const InstallProgress &install_progress) const
{
    // Without an address libcurl would fail with a text about a malformed
    // address, after the directory was made. A packaged build without a
    // packager's address ends here: the window shows this text to the user,
    // so it says what to do rather than what is missing.
    const QString url = endpoints.model_url;
    if (url.isEmpty())
        throw Error(QStringLiteral(
            "This copy of Orvinta has no address to download the model from. Install a model archive instead "
            "(a ZIP file with onnx/model_q4.onnx and tokenizer.json): close Orvinta, then run "
            "\"orvinta --install-model ARCHIVE\" in a terminal, with the archive's path for ARCHIVE."));
    platform::make_private_directory(dest_dir);
    const QString archive_path = dest_dir + QStringLiteral("/models.zip");
    // Whatever ends the download before the model is installed, the archive
    // goes: a partial one is of no use to the next attempt, which starts
    // afresh, and a stale one may be large.
    auto remove_archive = qScopeGuard([&] { discard_archive(archive_path); });
    const Transfer ending = transfer(
        url, archive_path, timeouts.transfer,
        [&](std::int64_t block_num, std::int64_t block_size, std::int64_t total_size) {
            report_progress(progress_callback, block_num, block_size, total_size);
        },
        should_stop, MODEL_ARCHIVE_LIMIT);
    if (ending == Transfer::Stopped)
        return std::nullopt;
    std::optional<InstalledModel> model = install_model_archive(archive_path, dest_dir, should_stop, install_progress);
    if (!model)
        return std::nullopt;
    remove_archive.dismiss();
    platform::remove_tree(archive_path);
    return model;
}
