// The platform's directories (platform/paths.h).
#include "platform/paths.h"

#include "base/error.h"
#include "base/file_name.h"

#include "orvinta_build_settings.h"

#include <QByteArray>

#include <filesystem>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace platform {

QString home_dir()
{
    // Decoded as file names are, so that a home that is not UTF-8 leads
    // back to its own bytes rather than to a directory of other ones.
    const QByteArray home = qgetenv("HOME");
    if (!home.isEmpty())
        return decode_file_name(home);
    if (const passwd *account = getpwuid(getuid()); account && account->pw_dir)
        return decode_file_name(account->pw_dir);
    return QStringLiteral("/");
}

#ifndef __APPLE__
namespace {

// Orvinta's directory in the XDG base directory `variable` names, else in
// `fallback` below the home directory. The XDG rules ignore a relative value.
QString xdg_app_dir(const char *variable, const QString &fallback)
{
    const QByteArray xdg = qgetenv(variable);
    if (!xdg.isEmpty() && xdg.startsWith('/'))
        return decode_file_name(xdg) + QStringLiteral("/Orvinta");
    return home_dir() + fallback + QStringLiteral("/Orvinta");
}

} // namespace
#endif

QString app_data_dir()
{
#ifdef __APPLE__
    return home_dir() + QStringLiteral("/Library/Application Support/Orvinta");
#else
    return xdg_app_dir("XDG_DATA_HOME", QStringLiteral("/.local/share"));
#endif
}

QString app_config_dir()
{
#ifdef __APPLE__
    return home_dir() + QStringLiteral("/Library/Preferences/Orvinta");
#else
    return xdg_app_dir("XDG_CONFIG_HOME", QStringLiteral("/.config"));
#endif
}

QString downloads_dir()
{
    return home_dir() + QStringLiteral("/Downloads");
}

QString current_dir()
{
    std::error_code ec;
    const std::filesystem::path current = std::filesystem::current_path(ec);
    if (ec)
        return QStringLiteral("/");
    return decode_file_name(QByteArray::fromStdString(current.native()));
}

QString executable_dir()
{
    std::filesystem::path executable;
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0)
        throw Error("cannot find the application's executable");
    std::error_code ec;
    executable = std::filesystem::canonical(buffer.data(), ec);
    if (ec)
        executable = buffer.data();
#else
    std::error_code ec;
    executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw Error(QStringLiteral("cannot find the application's executable: ") + system_reason(ec.value()));
#endif
    return decode_file_name(QByteArray::fromStdString(executable.parent_path().native()));
}

QString helper_program(const QString &name)
{
    try {
        const QString beside = executable_dir() + QLatin1Char('/') + name;
        if (::access(encode_file_name(beside).constData(), X_OK) == 0)
            return beside;
    } catch (const Error &) {
        // The installed one, then.
    }
    return QStringLiteral(ORVINTA_INSTALL_PRIVATE_DIR "/") + name;
}

} // namespace platform
