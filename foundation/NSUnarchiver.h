// NSUnarchiver: reads object trees back from a byte buffer in the archive
// format.
//
// Retains its buffer (or reads bytes the caller keeps) and keeps every root
// object it decoded alive until it is destroyed or starts over (nested
// objects are owned by the objects holding them); callers retain what they
// keep longer. There are no back-references: an object written twice reads
// back as two objects. One reader can read archive after archive (a load of
// thousands of records makes one, not one per record); with a string table
// it also keeps the short strings of the last archive it read, and gives the
// texts a large archive repeats level after level in one order (an index's
// identifiers) the string read first. One thread at a time.
//
// The input may be damaged or hostile: no read goes past the end of the
// buffer, announced counts and lengths are checked against what is left,
// nesting is limited to kMaxDepth levels, and only classes that declare
// themselves archivable are created. The first damage found fails the
// reader for good: that decodeObject and every later one yield nothing, and
// one line "archive damaged: ..." is logged.
#pragma once

#include "foundation/Coding.h"
#include "foundation/NSCoder.h"
#include "foundation/NSString.h"

#include <cstring>
#include <string>
#include <vector>

class NSData;
class NSDictionary;
class StringInterner;

class NSUnarchiver final : public NSCoder {
    QEL_CLASS(NSUnarchiver, NSCoder)
public:
    // Entries nested deeper than this are damage, not data.
    static constexpr uint32_t kMaxDepth = coding::kMaxDepth;

    NSUnarchiver() = default;

    // Reads data (retained) from its first byte. Starting over on a used
    // reader forgets its roots, its failure and its position.
    Ref<NSUnarchiver> initForReadingWithData(NSData* data);
    // The same for bytes that the caller keeps alive and unchanged while
    // they are read (and while views from decodeBytes are used).
    Ref<NSUnarchiver> initForReadingWithBytes(std::string_view bytes);

    // The next entry's object, or nothing when the input is damaged.
    Ref<NSObject> decodeObject() override;
    // The next bytes block as a view into the buffer, valid while the reader
    // lives and the buffer is not changed.
    bool decodeBytes(std::string_view* out) override;
    uint32_t remainingBytes() const override;
    // Counts and skipped entries are read without making number objects.
    bool decodeCount(uint32_t* count) override;
    bool skipObject() override;

    // Immutable short strings are taken from the table (not retained; it
    // must outlive the reader), so equal texts share one object.
    void setStringTable(StringInterner* table) {
        if (table != strings_) recent_.clear();
        strings_ = table;
    }

    // While the root entry's body is read, its value under the key "array"
    // goes straight into target's table (not retained) as setBucketArray:
    // would take it, its "count" (which follows from the buckets) is
    // skipped, and the root is left without both keys. Spares a loaded
    // record the arrays of its stored buckets. Null: no such reading.
    void setBucketTarget(NSDictionary* target) { bucketTarget_ = target; }
    // Called by dictionary bodies after each key: true when the pair's value
    // went to the bucket target (see failed() for damage), false when
    // nothing was read and the value is decoded as usual.
    bool decodeValueIntoBucketTarget(NSObject* key);
    // Whether the dictionary body being read now is the root entry's, whose
    // "array" and "count" go to the bucket target.
    bool bucketTargetTakesThisLevel() const { return bucketTarget_ && depth_ == 1; }

