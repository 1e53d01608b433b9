// The running version, from version.json.
#pragma once

#include <QString>

/// The running version: "version" of version.json beside the executable.
/// Fails with an Error naming the cause.
QString get_version();

/// The same from the version file at `version_file`: {"version": "<text>"}.
/// Read afresh on every call.
QString get_version(const QString &version_file);
