#pragma once

#include <QString>

#include <functional>

namespace platform {

/// Asks the desktop to open `url` in the user's default web browser. The
/// outcome is not looked at.
void open_url(const QString &url);

/// Test seam: while set, open_url hands the address to `opener` instead of
/// the desktop. Pass an empty function to restore the real browser.
void set_url_opener(std::function<void(const QString &)> opener);

} // namespace platform
