// The settings file, read and written (services/settings.h).
#include "services/settings.h"

#include "base/error.h"
#include "base/file_name.h"
#include "platform/private_files.h"

#include <QFile>
#include <QSettings>

#include <utility>

namespace {

const QString LAST_FOLDER = QStringLiteral("last_folder");

} // namespace

Settings::Settings(QString file)
    : file(std::move(file))
{
}

QString Settings::last_folder() const
{
    const QSettings settings(file, QSettings::IniFormat);
    return decode_file_name(settings.value(LAST_FOLDER).toByteArray());
}

void Settings::set_last_folder(const QString &folder) const
{
    // Only its owner may enter the directory: the file is never open to
    // others, whatever mode it is written with.
    platform::make_private_directory(file.left(file.lastIndexOf(QLatin1Char('/'))));
    {
        QSettings settings(file, QSettings::IniFormat);
        // The bytes of the name, so that one that is not UTF-8 comes back.
        settings.setValue(LAST_FOLDER, encode_file_name(folder));
        settings.sync();
        if (settings.status() != QSettings::NoError)
            throw Error(QStringLiteral("%1: cannot be written").arg(file));
    }
    // QSettings writes a new file in the old one's place, with the old one's
    // mode or the umask's; the store's file is 0600, and so is this one.
    QFile written(file);
    if (!written.open(QIODevice::ReadOnly))
        throw file_error(file, written.errorString());
    platform::make_private(written, file);
}
