// Where things live on macOS and on Linux: the home, data, settings and
// Downloads directories, the executable's and its helper programs'.
#pragma once

#include <QString>

/// What differs between macOS and Linux: where things live.
namespace platform {

/// The user's home directory: HOME, else the account's home directory.
QString home_dir();

/// The application data directory (not created here):
/// macOS "~/Library/Application Support/Orvinta"; elsewhere
/// "$XDG_DATA_HOME/Orvinta", by default "~/.local/share/Orvinta".
QString app_data_dir();

/// The directory of Orvinta's settings file (not created here): macOS
/// "~/Library/Preferences/Orvinta"; elsewhere "$XDG_CONFIG_HOME/Orvinta", by
/// default "~/.config/Orvinta".
QString app_config_dir();

/// The user's Downloads directory, "~/Downloads" (not created here).
QString downloads_dir();

/// This process's working directory, decoded as file names are
/// (base/file_name.h): relative paths are resolved against its exact bytes.
/// "/" when the system cannot tell.
QString current_dir();

/// The directory that holds the running executable (not the working
/// directory). Fails with an Error when the system cannot tell.
QString executable_dir();

/// The path of the helper program `name` of Orvinta: beside the running
/// executable when it is there, else in the directory the package installs
/// programs to. Never fails; starting a program that is in neither place
/// fails.
QString helper_program(const QString &name);

} // namespace platform
