#include "app/Q3StartUp.h"

#include "app/Q3Localization.h"
#include "foundation/FileIO.h"
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/Settings.h"
#include "foundation/WorkerPool.h"
#include "store/LXContainer.h"
#include "store/LXJournal.h"
#include "store/LXManagedObject.h"
#include "workspace/Q3UserKey.h"
#include "workspace/Q3Workspace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

QEL_DEFINE_CLASS(Q3StartUp)

namespace {

Ref<NSString> S(const std::string& text) {
    return NSString::stringWithStdString(text);
}

bool endsWith(const std::string& name, const char* suffix) {
    size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
}

bool fileExists(const std::string& path) {
    return NSFileManager::defaultManager()->fileExistsAtPath(S(path));
}

off_t fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The first bytes of every index file: the archive of an LXManagedObject
// opens with its class's name.
const std::string& indexFileStart() {
    static const std::string start = [] {
        Ref<NSMutableData> archive =
            NSArchiver::archivedDataWithRootObject(LXManagedObject::managedObject());
        std::string bytes = archive ? std::string(archive->view()) : std::string();
        size_t name = bytes.find("LXManagedObject");
        return name == std::string::npos ? std::string() : bytes.substr(0, name + 16);
    }();
    return start;
}

// Whether the file at path starts as an index file does (and is not empty).
bool startsAsAnIndex(const std::string& path) {
    const std::string& expected = indexFileStart();
    std::string head(std::max<size_t>(expected.size(), 1), '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, head.data(), head.size());
    ::close(fd);
    return n == static_cast<ssize_t>(head.size()) && head.compare(0, expected.size(), expected) == 0;
}

// What looking at the pair at base found.
struct PairLook {
    std::string problem; // why it would not open as it is; "" when it would
    bool holdsObjects = false; // told only for a pair the start opens
};

// The pair at base. An index a start will open is read whole (opening one
// that does not decode moves it aside), as the open reads it and kept for
// that open; another is only looked at. A journal is read, and the index
// summed for it, only when one was left.
PairLook lookAtPair(const std::string& base, bool opened) {
    PairLook look;
    std::string index = base + ".qci", data = base + ".qcd", journal = base + ".qcj";
    bool haveIndex = fileExists(index), haveData = fileExists(data);
    if (!haveIndex && !haveData) return look;
    if (!haveIndex) {
        if (fileSize(data) > 0) look.problem = "index file missing";
        return look;
    }
    bool haveJournal = fileExists(journal);
    Ref<NSData> indexData;
    if (opened && !haveJournal) {
        // Read as the open reads it, which then takes what was read here.
        Ref<LXManagedObject> managed = LXContainer::readIndexAhead(S(base));
        if (!managed) {
            look.problem = "index does not decode";
            return look;
        }
        auto* positions = as<NSDictionary>(managed->objectForKeyPath("objects.pos"));
        look.holdsObjects = positions && positions->count() > 0;
    } else if (haveJournal) {
        indexData = NSData::dataWithContentsOfFile(S(index));
        Ref<NSObject> root = indexData ? NSUnarchiver::unarchiveObjectWithData(indexData) : nullptr;
        auto* managed = as<LXManagedObject>(root.get());
        if (!managed) {
            look.problem = "index does not decode";
            return look;
        }
        auto* positions = as<NSDictionary>(managed->objectForKeyPath("objects.pos"));
        look.holdsObjects = opened && positions && positions->count() > 0;
    } else if (!startsAsAnIndex(index)) {
        look.problem = "index does not decode";
        return look;
    }
    if (!haveData) {
        look.problem = "data file missing";
        return look;
    }
    if (!haveJournal) return look;
    std::vector<LXJournal::Change> changes;
    int64_t damageAt = 0;
    if (LXJournal::inspect(journal, LXJournal::crc32(indexData->bytes(), indexData->length()),
                           &changes, &damageAt) == LXJournal::Found::Damaged)
        look.problem = "journal " + journal + " is damaged at byte " + std::to_string(damageAt);
    return look;
}

} // namespace

Q3StartUp::Q3StartUp() = default;

Q3StartUp::~Q3StartUp() {
    // The containers close before the lock goes.
    workspace_ = nullptr;
    removeLock();
}

void Q3StartUp::installLocalization() {
    SetLocalizationTable(Q3Localization::localization()->localizedStrings());
}

bool Q3StartUp::lockExists() {
    int fd = ::open(kLockFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT; // there but unusable: as good as held
    // A file whose holder is gone is no lock: only a held one counts.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

bool Q3StartUp::createLock() {
    if (holdsLock_) return true;
    // Held with flock for the life of the process: of two starts at the same
    // moment only one wins, and the kernel gives it up when the process
    // ends however it ends, so a crash leaves a file the next start takes.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            LogWarning("cannot create %s: %s", kLockFile, std::strerror(errno));
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                LogWarning("cannot lock %s: %s", kLockFile, std::strerror(errno));
            ::close(fd);
            return false;
        }
        // Its holder may have removed it between our open and our lock: then
        // ours is a file nobody else sees, and the name is tried again.
        struct stat held, named;
        if (::fstat(fd, &held) != 0 || ::lstat(kLockFile, &named) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        char left[32] = {};
        ssize_t n = ::pread(fd, left, sizeof left - 1, 0);
        if (n > 0) {
            left[n] = 0;
            LogMessage("%s was left by process %s, which is gone; taken over", kLockFile, left);
        }
        std::string pid = std::to_string(::getpid());
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
            LogWarning("cannot write %s: %s", kLockFile, std::strerror(errno));
        lockFd_ = fd;
        holdsLock_ = true;
        return true;
    }
    return false;
}

bool Q3StartUp::removeLock() {
    if (!holdsLock_) return !lockExists();
    holdsLock_ = false;
    // Removed while still held, so no other start locks the old file.
    bool removed = ::unlink(kLockFile) == 0 || errno == ENOENT;
    ::close(lockFd_);
    lockFd_ = -1;
    return removed;
}

int Q3StartUp::seedDataDirectory() {
    NSFileManager* files = NSFileManager::defaultManager();
    if (fileExists("data/user.qci")) return 0;
    bool isDirectory = false;
    if (!files->fileExistsAtPath_isDirectory(NSSTR("data/init"), &isDirectory) || !isDirectory)
        return 0;
    Ref<NSMutableArray> entries = files->directoryContentsAtPath(NSSTR("data/init"));
    if (!entries) return 0;
    files->createDirectoryAtPath(NSSTR("data"));
    int copied = 0;
    for (NSObject* item : *entries) {
        auto* name = as<NSString>(item);
        if (!name || name->length() <= 5) continue;
        const std::string& text = name->stdString();
        for (const char* suffix : {".qci", ".qcd"}) {
            if (!endsWith(text, suffix)) continue;
            // Never over an existing file: copyPath_toPath refuses then.
            if (files->copyPath_toPath(S("data/init/" + text), S("data/" + text))) ++copied;
        }
    }
    return copied;
}

Ref<NSMutableArray> Q3StartUp::damagedContainers() {
    return damagedContainersOpenedBy([](const std::string&) { return true; });
}

Ref<NSMutableArray>
Q3StartUp::damagedContainersOpenedBy(const std::function<bool(const std::string&)>& opens,
                                     std::set<std::string>* holdingObjects) {
    std::set<std::string> bases = {"_seen_",   "_deltas_",  "_tombstones_",
                                   "_origin_", "_applied_", "_parked_"};
    Ref<NSMutableArray> entries;
    if (fileExists("data"))
        entries = NSFileManager::defaultManager()->directoryContentsAtPath(NSSTR("data"));
    if (entries) {
        for (NSObject* item : *entries) {
            const std::string& name = as<NSString>(item)->stdString();
            if (endsWith(name, ".qci") || endsWith(name, ".qcd"))
                bases.insert("data/" + name.substr(0, name.size() - 4));
        }
    }
    std::vector<std::string> list(bases.begin(), bases.end());
    std::vector<PairLook> looks(list.size());
    // The pairs are independent files: looked at side by side.
    WorkerPool::shared().run(list.size(), [&](size_t i) {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        looks[i] = lookAtPair(list[i], opens(list[i]));
    });
    Ref<NSMutableArray> damaged = NSMutableArray::array();
    for (size_t i = 0; i < list.size(); ++i) {
        if (!looks[i].problem.empty()) damaged->addObject(S(list[i] + ": " + looks[i].problem));
        if (holdingObjects && looks[i].holdsObjects) holdingObjects->insert(list[i]);
    }
    return damaged;
}

Ref<NSString> Q3StartUp::userKeyPath() {
    bool isDirectory = false;
    if (!NSFileManager::defaultManager()->fileExistsAtPath_isDirectory(NSSTR("userkey"),
                                                                       &isDirectory) ||
        !isDirectory)
        return {};
    Ref<NSMutableArray> entries =
        NSFileManager::defaultManager()->directoryContentsAtPath(NSSTR("userkey"));
    if (!entries) return {};
    for (NSObject* item : *entries) {
        auto* name = as<NSString>(item);
        if (name && name->length() >= 6 && endsWith(name->stdString(), ".quk"))
            return S("userkey/" + name->stdString());
    }
    return {};
}

Ref<NSMutableDictionary> Q3StartUp::readUserKey(NSString* path) {
    return Q3UserKey::readUserKeyFile(path);
}

Ref<NSMutableDictionary> Q3StartUp::findUserInfo() {
    userInfo_ = readUserKey(userKeyPath());
    if (userInfo_ && !userInfo_->objectForStringKey("UniqueID"))
        LogMessage("%s", LocalizedString("noquk")->UTF8String());
    return userInfo_;
}

Q3Workspace* Q3StartUp::openWorkspace() {
    workspace_ = Q3Workspace::workspaceWithFile_userInfo(NSSTR("conf/cro.qel"), userInfo_);
    return workspace_.get();
}

Q3Workspace* Q3StartUp::openWorkspaceFor(const std::set<std::string>& sheetNames,
                                         Q3Workspace::Prepared prepared) {
    workspace_ = Q3Workspace::workspaceWithFile_userInfo_only(NSSTR("conf/cro.qel"), userInfo_,
                                                              sheetNames, std::move(prepared));
    return workspace_.get();
}

Q3Workspace* Q3StartUp::openWorkspaceLoadingLater() {
    workspace_ =
        Q3Workspace::workspaceWithFile_userInfo_loadingLater(NSSTR("conf/cro.qel"), userInfo_);
    return workspace_.get();
}
