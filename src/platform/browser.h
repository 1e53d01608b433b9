// Handing an address to the desktop's opener: a web page, a document or a
// folder.
#pragma once

#include <QString>

#include <functional>

class QObject;

namespace platform {

/// Asks the desktop to open `url` in its default application for it: a web
/// address in the browser, a local file (local_file_url) in the application
/// for its kind, a folder in the file manager. Fails with an Error naming
/// the desktop's opener and the system's reason when the opener cannot be
/// started (none installed, or not runnable). When the opener, once
/// started, ends with a status other than 0 (it found nothing to open the
/// address with, or there is no desktop), `failed` is called with a text
/// that names the opener and its status, on the thread of `context` and
/// only while `context` lives. An opener still running when this process
/// ends is left running.
void open_url(const QString &url, QObject *context = nullptr, std::function<void(const QString &reason)> failed = {});

/// Test seam: while set, open_url hands the address to `opener` instead of
/// the desktop. Pass an empty function to restore the real one.
void set_url_opener(std::function<void(const QString &)> opener);

/// The "file://" address of `path` (relative to the working directory
/// unless absolute): its exact file-system bytes, every byte but letters,
/// digits, "-._~" and "/" percent-encoded, so that any name, one with a
/// line feed or with bytes that are not UTF-8 too, names the same file.
QString local_file_url(const QString &path);

} // namespace platform
