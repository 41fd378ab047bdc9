// Helpers shared by the store tests: a private working directory per test
// and readers that decode container files directly, without LXContainer.
#pragma once

#include "foundation/NSData.h"
#include "foundation/NSDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/Settings.h"
#include "store/LXFreeSpace.h"
#include "store/LXJournal.h"
#include "store/LXManagedObject.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace storetest {

inline Ref<NSString> S(const std::string& text) {
    return NSString::stringWithStdString(text);
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qel-store-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The journal's records as bytes: the file without the zeros kept ahead of
// them.
inline std::vector<uint8_t> journalRecords(const std::string& container) {
    std::vector<uint8_t> bytes = fileBytes(container + ".qcj");
    int64_t whole = LXJournal::read(container + ".qcj", nullptr);
    if (whole >= 0 && static_cast<size_t>(whole) < bytes.size()) bytes.resize(whole);
    return bytes;
}

// The index file alone, decoded by the archive reader.
inline Ref<LXManagedObject> readIndexFileOnly(const std::string& container) {
    Ref<NSObject> root = NSUnarchiver::unarchiveObjectWithFile(S(container + ".qci"));
    return Ref<LXManagedObject>(as<LXManagedObject>(root.get()));
}

// The index as a reopen finds it: the index file with the journal's whole
// records applied in order, each one setting or removing key paths, when
// the journal's first record names that index file.
inline Ref<LXManagedObject> readIndexFile(const std::string& container) {
    Ref<LXManagedObject> index = readIndexFileOnly(container);
    std::vector<LXJournal::Change> changes;
    if (!index || LXJournal::read(container + ".qcj", &changes) < 0) return index;
    std::vector<uint8_t> file = fileBytes(container + ".qci");
    if (changes.empty() || changes.front().kind != LXJournal::Change::Base ||
        static_cast<uint32_t>(changes.front().position) !=
            LXJournal::crc32(file.data(), file.size()))
        return index;
    // A fold's mark naming this index: only the changes after it.
    size_t first = 1;
    for (size_t i = 1; i < changes.size(); ++i)
        if (changes[i].kind == LXJournal::Change::Base &&
            static_cast<uint32_t>(changes[i].position) == LXJournal::crc32(file.data(), file.size()))
            first = i + 1;
    changes.erase(changes.begin(), changes.begin() + static_cast<long>(first));
    std::erase_if(changes, [](const LXJournal::Change& c) { return c.kind == LXJournal::Change::Base; });
    auto number = [&](const std::string& path) {
        auto* n = as<NSNumber>(index->objectForKeyPath(path));
        return n ? n->doubleValue() : 0.0;
    };
    for (const LXJournal::Change& c : changes) {
        std::string id = std::to_string(c.identifier);
        auto* ids = as<NSMutableSet>(index->objectForKeyPath("types." + c.type));
        if (c.kind == LXJournal::Change::Remove) {
            if (ids) ids->removeObject(S(id));
            index->removeObjectForKeyPath("objects.pos." + id);
            index->removeObjectForKeyPath("objects.length." + id);
            continue;
        }
        if (!c.type.empty() && !ids) {
            index->setObject_forKeyPath(NSMutableSet::set(), "types." + c.type);
            ids = as<NSMutableSet>(index->objectForKeyPath("types." + c.type));
        }
        if (!c.type.empty()) ids->addObject(S(id));
        index->setObject_forKeyPath(NSNumber::numberWithLong(static_cast<long>(c.position)),
                                    "objects.pos." + id);
        index->setObject_forKeyPath(NSNumber::numberWithInt(c.length), "objects.length." + id);
        if (c.fileSize > number("meta.filesize"))
            index->setObject_forKeyPath(NSNumber::numberWithLong(c.fileSize), "meta.filesize");
        if (c.maxId > number("meta.maxid"))
            index->setObject_forKeyPath(NSNumber::numberWithInt(c.maxId), "meta.maxid");
    }
    return index;
}

// Plain dictionary navigation, one key per level.
inline NSObject* at(NSObject* tree, std::initializer_list<const char*> keys) {
    NSObject* node = tree;
    for (const char* k : keys) {
        auto* d = as<NSDictionary>(node);
        if (!d) return nullptr;
        node = d->objectForStringKey(k);
    }
    return node;
}

inline double numberAt(NSObject* tree, std::initializer_list<const char*> keys) {
    auto* n = as<NSNumber>(at(tree, keys));
    return n ? n->doubleValue() : -1;
}

// The data file as a reopen finds it: the entries that the journal's whole
// records carry (the last store of each object not removed after it) put
// in place, when the journal's first record names the index file.
inline std::vector<uint8_t> dataFileBytes(const std::string& container) {
    std::vector<uint8_t> all = fileBytes(container + ".qcd");
    std::vector<LXJournal::Change> changes;
    std::vector<uint8_t> index = fileBytes(container + ".qci");
    if (LXJournal::read(container + ".qcj", &changes) < 0 || changes.empty() ||
        changes.front().kind != LXJournal::Change::Base ||
        static_cast<uint32_t>(changes.front().position) !=
            LXJournal::crc32(index.data(), index.size()))
        return all;
    std::map<int32_t, const LXJournal::Change*> last;
    for (const LXJournal::Change& c : changes) {
        if (c.kind == LXJournal::Change::Store) last[c.identifier] = &c;
        if (c.kind == LXJournal::Change::Remove) last.erase(c.identifier);
    }
    for (const auto& [id, c] : last) {
        if (c->entry.empty()) continue;
        size_t end = static_cast<size_t>(c->position) + c->entry.size();
        if (all.size() < end) all.resize(end);
        std::copy(c->entry.begin(), c->entry.end(), all.begin() + c->position);
    }
    return all;
}

// The entry at [pos, pos + length) of the data file as a reopen finds it,
// deciphered and decoded.
inline Ref<LXManagedObject> readEntry(const std::string& container, size_t pos, size_t length) {
    std::vector<uint8_t> all = dataFileBytes(container);
    if (pos + length > all.size()) return {};
    std::vector<uint8_t> entry(all.begin() + pos, all.begin() + pos + length);
    NSData::cipher(entry.data(), entry.size(), Settings::fileKey());
    Ref<NSData> data =
        NSData::dataWithBytes_length(entry.data(), static_cast<uint32_t>(entry.size()));
    Ref<NSObject> root = NSUnarchiver::unarchiveObjectWithData(data);
    return Ref<LXManagedObject>(as<LXManagedObject>(root.get()));
}

// The reference for free blocks, slow and plain: extents in the index's key
// order, stable exchange sort by start, gaps, tail.
inline std::vector<LXFreeBlock> referenceFreeBlocks(std::vector<LXExtent> extents) {
    size_t i = 0;
    while (extents.size() > 1 && i < extents.size() - 1) {
        if (extents[i + 1].start < extents[i].start) {
            std::swap(extents[i], extents[i + 1]);
            i = i == 0 ? 1 : i - 1;
        } else {
            ++i;
        }
    }
    std::vector<LXFreeBlock> blocks;
    int64_t cursor = 0;
    for (const LXExtent& e : extents) {
        if (cursor < e.start) blocks.push_back({cursor, e.start - cursor});
        cursor = e.start + e.length;
    }
    blocks.push_back({cursor, LXFreeSpace::kTailLength});
    return blocks;
}

// The same for the extents an index records.
inline std::vector<LXFreeBlock> referenceFreeBlocks(LXManagedObject* index) {
    std::vector<LXExtent> extents;
    auto* pos = as<NSDictionary>(at(index, {"objects", "pos"}));
    auto* len = as<NSDictionary>(at(index, {"objects", "length"}));
    if (pos)
        pos->forEach([&](NSObject* k, NSObject* v) {
            auto* n = as<NSNumber>(len ? len->objectForKey(k) : nullptr);
            extents.push_back({static_cast<int64_t>(as<NSNumber>(v)->doubleValue()),
                               n ? static_cast<int64_t>(n->doubleValue()) : 0});
        });
    return referenceFreeBlocks(std::move(extents));
}

// First fit over reference blocks: the first of at least n bytes.
inline int64_t referenceFirstFit(const std::vector<LXFreeBlock>& blocks, int64_t n) {
    for (const LXFreeBlock& b : blocks)
        if (b.length >= n) return b.position;
    return -1;
}

} // namespace storetest
