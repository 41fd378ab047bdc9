#include "store/LXContainer.h"

#include "foundation/FileIO.h"
#include "foundation/Functions.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSLock.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/Settings.h"
#include "foundation/StringInterner.h"
#include "store/LXManagedObject.h"
#include "store/NSPredicate.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

void cipherEntry(uint8_t* bytes, size_t length) {
    NSData::cipher(bytes, length, Settings::fileKey());
}

// Decodes one archive; equal short texts share one string through strings.
Ref<NSObject> decodeArchive(NSData* data, StringInterner* strings) {
    Ref<NSUnarchiver> reader = NSUnarchiver::alloc()->initForReadingWithData(data);
    reader->setStringTable(strings);
    return reader->decodeObject();
}

NSMutableDictionary* levelOf(NSDictionary* d, std::string_view key) {
    return d ? as<NSMutableDictionary>(d->objectForStringKey(key)) : nullptr;
}

} // namespace

LXContainer::~LXContainer() {
    if (dataFd_ >= 0) ::close(dataFd_);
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
    name_ = name;
    lock_ = NSLock::alloc()->init();
    std::string indexPath = path(".qci");
    std::string dataPath = path(".qcd");
    if (!fileExists(indexPath)) {
        off_t dataSize = 0;
        if (fileExists(dataPath, &dataSize) && dataSize > 0) {
            // Entries without an index cannot be read, but they are still
            // somebody's data: keep them instead of emptying the file.
            std::string indexAside, dataAside;
            if (moveDamagedPairAside(&indexAside, &dataAside))
                LogMessage("container %s: data file %s has no index; moved aside as %s, starting "
                           "empty",
                           name_->UTF8String(), dataPath.c_str(), dataAside.c_str());
            else {
                LogMessage("container %s: data file %s has no index and cannot be moved aside; "
                           "not writing",
                           name_->UTF8String(), dataPath.c_str());
                writable_ = false;
            }
        }
        startEmpty();
    } else {
        std::vector<uint8_t> bytes;
        if (!FileIO::readFile(indexPath, bytes)) {
            // Unreadable is not damaged: the files stay as they are and are
            // not written over; the container starts empty for this run.
            LogMessage("container %s: index %s cannot be read (%s); starting empty without "
                       "writing",
                       name_->UTF8String(), indexPath.c_str(), strerror(errno));
            writable_ = false;
            startEmpty();
            return Ref<LXContainer>(this);
        }
        Ref<NSData> file = Ref<NSData>::adopt(new NSData(std::move(bytes)));
        // Identifier texts stand three times in an index (pos, length, type):
        // room for one slot per object keeps most of them shared.
        StringInterner strings(std::max<size_t>(256, file->length() / 64));
        Ref<NSObject> root = file->length() ? decodeArchive(file, &strings) : nullptr;
        if (indexIsUsable(root)) {
            index_ = as<LXManagedObject>(root.get());
            indexReshaped_ = true;
            int64_t v = 0;
            wholeNumber(index_->objectForKeyPath("meta.filesize"), &v);
            size_ = static_cast<int32_t>(v);
            wholeNumber(index_->objectForKeyPath("meta.maxid"), &v);
            maxId_ = static_cast<int32_t>(v);
            if (!fileExists(dataPath) && index_->objectForKeyPath("objects.pos"))
                LogMessage("container %s: data file %s is missing; its objects cannot be read",
                           name_->UTF8String(), dataPath.c_str());
            openDataFile(false);
        } else {
            std::string indexAside, dataAside;
            if (moveDamagedPairAside(&indexAside, &dataAside)) {
                LogMessage("container %s: index %s is empty or damaged; moved aside as %s and %s, "
                           "starting empty",
                           name_->UTF8String(), indexPath.c_str(), indexAside.c_str(),
                           dataAside.empty() ? "(no data file)" : dataAside.c_str());
            } else {
                LogMessage("container %s: index %s is empty or damaged and cannot be moved aside; "
                           "starting empty without writing",
                           name_->UTF8String(), indexPath.c_str());
                writable_ = false;
            }
            startEmpty();
        }
    }
    return Ref<LXContainer>(this);
}

void LXContainer::startEmpty() {
    indexReshaped_ = true;
    index_ = LXManagedObject::managedObject();
    index_->setObject_forKeyPath(NSNumber::numberWithLong(0), "meta.filesize");
    index_->setObject_forKeyPath(NSNumber::numberWithInt(0), "meta.maxid");
    size_ = 0;
    maxId_ = 0;
    if (!writable_) return;
    if (!writeIndex())
        LogMessage("container %s: cannot write index %s", name_ ? name_->UTF8String() : "",
                   path(".qci").c_str());
    openDataFile(true);
}

