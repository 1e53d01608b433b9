// The update manifest: asking the update endpoint for it and reading what it
// offers against the running version.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

/// The answer of an update check. `version` and `url` are set only when
/// `available` is true; `url` may be empty even then.
struct UpdateInfo
{
    bool available = false;
    std::optional<QString> version;
    std::optional<QString> url;
};

/// Asks `update_url` for the manifest, waiting `limit` at the most, and
/// reads it as read_manifest does. Never fails: any failure is an answer
/// without update.
UpdateInfo fetch_update_info(const QString &update_url, std::chrono::milliseconds limit,
                             const std::function<QString()> &running_version);

/// The answer that a manifest `body` gives against the running version,
/// which is asked for only when the manifest names a version. Never
/// fails: a body that is not a UTF-8 JSON object, a version that is no
/// plausible one (over 100 characters, a control character or a line
/// break in it), or a running version that cannot be had, is an answer
/// without update.
UpdateInfo read_manifest(const QByteArray &body, const std::function<QString()> &running_version);
