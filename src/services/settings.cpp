// The settings file, read and written (services/settings.h).
#include "services/settings.h"

#include "base/error.h"
#include "base/file_name.h"
#include "platform/files.h"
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

QString Settings::directory() const
{
    return file.left(file.lastIndexOf(QLatin1Char('/')));
}

// Asked afresh before every read and write, since QSettings opens the file
// by its name, following links and waiting on a FIFO. What replaces the file
// between the question and the open can only be put there by its owner, in
// a directory that is theirs alone.
QString Settings::refusal() const
{
    if (platform::file_kind(directory(), false) == platform::FileKind::Link) {
        return QStringLiteral("%1: is a symbolic link; Orvinta keeps its settings only in a directory of its own, "
                              "never behind a link: put a directory in its place to have the folder indexed last "
                              "remembered")
            .arg(directory());
    }
    if (const QString found = platform::unlike_own_file(file); !found.isEmpty()) {
        return QStringLiteral("%1: %2, not a settings file: Orvinta neither reads nor writes it; remove it to have "
                              "the folder indexed last remembered")
            .arg(file, found);
    }
    return QString();
}

QString Settings::last_folder() const
{
    if (!refusal().isEmpty())
        return QString();
    const QSettings settings(file, QSettings::IniFormat);
    return decode_file_name(settings.value(LAST_FOLDER).toByteArray());
}

void Settings::set_last_folder(const QString &folder) const
{
    if (const QString refused = refusal(); !refused.isEmpty())
        throw Error(refused);
    // QSettings locks a file of this name beside the settings while it
    // writes them, reading it first: a FIFO there would keep it waiting.
    const QString write_lock = file + QStringLiteral(".lock");
    if (const QString found = platform::unlike_own_file(write_lock); !found.isEmpty())
        throw Error(QStringLiteral("%1: %2, in the place of the settings' lock: remove it").arg(write_lock, found));
    // Only its owner may enter the directory: the file is never open to
    // others, whatever mode it is written with.
    platform::make_private_directory(directory());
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
