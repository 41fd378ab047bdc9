/*
 * Checks how passwords are hashed and how a typed one is compared with what is stored.
 * hashPassword makes the stored string, isHash tells it from plain text, and checkPassword_against
 * takes either kind. The last test uses the variant that also reports, through a pointer, which
 * kind it met, and holds that report to isHash's answer.
 */
#include "foundation/NSString.h"
#include "workspace/Q3Password.h"

#include <gtest/gtest.h>

namespace {

Ref<NSString> S(const char* text) {
    return NSString::stringWithUTF8String(text);
}

TEST(Password, HashesAreSaltedYescryptAndCheckExactly) {
    Ref<NSString> first = Q3Password::hashPassword(S("correct horse"));
    Ref<NSString> second = Q3Password::hashPassword(S("correct horse"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // With position 0, rfind can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(first->stdString().rfind("$y$", 0), 0u);
    EXPECT_NE(first->stdString(), second->stdString()) << "a fresh salt each time";
    EXPECT_TRUE(Q3Password::isHash(first));
    EXPECT_EQ(first->stdString().find("correct"), std::string::npos);

    EXPECT_TRUE(Q3Password::checkPassword_against(S("correct horse"), first));
    EXPECT_TRUE(Q3Password::checkPassword_against(S("correct horse"), second));
    for (const char* wrong : {"correct horse ", "Correct horse", "", "correct"})
        EXPECT_FALSE(Q3Password::checkPassword_against(S(wrong), first)) << "'" << wrong << "'";
}

// An empty stored password matches nothing, not even an empty typed one. Text that starts with $y$
// without being a hash is still compared as plain text.
TEST(Password, PlainTextOfOlderKeysComparesAsTyped) {
    struct {
        const char* typed;
        const char* stored;
        bool matches;
    } cases[] = {
        {"secret", "secret", true},
        {"secret ", "secret", false},
        {"Secret", "secret", false},
        {"", "", false},
        {"x", "", false},
        {"ünïcode", "ünïcode", true},
        {"$y$nothash", "$y$nothash", true},
    };
    for (auto& c : cases)
        EXPECT_EQ(Q3Password::checkPassword_against(S(c.typed), S(c.stored)), c.matches)
            << "'" << c.typed << "' against '" << c.stored << "'";
    EXPECT_FALSE(Q3Password::checkPassword_against(nullptr, S("secret")));
    EXPECT_FALSE(Q3Password::checkPassword_against(S("secret"), nullptr));
}

} // namespace

// A login checks once and learns from that check whether the key still
// needs its plain password hashed: the answer must be isHash's.
TEST(Password, TheCheckTellsWhetherTheStoredPasswordIsAHash) {
    Ref<NSString> hash = Q3Password::hashPassword(S("pw"));
    ASSERT_TRUE(hash);
    // Cutting at the last $ drops the digest and leaves the prefix, parameters and salt; such a
    // cut hash must not match.
    std::string setting = hash->stdString().substr(0, hash->stdString().rfind('$'));
    struct {
        const char* typed;
        std::string stored;
        bool matches;
    } cases[] = {
        {"pw", hash->stdString(), true},
        {"wrong", hash->stdString(), false},
        {"pw", "pw", true},
        {"pw", "other", false},
        {"x", setting, false},
        {"$y$nothash", "$y$nothash", true},
    };
    for (auto& c : cases) {
        Ref<NSString> stored = S(c.stored.c_str());
        // Starts as the opposite of the expected answer, so a call that leaves the flag unwritten
        // fails below.
        bool storedIsHash = !Q3Password::isHash(stored);
        EXPECT_EQ(Q3Password::checkPassword_against_storedIsHash(S(c.typed), stored, &storedIsHash),
                  c.matches)
            << c.typed << " against " << c.stored;
        EXPECT_EQ(storedIsHash, Q3Password::isHash(stored)) << c.stored;
    }
}
