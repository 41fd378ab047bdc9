// The login window: the password check, Return, and what a successful login
// builds (tabs per visible sheet, the main window, the status item).
#include "tests/client/ClientTestSupport.h"

#include "app/Q3AppDelegate.h"
#include "app/Q3ClientScript.h"
#include "app/Q3Login.h"
#include "app/Q3MainWindows.h"
#include "app/Q3StartUp.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSNumber.h"
#include "sheets/Q3Sheet.h"
#include "ui/NSApplication.h"
#include "ui/NSButton.h"
#include "ui/NSMenu.h"
#include "ui/NSMenuItem.h"
#include "ui/NSSecureTextField.h"
#include "ui/NSStatusItem.h"
#include "ui/NSTabView.h"
#include "ui/NSTabViewItem.h"
#include "ui/NSTextField.h"
#include "ui/NSWindow.h"
#include "workspace/Q3Password.h"
#include "workspace/Q3Workspace.h"

#include <QLineEdit>
#include <QTabBar>
#include <QTest>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using LoginTest = ClientTest;

// The attempts run one after another on the same client, so each starts from what the previous
// failure left behind. The final correct login shows that three failures neither lock the user out
// nor leave stale text in the field.
TEST_F(LoginTest, WrongPasswordBeepsEmptiesTheFieldAndMayBeRetried) {
    ASSERT_EQ(prepareClient(qelfixture::kUserId, "secret"), -1);
    // The wrong entries differ from the password in case, by a trailing space and by being empty,
    // so a comparison that ignored case or trimmed its input would fail here.
    for (const char* wrong : {"Secret", "secret ", ""}) {
        SCOPED_TRACE(wrong);
        // The beeps are compared with the count before the attempt, since the counter keeps
        // running through the loop.
        int before = beeps();
        EXPECT_FALSE(login(wrong));
        EXPECT_EQ(beeps(), before + 1);
        EXPECT_EQ(std::string(windows()->passwordField()->stringValue()->UTF8String()), "");
        EXPECT_FALSE(windows()->login()->isLoggedIn());
        EXPECT_EQ(NSApplication::sharedApplication()->mainWindow(), windows()->loginWindow());
    }
    EXPECT_TRUE(login("secret"));
}

// The key is written with the hash in the place of the password, so this login must go through the
// hash check and not through a comparison of plain texts.
TEST_F(LoginTest, HashedKeyPasswordIsCheckedAgainstTheHash) {
    Ref<NSString> hash = Q3Password::hashPassword(NSString::stringWithUTF8String("open sesame"));
    ASSERT_TRUE(hash);
    ASSERT_EQ(prepareClient(qelfixture::kUserId, hash->UTF8String()), -1);
    // Typing the stored hash itself must fail. If the check fell back to comparing texts, whoever
    // can read the key file could log in with what it holds.
    EXPECT_FALSE(login(hash->UTF8String()));
    EXPECT_TRUE(login("open sesame"));
}

