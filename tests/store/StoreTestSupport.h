// Helpers shared by the store tests: a private working directory per test
// and readers that decode container files directly, without LXContainer.
#pragma once

#include "foundation/NSData.h"
#include "foundation/NSDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/Settings.h"
#include "store/LXManagedObject.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The index file decoded by the archive reader alone.
inline Ref<LXManagedObject> readIndexFile(const std::string& container) {
    Ref<NSObject> root = NSUnarchiver::unarchiveObjectWithFile(S(container + ".qci"));
    return Ref<LXManagedObject>(as<LXManagedObject>(root.get()));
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

// The entry of the data file at [pos, pos + length), deciphered and decoded.
inline Ref<LXManagedObject> readEntry(const std::string& container, size_t pos, size_t length) {
    std::vector<uint8_t> all = fileBytes(container + ".qcd");
    if (pos + length > all.size()) return {};
    std::vector<uint8_t> entry(all.begin() + pos, all.begin() + pos + length);
    NSData::cipher(entry.data(), entry.size(), Settings::fileKey());
    Ref<NSData> data =
        NSData::dataWithBytes_length(entry.data(), static_cast<uint32_t>(entry.size()));
    Ref<NSObject> root = NSUnarchiver::unarchiveObjectWithData(data);
    return Ref<LXManagedObject>(as<LXManagedObject>(root.get()));
}

} // namespace storetest
