// The core of the test helpers: fixtures, scratch configurations, a
// temporary HOME, files and links.
#pragma once

#include "base/error.h"
#include "services/configuration.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

/// Paths of the committed fixtures.
QString fixtures_dir();
/// A model directory fixture: "good", "external", "one_output", "renamed_inputs",
/// "swapped_outputs", or one whose tokenizer.json makes the tokenizers library
/// panic: "charsmap_panics_at_load", "charsmap_panics_at_encode",
/// "split_over_retry_limit" (on a long run of "a"); or one whose vectors the
/// store may not take: "widest_vectors" (65,536 values, the most it holds),
/// "too_wide_vectors" (65,537), "empty_vectors", "nan_vectors",
/// "infinite_vectors", "nan_for_tilde" (NaN for a text with a "~").
QString fixture_model_dir(const QString &name = QStringLiteral("good"));

/// Copies a fixture model into the model directory `model_dir`.
void install_fixture_model(const QString &model_dir, const QString &fixture = QStringLiteral("good"));

/// Copies the "good" fixture model into `model_dir` with one more vocabulary
/// token of `characters` letters, which no test text matches: only the
/// length of the tokenizer's longest token changes.
void install_model_with_a_long_token(const QString &model_dir, qint64 characters);

/// Time-outs short enough for a test to wait out a server that stalls.
inline constexpr Timeouts SHORT_TIMEOUTS{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)};

/// Orvinta's files in a fresh temporary directory, for services and windows
/// built on them directly; the environment is left alone. The data
/// directory "data" (not created), the version file "version.json" (version
/// 1.0.0), the update download in "Downloads", the settings file
/// "config/Orvinta.conf" (not created), no endpoint (nothing reaches the
/// network until a test sets one) and SHORT_TIMEOUTS.
class ScratchConfiguration
{
public:
    ScratchConfiguration();
    ScratchConfiguration(const ScratchConfiguration &) = delete;
    ScratchConfiguration &operator=(const ScratchConfiguration &) = delete;

    QString path() const { return dir.path(); }
    /// Copies a fixture model into the model directory.
    void install_model(const QString &fixture = QStringLiteral("good")) const;

    /// The configuration on this directory; a test points its endpoints or
    /// its time-outs elsewhere as it needs.
    Configuration configuration;

private:
    QTemporaryDir dir;
};

/// Points HOME at a fresh temporary directory (and clears XDG_DATA_HOME and
/// XDG_CONFIG_HOME) for its lifetime, so nothing a test does reaches the
/// real account.
class TemporaryHome
{
public:
    TemporaryHome();
    ~TemporaryHome();
    TemporaryHome(const TemporaryHome &) = delete;
    TemporaryHome &operator=(const TemporaryHome &) = delete;

    QString path() const { return dir.path(); }
    /// The application data directory under this HOME.
    QString app_data_dir() const;
    /// Copies a fixture model into the model directory under this HOME.
    void install_model(const QString &fixture = QStringLiteral("good")) const;
    /// Points HOME at a new directory in this one whose name is not UTF-8
    /// ("h" 0xE9 "me"), removed with this object, and gives its bytes.
    QByteArray move_to_a_name_that_is_not_utf8();

private:
    QTemporaryDir dir;
    QByteArray odd_home;
    QByteArray saved_home;
    QMap<QByteArray, QByteArray> saved_xdg; // the XDG variables that were set
};

/// The desktop's own opener for the object's lifetime, looked up on a PATH
/// that holds nothing but `script` as xdg-open (nothing at all when
/// `script` is null); the test seam of platform/browser.h is cleared, and a
/// test that set it sets it again.
class OpenerOnPath
{
public:
    explicit OpenerOnPath(const QByteArray &script);
    ~OpenerOnPath();
    OpenerOnPath(const OpenerOnPath &) = delete;
    OpenerOnPath &operator=(const OpenerOnPath &) = delete;

private:
    QTemporaryDir bin;
    QByteArray saved_path;
};

/// Writes `content` to `path`, creating parent directories.
void write_file(const QString &path, const QByteArray &content);

/// The whole content of `path`; empty when it cannot be read.
QByteArray read_file(const QString &path);

/// Every file below `directory`, by its path relative to it, with its content.
QMap<QString, QByteArray> file_tree(const QString &directory);

/// A symbolic link at `link` to `target`, which is stored as given (relative
/// ones included).
void make_link(const QString &target, const QString &link);

/// The text of the Error that `action` throws; empty when it throws none.
template<typename Action>
QString error_text(Action &&action)
{
    try {
        action();
    } catch (const Error &error) {
        return error.text();
    }
    return QString();
}
