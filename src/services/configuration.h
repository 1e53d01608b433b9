// Where Orvinta's files live, which servers it asks and how long it waits:
// decided once at start and handed down.
#pragma once

#include <QString>

#include <chrono>

/// The address of the update manifest: the build's default
/// (ORVINTA_DEFAULT_UPDATE_URL) unless ORVINTA_UPDATE_URL replaces it for
/// this run.
QString UPDATE_URL();

/// The address of the model archive: the build's default
/// (ORVINTA_DEFAULT_MODEL_URL) unless ORVINTA_MODEL_URL replaces it for this
/// run. It carries an access token: never show, print or log it.
QString MODEL_URL();

/// The two servers the updater asks.
struct Endpoints
{
    QString update_url;
    /// Carries an access token: never show, print or log it.
    QString model_url;
};

/// How long the updater waits on the network.
struct Timeouts
{
    /// The whole update check. It runs on the window thread, at start-up
    /// even before the window is shown, so it may hold the window only
    /// briefly: plenty for a tiny manifest and short enough to wait.
    std::chrono::milliseconds update_check{5000};
    /// The longest wait for the next byte of a download. Generous, because
    /// the model comes over whatever network the user has, and yet a dead
    /// server (or a cancel that waits for the next block) ends within half a
    /// minute.
    std::chrono::milliseconds transfer{30000};
};

/// Where Orvinta's files live and which servers it asks: decided once at
/// start from the environment and the platform, and handed to whatever needs
/// a part of it. Building one creates nothing.
struct Configuration
{
    /// The application data directory (platform/paths.h).
    QString data_dir;
    /// data_dir/models: the directory a model download fills.
    QString models_dir;
    /// The model directory inside models_dir (services/model_layout.h).
    QString model_dir;
    /// data_dir/orvinta.db, absolute.
    QString db_path;
    /// version.json beside the executable.
    QString version_file;
    /// Where an update download goes: ~/Downloads/Orvinta-Update.dmg.
    QString update_download_path;
    /// The PDF reader's helper program (platform::helper_program).
    QString pdf_reader;
    /// Orvinta's settings file (services/settings.h): Orvinta.conf in the
    /// platform's directory for settings (platform::app_config_dir).
    QString settings_file;
    Endpoints endpoints;
    Timeouts timeouts;

    /// Orvinta's own files below `data_dir` (the settings file too), the
    /// version file and the PDF reader beside the executable, the usual
    /// time-outs and no endpoint:
    /// an update check answers that there is none, a model download fails
    /// for want of an address.
    static Configuration in_data_dir(const QString &data_dir);

    /// in_data_dir of the platform's application data directory, with the
    /// platform's settings file and the endpoints UPDATE_URL and MODEL_URL.
    static Configuration from_environment();

    /// Creates the data directory with any missing parents, its owner's
    /// alone (platform/private_files.h); an existing one is no error.
    /// Returns this configuration, so that a path can be taken from it.
    /// Fails with an Error carrying the system's description.
    const Configuration &make_data_dir() const;
};
