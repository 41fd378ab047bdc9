// LXEntryReader: decodes the archives a container reads, its index and its
// entries, into the very objects NSUnarchiver makes, with less work per
// object (no class lookup by registry, counts and null markers read without
// making objects). A sheet's load decodes some 60 objects per record, so
// this is where loading spends its time.
//
// Anything outside the classes of indexes and records, and any damage, is
// left to NSUnarchiver over the same bytes, so the result and the log line
// of a damaged archive are always NSUnarchiver's. Stateless; any thread.
#pragma once

#include "foundation/NSObject.h"

class NSData;

class LXEntryReader {
public:
    // The root object of the archive in data, or nothing, exactly as
    // NSUnarchiver::unarchiveObjectWithData gives it.
    static Ref<NSObject> decode(NSData* data);
    // The same without the fallback: nothing when the archive is damaged or
    // holds a class this reader leaves to NSUnarchiver.
    static Ref<NSObject> read(NSData* data);

private:
    LXEntryReader(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

    bool block(std::string_view* out);
    bool className(std::string_view* out);
    bool count(uint32_t* n);
    Ref<NSObject> entry();
    Ref<NSObject> arrayBody();
    Ref<NSObject> dictionaryBody(Class* cls);

    const uint8_t* p_;
    const uint8_t* end_;
    uint32_t depth_ = 0;
};
