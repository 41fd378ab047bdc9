#include "store/LXContainer.h"
#include "store/LXStoreBatch.h"

#include "foundation/FileIO.h"
#include "foundation/Functions.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSLock.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/ObjectArena.h"
#include "foundation/Settings.h"
#include "foundation/StringInterner.h"
#include "foundation/WorkerPool.h"
#include "store/LXFileWindow.h"
#include "store/LXManagedObject.h"
#include "store/NSPredicate.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>

QEL_DEFINE_CLASS(LXContainer, QEL_METHOD("releaseCallback:", &LXContainer::releaseCallback))

namespace {

Ref<NSString> idText(int32_t identifier) {
    return NSString::stringWithStdString(NSNumber::textOf(identifier));
}

// A number of the index as a whole count; false for anything else.
bool wholeNumber(NSObject* o, int64_t* out) {
    auto* n = as<NSNumber>(o);
    if (!n) return false;
    double v = n->doubleValue();
    if (!(v >= 0) || v > 2147483647.0 || v != std::floor(v)) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

// The identifier an identifier text names, as intValue reads it; plain
// digits (every text the container writes) without the C library's parse.
int32_t identifierOf(NSString* text) {
    std::string_view digits = text->view();
    if (digits.empty() || digits.size() > 9) return text->intValue();
    int32_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return text->intValue();
        v = v * 10 + (c - '0');
    }
    return v;
}

bool fileExists(const std::string& path, off_t* size = nullptr) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    if (size) *size = st.st_size;
    return true;
}

// Renames without ever replacing an existing file.
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: a hard link never replaces.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    return ::unlink(from.c_str()) == 0;
}

// Writes the pieces one after the other from position on, whole.
bool writeAllAt(int fd, std::vector<iovec>& pieces, int64_t position) {
    size_t first = 0;
    while (first < pieces.size()) {
        int count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
        ssize_t w = ::pwritev(fd, &pieces[first], count, static_cast<off_t>(position));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        position += w;
        // Past what went out; a piece written in part keeps its rest.
        for (auto left = static_cast<size_t>(w); left > 0;) {
            iovec& piece = pieces[first];
            size_t taken = std::min(left, piece.iov_len);
            piece.iov_base = static_cast<uint8_t*>(piece.iov_base) + taken;
            piece.iov_len -= taken;
            left -= taken;
            if (piece.iov_len == 0) ++first;
        }
        while (first < pieces.size() && pieces[first].iov_len == 0)
            ++first;
    }
    return true;
}

void cipherEntry(uint8_t* bytes, size_t length) {
    NSData::cipher(bytes, length, Settings::fileKey());
}

// Decodes one archive; equal short texts share one string through strings.
Ref<NSObject> decodeArchive(NSData* data, StringInterner* strings) {
    Ref<NSUnarchiver> reader = NSUnarchiver::alloc()->initForReadingWithData(data);
    reader->setStringTable(strings);
    return reader->decodeObject();
}

// A copy of an index tree with the same tables (bucket counts and key
// order); numbers and strings are never changed in place and are shared.
template <class T> Ref<T> deepCopyOf(T* tree) {
    if (auto* set = as<NSSet>(tree)) return Ref<T>(as<T>(set->mutableCopy().get()));
    auto* d = as<NSDictionary>(tree);
    if (!d) return Ref<T>(tree);
    Ref<NSMutableDictionary> copy = d->isKindOfClass(LXManagedObject::classObject())
                                        ? Ref<NSMutableDictionary>(LXManagedObject::alloc())
                                        : NSMutableDictionary::alloc();
    copy->setBucketArray(d->bucketArray());
    d->forEach([&](NSObject* key, NSObject* value) {
        if (as<NSDictionary>(value) || as<NSSet>(value))
            copy->setObject_forKey(deepCopyOf<NSObject>(value), key);
    });
    return Ref<T>(as<T>(copy.get()));
}

NSMutableDictionary* levelOf(NSDictionary* d, std::string_view key) {
    return d ? as<NSMutableDictionary>(d->objectForStringKey(key)) : nullptr;
}

// A table's bucket count is fixed when it is made (a new index level gets
// ten, a decoded one one per entry): a level that has outgrown it is made
// again with room, or every further entry would cost its whole chain.
// Readers take the entries in any order. True when the level was replaced.
bool widened(NSMutableDictionary* parent, NSString* key) {
    NSObject* level = parent ? parent->objectForKey(key) : nullptr;
    auto* table = as<NSMutableDictionary>(level);
    auto* set = as<NSMutableSet>(level);
    NSDictionary* behind = table ? table : set ? set->dict() : nullptr;
    if (!behind || behind->count() <= 4 * behind->bucketCount()) return false;
    const uint32_t room = 4 * behind->count();
    if (table) {
        Ref<NSMutableDictionary> wider = NSMutableDictionary::dictionaryWithCapacity(room);
        table->forEach([&](NSObject* k, NSObject* v) { wider->setObject_forKey(v, k); });
        parent->setObject_forKey(wider, key);
    } else {
        Ref<NSMutableSet> wider = NSMutableSet::setWithCapacity(room);
        set->forEach([&](NSObject* member) { wider->addObject(member); });
        parent->setObject_forKey(wider, key);
    }
    return true;
}

// The process's open pairs by canonical path. It does not own them: an
// entry goes when its container is destroyed, and a null entry is a pair
// being opened. Never destroyed, so containers may outlive static data.
struct OpenPairs {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, LXContainer*> byPath;

    static OpenPairs& shared() {
        static OpenPairs* pairs = new OpenPairs;
        return *pairs;
    }
    // The open containers, retained (those being destroyed left out).
    std::vector<Ref<LXContainer>> all() {
        std::vector<Ref<LXContainer>> open;
        std::lock_guard<std::mutex> guard(mutex);
        for (auto& [path, container] : byPath)
            if (container && container->retainIfAlive())
                open.push_back(Ref<LXContainer>::adopt(container));
        return open;
    }
};

// Indexes read ahead of their open (readIndexAhead), each with the file it
// was read from as it was then. Never destroyed, as OpenPairs.
struct IndexesReadAhead {
    struct Kept {
        struct stat file;
        Ref<LXManagedObject> index;
    };
    std::mutex mutex;
    std::vector<Kept> kept;

    static IndexesReadAhead& shared() {
        static IndexesReadAhead* ahead = new IndexesReadAhead;
        return *ahead;
    }
    static bool sameFile(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }
    void keep(const struct stat& file, Ref<LXManagedObject> index) {
        std::lock_guard<std::mutex> guard(mutex);
        std::erase_if(kept, [&](const Kept& k) {
            return k.file.st_dev == file.st_dev && k.file.st_ino == file.st_ino;
        });
        kept.push_back({file, std::move(index)});
    }
    // The index kept for the file at path when it is still as read; the
    // entry of that file goes either way.
    Ref<LXManagedObject> take(const std::string& path, size_t* fileSize) {
        std::lock_guard<std::mutex> guard(mutex);
        struct stat now;
        if (kept.empty() || ::stat(path.c_str(), &now) != 0) return {};
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (it->file.st_dev != now.st_dev || it->file.st_ino != now.st_ino) continue;
            Ref<LXManagedObject> index = sameFile(it->file, now) ? it->index : nullptr;
            kept.erase(it);
            *fileSize = static_cast<size_t>(now.st_size);
            return index;
        }
        return {};
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex);
        kept.clear();
    }
};

// The folder of name resolved (links, "..", "./"), then its last part: two
// spellings of one pair give one key.
std::string canonicalPath(const std::string& name) {
    std::filesystem::path p(name);
    std::filesystem::path folder = p.has_parent_path() ? p.parent_path() : ".";
    std::error_code failed;
    std::filesystem::path resolved = std::filesystem::canonical(folder, failed);
    if (failed) resolved = std::filesystem::absolute(folder, failed).lexically_normal();
    return (resolved / p.filename()).string();
}

} // namespace

LXContainer::~LXContainer() {
    if (lock_) {
        NSLockGuard guard(lock_.get());
        Status closed = closeLocked();
        if (!closed.ok()) LogWarning("%s", closed.message().c_str());
    }
    // Closing the data file gives up the pair's lock.
    if (dataFd_ >= 0) ::close(dataFd_);
    unregister();
}

void LXContainer::assertHeld() const {
    assert(lock_ && lock_->isHeldByCurrentThread());
}

Ref<LXContainer> LXContainer::containerWithName(NSString* name) {
    return alloc()->initWithName(name);
}

std::string LXContainer::path(const char* extension) const {
    return (name_ ? name_->stdString() : std::string()) + extension;
}