bool LXContainer::indexIsUsable(NSObject* root) const {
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
    bool haveIndex = fileExists(indexPath);
    bool haveData = fileExists(dataPath);
    for (int n = 0; n < 10000; ++n) {
        std::string suffix = n == 0 ? ".damaged" : ".damaged." + std::to_string(n);
        if (fileExists(indexPath + suffix) || fileExists(dataPath + suffix)) continue;
        if (haveIndex && !renameNoReplace(indexPath, indexPath + suffix)) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (haveData && !renameNoReplace(dataPath, dataPath + suffix)) {
            if (haveIndex) ::rename((indexPath + suffix).c_str(), indexPath.c_str());
            if (errno == EEXIST) continue;
            return false;
        }
        *indexAside = haveIndex ? indexPath + suffix : std::string();
        *dataAside = haveData ? dataPath + suffix : std::string();
        FileIO::syncDirectoryOf(indexPath);
        return true;
    }
    return false;
}

void LXContainer::openDataFile(bool empty) {
    if (dataFd_ >= 0) ::close(dataFd_);
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | (empty ? O_TRUNC : 0);
    dataFd_ = ::open(path(".qcd").c_str(), flags, 0644);
    struct stat st;
    dataFileSize_ = dataFd_ >= 0 && ::fstat(dataFd_, &st) == 0 ? st.st_size : 0;
    if (dataFd_ < 0)
        LogMessage("container %s: cannot open data file %s: %s", name_ ? name_->UTF8String() : "",
                   path(".qcd").c_str(), strerror(errno));
}

bool LXContainer::writeIndex() {
    if (!writable_) return false;
    if (indexReshaped_ || !indexWriter_.valid()) indexWriter_.encode(index_);
    indexReshaped_ = false;
    const std::vector<uint8_t>& bytes = indexWriter_.bytes();
    if (bytes.empty() ||
        !NSData::writeBytesToFile(path(".qci").c_str(), bytes.data(), bytes.size(), true))
        return false;
    pinned_.clear();
    return true;
}

