// What Orvinta keeps between runs: the folder indexed last.
#pragma once

#include <QString>

/// What Orvinta keeps from one run to the next for the user's convenience:
/// the folder indexed last. Kept in its settings file
/// (Configuration::settings_file), which, like the store, only its owner may
/// read: it is made 0600, and a directory made for it 0700. Only a regular
/// file in a directory of its own is read or written: a symbolic link is
/// never followed (the settings would go wherever it points), and a FIFO
/// would keep the reader waiting for a writer for ever.
class Settings
{
public:
    explicit Settings(QString file);

    /// Why the settings file is neither read nor written, naming it and
    /// saying what to do: something other than a regular file stands at its
    /// path (a symbolic link, a FIFO, a directory...), or its directory is a
    /// symbolic link. Empty when the file can be used, or is missing.
    QString refusal() const;

    /// The folder indexed last, as it was given; empty when there is none
    /// or the file cannot be read or is refused (refusal()).
    QString last_folder() const;
    /// Keeps `folder` (its name's exact bytes) as the folder indexed last.
    /// Fails with an Error when the file cannot be written, or is refused
    /// (refusal(): then nothing is written).
    void set_last_folder(const QString &folder) const;

private:
    QString directory() const;

    QString file;
};