    // The root object of the file; nothing for a missing or empty file or
    // damaged contents.
    static Ref<NSObject> unarchiveObjectWithFile(NSString* path);
    // The root object of the buffer; nothing for an absent buffer or damaged
    // contents.
    static Ref<NSObject> unarchiveObjectWithData(NSData* data);

private:
    // What a class name block names, for the classes most entries are made
    // of; Other for the rest (found by name).
    enum class Kind : uint8_t { String, Number, Null, Array, Other };
    // Inline: every entry and bucket asks it.
    static Kind kindOfName(std::string_view block) {
        // Blocks exactly as the writer makes them, NUL included; any other
        // spelling is judged by its name in decodeEntry.
        switch (block.size()) {
        case sizeof("NSString"):
            if (memcmp(block.data(), "NSString", sizeof("NSString")) == 0) return Kind::String;
            if (memcmp(block.data(), "NSNumber", sizeof("NSNumber")) == 0) return Kind::Number;
            break;
        case sizeof("NSConstantString"):
            if (memcmp(block.data(), "NSConstantString", block.size()) == 0) return Kind::String;
            break;
        case sizeof("NSNull"):
            if (memcmp(block.data(), "NSNull", block.size()) == 0) return Kind::Null;
            break;
        case sizeof("NSMutableArray"):
            if (memcmp(block.data(), "NSMutableArray", block.size()) == 0) return Kind::Array;
            break;
        case sizeof("NSArray"):
            if (memcmp(block.data(), "NSArray", block.size()) == 0) return Kind::Array;
            break;
        default:
            break;
        }
        return Kind::Other;
    }
    // The next bytes block without the log line's reasons; false (position
    // unchanged) when it runs past the end. Inline: every entry reads two.
    bool nextBlock(std::string_view* block) {
        size_t left = input_.size() - position_;
        if (left < 4) return false;
        const char* p = input_.data() + position_;
        uint32_t length = coding::DecodeFixed32(reinterpret_cast<const uint8_t*>(p));
        if (length > left - 4) return false;
        *block = std::string_view(p + 4, length);
        position_ += 4 + length;
        return true;
    }
    // The heads of the entries a stored record is mostly made of, exactly
    // as the writer makes them: the class name block with its length.
    static constexpr char kStringHead[13] = {9, 0, 0, 0, 'N', 'S', 'S', 't', 'r', 'i', 'n', 'g', 0};
    // Field names written from constant strings, read back as plain ones.
    static constexpr char kConstantStringHead[21] = {17,  0,   0,   0,   'N', 'S', 'C',
                                                     'o', 'n', 's', 't', 'a', 'n', 't',
                                                     'S', 't', 'r', 'i', 'n', 'g', 0};
    static constexpr char kNullHead[11] = {7, 0, 0, 0, 'N', 'S', 'N', 'u', 'l', 'l', 0};
    static constexpr char kArrayHead[19] = {15,  0,   0,   0,   'N', 'S', 'M', 'u', 't', 'a',
                                            'b', 'l', 'e', 'A', 'r', 'r', 'a', 'y', 0};
    // The number head takes the length of its 8-byte body with it.
    static constexpr char kNumberHead[17] = {9,   0,   0,   0, 'N', 'S', 'N', 'u', 'm',
                                             'b', 'e', 'r', 0, 8,   0,   0,   0};
    // Past head when the next bytes are head; else false, position unchanged.
    // Inline: one compare of a few words instead of two blocks and a name.
    template <size_t N> bool nextHead(const char (&head)[N]) {
        if (input_.size() - position_ < N || memcmp(input_.data() + position_, head, N) != 0)
            return false;
        position_ += N;
        return true;
    }
    // The next entry when it is a number exactly as the writer makes it;
    // else false, position unchanged (judged the long way).
    bool nextWrittenNumber(double* value) {
        constexpr size_t n = sizeof(kNumberHead);
        if (input_.size() - position_ < n + 8 ||
            memcmp(input_.data() + position_, kNumberHead, n) != 0)
            return false;
        *value =
            coding::DecodeDouble(reinterpret_cast<const uint8_t*>(input_.data() + position_ + n));
        position_ += n + 8;
        return true;
    }
    void startOver(std::string_view bytes);
    Ref<NSObject> decodeEntry();
    // The body of a string entry; hash: the string's hash(), when wanted.
    Ref<NSObject> decodeStringBody(uint32_t* hash);
    // The string of a string body's block (its text ends at the first NUL).
    // Inline: most texts are the one read at the same place of the last
    // archive; the rest go to stringOfText.
    Ref<NSObject> stringOf(std::string_view block, uint32_t* hash) {
        if (strings_) {
            uint32_t place = stringsRead_++;
            if (place < kRecent && recent_.size() > place) {
                // The writer ends every text with one NUL: a block that is
                // the recent text (which holds none) and that NUL is that
                // text, found without searching the block for its end.
                Recent& r = recent_[place];
                size_t n = block.size() - 1;
                if (r.string && !block.empty() && r.length == n && n <= kRecentText &&
                    block[n] == '\0' && sameShortText(r.text, block.data(), n)) {
                    if (hash) {
                        if (!r.hashed) r.hash = NSString::hashBytes(block.substr(0, n));
                        r.hashed = true;
                        *hash = r.hash;
                    }
                    return r.string;
                }
            }
        }
        return stringOfText(block, hash);
    }
    // The rest of stringOf (the place already counted): the text up to its
    // first NUL, then the recent text, then the table.
    Ref<NSObject> stringOfText(std::string_view block, uint32_t* hash);
    // A text past the first kRecent places of an archive: the string of an
    // equal text read earlier in it when the text comes where it is
    // expected, else the table's.
    Ref<NSObject> echoOf(std::string_view text, uint32_t* hash);
    // memcmp(a, b, n) == 0 for the short texts of an archive (n <= 64),
    // inline: a few overlapping word loads instead of a call. Reads only
    // a[0..n) and b[0..n).
    static bool sameShortText(const char* a, const char* b, size_t n) {
        auto load64 = [](const char* p) {
            uint64_t v;
            memcpy(&v, p, 8);
            return v;
        };
        auto load32 = [](const char* p) {
            uint32_t v;
            memcpy(&v, p, 4);
            return v;
        };
        if (n >= 8) {
            for (size_t i = 0; i + 8 < n; i += 8)
                if (load64(a + i) != load64(b + i)) return false;
            return load64(a + n - 8) == load64(b + n - 8);
        }
        if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    // Reads the class name of the next entry as a view; false on damage.
    bool decodeClassName(std::string_view* name);
    // Reads the next entry when it is a number, without making one.
    enum class PlainNumber { Read, Other, Failed };
    PlainNumber decodePlainNumber(double* value);
    // One bucket's entry into the bucket target's bucket b.
    bool decodeBucket(uint32_t b);
    // The n keys and values of the bucket array entry at start (named name,
    // its count read) into bucket b.
    bool decodeBucketPairs(uint32_t b, uint32_t start, uint32_t n, std::string_view name);
    // Fails the reader, keeping the first reason found.
    void damaged(std::string reason);

    Ref<NSData> data_;
    std::string_view input_;
    uint32_t position_ = 0;
    uint32_t depth_ = 0;
    uint32_t entryStart_ = 0; // of the entry being read, for the log line
    std::vector<Ref<NSObject>> decoded_;
    std::string reason_;
    bool logged_ = false;
    StringInterner* strings_ = nullptr;
    static constexpr uint32_t kRecent = 64;
    static constexpr uint32_t kRecentText = 34;
    // With a table: the strings of the last archive by their place in it.
    // Records of one kind repeat their keys and many values in the same
    // order, so most texts are found here, in the cache, before the table.
    struct Recent {
        Ref<NSString> string;
        uint32_t hash = 0;
        bool hashed = false;
        // The text itself when it fits: compared without reaching the string.
        uint8_t length = 0;
        char text[kRecentText];
    };
    std::vector<Recent> recent_;
    uint32_t stringsRead_ = 0; // of the archive being read
    // With a table: the texts read past the first kRecent places of the
    // archive being read, in order, and where the next one is expected
    // (see echoOf).
    struct Echo {
        Ref<NSString> string;
        uint32_t hash = 0;
        bool hashed = false;
    };
    static constexpr size_t kMaxEcho = size_t{1} << 22;
    std::vector<Echo> echo_;
    size_t echoAt_ = 0;
    NSDictionary* bucketTarget_ = nullptr;
};
