/*
 * Reads and writes the user key file and turns a plain password in it into a hash. Reading
 * deciphers, unarchives and checks for a dictionary; writing runs the same steps backwards into a
 * temporary file that is then renamed over the target. The password step changes the dictionary
 * first and then writes it, and puts the old value back when the write fails.
 */
#include "workspace/Q3UserKey.h"

#include "foundation/FileIO.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/Settings.h"
#include "workspace/Q3Password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

QEL_DEFINE_CLASS(Q3UserKey)

Ref<NSMutableDictionary> Q3UserKey::readUserKeyFile(NSString* path) {
    if (!path) return {};
    Ref<NSMutableData> bytes = NSFileManager::defaultManager()->contentsAtPath(path);
    if (!bytes || bytes->length() == 0) return {};
    bytes->decryptWithKey(Settings::fileKey());
    Ref<NSObject> root = NSUnarchiver::unarchiveObjectWithData(bytes);
    auto* dict = as<NSDictionary>(root.get());
    if (!dict) return {};
    if (auto* mutableDict = as<NSMutableDictionary>(dict))
        return Ref<NSMutableDictionary>(mutableDict);
    return Ref<NSMutableDictionary>(as<NSMutableDictionary>(dict->mutableCopy().get()));
}

bool Q3UserKey::writeUserKey_toFile(NSDictionary* info, NSString* path) {
    if (!info || !path) return false;
    Ref<NSMutableData> archive = NSArchiver::archivedDataWithRootObject(info);
    if (!archive) return false;
    archive->encryptWithKey(Settings::fileKey());
    // Readable by its owner only: the key carries the password (hash).
    std::string target = path->stdString(), temporary;
    int fd = FileIO::createTemporary(target, &temporary, 0600);
    if (fd < 0) return false;
    // The data is flushed before the rename, so the target name does not come to stand for
    // contents still in memory.
    bool written = ::fchmod(fd, 0600) == 0 &&
                   FileIO::writeAll(fd, archive->bytes(), archive->length()) && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after a failed
    // write; its own error counts as a failure too.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    FileIO::syncDirectoryOf(target);
    return true;
}

Status Q3UserKey::hashPlainPassword_typed_path(NSMutableDictionary* info, NSString* typed,
                                               NSString* path) {
    auto* stored = info ? as<NSString>(info->objectForStringKey("Password")) : nullptr;
    if (!stored || Q3Password::isHash(stored)) return Status::OK();
    if (!Q3Password::checkPassword_against(typed, stored))
        return Status::Error("the password does not match the key");
    Ref<NSString> hash = Q3Password::hashPassword(typed);
    if (!hash) return Status::Error("no password hash could be made");
    // Holds the old text while the dictionary drops it, so that it can be put back.
    Ref<NSString> plain(stored);
    info->setObject_forKey(hash, NSSTR("Password"));
    if (!writeUserKey_toFile(info, path)) {
        // Saved at once, because the calls that follow may change errno.
        int cause = errno;
        info->setObject_forKey(plain, NSSTR("Password"));
        return Status::Error(std::string("cannot write ") + (path ? path->UTF8String() : "") +
                             ": " + std::strerror(cause));
    }
    return Status::OK();
}
