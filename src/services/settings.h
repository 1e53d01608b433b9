// What Orvinta keeps between runs: the folder indexed last.
#pragma once

#include <QString>

/// What Orvinta keeps from one run to the next for the user's convenience:
/// the folder indexed last. Kept in its settings file
/// (Configuration::settings_file), which, like the store, only its owner may
/// read: it is made 0600, and a directory made for it 0700.
class Settings
{
public:
    explicit Settings(QString file);

    /// The folder indexed last, as it was given; empty when there is none
    /// or the file cannot be read.
    QString last_folder() const;
    /// Keeps `folder` (its name's exact bytes) as the folder indexed last.
    /// Fails with an Error when the file cannot be written.
    void set_last_folder(const QString &folder) const;

private:
    QString file;
};
