#pragma once

// Paths of received files. Every path a peer names is checked against the save folder, on its
// text and again on the real path of each folder, so that neither ".." nor a symbolic link in
// the save folder can lead a received file out of it.

#include "util/result.h"

#include <QString>

#include <functional>
#include <optional>

namespace tarvex {

// Public for the tests: the name under which a file is saved in folder when name is taken
// ("photo.jpg" → "photo(1).jpg", "backup.tar.gz" → "backup.tar(1).gz", "README" → "README(1)").
// Nothing when name and its first kMaxNameCandidates numbered forms are all taken.
inline constexpr int kMaxNameCandidates = 10000;
std::optional<QString> uniqueName(const QString &folder, const QString &name);

namespace transfer {

// Absolute and lexically normalised; symbolic links are not resolved.
QString canonicalPath(const QString &path);
Status assertWithinRoot(const QString &canonicalRoot, const QString &path);
QString folderOf(const QString &path);
bool pathTaken(const QString &path);
// The folder with every symbolic link resolved; empty when it does not exist.
QString realPath(const QString &folder);
// Creates (or enters) relativeFolder beneath root one folder at a time, resolving each one's
// real path, so that a symbolic link already in the save folder cannot lead a received path
// out of it. Gives the real path of the folder reached.
Result<QString> enterFolderWithin(const QString &root, const QString &relativeFolder);
// Deletes path if it exists; the error text when that fails.
std::optional<QString> removeIfPresent(const QString &path);

// A received file's folders may be at most this many levels deep.
inline constexpr qsizetype kMaxFolderDepth = 64;
// Where a file called name goes in relativeFolder beneath root, with its folders created.
Result<QString> placeWithin(const QString &root, const QString &relativeFolder,
                            const QString &name);
// Renames partPath to a free form of fileName in its own folder, provided that folder is still
// within root; an existing file is never replaced. beforeRename is told the path first, so that
// it can be noted down before the part file is gone. Gives the path the file got.
Result<QString> moveIntoPlace(const QString &root, const QString &partPath, const QString &fileName,
                              const std::function<void(const QString &target)> &beforeRename = {});

} // namespace transfer
} // namespace tarvex
