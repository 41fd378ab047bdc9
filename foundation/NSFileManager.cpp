/*
 * Answers path queries and changes the file system through POSIX calls. The public methods reject
 * null paths and pass plain strings to the recursive helpers above them. Files are copied into a
 * temporary name and then published under the target name, while moves try a rename first and fall
 * back to copy and remove across file systems.
 */
#include "foundation/NSFileManager.h"

#include "foundation/FileIO.h"

#include "foundation/Functions.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSString.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

QEL_DEFINE_CLASS(NSFileManager)

NSFileManager* NSFileManager::defaultManager() {
    // Leaked on purpose, so the instance stays usable while other statics are destroyed at exit.
    static NSFileManager* const shared = NSFileManager::alloc().leak();
    return shared;
}

bool NSFileManager::fileExistsAtPath_isDirectory(NSString* path, bool* isDirectory) {
    struct stat st;
    // stat follows symbolic links, so a link whose target is missing counts as absent.
    bool exists = path && ::stat(path->UTF8String(), &st) == 0;
    if (isDirectory) *isDirectory = exists && S_ISDIR(st.st_mode);
    return exists;
}

Ref<NSMutableArray> NSFileManager::directoryContentsAtPath(NSString* path) {
    DIR* dir = path ? ::opendir(path->UTF8String()) : nullptr;
    if (!dir) {
        LogMessage("Couldn't open the directory");
        return {};
    }
    Ref<NSMutableArray> names = NSMutableArray::array();
    while (struct dirent* entry = ::readdir(dir)) {
        // Also drops the "." and ".." entries.
        if (entry->d_name[0] == '.') continue;
        names->addObject(NSString::stringWithUTF8String(entry->d_name));
    }
    ::closedir(dir);
    return names;
}

Ref<NSMutableData> NSFileManager::contentsAtPath(NSString* path) {
    FILE* f = path ? fopen(path->UTF8String(), "rb") : nullptr;
    if (!f) return {};
    Ref<NSMutableData> data = NSMutableData::data();
    FileIO::readAll(f, data->storage());
    fclose(f);
    return data;
}

namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the link itself, so a dangling link still counts as occupying the name.
bool existsNoFollow(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool makeDirectories(const std::string& path) {
    if (path.empty()) return false;
    if (isDirectory(path)) return true;
    size_t slash = path.find_last_of('/');
    // A slash at position 0, as in "/a", has only the root as parent, so there is nothing to
    // create first.
    if (slash != std::string::npos && slash > 0) {
        std::string parent = path.substr(0, slash);
        if (!makeDirectories(parent)) return false;
    }
    // Installation folders are their owner's alone.
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    // Another process may have made the directory meanwhile. A trailing slash ends here too: for
    // "a/b/" the parent "a/b" is made first, then mkdir reports EEXIST.
    return errno == EEXIST && isDirectory(path);
}

bool removeTree(const std::string& path) {
    struct stat st;
    // lstat keeps a symbolic link from being followed: the link is unlinked and the tree it points
    // to stays.
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool ok = true;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The recursive call stands first so that one failure does not skip the remaining entries.
        ok = removeTree(path + "/" + name) && ok;
    }
    ::closedir(dir);
    return ::rmdir(path.c_str()) == 0 && ok;
}

// Gives tmp the name target unless target exists; tmp is gone either way.
bool publishNoReplace(const std::string& tmp, const std::string& target) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    bool ok = false;
    // Other errors, EEXIST among them, leave ok false and only remove tmp. After a successful
    // link, removing tmp leaves target as the file's one name.
    if (errno == EINVAL || errno == ENOSYS) {
        // File systems without the flag: a hard link also refuses to replace.
        ok = ::link(tmp.c_str(), target.c_str()) == 0;
    }
    ::unlink(tmp.c_str());
    return ok;
}

bool copyFile(const std::string& source, const std::string& target, mode_t mode) {
    // An early exit that saves copying; publishNoReplace makes the binding check, since the target
    // may appear during the copy.
    if (existsNoFollow(target)) return false;
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    // Placed beside the target so that the final rename stays within one file system. mkostemp
    // replaces the six X characters in the string itself.
    std::string tmp = target + ".tmpXXXXXX";
    int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; this is no failure, so it is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!FileIO::writeAll(out, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    // mkostemp creates the file with owner-only access, so the source's permission bits are set
    // here; the mask drops set-user-ID, set-group-ID and sticky bits.
    if (ok) ok = ::fchmod(out, mode & 0777) == 0;
    // Contents are flushed to the device before the file gets its final name, so that name does
    // not appear ahead of its data.
    if (ok) ok = ::fsync(out) == 0;
    if (::close(out) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    return publishNoReplace(tmp, target);
}

bool copyTree(const std::string& source, const std::string& target) {
    struct stat st;
    // Links are followed here, unlike in removeTree: a link to a file is copied as a file with
    // that content.
    if (::stat(source.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return copyFile(source, target, st.st_mode);
    if (::mkdir(target.c_str(), st.st_mode & 0777) != 0) return false; // EEXIST included
    DIR* dir = ::opendir(source.c_str());
    if (!dir) return false;
    bool ok = true;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // As in removeTree, the call comes first so that the other entries are still copied after
        // a failure.
        ok = copyTree(source + "/" + name, target + "/" + name) && ok;
    }
    ::closedir(dir);
    return ok;
}

} // namespace

bool NSFileManager::createDirectoryAtPath(NSString* path) {
    return path && makeDirectories(path->stdString());
}

bool NSFileManager::removeFileAtPath(NSString* path) {
    return path && removeTree(path->stdString());
}

bool NSFileManager::copyPath_toPath(NSString* source, NSString* destination) {
    return source && destination && copyTree(source->stdString(), destination->stdString());
}

bool NSFileManager::movePath_toPath(NSString* source, NSString* destination) {
    if (!source || !destination) return false;
    const std::string& from = source->stdString();
    const std::string& to = destination->stdString();
    // The kernel tests for the target and renames in one step, so nothing can slip in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST || errno == ENOENT) return false;
    if (errno == EINVAL || errno == ENOSYS) {
        // No flag on this file system: refuse an existing target ourselves.
        if (existsNoFollow(to)) return false;
        return ::rename(from.c_str(), to.c_str()) == 0;
    }
    if (errno != EXDEV) return false;
    // The source is removed only after the whole copy succeeded; a failed copy leaves it
    // untouched.
    return copyTree(from, to) && removeTree(from);
}
