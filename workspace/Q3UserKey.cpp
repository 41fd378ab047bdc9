#include "workspace/Q3UserKey.h"

#include "foundation/NSArchiver.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/Settings.h"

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
    return archive->writeToFile_atomically(path, true);
}
