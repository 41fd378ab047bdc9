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
    EXPECT_EQ(first->stdString().rfind("$y$", 0), 0u);
    EXPECT_NE(first->stdString(), second->stdString()) << "a fresh salt each time";
    EXPECT_TRUE(Q3Password::isHash(first));
    EXPECT_EQ(first->stdString().find("correct"), std::string::npos);

    EXPECT_TRUE(Q3Password::checkPassword_against(S("correct horse"), first));
    EXPECT_TRUE(Q3Password::checkPassword_against(S("correct horse"), second));
    for (const char* wrong : {"correct horse ", "Correct horse", "", "correct"})
        EXPECT_FALSE(Q3Password::checkPassword_against(S(wrong), first)) << "'" << wrong << "'";
}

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
