// Reading version.json (services/version.h).
#include "services/version.h"

#include "base/error.h"
#include "services/configuration.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

// Turns the version file into its version text through a chain of checks (readable, valid JSON, an
// object, a text member), where the first that fails throws an Error naming the path.
QString get_version()
{
    return get_version(Configuration::from_environment().version_file);
}

// The file is closed when `file` goes, also on failure.
QString get_version(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray content = file.readAll();
    // readAll() has no failure result: it returns whatever bytes it got, so without this check a
    // read error would pass for bad JSON.
    if (file.error() != QFileDevice::NoError)
        throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));

    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(content, &parse_error);
    if (parse_error.error != QJsonParseError::NoError)
        throw Error(QStringLiteral("%1 is not valid JSON: %2 at offset %3")
                        .arg(path, parse_error.errorString())
                        .arg(parse_error.offset));
    // A top-level array such as ["1.2"] parses without error but stops here.
    if (!document.isObject())
        throw Error(QStringLiteral("%1 does not hold a JSON object").arg(path));
    const QJsonObject object = document.object();
    if (!object.contains(QStringLiteral("version")))
        throw Error(QStringLiteral("%1 has no member \"version\"").arg(path));
    const QJsonValue version = object.value(QStringLiteral("version"));
    // {"version": 2} fails here, since toString() would turn the number into an empty text; ""
    // itself passes.
    if (!version.isString())
        throw Error(QStringLiteral("%1: \"version\" is not a text").arg(path));
    return version.toString();
}
