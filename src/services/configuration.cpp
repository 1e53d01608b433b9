// The configuration from the platform and the environment
// (services/configuration.h).
#include "services/configuration.h"

#include "base/error.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "services/model_layout.h"

#include "orvinta_build_settings.h"

#include <QDir>

namespace {

// Starts with a slash because it is appended straight to a directory name.
const QString SETTINGS_FILE_NAME = QStringLiteral("/Orvinta.conf");

QString setting(const char *environment_variable, const char *built_in)
{
    const QByteArray value = qgetenv(environment_variable);
    // qgetenv gives an empty array for an unset variable too, so setting one to nothing keeps the
    // built-in value.
    if (!value.isEmpty())
        return QString::fromUtf8(value);
    return QString::fromUtf8(built_in);
}

// A failure to find the executable's directory does not stop in_data_dir; a bare relative name
// stands in.
QString version_file_beside_executable()
{
    try {
        return platform::executable_dir() + QStringLiteral("/version.json");
    } catch (const Error &) {
        // Reading the version then fails, naming the file it looked for.
        return QStringLiteral("version.json");
    }
}

} // namespace

QString UPDATE_URL()
{
    return setting("ORVINTA_UPDATE_URL", ORVINTA_DEFAULT_UPDATE_URL);
}

QString MODEL_URL()
{
    return setting("ORVINTA_MODEL_URL", ORVINTA_DEFAULT_MODEL_URL);
}

Configuration Configuration::in_data_dir(const QString &data_dir)
{
    Configuration configuration;
    configuration.data_dir = data_dir;
    configuration.models_dir = data_dir + QStringLiteral("/models");
    configuration.model_dir = model_layout::model_dir_in(configuration.models_dir);
    // Only db_path is built from this: with data_dir d and current directory /w it is
    // /w/d/orvinta.db, while models_dir stays d/models.
    const QString absolute_data_dir =
        QDir::isRelativePath(data_dir) ? platform::current_dir() + QLatin1Char('/') + data_dir : data_dir;
    configuration.db_path = absolute_data_dir + QStringLiteral("/orvinta.db");
    configuration.version_file = version_file_beside_executable();
    configuration.update_download_path = platform::downloads_dir() + QStringLiteral("/Orvinta-Update.dmg");
    configuration.pdf_reader = platform::helper_program(QStringLiteral("orvinta-pdf-text"));
    configuration.settings_file = data_dir + SETTINGS_FILE_NAME;
    return configuration;
}

Configuration Configuration::from_environment()
{
    Configuration configuration = in_data_dir(platform::app_data_dir());
    configuration.settings_file = platform::app_config_dir() + SETTINGS_FILE_NAME;
    // Order matters: both members are QString, so swapping them would compile and send the update
    // check to the model's address.
    configuration.endpoints = {UPDATE_URL(), MODEL_URL()};
    return configuration;
}

// The reference is to this object: called on a temporary, it dangles after the full expression, so
// copy what is needed.
const Configuration &Configuration::make_data_dir() const
{
    platform::make_private_directory(data_dir);
    return *this;
}
