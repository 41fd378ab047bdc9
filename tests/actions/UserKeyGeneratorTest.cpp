// The user key generator: the names it derives, the key file read back the
// way start-up reads it, trimming, overwriting, permissions, and the
// password window.
#include "ActionsTestSupport.h"

#include "actions/Q3ActionUserKeyGenerator.h"
#include "actions/Q3ActionWindow.h"
#include "app/Q3StartUp.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSNumber.h"
#include "sheets/Q3Matrix.h"
#include "sync/LXCertificate.h"
#include "ui/NSSecureTextField.h"
#include "ui/NSWindow.h"
#include "workspace/Q3Password.h"
#include "workspace/Q3PoolKeys.h"

#include <QTest>

#include <filesystem>
#include <sys/stat.h>

namespace {

using namespace actiontest;

// Holds only the user sheet, whose name, unit and company fields supply the four parts of the
// key's file name and user id.
const char* kConfiguration = R"((
 ((name user) (field firstName as string) (field lastName as string) (field orgUnit as string)
  (field company as string) (field role as string) (field groups as string))
))";

// Single underscores join the two names and double ones separate the parts. It must match the user
// whom the set-up puts into row 0.
const char* kKeyFile = "Jan_Novak__Sales__Acme.quk";

class UserKeyGeneratorTest : public ActionsTest {
protected:
    void SetUp() override {
        ActionsTest::SetUp();
        // The empty user sheet gets the key's user as its first record.
        ASSERT_TRUE(openWorkspace(kConfiguration));
        ASSERT_TRUE(matrix("user"));
        ASSERT_EQ(matrix("user")->numberOfRows(), 1);
    }
    // Opens the password window for row 0, the user from the key. The caller keeps the returned
    // action to reach its fields and its window.
    Ref<Q3ActionUserKeyGenerator> open() {
        Ref<Q3ActionUserKeyGenerator> action = Q3ActionUserKeyGenerator::alloc();
        action->perform(NSNumber::numberWithInt(0), matrix("user"));
        return action;
    }
    // Sends key events to the widget instead of setting its text, so the input takes the same way
    // as real typing.
    void type(NSSecureTextField* field, const QString& text) {
        QTest::keyClicks(field->hWnd(), text);
    }
};

TEST(UserKeyNames, TheFileNameAndUserIdJoinTheFourParts) {
    Ref<NSString> fullId = Q3ActionUserKeyGenerator::fullIdForFirst_last_unit_company(
        NSSTR("Jan"), NSSTR("Novak"), NSSTR("Sales"), NSSTR("Acme"));
    Ref<NSString> file = Q3ActionUserKeyGenerator::fileNameForFirst_last_unit_company(
        NSSTR("Jan"), NSSTR("Novak"), NSSTR("Sales"), NSSTR("Acme"));
    EXPECT_STREQ(fullId->UTF8String(), "Jan Novak/Sales/Acme");
    EXPECT_STREQ(file->UTF8String(), "Jan_Novak__Sales__Acme.quk");
    // A missing part is written as "(null)" and does not make the call fail.
    Ref<NSString> missing = Q3ActionUserKeyGenerator::fileNameForFirst_last_unit_company(
        NSSTR("Jan"), nullptr, NSSTR("Sales"), NSSTR("Acme"));
    EXPECT_STREQ(missing->UTF8String(), "Jan_(null)__Sales__Acme.quk");
    // A name cannot lead the key file out of the working directory.
    Ref<NSString> sneaky = Q3ActionUserKeyGenerator::fileNameForFirst_last_unit_company(
        NSSTR("../../x"), NSSTR("y"), NSSTR("a/b"), NSSTR("c"));
    // Each slash becomes an underscore while the dots stay, so "../../x" turns into ".._.._x" and
    // the result is one plain file name without folders.
    EXPECT_STREQ(sneaky->UTF8String(), ".._.._x_y__a_b__c.quk");
}