Ref<LXContainer> LXContainer::initWithName(NSString* name) {
    if (!name || name->byteLength() == 0) {
        LogMessage("container without a name");
        return {};
    }
    std::string key = canonicalPath(name->stdString());
    OpenPairs& pairs = OpenPairs::shared();
    std::unique_lock<std::mutex> guard(pairs.mutex);
    for (;;) {
        auto it = pairs.byPath.find(key);
        if (it == pairs.byPath.end()) break;
        if (it->second && it->second->retainIfAlive()) return Ref<LXContainer>::adopt(it->second);
        // Being opened, or being destroyed (its lock still held): wait.
        pairs.changed.wait(guard);
    }
    pairs.byPath[key] = nullptr;
    guard.unlock();
    openFiles(name);
    guard.lock();
    pairs.byPath[key] = this;
    registryKey_ = key;
    pairs.changed.notify_all();
    return Ref<LXContainer>(this);
}

std::vector<std::string> LXContainer::openProblems() {
    std::vector<std::string> problems;
    for (const Ref<LXContainer>& c : OpenPairs::shared().all())
        if (!c->openStatus().ok()) problems.push_back(c->openStatus().message());
    return problems;
}

Status LXContainer::closeAll() {
    IndexesReadAhead::shared().clear();
    Status result;
    for (const Ref<LXContainer>& c : OpenPairs::shared().all())
        result.update(c->close());
    return result;
}

Ref<LXManagedObject> LXContainer::readIndexAhead(NSString* name) {
    if (!name || name->byteLength() == 0) return {};
    std::string indexPath = name->stdString() + ".qci";
    struct stat before, after;
    std::vector<uint8_t> bytes;
    if (::stat(indexPath.c_str(), &before) != 0 || !FileIO::readFile(indexPath, bytes) ||
        bytes.empty())
        return {};
    Ref<NSData> file = Ref<NSData>::adopt(new NSData(std::move(bytes)));
    StringInterner strings(kStringSlots);
    Ref<NSObject> root;
    {
        ObjectArena::Scope arena;
        root = decodeArchive(file, &strings);
    }
    if (!indexIsUsable(root)) return {};
    Ref<LXManagedObject> index(as<LXManagedObject>(root.get()));
    // Kept only when what was decoded is surely the file as it stands.
    if (::stat(indexPath.c_str(), &after) == 0 && IndexesReadAhead::sameFile(before, after) &&
        static_cast<size_t>(after.st_size) == file->length())
        IndexesReadAhead::shared().keep(after, index);
    return index;
}

Status LXContainer::close() {
    if (!lock_) return Status::OK();
    Status closed;
    {
        NSLockGuard guard(lock_.get());
        closed = closeLocked();
        if (!closed.ok()) LogWarning("%s", closed.message().c_str());
        // Closed for good: the pair's lock goes, so another process (or a
        // new open here) may write it; this object writes nothing more.
        writable_ = false;
        if (dataFd_ >= 0) ::close(dataFd_);
        dataFd_ = -1;
        dataFileSize_ = 0;
    }
    unregister();
    return closed;
}

void LXContainer::unregister() {
    if (registryKey_.empty()) return;
    OpenPairs& pairs = OpenPairs::shared();
    std::lock_guard<std::mutex> guard(pairs.mutex);
    auto it = pairs.byPath.find(registryKey_);
    if (it != pairs.byPath.end() && it->second == this) pairs.byPath.erase(it);
    registryKey_.clear();
    pairs.changed.notify_all();
}

Status LXContainer::closeLocked() {
    assertHeld();
    if (!settleBatchLocked())
        return Status::Error("container " + name_->stdString() +
                             ": a batch of changes could not be made durable");
    // Entries may be held without a journal when it failed after taking
    // them; they are still in its file on disk.
    bool outstanding = (journal_.isOpen() && journal_.hasChanges()) || !held_.empty();
    if (!journal_.isOpen() && !outstanding) return Status::OK();
    if (outstanding && !writePair())
        return Status::Error("container " + name_->stdString() + ": cannot write index " +
                             path(".qci") + " (" + strerror(errno) +
                             "); the changes stay in the journal");
    removeJournalFile();
    return Status::OK();
}

void LXContainer::removeJournalFile() {
    journal_.close();
    // Once the index holds everything a journal left behind would only be
    // stale; it is removed so that the pair alone is the container.
    if (::unlink(path(".qcj").c_str()) == 0) FileIO::syncDirectoryOf(path(".qcj"));
}

bool LXContainer::lockDataFile() {
    int fd = ::open(path(".qcd").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        LogWarning("container %s: cannot open data file %s: %s", name_->UTF8String(),
                   path(".qcd").c_str(), strerror(errno));
        return true; // nothing to lock; writing fails on its own
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int cause = errno;
        ::close(fd);
        std::string why = cause == EWOULDBLOCK
                              ? "is in use by another process"
                              : std::string("cannot be locked: ") + strerror(cause);
        openStatus_ = Status::Error("container " + name_->stdString() + ": " + path(".qcd") + " " +
                                    why + "; not opened");
        LogMessage("%s", openStatus_.message().c_str());
        return false;
    }
    if (dataFd_ >= 0) ::close(dataFd_);
    dataFd_ = fd;
    struct stat st;
    dataFileSize_ = ::fstat(dataFd_, &st) == 0 ? st.st_size : 0;
    return true;
}