bool LXContainer::writeEntry(const uint8_t* bytes, size_t length, int64_t position) {
    if (dataFd_ < 0 || !writable_) return false;
    size_t done = 0;
    while (done < length) {
        ssize_t w = ::pwrite(dataFd_, bytes + done, length - done, position + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    dataFileSize_ = std::max<int64_t>(dataFileSize_, position + static_cast<int64_t>(length));
    // The index written next must never point at bytes not yet on disk.
    return ::fdatasync(dataFd_) == 0;
}

// ---- storing, reading, removing ----

int32_t LXContainer::store_type(LXManagedObject* m, NSString* type) {
    if (!m) return -1;
    NSLockGuard guard(lock_.get());
    ensureExtents();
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
    int64_t p = freeBlockForLength(n);
    if (p < 0 || p + n > kTailLength) {
        LogMessage("container %s: no room for an entry of %lld bytes", name_->UTF8String(),
                   static_cast<long long>(n));
        forgetNewIdentity();
        return -1;
    }
    if (!writeEntry(entry->bytes(), static_cast<size_t>(n), p)) {
        LogMessage("container %s: cannot write data file %s", name_->UTF8String(),
                   path(".qcd").c_str());
        forgetNewIdentity();
        return -1;
    }

    Ref<NSString> key = idText(identifier);
    if (isNew) indexReshaped_ = true;
    if (isNew && type) {
        Ref<NSString> typePath = NSString::stringWithFormat("types.%s", type->UTF8String());
        auto* ids = as<NSMutableSet>(index_->objectForKeyPath(typePath));
        if (!ids) {
            Ref<NSMutableSet> created = NSMutableSet::set();
            index_->setObject_forKeyPath(created, typePath);
            ids = created.get();
        }
        ids->addObject(key);
    }
    int64_t oldStart, oldLength;
    bool hadExtent = extentOf(key, &oldStart, &oldLength);
    index_->setObject_forKeyPath(NSNumber::numberWithLong(static_cast<long>(p)),
                                 NSString::stringWithFormat("objects.pos.%d", identifier));
    index_->setObject_forKeyPath(NSNumber::numberWithInt(static_cast<int>(n)),
                                 NSString::stringWithFormat("objects.length.%d", identifier));
    if (hadExtent) {
        dropExtent(oldStart, oldLength);
        pinned_.push_back({oldStart, oldLength}); // the index on disk still points there
    }
    // Only numbers changed: the archive kept in memory takes them in place.
    if (!hadExtent || !indexWriter_.patchPosition(identifier, static_cast<double>(p)) ||
        !indexWriter_.patchLength(identifier, static_cast<double>(n)))
        indexReshaped_ = true;
    addExtent(p, n);
    if (p + n > size_) {
        size_ = static_cast<int32_t>(p + n);
        index_->setObject_forKeyPath(NSNumber::numberWithLong(size_), "meta.filesize");
        if (!indexWriter_.patchFileSize(size_)) indexReshaped_ = true;
    }
    if (isNew) {
        maxId_ = identifier;
        index_->setObject_forKeyPath(NSNumber::numberWithInt(identifier), "meta.maxid");
    }
    if (!writeIndex()) {
        LogMessage("container %s: cannot write index %s", name_->UTF8String(),
                   path(".qci").c_str());
        return -1;
    }
    return identifier;
}

Ref<LXManagedObject> LXContainer::objectWithId(int32_t identifier) {
    return readObject(idText(identifier), identifier);
}

Ref<LXManagedObject> LXContainer::readObject(NSString* key, int32_t identifier,
                                             StringInterner* strings) {
    NSLockGuard guard(lock_.get());
    int64_t p, n;
    if (!extentOf(key, &p, &n)) {
        LogMessage("container %s: no object %d", name_ ? name_->UTF8String() : "", identifier);
        return {};
    }
    // A damaged index must not make us allocate what the file cannot hold.
    if (p + n > dataFileSize_) {
        LogMessage("container %s: object %d lies beyond the end of the data file",
                   name_->UTF8String(), identifier);
        return {};
    }
    // One buffer for every read, under the lock: no allocation per entry.
    if (!readBuffer_ || readBuffer_->retainCount() != 1) readBuffer_ = NSMutableData::data();
    NSMutableData* bytes = readBuffer_.get();
    bytes->setLength(static_cast<uint32_t>(n));
    size_t done = 0;
    if (bulk_ && p + n <= static_cast<int64_t>(bulkSize_)) {
        memcpy(bytes->mutableBytes(), bulk_ + p, static_cast<size_t>(n));
        done = static_cast<size_t>(n);
    }
    while (dataFd_ >= 0 && done < static_cast<size_t>(n)) {
        ssize_t r = ::pread(dataFd_, bytes->mutableBytes() + done, n - done, p + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    if (done != static_cast<size_t>(n)) {
        LogMessage("container %s: object %d lies beyond the end of the data file",
                   name_->UTF8String(), identifier);
        return {};
    }
    cipherEntry(bytes->mutableBytes(), bytes->length());
    Ref<NSObject> object = decodeArchive(bytes, strings);
    auto* m = as<LXManagedObject>(object.get());
    if (!m) {
        LogMessage("container %s: object %d does not decode", name_->UTF8String(), identifier);
        return {};
    }
    return Ref<LXManagedObject>(m);
}

bool LXContainer::remove(LXManagedObject* m) {
    if (!m) return false;
    NSLockGuard guard(lock_.get());
    ensureExtents();
    NSNumber* known = m->uniqueId();
    if (!known) return false;
    int32_t identifier = known->intValue();
    Ref<NSString> key = idText(identifier);
    if (auto* type = as<NSString>(m->objectForKeyPath("__meta.type"))) {
        Ref<NSString> typePath = NSString::stringWithFormat("types.%s", type->UTF8String());
        if (auto* ids = as<NSMutableSet>(index_->objectForKeyPath(typePath)))
            ids->removeObject(key);
    }
    int64_t start, length;
    if (extentOf(key, &start, &length)) {
        dropExtent(start, length);
        pinned_.push_back({start, length});
    }
    indexReshaped_ = true;
    index_->removeObjectForKeyPath(NSString::stringWithFormat("objects.pos.%d", identifier));
    index_->removeObjectForKeyPath(NSString::stringWithFormat("objects.length.%d", identifier));
    if (!writeIndex()) {
        LogMessage("container %s: cannot write index %s", name_->UTF8String(),
                   path(".qci").c_str());
        return false;
    }
    return true;
}

Ref<NSMutableArray> LXContainer::allIds(bool locked) {
    NSLockGuard guard(locked ? lock_.get() : nullptr);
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

std::vector<LXContainer::Extent> LXContainer::extentsFromIndex() const {
    std::vector<Extent> extents;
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

void LXContainer::ensureExtents() {
    if (extentsBuilt_) return;
    extentsBuilt_ = true;
    extents_.clear();
    sharedStarts_ = 0;
    gapsValid_ = false;
    for (const Extent& e : extentsFromIndex())
        addExtent(e.start, e.length);
}

void LXContainer::refreshGapBefore(std::multimap<int64_t, int64_t>::iterator it) {
    gaps_.erase(it->first);
    int64_t cursor = it == extents_.begin() ? 0 : std::prev(it)->first + std::prev(it)->second;
    if (cursor < it->first) gaps_[it->first] = {cursor, it->first - cursor};
}

void LXContainer::rebuildGaps() {
    gaps_.clear();
    for (auto it = extents_.begin(); it != extents_.end(); ++it)
        refreshGapBefore(it);
    gapsValid_ = true;
}

void LXContainer::addExtent(int64_t start, int64_t length) {
    if (extents_.count(start)) {
        ++sharedStarts_;
        gapsValid_ = false;
    }
    auto it = extents_.emplace(start, length);
    if (!gapsValid_) return;
    refreshGapBefore(it);
    if (std::next(it) != extents_.end()) refreshGapBefore(std::next(it));
}

void LXContainer::dropExtent(int64_t start, int64_t length) {
    auto [first, last] = extents_.equal_range(start);
    for (auto it = first; it != last; ++it) {
        if (it->second != length) continue;
        bool shared = std::next(first) != last;
        auto next = extents_.erase(it);
        if (shared) {
            --sharedStarts_;
            gapsValid_ = false;
        } else if (gapsValid_) {
            gaps_.erase(start);
            if (next != extents_.end()) refreshGapBefore(next);
        }
        return;
    }
}

std::vector<LXFreeBlock> LXContainer::computeFreeBlocks() const {
    std::vector<LXFreeBlock> blocks;
    auto walk = [&](auto begin, auto end, auto startOf, auto lengthOf) {
        int64_t cursor = 0;
        for (auto it = begin; it != end; ++it) {
            if (cursor < startOf(*it)) blocks.push_back({cursor, startOf(*it) - cursor});
            cursor = startOf(*it) + lengthOf(*it);
        }
        blocks.push_back({cursor, kTailLength});
    };
    if (sharedStarts_ == 0) {
        // Distinct starts: ordering by start alone is the stable order.
        walk(
            extents_.begin(), extents_.end(), [](const auto& e) { return e.first; },
            [](const auto& e) { return e.second; });
        return blocks;
    }
    // Equal starts keep the key order of the index, as a stable sort does.
    std::vector<Extent> extents = extentsFromIndex();
    std::stable_sort(extents.begin(), extents.end(),
                     [](const Extent& a, const Extent& b) { return a.start < b.start; });
    walk(
        extents.begin(), extents.end(), [](const Extent& e) { return e.start; },
        [](const Extent& e) { return e.length; });
    return blocks;
}

int64_t LXContainer::firstFit(int64_t n) {
    if (pinned_.empty() && sharedStarts_ == 0) {
        if (!gapsValid_) rebuildGaps();
        for (const auto& [next, gap] : gaps_)
            if (gap.length >= n) return gap.position;
        int64_t tail = extents_.empty() ? 0 : extents_.rbegin()->first + extents_.rbegin()->second;
        return kTailLength >= n ? tail : -1;
    }
    if (pinned_.empty()) {
        for (const LXFreeBlock& b : computeFreeBlocks())
            if (b.length >= n) return b.position;
        return -1;
    }
    // After a failed index write the file on disk still refers to extents
    // the index in memory has let go; they stay occupied until the next
    // successful write, so a crash never finds them overwritten.
    std::vector<Extent> all;
    all.reserve(extents_.size() + pinned_.size());
    for (const auto& [start, length] : extents_)
        all.push_back({start, length});
    all.insert(all.end(), pinned_.begin(), pinned_.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const Extent& a, const Extent& b) { return a.start < b.start; });
    int64_t cursor = 0;
    for (const Extent& e : all) {
        if (cursor < e.start && e.start - cursor >= n) return cursor;
        cursor = std::max(cursor, e.start + e.length);
    }
    return kTailLength >= n ? cursor : -1;
}

std::vector<LXFreeBlock> LXContainer::freeBlocks() {
    NSLockGuard guard(lock_.get());
    ensureExtents();
    return computeFreeBlocks();
}

int64_t LXContainer::freeBlockForLength(int64_t n) {
    NSLockGuard guard(lock_.get());
    ensureExtents();
    return firstFit(n);
}

// ---- object mapping ----

void LXContainer::enterInMapping(NSObject* obj, LXManagedObject* m) {
    {
        std::lock_guard<std::mutex> hold(mappingMutex_);
        mapping_[obj] = m;
    }
    obj->setReleaseCallbackWithTarget_action(this, SELNAME("releaseCallback:"));
}

int32_t LXContainer::set(NSObject* obj) {
    if (!obj) return -1;
    Ref<LXManagedObject> m;
    {
        std::lock_guard<std::mutex> hold(mappingMutex_);
        auto it = mapping_.find(obj);
        if (it != mapping_.end()) m = it->second;
    }
    if (!m) {
        m = LXManagedObject::managedObject();
        enterInMapping(obj, m);
    }
    Ref<NSArray> keys = obj->attributeKeys();
    for (NSObject* k : *keys) {
        auto* key = as<NSString>(k);
        if (key) m->setObject_forKeyPath(obj->valueForKey(key), key);
    }
    return store_type(m, NSString::stringWithStdString(obj->class_()->name()));
}

void LXContainer::delete_(NSObject* obj) {
    if (!obj) return;
    Ref<LXManagedObject> m;
    {
        std::lock_guard<std::mutex> hold(mappingMutex_);
        auto it = mapping_.find(obj);
        if (it == mapping_.end()) return;
        m = it->second;
    }
    remove(m);
    std::lock_guard<std::mutex> hold(mappingMutex_);
    mapping_.erase(obj);
}

Ref<NSObject> LXContainer::objectFromManaged(LXManagedObject* m, Class* cls, NSArray* known) {
    Ref<NSObject> obj = cls->alloc();
    if (!obj) return {};
    Ref<NSArray> keys = known ? Ref<NSArray>(known) : obj->attributeKeys();
    for (NSObject* k : *keys) {
        auto* key = as<NSString>(k);
        if (!key) continue;
        obj->setValue_forKey(m->objectForKeyPath(key), key);
        // The mapping's copy needs only its identity: set: writes every
        // attribute again before storing. Dropping them now frees a loaded
        // record's stored form while it is still in the cache.
        m->removeObjectForKeyPath(key);
    }
    enterInMapping(obj, m);
    return obj;
}

Ref<NSMutableArray> LXContainer::query(Class* cls) {
    Ref<NSMutableArray> result = NSMutableArray::array();
    if (!cls) return result;
    Ref<NSMutableArray> ids = allIdsForType(NSString::stringWithStdString(cls->name()));
    result->reserve(ids->count());
    {
        std::lock_guard<std::mutex> hold(mappingMutex_);
        mapping_.reserve(mapping_.size() + ids->count());
    }
    // A class names the same attributes for every instance.
    Ref<NSObject> probe = cls->alloc();
    Ref<NSArray> keys = probe ? probe->attributeKeys() : nullptr;
    // Records repeat their field names: one string per name for all of them.
    StringInterner strings;
    // Reading every object: map the data file once instead of one read per
    // object. The lock is held throughout, so no store moves an entry while
    // the map is in use.
    NSLockGuard guard(lock_.get());
    BulkView bulk(this);
    for (NSObject* text : *ids) {
        auto* s = as<NSString>(text);
        Ref<LXManagedObject> m = s ? readObject(s, s->intValue(), &strings) : nullptr;
        if (!m) continue;
        if (Ref<NSObject> obj = objectFromManaged(m, cls, keys)) result->addObject(obj);
    }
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
    Ref<LXManagedObject> dropped; // released after the lock
    std::lock_guard<std::mutex> hold(mappingMutex_);
    auto it = mapping_.find(obj);
    if (it == mapping_.end()) return;
    dropped = std::move(it->second);
    mapping_.erase(it);
}

uint32_t LXContainer::mappingSize() {
    std::lock_guard<std::mutex> hold(mappingMutex_);
    return static_cast<uint32_t>(mapping_.size());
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

LXContainer::BulkView::BulkView(LXContainer* c) : container_(c) {
    if (c->dataFd_ < 0 || c->dataFileSize_ <= 0) return;
    // Only what the file really holds: touching a page past its end would
    // kill the process, where a read past it merely fails.
    struct stat st;
    if (::fstat(c->dataFd_, &st) != 0 || st.st_size <= 0) return;
    size_t size = static_cast<size_t>(std::min<int64_t>(st.st_size, c->dataFileSize_));
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, c->dataFd_, 0);
    if (map == MAP_FAILED) return; // reads fall back to one pread each
    c->bulk_ = static_cast<const uint8_t*>(map);
    c->bulkSize_ = size;
}

LXContainer::BulkView::~BulkView() {
    if (!container_->bulk_) return;
    ::munmap(const_cast<uint8_t*>(container_->bulk_), container_->bulkSize_);
    container_->bulk_ = nullptr;
    container_->bulkSize_ = 0;
}
