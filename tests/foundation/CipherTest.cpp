#include "foundation/NSMutableData.h"
#include "foundation/NSString.h"
#include "foundation/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

Ref<NSString> S(const char* text) {
    return NSString::stringWithUTF8String(text);
}

Ref<NSMutableData> dataOf(const std::vector<uint8_t>& bytes) {
    return NSMutableData::dataWithBytes_length(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::vector<uint8_t> bytesOf(NSData* d) {
    return std::vector<uint8_t>(d->bytes(), d->bytes() + d->length());
}

std::vector<uint8_t> enciphered(std::vector<uint8_t> bytes, NSString* key) {
    Ref<NSMutableData> d = dataOf(bytes);
    d->encryptWithKey(key);
    return bytesOf(d);
}

TEST(Cipher, DecipheringRestoresTheBytes) {
    std::vector<uint8_t> original;
    for (int i = 0; i < 1000; ++i)
        original.push_back(static_cast<uint8_t>(i * 7 + 3));
    Ref<NSMutableData> d = dataOf(original);
    d->encryptWithKey(S("TRBk9d"));
    EXPECT_NE(bytesOf(d), original);
    d->decryptWithKey(S("TRBk9d"));
    EXPECT_EQ(bytesOf(d), original);
}

TEST(Cipher, EmptyBufferStaysEmpty) {
    Ref<NSMutableData> d = NSMutableData::data();
    d->encryptWithKey(S("TRBk9d"));
    EXPECT_EQ(d->length(), 0u);
}

// Each key character acts as its UTF-16 unit(s), each through its low 8 bits.
TEST(Cipher, KeyUnitActsThroughItsLowEightBits) {
    struct Case {
        const char* key;
        uint8_t low; // low 8 bits of the key's first unit
    } cases[] = {
        {"A", 0x41},
        {"\xC3\xA9", 0xE9},         // é U+00E9
        {"\xC4\x80", 0x00},         // Ā U+0100: above 0xFF, acts as 0x00
        {"\xE2\x82\xAC", 0xAC},     // € U+20AC: one unit, acts as 0xAC
        {"\xF0\x9F\x98\x80", 0x3D}, // U+1F600: the surrogate pair D83D DE00
    };
    for (const Case& c : cases) {
        uint8_t inverse = static_cast<uint8_t>(~c.low);
        EXPECT_EQ(enciphered({c.low, inverse}, S(c.key))[0], 0xFF) << c.key;
        EXPECT_EQ(enciphered({inverse}, S(c.key))[0], 0x00) << c.key;
    }
    // '€' is one unit, so a one-character key repeats at every byte.
    EXPECT_EQ(enciphered({0, 0, 0}, S("\xE2\x82\xAC")), (std::vector<uint8_t>{0x53, 0x53, 0x53}));
    EXPECT_EQ(enciphered({0, 0}, S("\xF0\x9F\x98\x80")), (std::vector<uint8_t>{0xC2, 0xFF}));
}

TEST(Cipher, EveryBufferStartsAtTheFirstKeyUnit) {
    Ref<NSString> key = S("TRBk9d");
    std::vector<uint8_t> entry = {1, 2, 3, 4};
    EXPECT_EQ(enciphered(entry, key), enciphered(entry, key));

    // A key longer than one precomputed period repeats the same way.
    std::string longKey;
    for (int i = 0; i < 300; ++i)
        longKey.push_back(static_cast<char>('!' + i % 90));
    std::vector<uint8_t> zeros(700, 0);
    std::vector<uint8_t> stream = enciphered(zeros, S(longKey.c_str()));
    for (size_t i = 0; i < zeros.size(); ++i)
        ASSERT_EQ(stream[i], static_cast<uint8_t>(255 - longKey[i % 300])) << i;
}

// Every length, in place or into a copy, with keys that change between
// calls on one thread: each buffer gets its own key's stream from its start.
TEST(Cipher, InPlaceAndCopyGiveEachKeysStreamAtAnyLength) {
    std::string longKey;
    for (int i = 0; i < 70; ++i)
        longKey.push_back(static_cast<char>('!' + i));
    const std::string keys[] = {"TRBk9d", "A", "Wq7mXn4", longKey, "TRBk9d", "TRBk9e"};
    const size_t lengths[] = {1, 7, 8, 9, 47, 48, 49, 191, 192, 193, 1500, 6 * 32 * 3 + 5};
    for (const std::string& key : keys) {
        Ref<NSString> k = S(key.c_str());
        for (size_t n : lengths) {
            std::vector<uint8_t> plain(n), expected(n);
            for (size_t i = 0; i < n; ++i) {
                plain[i] = static_cast<uint8_t>(i * 31 + 5);
                expected[i] = plain[i] ^ static_cast<uint8_t>(255 - key[i % key.size()]);
            }
            std::vector<uint8_t> inPlace = plain;
            NSData::cipher(inPlace.data(), n, k);
            EXPECT_EQ(inPlace, expected) << key << " " << n;
            std::vector<uint8_t> copy(n, 0);
            NSData::cipherCopy(plain.data(), copy.data(), n, k);
            EXPECT_EQ(copy, expected) << key << " " << n;
            EXPECT_EQ(enciphered(plain, k), expected) << key << " " << n;
        }
    }
    // Without a key the copy is plain.
    std::vector<uint8_t> from = {1, 2, 3}, to(3, 0);
    NSData::cipherCopy(from.data(), to.data(), 3, nullptr);
    EXPECT_EQ(to, from);
}

TEST(Cipher, DefaultFileKeyGivesTheKnownBytes) {
    if (!getenv("QEL_FILE_KEY")) {
        EXPECT_STREQ(Settings::fileKey()->UTF8String(), "TRBk9d");
    }
    Ref<NSString> key = S("TRBk9d");
    EXPECT_EQ(enciphered(std::vector<uint8_t>(8, 0), key),
              (std::vector<uint8_t>{0xAB, 0xAD, 0xBD, 0x94, 0xC6, 0x9B, 0xAB, 0xAD}));
    EXPECT_EQ(enciphered({'N', 'S', 'S', 't', 'r', 'i', 'n', 'g'}, key),
              (std::vector<uint8_t>{0xE5, 0xFE, 0xEE, 0xE0, 0xB4, 0xF2, 0xC5, 0xCA}));
}

} // namespace
