#include "save_folder_paths.h"

#include "transfer_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex {

namespace transfer {

QString canonicalPath(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

Status assertWithinRoot(const QString &canonicalRoot, const QString &path)
{
    const QString canonical = canonicalPath(path);
    const QString prefix = canonicalRoot.endsWith(QLatin1Char('/'))
                               ? canonicalRoot
                               : canonicalRoot + QLatin1Char('/');
    if (canonical == canonicalRoot || canonical.startsWith(prefix))
        return Status::success();
    return Status::failure(QStringLiteral("保存先が許可されたディレクトリ外です: ") + path);
}

QString folderOf(const QString &path)
{
    return QFileInfo(path).path();
}

bool pathTaken(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

QString realPath(const QString &folder)
{
    return QFileInfo(folder).canonicalFilePath();
}

Result<QString> enterFolderWithin(const QString &root, const QString &relativeFolder)
{
    if (!QDir().mkpath(root))
        return Result<QString>::failure(QStringLiteral("cannot create ") + root);
    const QString realRoot = realPath(root);
    QString current = realRoot;
    for (const QString &segment : relativeFolder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QString next = current + QLatin1Char('/') + segment;
        if (::mkdir(QFile::encodeName(next).constData(), 0777) != 0 && errno != EEXIST)
            return Result<QString>::failure(systemError(errno) + QStringLiteral(" (") + next + QLatin1Char(')'));
        current = realPath(next);
        if (current.isEmpty() || !assertWithinRoot(realRoot, current))
            return Result<QString>::failure(QStringLiteral("保存先が許可されたディレクトリ外です: ") + next);
    }
    return current;
}

std::optional<QString> removeIfPresent(const QString &path)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return std::nullopt;
    return systemError(errno) + QStringLiteral(" (") + path + QLatin1Char(')');
}

Result<QString> placeWithin(const QString &root, const QString &relativeFolder,
                            const QString &name)
{
    // Checked on the text before anything is created, so no folder appears outside the save
    // folder; then checked again on the real path of every folder entered.
    // Every level is created and checked on its real path: a peer's path deeper than any
    // folder tree a person sends would only hold the event loop.
    if (relativeFolder.split(QLatin1Char('/'), Qt::SkipEmptyParts).size() > kMaxFolderDepth)
        return Result<QString>::failure(QStringLiteral("too many folder levels: ") + name);
    const QString canonicalRoot = canonicalPath(root);
    const QString lexical = QDir(QDir(root).filePath(relativeFolder)).filePath(name);
    if (Status inside = assertWithinRoot(canonicalRoot, folderOf(lexical)); !inside)
        return inside;
    const Result<QString> folder = enterFolderWithin(root, relativeFolder);
    if (!folder)
        return folder;
    const QString path = QDir(folder.value()).filePath(name);
    if (Status inside = assertWithinRoot(folder.value(), folderOf(path)); !inside)
        return inside;
    return path;
}

namespace {

// A rename that fails with EEXIST instead of replacing a file that appeared at target meanwhile.
int renameNoReplace(const QByteArray &from, const QByteArray &to)
{
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: a hard link fails on an existing name just the same.
    if (::link(from.constData(), to.constData()) != 0) {
        if (errno == EPERM || errno == ENOTSUP)
            return std::rename(from.constData(), to.constData());
        return -1;
    }
    return ::unlink(from.constData());
#elif defined(__APPLE__)
    return ::renamex_np(from.constData(), to.constData(), RENAME_EXCL);
#else
    return std::rename(from.constData(), to.constData());
#endif
}

} // namespace

Result<QString> moveIntoPlace(const QString &root, const QString &partPath, const QString &fileName,
                              const std::function<void(const QString &target)> &beforeRename)
{
    // Real paths: a folder swapped for a symbolic link since the part file was made is refused.
    const QString realRoot = realPath(root);
    const QString folder = realPath(folderOf(partPath));
    if (realRoot.isEmpty() || folder.isEmpty())
        return Result<QString>::failure(QStringLiteral("the save folder is gone"));
    if (Status inside = assertWithinRoot(realRoot, folder); !inside)
        return inside;
    // Another program may take the chosen name between the choice and the rename.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::optional<QString> name = uniqueName(folder, fileName);
        if (!name)
            return Result<QString>::failure(QStringLiteral("no free name for ") + fileName);
        const QString target = QDir(folder).filePath(*name);
        if (Status inside = assertWithinRoot(realRoot, folderOf(target)); !inside)
            return inside;
        if (beforeRename)
            beforeRename(target);
        if (renameNoReplace(QFile::encodeName(partPath), QFile::encodeName(target)) == 0)
            return target;
        if (errno != EEXIST)
            return Result<QString>::failure(systemError(errno));
    }
    return Result<QString>::failure(QStringLiteral("no free name for ") + fileName);
}

} // namespace transfer

namespace {

// The numbers n of the entries "base(n)ext" in folder, from one pass over it: with thousands of
// copies of a name, trying "base(1)ext", "base(2)ext", ... one at a time would cost a probe per
// copy for every new one.
std::set<int> numbersTaken(const QString &folder, const QByteArray &base, const QByteArray &extension)
{
    std::set<int> taken;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return taken;
    const QByteArray prefix = base + '(';
    const QByteArray suffix = ')' + extension;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArrayView entryName(entry->d_name);
        if (entryName.size() <= prefix.size() + suffix.size() || !entryName.startsWith(prefix)
            || !entryName.endsWith(suffix))
            continue;
        const QByteArrayView digits =
            entryName.sliced(prefix.size(), entryName.size() - prefix.size() - suffix.size());
        // Only the forms this function makes: no sign, no leading zero.
        bool ok = digits.size() <= 9 && (digits.size() == 1 || digits.front() != '0');
        for (const char c : digits)
            ok = ok && c >= '0' && c <= '9';
        if (ok)
            taken.insert(digits.toByteArray().toInt());
    }
    ::closedir(dir);
    return taken;
}

} // namespace

std::optional<QString> uniqueName(const QString &folder, const QString &name)
{
    if (!transfer::pathTaken(QDir(folder).filePath(name)))
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    const std::set<int> taken = numbersTaken(folder, QFile::encodeName(base), QFile::encodeName(extension));
    // The first number not listed; each is still checked, since the folder may have changed.
    for (int n = 1; n <= kMaxNameCandidates; ++n) {
        if (taken.count(n))
            continue;
        const QString candidate = base + QLatin1Char('(') + QString::number(n) + QLatin1Char(')') + extension;
        if (!transfer::pathTaken(QDir(folder).filePath(candidate)))
            return candidate;
    }
    return std::nullopt;
}

} // namespace tarvex