// A key handed out before hashing holds its password as plain text: the
// first login that matches it stores the salted hash instead.
TEST_F(LoginTest, APlainStoredPasswordIsRewrittenAsItsHashAtLogin) {
    ASSERT_EQ(prepareClient(qelfixture::kUserId, "secret"), -1);
    // The key is read from disk again on each call, so the checks see what the login wrote and not
    // a copy in memory. A missing key or password yields a marker text, which fails the
    // comparisons readably instead of dereferencing null.
    auto storedPassword = [] {
        Ref<NSMutableDictionary> info =
            Q3StartUp::readUserKey(NSString::stringWithUTF8String("userkey/user.quk"));
        auto* stored = info ? as<NSString>(info->objectForKey(NSSTR("Password"))) : nullptr;
        return stored ? std::string(stored->UTF8String()) : std::string("<none>");
    };
    // A failed login must leave the key as it was; otherwise a mistyped password could replace the
    // real one.
    EXPECT_FALSE(login("wrong"));
    EXPECT_EQ(storedPassword(), "secret");
    ASSERT_TRUE(login("secret"));
    std::string stored = storedPassword();
    EXPECT_TRUE(Q3Password::isHash(NSString::stringWithStdString(stored))) << stored;
    // Looking like a hash is not enough: the stored text must also accept the old password, or the
    // user would be locked out at the next start.
    EXPECT_TRUE(
        Q3Password::checkPassword_against(NSSTR("secret"), NSString::stringWithStdString(stored)));
    EXPECT_EQ(stored.find("secret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat("userkey/user.quk", &st), 0);
    // The mask drops the file type bits of st_mode. What remains must be 0600, so only the owner
    // may read or write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A temporary file used for the rewrite must not stay behind beside the key.
    EXPECT_FALSE(std::filesystem::exists("userkey/user.quk.tmp"));
}

// A scripted login that fails names the command, never the password.
TEST_F(LoginTest, AFailedScriptedLoginIsLoggedWithItsArgumentsMasked) {
    ASSERT_EQ(prepareClient(qelfixture::kUserId, "secret"), -1);
    {
        // The inner block closes the stream, which flushes the commands to disk before the script
        // is loaded.
        std::ofstream script("script.txt");
        // The password contains spaces, so masking only the first word after the command would
        // still print the rest. The quit that follows lies behind the failing login.
        script << "wait 0\nlogin not the s3cret\nquit\n";
    }
    Ref<Q3ClientScript> script = Q3ClientScript::scriptWithFile_windows("script.txt", windows());
    ASSERT_TRUE(script);
    testing::internal::CaptureStdout();
    // The loop needs no body: step() does the work and returns false once the script stops.
    while (script->step()) {
    }
    std::string log = testing::internal::GetCapturedStdout();
    // Commands are counted from 1: "wait 0" is the first and the login the second. The arguments
    // are replaced as a whole by three asterisks.
    EXPECT_NE(log.find("client script stopped at: login *** (command 2)\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_FALSE(windows()->login()->isLoggedIn());
}

TEST_F(LoginTest, ReturnInThePasswordFieldLogsIn) {
    ASSERT_EQ(prepareClient(), -1);
    // The keys go to the Qt widget behind the field, so the test covers the path from a real key
    // event to the login, which login() bypasses by pressing the button.
    auto* field = qobject_cast<QLineEdit*>(windows()->passwordField()->currentHWnd());
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClicks(field, "secret");
    QTest::keyClick(field, Qt::Key_Return);
    // The wait handles events, so the test also passes if the login finishes only in a later turn
    // of the event loop.
    EXPECT_TRUE(waitUntil([this] { return windows()->login()->isLoggedIn(); }));
    EXPECT_EQ(NSApplication::sharedApplication()->mainWindow(), windows()->mainWindow());
}

TEST_F(LoginTest, LoginShowsOneTabPerVisibleSheetInOrder) {
    startAndLogin();
    // The clerk of the fixture may see contacts, the view and messages
    // (and roles, groups and users, which clerks may read).
    NSTabView* tabs = windows()->tabView();
    NSMutableArray* visible = windows()->visibleSheets();
    // Equal counts make it valid to index both lists with the same i, and the check for more than
    // zero keeps the loop from passing without comparing anything.
    ASSERT_EQ(tabs->numberOfTabViewItems(), visible->count());
    ASSERT_GT(visible->count(), 0u);
    for (uint32_t i = 0; i < visible->count(); ++i)
        EXPECT_TRUE(tabs->tabViewItemAtIndex(i)->identifier()->isEqualToString(
            as<Q3Sheet>(visible->objectAtIndex(i))->title()));
    // The login completes contacts, which has a tab, but leaves the sheet named form
    // uninitialised.
    EXPECT_EQ(sheet("form")->isFullyInitialized(), false);
    EXPECT_TRUE(sheet("contacts")->isFullyInitialized());
    EXPECT_TRUE(windows()->passwordField()->isHidden());
    EXPECT_TRUE(windows()->loginButton()->isHidden());
    ASSERT_NE(client->appDelegate()->statusItem(), nullptr);
    EXPECT_EQ(std::string(client->appDelegate()->statusItem()->title()->UTF8String()), "QEL");
}

TEST_F(LoginTest, UserWhoMaySeeNoSheetGetsAnEmptyTabView) {
    // This replaces the whole configuration with a single sheet and must come before the start-up
    // that reads it. The login still has to succeed and bring up the main window, only without
    // tabs.
    installation->writeConfiguration("(((name user)\n"
                                     "  (field firstName as string) (field lastName as string)\n"
                                     "  (field orgUnit as string) (field company as string)))\n");
    startAndLogin();
    EXPECT_EQ(windows()->visibleSheets()->count(), 0u);
    EXPECT_EQ(windows()->tabView()->numberOfTabViewItems(), 0u);
    EXPECT_EQ(NSApplication::sharedApplication()->mainWindow(), windows()->mainWindow());
}

TEST_F(LoginTest, HintFieldShowsThePushProgress) {
    startAndLogin();
    // The record starts empty and gets its counts one by one because they are numbers, while the
    // fixture's field list takes texts.
    Ref<NSMutableDictionary> counts = qelfixture::record({});
    counts->setObject_forKey(NSNumber::numberWithInt(500),
                             NSString::stringWithUTF8String("queued"));
    counts->setObject_forKey(NSNumber::numberWithInt(1200),
                             NSString::stringWithUTF8String("total"));
    // The dictionary travels as the notification's object. Posting calls the observers before it
    // returns, so the hint can be checked at once without waiting.
    NSNotificationCenter::defaultCenter()->postNotificationName_object(
        NSString::stringWithUTF8String("Q3PushProgressNotification"), counts);
    EXPECT_EQ(std::string(windows()->hintField()->stringValue()->UTF8String()),
              "Push: queued 500 of 1200 records");
}

// A change this configuration cannot apply asks nothing: it is parked and
// the hint line says so.
TEST_F(LoginTest, HintFieldSaysWhenAnIncomingChangeIsParked) {
    startAndLogin();
    Ref<NSMutableDictionary> contents =
        qelfixture::record({{"action", "delete"}, {"sheet", "nosuch"}, {"objectId", "x"}});
    // The result is true although no sheet is called nosuch: parking counts as having dealt with
    // the change.
    ASSERT_TRUE(windows()->workspace()->processDeltaContents(contents));
    EXPECT_EQ(std::string(windows()->hintField()->stringValue()->UTF8String()),
              "1 incoming change(s) could not be applied and are kept aside (qel-admin parked)");
}

// The Messages tab says how many messages its table shows unread.
TEST_F(LoginTest, TheMessagesTabCountsUnreadMessages) {
    startAndLogin();
    Q3Sheet* messages = sheet("message");
    ASSERT_TRUE(messages);
    uint32_t at = 0;
    // The position among the visible sheets is also the tab's index, as the tab order test above
    // checks. If the sheet is not found, the loop ends at the count and the ASSERT below stops the
    // test.
    while (at < windows()->visibleSheets()->count() &&
           windows()->visibleSheets()->objectAtIndex(at) != messages)
        ++at;
    ASSERT_LT(at, windows()->visibleSheets()->count());
    // The count is looked for in the native tab bar, because that is the label the user sees; the
    // sheet's own title stays without it.
    auto* bar = windows()->tabView()->hWnd()->findChild<QTabBar*>();
    ASSERT_TRUE(bar);
    std::string title = messages->title()->stdString();
    // With nothing unread the label is the bare title, without a "(0)".
    ASSERT_EQ(messages->numberOfUnseenShownRecords(), 0);
    EXPECT_EQ(bar->tabText(int(at)).toStdString(), title);
    Ref<NSMutableDictionary> arrived = qelfixture::record(
        {{"__recordId", "m-1"}, {"message", "hello"}, {"status", "sent"}, {"whom", "nobody"}});
    ASSERT_TRUE(messages
                    ->updateFields_ofObject_remote(
                        NSArray::arrayWithObjects({NSString::stringWithUTF8String("message")}),
                        arrived, true)
                    .ok());
    // The expected number comes from the sheet, so the label must agree with it whatever the
    // fixture holds: one unread message gives the title followed by " (1)". The check for more
    // than zero makes sure that a suffix is due.
    int unread = messages->numberOfUnseenShownRecords();
    ASSERT_GT(unread, 0);
    EXPECT_EQ(bar->tabText(int(at)).toStdString(), title + " (" + std::to_string(unread) + ")");
}
