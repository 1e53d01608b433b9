#pragma once

#include <QString>

#include <functional>

namespace platform {

/// Asks the desktop to open `url` in its default application for it: a web
/// address in the browser, a local file (local_file_url) in the application
/// for its kind, a folder in the file manager. Fails with an Error naming
/// the desktop's opener and the system's reason when the opener cannot be
/// started (none installed, or not runnable); what the opener then does is
/// not looked at.
void open_url(const QString &url);

/// Test seam: while set, open_url hands the address to `opener` instead of
/// the desktop. Pass an empty function to restore the real one.
void set_url_opener(std::function<void(const QString &)> opener);

/// The "file://" address of `path` (relative to the working directory
/// unless absolute): its exact file-system bytes, every byte but letters,
/// digits, "-._~" and "/" percent-encoded, so that any name, one with a
/// line feed or with bytes that are not UTF-8 too, names the same file.
QString local_file_url(const QString &path);

} // namespace platform