bool LXContainer::dataFileIsAtPath() const {
    struct stat held, named;
    return dataFd_ >= 0 && ::fstat(dataFd_, &held) == 0 &&
           ::lstat(path(".qcd").c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

void LXContainer::openFiles(NSString* name) {
    name_ = name;
    lock_ = NSLock::alloc()->init();
    NSLockGuard guard(lock_.get());
    std::string indexPath = path(".qci");
    std::string dataPath = path(".qcd");
    // The lock comes first: nothing of a pair another process writes is
    // read or moved.
    if (!lockDataFile()) {
        writable_ = false;
        startEmpty();
        return;
    }
    if (!fileExists(indexPath)) {
        off_t dataSize = 0;
        if (fileExists(dataPath, &dataSize) && dataSize > 0) {
            // Entries without an index cannot be read, but they are still
            // somebody's data: keep them instead of emptying the file.
            std::string indexAside, dataAside;
            if (moveDamagedPairAside(&indexAside, &dataAside))
                LogWarning("container %s: data file %s has no index; moved aside as %s, starting "
                           "empty",
                           name_->UTF8String(), dataPath.c_str(), dataAside.c_str());
            else {
                LogWarning("container %s: data file %s has no index and cannot be moved aside; "
                           "not writing",
                           name_->UTF8String(), dataPath.c_str());
                writable_ = false;
            }
        }
        startEmpty();
        return;
    }
    bool unreadable = false;
    if (loadIndex(indexPath, &unreadable)) {
        if (dataFileSize_ == 0 && index_->objectForKeyPath("objects.pos"))
            LogWarning("container %s: data file %s is missing or empty; its objects cannot be "
                       "read",
                       name_->UTF8String(), dataPath.c_str());
        recoverJournal();
        return;
    }
    if (unreadable) {
        // Unreadable is not damaged: the files stay as they are and are not
        // written over; the container starts empty for this run.
        LogWarning("container %s: index %s cannot be read (%s); starting empty without "
                   "writing",
                   name_->UTF8String(), indexPath.c_str(), strerror(errno));
        writable_ = false;
        startEmpty();
        return;
    }
    std::string indexAside, dataAside;
    if (moveDamagedPairAside(&indexAside, &dataAside)) {
        LogWarning("container %s: index %s is empty or damaged; moved aside as %s and %s, "
                   "starting empty",
                   name_->UTF8String(), indexPath.c_str(), indexAside.c_str(),
                   dataAside.empty() ? "(no data file)" : dataAside.c_str());
    } else {
        LogWarning("container %s: index %s is empty or damaged and cannot be moved aside; "
                   "starting empty without writing",
                   name_->UTF8String(), indexPath.c_str());
        writable_ = false;
    }
    startEmpty();
}

bool LXContainer::loadIndex(const std::string& indexPath, bool* unreadable) {
    size_t fileSize = 0;
    Ref<NSObject> root = IndexesReadAhead::shared().take(indexPath, &fileSize);
    if (!root) {
        std::vector<uint8_t> bytes;
        if (!FileIO::readFile(indexPath, bytes)) {
            *unreadable = true;
            return false;
        }
        fileSize = bytes.size();
        Ref<NSData> file = Ref<NSData>::adopt(new NSData(std::move(bytes)));
        // A table that stays in the cache: one with room for every
        // identifier text (each stands three times in an index) makes every
        // lookup a miss of its own, dearer than the strings it saves.
        StringInterner strings(kStringSlots);
        if (file->length()) {
            // The index's many small numbers and identifier texts live as
            // long as the container: side by side in blocks.
            ObjectArena::Scope arena;
            root = decodeArchive(file, &strings);
        }
    }
    if (!indexIsUsable(root)) return false;
    index_ = as<LXManagedObject>(root.get());
    indexReshaped_ = true;
    writtenIndexSize_ = fileSize;
    // Named only by a journal: computed when one is started or found.
    indexSumKnown_ = false;
    freeBuilt_ = false;
    free_.clear();
    int64_t v = 0;
    wholeNumber(index_->objectForKeyPath("meta.filesize"), &v);
    size_ = static_cast<int32_t>(v);
    wholeNumber(index_->objectForKeyPath("meta.maxid"), &v);
    maxId_ = static_cast<int32_t>(v);
    return true;
}

void LXContainer::recoverJournal() {
    assertHeld();
    std::string journalPath = path(".qcj");
    std::vector<LXJournal::Change> changes;
    int64_t damageAt = 0;
    LXJournal::Found found = LXJournal::Found::None;
    uint32_t sum = 0;
    if (::access(journalPath.c_str(), F_OK) != 0 && errno == ENOENT) return;
    if (!indexSum(&sum)) found = LXJournal::Found::Unreadable;
    else found = LXJournal::inspect(journalPath, sum, &changes, &damageAt);
    switch (found) {
    case LXJournal::Found::None:
        return;
    case LXJournal::Found::Unreadable:
        openStatus_ = Status::Error("container " + name_->stdString() + ": journal " + journalPath +
                                    " cannot be read (" + strerror(errno) + "); not writing");
        LogMessage("%s", openStatus_.message().c_str());
        writable_ = false;
        return;
    case LXJournal::Found::Stale:
        // The index holds its changes already (a crash between replacing
        // the index and removing the journal), or it came with another pair.
        LogWarning("container %s: journal %s belongs to another index; not applied",
                   name_->UTF8String(), journalPath.c_str());
        removeJournalFile();
        return;
    case LXJournal::Found::Damaged: {
        std::string aside;
        if (!setDamagedJournalAside(&aside)) {
            openStatus_ =
                Status::Error("container " + name_->stdString() + ": journal " + journalPath +
                              " is damaged at byte " + std::to_string(damageAt) +
                              " and cannot be moved aside; not writing");
            LogMessage("%s", openStatus_.message().c_str());
            writable_ = false;
            replay(changes);
            return;
        }
        openStatus_ = Status::Error(
            "container " + name_->stdString() + ": journal " + journalPath +
            " is damaged at byte " + std::to_string(damageAt) + "; moved aside as " + aside +
            " with copies of the pair, changes after the damage are only there");
        LogMessage("%s", openStatus_.message().c_str());
        break;
    }
    case LXJournal::Found::Ours:
        break;
    }
    // Left by a crash: every change in it was acknowledged.
    replay(changes);
    if (found == LXJournal::Found::Ours && changes.empty()) {
        // A journal holding only its first record adds nothing.
        removeJournalFile();
        return;
    }
    if (writePair()) {
        if (found == LXJournal::Found::Ours) removeJournalFile();
        return;
    }
    LogWarning("container %s: cannot write index %s; changes stay in the journal",
               name_->UTF8String(), path(".qci").c_str());
    if (found == LXJournal::Found::Damaged) {
        // A new journal would name the old index, without the changes just
        // applied: nothing is written this run.
        writable_ = false;
        return;
    }
    // Go on appending after its whole records (a torn tail is cut).
    std::vector<LXJournal::Change> again;
    bool stale = false;
    if (!indexSum(&sum) || !journal_.open(journalPath, sum, &again, &stale))
        journalRefused_ = true;
}

bool LXContainer::setDamagedJournalAside(std::string* aside) {
    std::string indexPath = path(".qci"), dataPath = path(".qcd"), journalPath = path(".qcj");
    NSFileManager* files = NSFileManager::defaultManager();
    for (int n = 0; n < 10000; ++n) {
        std::string suffix = n == 0 ? ".damaged" : ".damaged." + std::to_string(n);
        if (fileExists(indexPath + suffix) || fileExists(dataPath + suffix) ||
            fileExists(journalPath + suffix))
            continue;
        // The journal's positions point into this data file, which goes on
        // being written: the copies keep the set readable as it was.
        if (!files->copyPath_toPath(NSString::stringWithStdString(indexPath),
                                    NSString::stringWithStdString(indexPath + suffix)))
            return false;
        if (!files->copyPath_toPath(NSString::stringWithStdString(dataPath),
                                    NSString::stringWithStdString(dataPath + suffix)) ||
            !renameNoReplace(journalPath, journalPath + suffix)) {
            ::unlink((indexPath + suffix).c_str());
            ::unlink((dataPath + suffix).c_str());
            return false;
        }
        FileIO::syncDirectoryOf(journalPath);
        *aside = journalPath + suffix;
        return true;
    }
    return false;
}

bool LXContainer::indexSum(uint32_t* sum) {
    if (!indexSumKnown_) {
        // The file this object read and holds the lock of: unchanged since.
        std::vector<uint8_t> bytes;
        if (!FileIO::readFile(path(".qci"), bytes)) return false;
        indexSum_ = LXJournal::crc32(bytes.data(), bytes.size());
        indexSumKnown_ = true;
    }
    *sum = indexSum_;
    return true;
}

void LXContainer::startJournal() {
    assertHeld();
    if (journal_.isOpen() || journalRefused_) return;
    uint32_t sum = 0;
    if (indexSum(&sum) && journal_.start(path(".qcj"), sum)) return;
    LogWarning("container %s: journal %s cannot be started (%s); every change rewrites the "
               "index",
               name_->UTF8String(), path(".qcj").c_str(), strerror(errno));
    journalRefused_ = true;
}

void LXContainer::startEmpty() {
    indexReshaped_ = true;
    held_.clear();
    index_ = LXManagedObject::managedObject();
    index_->setObject_forKeyPath(NSNumber::numberWithLong(0), "meta.filesize");
    index_->setObject_forKeyPath(NSNumber::numberWithInt(0), "meta.maxid");
    size_ = 0;
    maxId_ = 0;
    free_.clear();
    freeBuilt_ = false;
    if (!writable_) return;
    if (!writeIndex())
        LogWarning("container %s: cannot write index %s", name_ ? name_->UTF8String() : "",
                   path(".qci").c_str());
    // The data file moved aside with a damaged pair takes the lock along:
    // the new one is locked before it is emptied.
    if (dataFileIsAtPath() || lockDataFile()) {
        if (dataFd_ >= 0 && ::ftruncate(dataFd_, 0) == 0) dataFileSize_ = 0;
    } else {
        writable_ = false;
    }
    // A journal of an earlier pair names another index.
    if (fileExists(path(".qcj"))) {
        LogWarning("container %s: journal %s belongs to another index; not applied",
                   name_->UTF8String(), path(".qcj").c_str());
        removeJournalFile();
    }
}

bool LXContainer::indexIsUsable(NSObject* root) {
    auto* index = as<LXManagedObject>(root);
    if (!index) return false;
    int64_t v;
    if (!levelOf(index, "meta") || !wholeNumber(index->objectForKeyPath("meta.filesize"), &v) ||
        !wholeNumber(index->objectForKeyPath("meta.maxid"), &v))
        return false;
    // Levels the container writes into must be writable dictionaries, or
    // stores would report identifiers the index never records.
    for (const char* level : {"objects", "types"})
        if (index->objectForStringKey(level) && !levelOf(index, level)) return false;
    NSMutableDictionary* objects = levelOf(index, "objects");
    for (const char* level : {"pos", "length"})
        if (objects && objects->objectForStringKey(level) && !levelOf(objects, level)) return false;
    return true;
}

bool LXContainer::moveDamagedPairAside(std::string* indexAside, std::string* dataAside) {
    std::string indexPath = path(".qci");
    std::string dataPath = path(".qcd");
    std::string journalPath = path(".qcj");
    bool haveIndex = fileExists(indexPath);
    bool haveData = fileExists(dataPath);
    for (int n = 0; n < 10000; ++n) {
        std::string suffix = n == 0 ? ".damaged" : ".damaged." + std::to_string(n);
        if (fileExists(indexPath + suffix) || fileExists(dataPath + suffix) ||
            fileExists(journalPath + suffix))
            continue;
        if (haveIndex && !renameNoReplace(indexPath, indexPath + suffix)) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (haveData && !renameNoReplace(dataPath, dataPath + suffix)) {
            if (haveIndex) ::rename((indexPath + suffix).c_str(), indexPath.c_str());
            if (errno == EEXIST) continue;
            return false;
        }
        // The journal's changes belong to that pair; best effort.
        if (fileExists(journalPath)) renameNoReplace(journalPath, journalPath + suffix);
        *indexAside = haveIndex ? indexPath + suffix : std::string();
        *dataAside = haveData ? dataPath + suffix : std::string();
        FileIO::syncDirectoryOf(indexPath);
        return true;
    }
    return false;
}

bool LXContainer::writeIndex() {
    if (!writable_) return false;
    if (indexReshaped_ || !indexWriter_.valid()) indexWriter_.encode(index_);
    indexReshaped_ = false;
    const std::vector<uint8_t>& bytes = indexWriter_.bytes();
    if (bytes.empty()) return false;
    uint32_t sum = LXJournal::crc32(bytes.data(), bytes.size());
    // The open journal names the index about to replace the one it
    // extends: a crash after the replace finds the two consistent.
    if (journal_.isOpen() && journal_.hasChanges() && !journal_.mark(sum)) return false;
    if (!NSData::writeBytesToFile(path(".qci").c_str(), bytes.data(), bytes.size(), true))
        return false;
    writtenIndexSize_ = bytes.size();
    indexSum_ = sum;
    indexSumKnown_ = true;
    return true;
}

void LXContainer::replay(std::vector<LXJournal::Change>& changes) {
    assertHeld();
    // Only the last store of each object still in use at the end: earlier
    // copies may lie where later entries were written directly.
    std::unordered_map<int32_t, size_t> last;
    for (size_t i = 0; i < changes.size(); ++i) {
        if (changes[i].kind == LXJournal::Change::Store)
            last[changes[i].identifier] = i;
        else if (changes[i].kind == LXJournal::Change::Remove)
            last.erase(changes[i].identifier);
    }
    for (const LXJournal::Change& change : changes)
        applyChange(change);
    for (auto& [identifier, i] : last)
        if (!changes[i].entry.empty()) held_[identifier] = std::move(changes[i].entry);
    if (held_.empty() || !writable_) return;
    if (!writeHeldEntries()) {
        openStatus_ = Status::Error("container " + name_->stdString() + ": cannot write data file " +
                                    path(".qcd") + " (" + strerror(errno) +
                                    "); the journal is kept, not writing");
        LogMessage("%s", openStatus_.message().c_str());
        writable_ = false;
    }
}

const std::vector<uint8_t>* LXContainer::heldEntry(int32_t identifier, int64_t length) const {
    if (held_.empty()) return nullptr;
    auto it = held_.find(identifier);
    if (it == held_.end() || static_cast<int64_t>(it->second.size()) != length) return nullptr;
    return &it->second;
}

bool LXContainer::writeHeldEntries() {
    assertHeld();
    // The data file reaches the recorded file size even where the entry
    // that took it was removed or moved before it was written.
    if (held_.empty() && dataFileSize_ >= size_) return true;
    if (dataFd_ < 0 || !writable_) return false;
    int64_t end = dataFileSize_;
    for (const auto& [identifier, bytes] : held_) {
        int64_t p, n;
        // Every held entry is in the index: stores enter it, removals and
        // direct writes drop the entry.
        if (!extentOf(idText(identifier), &p, &n) || n != static_cast<int64_t>(bytes.size()))
            continue;
        if (!FileIO::writeAllAt(dataFd_, bytes.data(), bytes.size(), p)) return false;
        end = std::max(end, p + n);
    }
    if (end < size_) {
        if (::ftruncate(dataFd_, size_) != 0) return false;
        end = size_;
    }
    dataFileSize_ = end;
    // The index written next must never point at bytes not yet on disk.
    if (::fdatasync(dataFd_) != 0) return false;
    held_.clear();
    return true;
}

bool LXContainer::writePair() {
    return writeHeldEntries() && writeIndex();
}

bool LXContainer::writeEntry(const uint8_t* bytes, size_t length, int64_t position, bool batched) {
    if (dataFd_ < 0 || !writable_) return false;
    if (!FileIO::writeAllAt(dataFd_, bytes, length, position)) return false;
    dataFileSize_ = std::max<int64_t>(dataFileSize_, position + static_cast<int64_t>(length));
    if (batched) {
        // Synced once, before the batch's index changes are written.
        batchDataUnsynced_ = true;
        return true;
    }
    // The index change recorded next must never point at bytes not yet on
    // disk.
    return ::fdatasync(dataFd_) == 0;
}

// ---- index changes: durable first, then in memory ----

bool LXContainer::joinBatchLocked() {
    assertHeld();
    LXStoreBatch* batch = LXStoreBatch::current();
    if (batchOwner_ && batchOwner_ != batch) settleBatchLocked();
    if (!batch || !writable_) return false;
    // Without a journal every change rewrites the index: nothing to gather.
    startJournal();
    if (!journal_.isOpen()) return false;
    batchOwner_ = batch;
    batch->touch(this);
    return true;
}

bool LXContainer::settleBatchLocked(bool fold) {
    assertHeld();
    if (!batchOwner_ && batched_.empty() && !batchDataUnsynced_ && !batchSyncError_) return true;
    batchOwner_ = nullptr;
    // A sync that failed once is not believed on a second try.
    if (batchSyncError_) errno = batchSyncError_;
    bool ok = !batchSyncError_ && (!batchDataUnsynced_ || ::fdatasync(dataFd_) == 0);
    batchSyncError_ = 0;
    batchDataUnsynced_ = false;
    if (ok && !batched_.empty()) ok = journal_.isOpen() && journal_.appendAll(batched_);
    batched_.clear();
    if (!ok) {
        // Memory holds changes the files lack: build nothing more on them.
        LogWarning("container %s: a batch of changes could not be written (%s); not writing",
                   name_->UTF8String(), strerror(errno));
        writable_ = false;
        return false;
    }
    if (fold && journal_.size() > std::max<uint64_t>(writtenIndexSize_, kJournalFloor))
        foldLocked();
    return true;
}

void LXContainer::syncBatchData() {
    NSLockGuard guard(lock_.get());
    if (!batchDataUnsynced_ || batchSyncError_ || dataFd_ < 0) return;
    if (::fdatasync(dataFd_) == 0)
        batchDataUnsynced_ = false;
    else
        batchSyncError_ = errno ? errno : EIO;
}

void LXContainer::foldWhenOutgrown() {
    NSLockGuard guard(lock_.get());
    if (writable_ && journal_.isOpen() &&
        journal_.size() > std::max<uint64_t>(writtenIndexSize_, kJournalFloor))
        foldLocked();
}

Status LXContainer::settleBatch(bool fold) {
    NSLockGuard guard(lock_.get());
    if (settleBatchLocked(fold)) return Status::OK();
    return Status::Error("container " + name_->stdString() + ": the changes could not be made " +
                         "durable: " + strerror(errno));
}

bool LXContainer::recordChange(LXJournal::Change change, bool batched) {
    assertHeld();
    if (!writable_) return false;
    if (batched) {
        batched_.push_back(change);
        applyChange(change);
        return true;
    }
    startJournal();
    // Folding costs the index once per index-sized run of changes; a small
    // container keeps a few pages of them, or nearly every change would pay
    // for the whole index again. Done before the record, so that a store is
    // acknowledged as soon as its record is on disk.
    if (journal_.isOpen() && journal_.size() + LXJournal::encode(change).size() >
                                 std::max<uint64_t>(writtenIndexSize_, kJournalFloor))
        foldLocked();
    if (journal_.isOpen()) {
        if (!journal_.append(change)) {
            LogWarning("container %s: cannot write journal %s", name_->UTF8String(),
                       path(".qcj").c_str());
            // A journal that closed itself still holds its records on disk;
            // a new one would replace them: go on without.
            if (!journal_.isOpen()) journalRefused_ = true;
            return false;
        }
        applyChange(change);
        if (!change.entry.empty()) held_[change.identifier] = std::move(change.entry);
        return true;
    }
    // Without a journal the whole index is written for every change, as
    // the file format has it; that costs the whole index anyway, so a copy
    // of it puts memory back exactly when the write fails. Entries still
    // held go to the data file first, so that the index never points past
    // what it holds.
    if (!writeHeldEntries()) {
        LogWarning("container %s: cannot write data file %s", name_->UTF8String(),
                   path(".qcd").c_str());
        return false;
    }
    Ref<LXManagedObject> before = deepCopyOf(index_.get());
    int32_t sizeBefore = size_, maxIdBefore = maxId_;
    applyChange(change);
    if (writeIndex()) return true;
    LogWarning("container %s: cannot write index %s", name_->UTF8String(), path(".qci").c_str());
    index_ = before;
    size_ = sizeBefore;
    maxId_ = maxIdBefore;
    indexReshaped_ = true;
    freeBuilt_ = false;
    return false;
}

void LXContainer::applyChange(const LXJournal::Change& change) {
    assertHeld();
    Ref<NSString> key = idText(change.identifier);
    // An entry held for this object is outdated by any later change of it;
    // recordChange holds a carried one again.
    if (!held_.empty()) held_.erase(change.identifier);
    if (!change.type.empty()) {
        NSMutableDictionary* types = levelOf(index_, "types");
        auto* ids = types ? as<NSMutableSet>(types->objectForStringKey(change.type)) : nullptr;
        if (change.kind == LXJournal::Change::Store) {
            if (!ids) {
                Ref<NSMutableSet> created = NSMutableSet::set();
                index_->setObject_forKeyPath(
                    created, NSString::stringWithFormat("types.%s", change.type.c_str()));
                ids = created.get();
            }
            if (!ids->member(key)) {
                ids->addObject(key);
                indexReshaped_ = true;
                widened(levelOf(index_, "types"), NSString::stringWithStdString(change.type));
            }
        } else if (ids && ids->member(key)) {
            ids->removeObject(key);
            indexReshaped_ = true;
        }
    }
    int64_t oldStart, oldLength;
    bool had = extentOf(key, &oldStart, &oldLength);
    if (had && freeBuilt_) free_.remove(oldStart, oldLength);
    if (change.kind == LXJournal::Change::Remove) {
        if (!had) return;
        index_->removeObjectForKeyPath(
            NSString::stringWithFormat("objects.pos.%d", change.identifier));
        index_->removeObjectForKeyPath(
            NSString::stringWithFormat("objects.length.%d", change.identifier));
        indexReshaped_ = true;
        return;
    }
    NSMutableDictionary* objects = levelOf(index_, "objects");
    NSMutableDictionary* positions = levelOf(objects, "pos");
    NSMutableDictionary* lengths = levelOf(objects, "length");
    Ref<NSNumber> position = NSNumber::numberWithLong(static_cast<long>(change.position));
    Ref<NSNumber> length = NSNumber::numberWithInt(change.length);
    // Straight into the levels where they are there, as the key paths would.
    if (positions && lengths) {
        positions->setObject_forKey(position, key);
        lengths->setObject_forKey(length, key);
    } else {
        index_->setObject_forKeyPath(
            position, NSString::stringWithFormat("objects.pos.%d", change.identifier));
        index_->setObject_forKeyPath(
            length, NSString::stringWithFormat("objects.length.%d", change.identifier));
        objects = levelOf(index_, "objects");
    }
    if (!had) {
        widened(objects, NSSTR("pos"));
        widened(objects, NSSTR("length"));
    }
    // Only numbers changed: the archive kept in memory takes them in place.
    if (!had ||
        !indexWriter_.patchPosition(change.identifier, static_cast<double>(change.position)) ||
        !indexWriter_.patchLength(change.identifier, change.length))
        indexReshaped_ = true;
    if (freeBuilt_) free_.add(change.position, change.length);
    // Plain strings, as the key paths make them: a new key is archived with
    // its class.
    static NSString* const kFileSize = NSString::stringWithUTF8String("filesize").leak();
    static NSString* const kMaxId = NSString::stringWithUTF8String("maxid").leak();
    NSMutableDictionary* meta = levelOf(index_, "meta");
    auto setMeta = [&](Ref<NSNumber> value, NSString* name, std::string_view path) {
        if (meta)
            meta->setObject_forKey(value, name);
        else
            index_->setObject_forKeyPath(value, path);
    };
    if (change.fileSize > size_) {
        size_ = change.fileSize;
        setMeta(NSNumber::numberWithLong(size_), kFileSize, "meta.filesize");
        if (!indexWriter_.patchFileSize(size_)) indexReshaped_ = true;
    }
    if (change.maxId > maxId_) {
        maxId_ = change.maxId;
        setMeta(NSNumber::numberWithInt(maxId_), kMaxId, "meta.maxid");
        indexReshaped_ = true;
    }
}

bool LXContainer::foldLocked() {
    assertHeld();
    if (!batched_.empty() && !settleBatchLocked()) return false;
    if (!journal_.isOpen() || !journal_.hasChanges()) return true;
    if (!writePair()) {
        // The journal still holds every change: nothing is lost.
        LogWarning("container %s: cannot write index %s; changes stay in the journal",
                   name_->UTF8String(), path(".qci").c_str());
        return false;
    }
    // The journal now names the old index and would not be applied: its
    // changes are in the new one. Without a fresh base it cannot go on.
    if (!journal_.reset(indexSum_))
        LogWarning("container %s: cannot empty journal %s; every change rewrites the index",
                   name_->UTF8String(), path(".qcj").c_str());
    return true;
}

bool LXContainer::foldJournal() {
    NSLockGuard guard(lock_.get());
    return foldLocked();
}

// ---- storing, reading, removing ----

int32_t LXContainer::store_type(LXManagedObject* m, NSString* type) {
    if (!m) return -1;
    NSLockGuard guard(lock_.get());
    if (!writable_) {
        LogWarning("container %s: closed or not opened for writing; not stored",
                   name_->UTF8String());
        return -1;
    }
    ensureFreeSpace();
    const bool batched = joinBatchLocked();
    int32_t identifier;
    bool isNew = false;
    bool hadMeta = m->objectForStringKey("__meta") != nullptr;
    if (NSNumber* known = m->uniqueId()) {
        identifier = known->intValue();
    } else {
        isNew = true;
        identifier = maxId_ + 1;
        m->setObject_forKeyPath(NSNumber::numberWithInt(identifier), "__meta.id");
        if (type) m->setObject_forKeyPath(type, "__meta.type");
    }
    auto forgetNewIdentity = [&] {
        if (!isNew) return;
        if (hadMeta) {
            m->removeObjectForKeyPath("__meta.id");
            if (type) m->removeObjectForKeyPath("__meta.type");
        } else {
            m->removeObjectForKey(NSSTR("__meta"));
        }
    };

    Ref<NSMutableData> entry = NSArchiver::archivedDataWithRootObject(m);
    if (!entry) {
        forgetNewIdentity();
        return -1;
    }
    cipherEntry(entry->mutableBytes(), entry->length());
    int64_t n = entry->length();
    // A batch writes past everything the index on disk names.
    int64_t p = batched ? std::max<int64_t>(size_, dataFileSize_) : firstFit(n);
    if (p < 0 || p + n > kTailLength) {
        LogWarning("container %s: no room for an entry of %lld bytes", name_->UTF8String(),
                   static_cast<long long>(n));
        forgetNewIdentity();
        return -1;
    }
    // The entry travels in its journal record; only one too large for that
    // (or a container without a journal) writes the data file now. A batch
    // writes its entries unsynced and syncs the data file once at its end.
    startJournal();
    bool carried = !batched && journal_.isOpen() && n <= LXJournal::kMaxEntry;
    if (!carried && !writeEntry(entry->bytes(), static_cast<size_t>(n), p, batched)) {
        LogWarning("container %s: cannot write data file %s", name_->UTF8String(),
                   path(".qcd").c_str());
        forgetNewIdentity();
        return -1;
    }
    LXJournal::Change change;
    change.kind = LXJournal::Change::Store;
    change.identifier = identifier;
    change.position = p;
    change.length = static_cast<int32_t>(n);
    change.fileSize = static_cast<int32_t>(std::max<int64_t>(size_, p + n));
    change.maxId = isNew ? identifier : maxId_;
    if (isNew && type) change.type = type->stdString();
    if (carried) change.entry.assign(entry->bytes(), entry->bytes() + n);
    if (!recordChange(std::move(change), batched)) {
        forgetNewIdentity();
        return -1;
    }
    return identifier;
}

Ref<LXManagedObject> LXContainer::objectWithId(int32_t identifier) {
    return readObject(idText(identifier), identifier);
}

Ref<LXManagedObject> LXContainer::readObject(NSString* key, int32_t identifier) {
    NSLockGuard guard(lock_.get());
    // Another thread's batch is made durable before its entries are read.
    if (batchOwner_ && batchOwner_ != LXStoreBatch::current()) settleBatchLocked();
    int64_t p, n;
    if (!extentOf(key, &p, &n)) {
        LogMessage("container %s: no object %d", name_ ? name_->UTF8String() : "", identifier);
        return {};
    }
    if (const std::vector<uint8_t>* held = heldEntry(identifier, n)) {
        readBuffer_.resize(held->size());
        NSData::cipherCopy(held->data(), readBuffer_.data(), held->size(), Settings::fileKey());
        if (!reader_) reader_ = NSUnarchiver::alloc();
        return decodeEntry(readBuffer_.data(), readBuffer_.size(), identifier, reader_, nullptr,
                           nullptr);
    }
    // A damaged index must not make us allocate what the file cannot hold.
    if (p + n > dataFileSize_) {
        LogWarning("container %s: object %d lies beyond the end of the data file",
                   name_->UTF8String(), identifier);
        return {};
    }
    // One buffer for every read, under the lock: no allocation per entry.
    readBuffer_.resize(static_cast<size_t>(n));
    size_t done =
        dataFd_ >= 0 ? FileIO::readAt(dataFd_, readBuffer_.data(), readBuffer_.size(), p) : 0;
    if (done != static_cast<size_t>(n)) {
        LogWarning("container %s: object %d lies beyond the end of the data file",
                   name_->UTF8String(), identifier);
        return {};
    }
    cipherEntry(readBuffer_.data(), readBuffer_.size());
    if (!reader_) reader_ = NSUnarchiver::alloc();
    return decodeEntry(readBuffer_.data(), readBuffer_.size(), identifier, reader_, nullptr,
                       nullptr);
}

Ref<LXManagedObject> LXContainer::decodeEntry(const uint8_t* bytes, size_t length,
                                              int32_t identifier, NSUnarchiver* reader,
                                              StringInterner* strings,
                                              NSDictionary* buckets) const {
    reader->initForReadingWithBytes(std::string_view(reinterpret_cast<const char*>(bytes), length));
    reader->setStringTable(strings);
    reader->setBucketTarget(buckets);
    Ref<NSObject> object = reader->decodeObject();
    reader->setBucketTarget(nullptr);
    auto* m = as<LXManagedObject>(object.get());
    if (!m) {
        LogWarning("container %s: object %d does not decode", name_->stdString().c_str(),
                   identifier);
        return {};
    }
    // A damaged or swapped index entry must not hand out another record
    // under this identifier.
    NSNumber* stored = m->uniqueId();
    if (!stored || stored->doubleValue() != identifier) {
        LogWarning("container %s: the entry of object %d carries identifier %s",
                   name_->stdString().c_str(), identifier,
                   stored ? stored->description()->stdString().c_str() : "(none)");
        return {};
    }
    return Ref<LXManagedObject>(m);
}

bool LXContainer::remove(LXManagedObject* m) {
    if (!m) return false;
    NSLockGuard guard(lock_.get());
    NSNumber* known = m->uniqueId();
    if (!known) return false;
    ensureFreeSpace();
    LXJournal::Change change;
    change.kind = LXJournal::Change::Remove;
    change.identifier = known->intValue();
    if (auto* type = as<NSString>(m->objectForKeyPath("__meta.type")))
        change.type = type->stdString();
    return recordChange(change, joinBatchLocked());
}

Ref<NSMutableArray> LXContainer::allIds(bool locked) {
    NSLockGuard guard(locked ? lock_.get() : nullptr);
    if (locked && batchOwner_ && batchOwner_ != LXStoreBatch::current()) settleBatchLocked();
    NSMutableDictionary* pos = levelOf(levelOf(index_, "objects"), "pos");
    return pos ? pos->allKeys() : NSMutableArray::array();
}

Ref<NSMutableArray> LXContainer::allIdsForType_locked(NSString* type, bool locked) {
    if (!type) return NSMutableArray::array();
    NSLockGuard guard(locked ? lock_.get() : nullptr);
    auto* ids = as<NSSet>(
        index_->objectForKeyPath(NSString::stringWithFormat("types.%s", type->UTF8String())));
    return ids ? ids->allObjects() : NSMutableArray::array();
}

// ---- free blocks ----

bool LXContainer::extentOf(NSString* key, int64_t* start, int64_t* length) const {
    NSMutableDictionary* objects = levelOf(index_, "objects");
    NSMutableDictionary* pos = levelOf(objects, "pos");
    if (!pos || !wholeNumber(pos->objectForKey(key), start)) return false;
    NSMutableDictionary* lengths = levelOf(objects, "length");
    if (!lengths || !wholeNumber(lengths->objectForKey(key), length)) *length = 0;
    return true;
}

std::vector<LXExtent> LXContainer::extentsFromIndex() const {
    std::vector<LXExtent> extents;
    NSMutableDictionary* objects = levelOf(index_, "objects");
    NSMutableDictionary* pos = levelOf(objects, "pos");
    NSMutableDictionary* lengths = levelOf(objects, "length");
    if (!pos) return extents;
    extents.reserve(pos->count());
    pos->forEach([&](NSObject* key, NSObject* value) {
        int64_t start = 0, length = 0;
        if (!wholeNumber(value, &start)) return;
        if (lengths) wholeNumber(lengths->objectForKey(key), &length);
        extents.push_back({start, length});
    });
    return extents;
}

void LXContainer::ensureFreeSpace() {
    assertHeld();
    if (freeBuilt_) return;
    freeBuilt_ = true;
    free_.clear();
    for (const LXExtent& e : extentsFromIndex())
        free_.add(e.start, e.length);
}

int64_t LXContainer::firstFit(int64_t n) {
    assertHeld();
    if (!free_.hasSharedStarts()) return free_.firstFit(n);
    // Equal starts keep the key order of the index, as a stable sort does.
    return LXFreeSpace::firstFitIn(LXFreeSpace::blocksOf(extentsFromIndex()), n);
}

std::vector<LXFreeBlock> LXContainer::freeBlocks() {
    NSLockGuard guard(lock_.get());
    ensureFreeSpace();
    if (!free_.hasSharedStarts()) return free_.blocks();
    return LXFreeSpace::blocksOf(extentsFromIndex());
}

int64_t LXContainer::freeBlockForLength(int64_t n) {
    NSLockGuard guard(lock_.get());
    ensureFreeSpace();
    return firstFit(n);
}

// ---- object mapping ----

int32_t LXContainer::set(NSObject* obj) {
    if (!obj) return -1;
    Ref<LXManagedObject> m = mapping_.find(obj);
    if (!m) {
        m = LXManagedObject::managedObject();
        if (!mapping_.enter(obj, m)) {
            LogWarning("container %s: %s is mapped by another container; not stored",
                       name_->UTF8String(), obj->class_()->name().c_str());
            return -1;
        }
    }
    Ref<NSArray> keys = obj->attributeKeys();
    for (NSObject* k : *keys) {
        auto* key = as<NSString>(k);
        if (key) m->setObject_forKeyPath(obj->valueForKey(key), key);
    }
    return store_type(m, NSString::stringWithStdString(obj->class_()->name()));
}

// An object of a setAll run: its managed object and identity, then its
// archive, enciphered.
struct LXContainer::RunEntry {
    NSObject* object = nullptr;
    Ref<LXManagedObject> m;
    bool entered = false; // into the mapping by this run
    bool isNew = false;
    bool hadMeta = false;
    int32_t identifier = 0;
    Ref<NSMutableData> bytes;
};

size_t LXContainer::setAll(const std::vector<Storing>& objects, std::vector<int32_t>* identifiers) {
    NSLockGuard guard(lock_.get());
    size_t stored = 0;
    // Without a batch every store is made durable on its own: nothing is
    // gained by gathering them.
    if (!writable_ || !joinBatchLocked()) {
        for (; stored < objects.size(); ++stored) {
            int32_t identifier = set(objects[stored].object);
            if (identifier < 0) break;
            if (identifiers) identifiers->push_back(identifier);
        }
        return stored;
    }
    ensureFreeSpace();
    // Runs go through three steps: made ready here (entries and
    // identities), archived on the worker threads, written and recorded.
    // While a run is archived one worker writes the run before it, which
    // is recorded (and so stored) only once its bytes are in the file.
    StoreRun ready;
    int32_t nextId = maxId_;
    size_t at = 0;
    bool stop = false; // no further run: the end, or an object not stored
    while (!ready.entries.empty() || (!stop && at < objects.size())) {
        StoreRun run;
        run.first = at;
        if (!stop && at < objects.size()) {
            bool refused = false;
            at += prepareRunLocked(objects, at, std::min(kStoredTogether, objects.size() - at),
                                   &run, &nextId, &refused);
            stop = refused;
        }
        bool written = archiveRunLocked(objects, &run, ready.entries.empty() ? nullptr : &ready);
        if (!ready.entries.empty()) {
            if (!written) {
                int cause = errno;
                LogWarning("container %s: cannot write data file %s", name_->UTF8String(),
                           path(".qcd").c_str());
                // As one by one: the first of them failed, the rest never came.
                forgetRunLocked(&ready, 0, true);
                forgetRunLocked(&run, 0, false);
                errno = cause;
                return stored;
            }
            recordRunLocked(ready, identifiers);
            stored += ready.entries.size();
            ready = StoreRun();
        }
        if (run.entries.empty()) continue;
        size_t placed = placeRunLocked(&run);
        if (placed < run.entries.size()) {
            stop = true;
            int cause = errno;
            forgetRunLocked(&run, placed, true);
            run.entries.resize(placed);
            errno = cause;
        }
        if (placed > 0) ready = std::move(run);
    }
    return stored;
}

size_t LXContainer::prepareRunLocked(const std::vector<Storing>& objects, size_t from, size_t count,
                                     StoreRun* run, int32_t* nextId, bool* refused) {
    assertHeld();
    std::unordered_set<const LXManagedObject*> seen;
    run->entries.reserve(count);
    size_t taken = 0;
    for (; taken < count; ++taken) {
        NSObject* obj = objects[from + taken].object;
        if (!obj) {
            *refused = true;
            break;
        }
        RunEntry e;
        e.object = obj;
        e.m = mapping_.find(obj);
        // Met again: its second store comes in the next run, after the first.
        if (e.m && !seen.insert(e.m.get()).second) break;
        if (!e.m) {
            e.m = LXManagedObject::managedObject();
            if (!mapping_.enter(obj, e.m)) {
                LogWarning("container %s: %s is mapped by another container; not stored",
                           name_->UTF8String(), obj->class_()->name().c_str());
                *refused = true;
                break;
            }
            e.entered = true;
            seen.insert(e.m.get());
        }
        if (NSNumber* known = e.m->uniqueId()) {
            e.identifier = known->intValue();
        } else {
            e.isNew = true;
            e.identifier = ++*nextId;
        }
        run->entries.push_back(std::move(e));
    }
    return taken;
}

bool LXContainer::archiveRunLocked(const std::vector<Storing>& objects, StoreRun* run,
                                   StoreRun* ready) {
    assertHeld();
    // Each entry is its object's attributes and identity, archived and
    // enciphered: nothing shared is touched, so the worker threads make
    // them side by side while this thread holds the lock and waits. Piece
    // 0 writes the run before, so the file fills while they work.
    std::vector<RunEntry>& entries = run->entries;
    WorkerPool& pool = WorkerPool::shared();
    const size_t pieces = entries.empty() ? 0
                                          : std::clamp<size_t>(entries.size() / kStoresPerThread, 1,
                                                               pool.parallelism());
    const size_t writing = ready ? 1 : 0;
    bool written = true;
    int cause = 0; // the write's errno, which is its thread's
    pool.run(pieces + writing, [&](size_t piece) {
        if (piece < writing) {
            errno = 0;
            written = dataFd_ >= 0 && writeAllAt(dataFd_, ready->parts, ready->start);
            cause = errno;
            // Its writing out starts now: the sync at the batch's end waits
            // for little.
            if (written)
                (void)::sync_file_range(dataFd_, ready->start, ready->end - ready->start,
                                        SYNC_FILE_RANGE_WRITE);
            return;
        }
        piece -= writing;
        std::optional<NSArchiver::Reuse> reuse;
        const std::vector<NSObject*>* reused = nullptr;
        const size_t to = entries.size() * (piece + 1) / pieces;
        for (size_t i = entries.size() * piece / pieces; i < to; ++i) {
            RunEntry& e = entries[i];
            const std::vector<NSObject*>& shared = objects[run->first + i].shared;
            if (!reused || *reused != shared) {
                reuse.reset();
                reused = &shared;
                if (!shared.empty()) {
                    reuse.emplace();
                    for (NSObject* part : shared)
                        reuse->add(part);
                }
            }
            // As set: does, then store_type:.
            Ref<NSArray> keys = e.object->attributeKeys();
            for (NSObject* k : *keys)
                if (auto* key = as<NSString>(k))
                    e.m->setObject_forKeyPath(e.object->valueForKey(key), key);
            e.hadMeta = e.m->objectForStringKey("__meta") != nullptr;
            if (e.isNew) {
                e.m->setObject_forKeyPath(NSNumber::numberWithInt(e.identifier), "__meta.id");
                e.m->setObject_forKeyPath(NSString::stringWithStdString(e.object->class_()->name()),
                                          "__meta.type");
            }
            e.bytes = NSArchiver::archivedDataWithRootObject(e.m);
            if (e.bytes) cipherEntry(e.bytes->mutableBytes(), e.bytes->length());
            // The mapping's copy needs only its identity and its keys (their
            // order is archived): the next set: writes every attribute again.
            // The values go, a stored record's bucket tables with them.
            for (NSObject* k : *keys)
                if (auto* key = as<NSString>(k); key && e.m->objectForKeyPath(key))
                    e.m->setObject_forKeyPath(NSNull::null(), key);
        }
    });
    if (!written) errno = cause ? cause : EIO;
    return written;
}

size_t LXContainer::placeRunLocked(StoreRun* run) {
    assertHeld();
    // A batch writes past everything the index on disk names: the run lies
    // in one piece there.
    run->start = std::max<int64_t>(size_, dataFileSize_);
    run->end = run->start;
    run->parts.clear();
    run->parts.reserve(run->entries.size());
    size_t placed = 0;
    for (; placed < run->entries.size(); ++placed) {
        RunEntry& e = run->entries[placed];
        if (!e.bytes) break;
        int64_t n = e.bytes->length();
        if (run->end + n > kTailLength) {
            LogWarning("container %s: no room for an entry of %lld bytes", name_->UTF8String(),
                       static_cast<long long>(n));
            break;
        }
        run->parts.push_back({e.bytes->mutableBytes(), static_cast<size_t>(n)});
        run->end += n;
    }
    return placed;
}

void LXContainer::recordRunLocked(const StoreRun& run, std::vector<int32_t>* identifiers) {
    assertHeld();
    dataFileSize_ = std::max(dataFileSize_, run.end);
    // Synced once, before the batch's index changes are written.
    batchDataUnsynced_ = true;
    int64_t p = run.start;
    for (const RunEntry& e : run.entries) {
        const int64_t n = e.bytes->length();
        LXJournal::Change change;
        change.kind = LXJournal::Change::Store;
        change.identifier = e.identifier;
        change.position = p;
        change.length = static_cast<int32_t>(n);
        change.fileSize = static_cast<int32_t>(std::max<int64_t>(size_, p + n));
        change.maxId = e.isNew ? e.identifier : maxId_;
        if (e.isNew) change.type = e.object->class_()->name();
        (void)recordChange(std::move(change), true);
        if (identifiers) identifiers->push_back(e.identifier);
        p += n;
    }
}

void LXContainer::forgetRunLocked(StoreRun* run, size_t from, bool keepFirst) {
    assertHeld();
    // What was not stored keeps no identity; the object that failed stays
    // mapped, as set: leaves it, and those after it were never reached.
    for (size_t i = from; i < run->entries.size(); ++i) {
        RunEntry& e = run->entries[i];
        if (e.isNew) {
            if (e.hadMeta) {
                e.m->removeObjectForKeyPath("__meta.id");
                e.m->removeObjectForKeyPath("__meta.type");
            } else {
                e.m->removeObjectForKey(NSSTR("__meta"));
            }
        }
        // Its release observer stays, as after delete: (finding nothing).
        if (e.entered && !(keepFirst && i == from)) (void)mapping_.take(e.object);
    }
}

bool LXContainer::delete_(NSObject* obj) {
    if (!obj) return true;
    Ref<LXManagedObject> m = mapping_.find(obj);
    if (!m) return true;
    if (!remove(m)) return false; // still stored: keep the entry for a retry
    (void)mapping_.take(obj);
    return true;
}

Ref<NSObject> LXContainer::objectFromStored(LXManagedObject* m, Class* cls, NSArray* known,
                                            Ref<NSObject> made) {
    NSDictionary* filled = as<NSDictionary>(made.get());
    Ref<NSObject> obj = made ? std::move(made) : cls->alloc();
    if (!obj) return {};
    // A plain record whose reader took its stored form ("count" and
    // "array") whole into obj: nothing is left to set or drop.
    if (filled && filled->bucketCount() > 0 && cls == NSMutableDictionary::classObject() &&
        obj->class_() == cls && !m->objectForStringKey("count") && !m->objectForStringKey("array"))
        return obj;
    // The caller's keys are shared by every thread of a load: not retained.
    Ref<NSArray> own = known ? nullptr : obj->attributeKeys();
    NSArray* keys = known ? known : own.get();
    for (NSObject* k : *keys) {
        auto* key = as<NSString>(k);
        if (!key) continue;
        NSObject* value = m->objectForKeyPath(key);
        // Buckets the reader already put in place stay (the entry gave up
        // its "array" for them); without any, the key's absence counts.
        if (!value && filled && filled->bucketCount() > 0 && key->view() == "array") {
            m->removeObjectForKeyPath(key);
            continue;
        }
        obj->setValue_forKey(value, key);
        // The mapping's copy needs only its identity: set: writes every
        // attribute again before storing. Dropping them now frees a loaded
        // record's stored form while it is still in the cache.
        m->removeObjectForKeyPath(key);
    }
    return obj;
}

Ref<NSObject> LXContainer::objectFromManaged(LXManagedObject* m, Class* cls) {
    Ref<NSObject> obj = objectFromStored(m, cls, nullptr, nullptr);
    if (obj) mapping_.enterNew(obj, m);
    return obj;
}

std::vector<LXContainer::Wanted> LXContainer::wantedEntries(NSArray* ids) const {
    std::vector<Wanted> wanted;
    wanted.reserve(ids->count());
    // The levels once, not per identifier.
    NSMutableDictionary* objects = levelOf(index_, "objects");
    NSMutableDictionary* pos = levelOf(objects, "pos");
    NSMutableDictionary* lengths = levelOf(objects, "length");
    for (uint32_t k = 0; k < ids->count(); ++k) {
        auto* s = as<NSString>(ids->objectAtIndex(k));
        if (!s) continue;
        int64_t p, n;
        int32_t identifier = identifierOf(s);
        if (!pos || !wholeNumber(pos->objectForKey(s), &p)) {
            LogMessage("container %s: no object %d", name_->UTF8String(), identifier);
            continue;
        }
        if (!lengths || !wholeNumber(lengths->objectForKey(s), &n)) n = 0;
        wanted.push_back({p, n, identifier, k});
    }
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const Wanted& a, const Wanted& b) { return a.position < b.position; });
    return wanted;
}

