// The update manifest, fetched and read.
#include "services/update_manifest.h"

#include "services/http.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringDecoder>

#include <exception>

namespace {

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr qsizetype MANIFEST_LIMIT = 1 << 20;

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

UpdateInfo fetch_update_info(const QString &update_url, std::chrono::milliseconds limit,
                             const std::function<QString()> &running_version)
{
    try {
        QByteArray body;
        http::Request request(update_url, {.idle = limit, .total = limit});
        const http::Ending ending =
            request.run([](const http::ResponseHead &head) { return !head.content_length_malformed; },
                        [&](const char *data, std::size_t size) {
                            if (body.size() + qsizetype(size) > MANIFEST_LIMIT)
                                return false;
                            body.append(data, qsizetype(size));
                            return true;
                        });
        if (ending != http::Ending::Complete)
            return {};
        return read_manifest(body, running_version);
    } catch (const std::exception &) {
        // A failed check is an answer without update; nothing is reported.
        return {};
    }
}

UpdateInfo read_manifest(const QByteArray &body, const std::function<QString()> &running_version)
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