TEST_F(UserKeyGeneratorTest, TheKeyReadsBackAtStartUpWithAHashedTrimmedPassword) {
    Ref<Q3ActionUserKeyGenerator> action = open();
    EXPECT_STREQ(action->fullId()->UTF8String(), "Jan Novak/Sales/Acme");
    EXPECT_STREQ(action->fileName()->UTF8String(), kKeyFile);
    // The two entries differ only in their outer spaces, so they are equal once trimmed. The space
    // inside "s3cret pass" is part of the password and stays.
    type(action->passwordField(), QStringLiteral("  s3cret pass "));
    type(action->passwordAgainField(), QStringLiteral("s3cret pass  "));
    EXPECT_TRUE(action->generate());
    EXPECT_TRUE(alerts.empty());
    // Success closes the window; after a refused password it stays open, as a later test checks.
    EXPECT_FALSE(action->window()->hWnd()->isVisible());
    EXPECT_EQ(Q3ActionWindow::lastMessage()->stdString(),
              std::string("Key written to ") + kKeyFile);

    Ref<NSMutableDictionary> info = Q3StartUp::readUserKey(S(kKeyFile));
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->objectForStringKey("UserID")->description()->UTF8String(),
                 "Jan Novak/Sales/Acme");
    // The user record bootstrapped from the key carries its unique id.
    EXPECT_STREQ(info->objectForStringKey("UniqueID")->description()->UTF8String(), "u-1");
    // The entry has to be present and false: a missing one would fail the check above instead of
    // passing as false.
    auto* admin = as<NSNumber>(info->objectForStringKey("Admin"));
    ASSERT_TRUE(admin);
    EXPECT_FALSE(admin->boolValue());
    auto* stored = as<NSString>(info->objectForStringKey("Password"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->view().find("s3cret"), std::string_view::npos);
    EXPECT_TRUE(Q3Password::isHash(stored));
    EXPECT_TRUE(Q3Password::checkPassword_against(NSSTR("s3cret pass"), stored));
    // The check itself does not trim, so code that compares a typed password has to trim it the
    // way the generator did.
    EXPECT_FALSE(Q3Password::checkPassword_against(NSSTR("  s3cret pass "), stored));

    struct stat st {};
    ASSERT_EQ(::stat(kKeyFile, &st), 0);
    // Only the owner may read or write the key file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file may remain beside the finished key.
    EXPECT_FALSE(exists(std::string(kKeyFile) + ".tmp"));
}