Ref<NSMutableArray> LXContainer::query(Class* cls) {
    Ref<NSMutableArray> result = NSMutableArray::array();
    if (!cls) return result;
    Ref<NSMutableArray> ids = allIdsForType(NSString::stringWithStdString(cls->name()));
    // A class names the same attributes for every instance.
    Ref<NSObject> probe = cls->alloc();
    Ref<NSArray> keys = probe ? probe->attributeKeys() : nullptr;
    // Plain record dictionaries take their stored buckets straight from the
    // entry, without the arrays of buckets in between.
    bool direct = cls == NSMutableDictionary::classObject();

    NSLockGuard guard(lock_.get());
    if (batchOwner_ && batchOwner_ != LXStoreBatch::current()) settleBatchLocked();
    // Visited in file order, so that one window of the data file at a time
    // is in memory (a map of the whole file would count all of it as ours).
    std::vector<Wanted> wanted = wantedEntries(ids);
    // Decoding is nearly all of a large load: runs of entries go to the
    // worker threads, each run with its reader, strings and window (reading
    // archives creates only archivable classes, which touch nothing shared).
    // The lock stays with this thread, which waits for them, so no store
    // moves an entry meanwhile; only this thread enters the results in the
    // mapping.
    WorkerPool& pool = WorkerPool::shared();
    size_t pieces = std::clamp<size_t>(wanted.size() / kEntriesPerThread, 1, pool.parallelism());
    std::vector<Ref<LXManagedObject>> stored(wanted.size());
    std::vector<Ref<NSObject>> made(wanted.size());
    auto decodeRun = [&](size_t piece) {
        size_t from = wanted.size() * piece / pieces;
        size_t to = wanted.size() * (piece + 1) / pieces;
        // Records repeat their field names and many values: one string per
        // text for all of them, kept by each thread from load to load (the
        // next load finds the field names and common values there already).
        thread_local StringInterner strings(kStringSlots);
        Ref<NSUnarchiver> reader = NSUnarchiver::alloc();
        // A load's records are made, and mostly freed, together: their
        // objects sit side by side in the thread's blocks.
        ObjectArena::Scope arena;
        std::vector<uint8_t> buffer;
        NSString* key = Settings::fileKey();
        // The window reads no further than this run's last entry.
        int64_t end = 0;
        for (size_t i = from; i < to; ++i)
            if (!heldEntry(wanted[i].identifier, wanted[i].length))
                end = std::max(end, wanted[i].position + wanted[i].length);
        LXFileWindow window(dataFd_, std::min(end, dataFileSize_));
        for (size_t i = from; i < to; ++i) {
            const Wanted& w = wanted[i];
            const std::vector<uint8_t>* held = heldEntry(w.identifier, w.length);
            const uint8_t* bytes = held ? held->data() : window.bytesAt(w.position, w.length);
            if (!bytes) {
                LogWarning("container %s: object %d lies beyond the end of the data file",
                           name_->stdString().c_str(), w.identifier);
                continue;
            }
            // Deciphered into a copy: a damaged index may let entries overlap.
            if (buffer.size() < static_cast<size_t>(w.length)) buffer.resize(w.length);
            NSData::cipherCopy(bytes, buffer.data(), w.length, key);
            Ref<NSObject> target = direct ? cls->alloc() : nullptr;
            stored[i] = decodeEntry(buffer.data(), w.length, w.identifier, reader, &strings,
                                    as<NSDictionary>(target.get()));
            // Plain records are finished here too; other classes' setters
            // are application code and run on the calling thread below.
            if (stored[i] && direct)
                made[i] = objectFromStored(stored[i], cls, keys, std::move(target));
        }
    };
    pool.run(pieces, decodeRun);
    if (!direct)
        for (size_t i = 0; i < wanted.size(); ++i)
            if (stored[i]) made[i] = objectFromStored(stored[i], cls, keys, nullptr);

    std::vector<Ref<NSObject>> objects(ids->count());
    for (size_t i = 0; i < wanted.size(); ++i)
        if (made[i]) objects[wanted[i].slot] = made[i];
    mapping_.enterNew(made, stored);
    result->reserve(ids->count());
    for (Ref<NSObject>& obj : objects)
        if (obj) result->addObject(obj);
    return result;
}

