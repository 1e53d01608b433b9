// The walk of a directory tree for the files below it, as the system lists
// each directory, without following links to directories.
#pragma once

#include <QString>
#include <QStringList>

namespace platform {

/// What a walk does when the directory it starts from cannot be listed.
enum class UnlistableTop { GivesNothing, Fails };

/// Every file below `directory`, top down in the order the system lists
/// each directory: the files of a directory, then each subdirectory
/// completely before the next. Paths are joined with "/" from `directory`
/// as given (a top that ends in "/" gets no second one). Entries that are
/// directories or symbolic links to one are no files, and a link is never
/// followed below the top; every other entry is a file. A name that is not
/// UTF-8 keeps each undecodable byte as the lone surrogate U+DC00 + byte
/// (base/file_name.h). A directory below the top that cannot be listed, or
/// whose listing breaks off, contributes nothing; so does the top itself,
/// or with UnlistableTop::Fails its failure is an Error: "directory: " and
/// the system's reason.
QStringList files_below(const QString &directory, UnlistableTop unlistable_top);

} // namespace platform