TEST_F(UserKeyGeneratorTest, GeneratingAgainReplacesTheKey) {
    // The old file is not a readable key and has mode 0644. Afterwards the mode must be 0600, so
    // the old file's permissions may not carry over.
    writeFile(kKeyFile, "old key");
    ::chmod(kKeyFile, 0644);
    // The first pass replaces the foreign content, the second a real key written by the first.
    for (const char* password : {"first", "second"}) {
        Ref<Q3ActionUserKeyGenerator> action = open();
        type(action->passwordField(), QString::fromUtf8(password));
        type(action->passwordAgainField(), QString::fromUtf8(password));
        // Return in a field presses "Generate".
        QTest::keyClick(action->passwordAgainField()->hWnd(), Qt::Key_Return);
        Ref<NSMutableDictionary> info = Q3StartUp::readUserKey(S(kKeyFile));
        ASSERT_TRUE(info);
        // In the second pass this fails if the key from "first" is still in place.
        EXPECT_TRUE(Q3Password::checkPassword_against(
            S(password), as<NSString>(info->objectForStringKey("Password"))));
        struct stat st {};
        ASSERT_EQ(::stat(kKeyFile, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// An installation that keeps the pool's authority hands out the member's
// certificate with the key, and keeps it in his record for the others.
TEST_F(UserKeyGeneratorTest, WithThePoolsAuthorityTheKeyHoldsTheUsersCertificate) {
    // The authority has to exist before generate runs, since its presence is what adds the
    // certificate to the key.
    ASSERT_TRUE(Q3PoolKeys::createAuthority("", "Acme").ok());
    Ref<Q3ActionUserKeyGenerator> action = open();
    type(action->passwordField(), QStringLiteral("pw"));
    type(action->passwordAgainField(), QStringLiteral("pw"));
    ASSERT_TRUE(action->generate());
    EXPECT_TRUE(alerts.empty());
    Ref<NSMutableDictionary> info = Q3StartUp::readUserKey(S(kKeyFile));
    ASSERT_TRUE(info);
    auto* pem = as<NSString>(info->objectForStringKey("Certificate"));
    ASSERT_TRUE(pem);
    LXCertificate certificate;
    ASSERT_TRUE(LXCertificate::fromPEM(pem->stdString(), &certificate).ok());
    // The certificate carries the same unique id as the user record, which ties the two together.
    EXPECT_EQ(certificate.uniqueId(), "u-1");
    EXPECT_TRUE(info->objectForStringKey("PrivateKey") && info->objectForStringKey("Authority"));
    NSDictionary* record = matrix("user")->objectWithRecordId(S("u-1"));
    ASSERT_TRUE(record);
    // The record must hold the same text as the key file, and it does so under a name that the
    // configuration above does not declare.
    EXPECT_TRUE(pem->isEqual(record->objectForStringKey("__certificate")));
}

TEST_F(UserKeyGeneratorTest, EmptyOrDifferentPasswordsAlertAndKeepTheWindow) {
    struct Case {
        const char* first;
        const char* again;
    } cases[] = {{"", ""}, {"   ", "   "}, {"one", "two"}, {"one", ""}, {"a b", "ab"}};
    for (const Case& c : cases) {
        // Alerts pile up across the cases, and the check below expects exactly one.
        alerts.clear();
        Ref<Q3ActionUserKeyGenerator> action = open();
        type(action->passwordField(), QString::fromUtf8(c.first));
        type(action->passwordAgainField(), QString::fromUtf8(c.again));
        EXPECT_FALSE(action->generate()) << c.first << "|" << c.again;
        EXPECT_EQ(alerts,
                  std::vector<std::string>{"Error: The passwords must be non-empty and equal."});
        // The window stays open so the user can type the passwords again.
        EXPECT_TRUE(action->window()->hWnd()->isVisible());
        EXPECT_FALSE(exists(kKeyFile));
        // Ends this case's window, since the next one opens its own.
        action->close();
    }
}

TEST_F(UserKeyGeneratorTest, TheWindowTabsBetweenTheFieldsAndEscapeCloses) {
    Ref<Q3ActionUserKeyGenerator> action = open();
    EXPECT_STREQ(action->window()->title()->UTF8String(), "Password for user key");
    // Each field leads to the other, so Tab goes round in a loop of two.
    EXPECT_EQ(action->passwordField()->nextResponder(), action->passwordAgainField());
    EXPECT_EQ(action->passwordAgainField()->nextResponder(), action->passwordField());
    QTest::keyClick(action->passwordField()->hWnd(), Qt::Key_Escape);
    EXPECT_FALSE(action->window()->hWnd()->isVisible());
    EXPECT_FALSE(exists(kKeyFile));
}

TEST_F(UserKeyGeneratorTest, AKeyThatCannotBeWrittenIsReported) {
    Ref<Q3ActionUserKeyGenerator> action = Q3ActionUserKeyGenerator::alloc();
    testing::internal::CaptureStdout();
    // The folder nodir does not exist, so the file cannot be created and the call must report
    // failure through its result as well as in the log.
    EXPECT_FALSE(Q3ActionUserKeyGenerator::writeKeyFileAtPath_userId_uniqueId_password(
        NSSTR("nodir/k.quk"), NSSTR("A B/C/D"), NSSTR("id"), NSSTR("pw")));
    std::string log = testing::internal::GetCapturedStdout();
    // A match at position 0 means the log begins with this text. What follows it is left open, and
    // the whole log is shown if the check fails.
    EXPECT_EQ(log.rfind("cannot write the user key 'nodir/k.quk'", 0), 0u) << log;
}

} // namespace