Ref<NSObject> LXContainer::queryById_class(int32_t identifier, Class* cls) {
    if (!cls) return {};
    Ref<LXManagedObject> m = objectWithId(identifier);
    return m ? objectFromManaged(m, cls) : nullptr;
}

Ref<NSMutableArray> LXContainer::idsForClass(Class* cls) {
    if (!cls) return NSMutableArray::array();
    return allIdsForType(NSString::stringWithStdString(cls->name()));
}

uint32_t LXContainer::count(Class* cls) {
    return idsForClass(cls)->count();
}

void LXContainer::releaseCallback(NSObject* obj) {
    Ref<LXManagedObject> dropped = mapping_.take(obj); // released after the mapping's lock
}

uint32_t LXContainer::mappingSize() {
    return mapping_.size();
}

Ref<NSMutableArray> LXContainer::select_type(NSPredicate* predicate, NSString* type) {
    Ref<NSMutableArray> result = NSMutableArray::array();
    if (!predicate) return result;
    Ref<NSMutableArray> ids = allIdsForType(type);
    for (NSObject* text : *ids) {
        auto* s = as<NSString>(text);
        Ref<LXManagedObject> m = s ? readObject(s, s->intValue()) : nullptr;
        if (m && predicate->evaluateWithObject(m)) result->addObject(m);
    }
    return result;
}

Ref<NSMutableArray> LXContainer::query_predicate(Class* cls, NSPredicate* predicate) {
    Ref<NSMutableArray> result = NSMutableArray::array();
    if (!cls) return result;
    Ref<NSMutableArray> selected =
        select_type(predicate, NSString::stringWithStdString(cls->name()));
    for (NSObject* m : *selected)
        if (Ref<NSObject> obj = objectFromManaged(as<LXManagedObject>(m), cls))
            result->addObject(obj);
    return result;
}
