// The compose window of the Instant messages menu: the addressees, Send,
// and the message record it stores.
#include "tests/client/ClientTestSupport.h"

#include "actions/Q3ActionWindow.h"
#include "app/Q3ComposeWindow.h"
#include "app/Q3MainWindows.h"
#include "foundation/NSConstantString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "ui/NSMenu.h"
#include "ui/NSMenuItem.h"
#include "ui/NSPopUpButton.h"
#include "ui/NSTextView.h"
#include "ui/NSWindow.h"
#include "workspace/Q3Workspace.h"

#include <QWidget>

using ComposeWindowTest = ClientTest;

TEST_F(ComposeWindowTest, MainMenuHoldsFileQuitAndCompose) {
    ASSERT_EQ(prepareClient(), -1);
    NSMenu* menu = windows()->mainMenu();
    // The lookups below go by position 0, 1 and 2, so a menu of another size ends the test here
    // instead of checking the wrong entries.
    ASSERT_EQ(menu->itemArray()->count(), 3u);
    auto* file = as<NSMenuItem>(menu->itemArray()->objectAtIndex(0));
    auto* quit = as<NSMenuItem>(file->submenu()->itemArray()->objectAtIndex(0));
    EXPECT_EQ(std::string(file->title()->UTF8String()), "File");
    EXPECT_EQ(std::string(quit->title()->UTF8String()), "Quit");
    // Action and target are stored apart from each other, so matching both does not show that the
    // click works. The respondsToSelector check below closes that gap: the workspace must really
    // have the method the item names.
    EXPECT_EQ(quit->action(), SELNAME("menuFileQuit:"));
    EXPECT_EQ(quit->target(), static_cast<NSObject*>(workspace()));
    EXPECT_TRUE(workspace()->respondsToSelector(SELNAME("menuFileQuit:")));
    EXPECT_EQ(std::string(quit->keyEquivalent()->UTF8String()), "Ctrl+Q");
    // The commands of the tab shown, each naming its key.
    auto* record = as<NSMenuItem>(menu->itemArray()->objectAtIndex(1));
    // These items carry their key inside the title, after a tab, whereas Quit above is checked
    // through its keyEquivalent. Comparing the whole vector also fixes the order and catches an
    // extra command.
    std::vector<std::string> commands;
    for (NSObject* item : *record->submenu()->itemArray())
        commands.push_back(as<NSMenuItem>(item)->title()->stdString());
    EXPECT_EQ(commands, (std::vector<std::string>{"New\tCtrl+N", "Save\tCtrl+S", "Remove\tDel"}));
    auto* messages = as<NSMenuItem>(menu->itemArray()->objectAtIndex(2));
    auto* compose = as<NSMenuItem>(messages->submenu()->itemArray()->objectAtIndex(0));
    EXPECT_EQ(std::string(messages->title()->UTF8String()), "Instant messages");
    EXPECT_EQ(std::string(compose->title()->UTF8String()), "Compose...");
    // The target is the same composer object on which the tests below call menuIMCompose directly.
    EXPECT_EQ(compose->target(), static_cast<NSObject*>(windows()->composer()));
}

TEST_F(ComposeWindowTest, SendStoresASentMessageForTheAddressee) {
    ASSERT_EQ(prepareClient(), -1);
    // Bea is stored before the compose window opens, because opening it must find her for the list
    // of addressees.
    std::string bea = addRecord("user", {{"firstName", "Bea"}, {"lastName", "Young"}});
    Q3ComposeWindow* composer = windows()->composer();
    composer->menuIMCompose(nullptr);
    ASSERT_NE(composer->window(), nullptr);
    EXPECT_EQ(std::string(composer->window()->title()->UTF8String()), "New instant message");
    // Every other user, never the sender.
    ASSERT_EQ(composer->addresseeButton()->numberOfItems(), 1u);
    // The only entry is selected without a click, so the sends below need no choice of addressee.
    EXPECT_EQ(std::string(composer->addresseeButton()->titleOfSelectedItem()->UTF8String()),
              "Bea Young");

    Q3Matrix* messages = sheet("message")->matrix();
    // The count taken here serves twice: it must stay the same after the refused send, and it is
    // the row index of the message appended by the accepted one.
    int before = messages->numberOfRows();
    EXPECT_FALSE(composer->send());
    EXPECT_EQ(alerts.back(), "Error: Write the message.");
    EXPECT_EQ(messages->numberOfRows(), before);

    // The same composer carries on after the refusal without being opened again, so an empty
    // message must not close or spoil it.
    composer->textView()->setStringValue(NSString::stringWithUTF8String("Lunch at noon?"));
    ASSERT_TRUE(composer->send());
    ASSERT_EQ(messages->numberOfRows(), before + 1);
    NSDictionary* sent = messages->objectInRow(before);
    // The message refers to its addressee by record identifier, not by the name the button shows.
    EXPECT_EQ(std::string(as<NSString>(sent->objectForKey(NSSTR("whom")))->UTF8String()), bea);
    EXPECT_EQ(std::string(as<NSString>(sent->objectForKey(NSSTR("message")))->UTF8String()),
              "Lunch at noon?");
    EXPECT_EQ(std::string(as<NSString>(sent->objectForKey(NSSTR("status")))->UTF8String()), "sent");
    // Sending hides the window but keeps it, so window() and its native widget can still be asked
    // here.
    EXPECT_FALSE(composer->window()->currentHWnd()->isVisible());
}

// Two clients on one desktop (the demo): each client's compose window opens
// beside its own main window, moved by the same offset.
TEST_F(ComposeWindowTest, WindowFollowsTheMainWindowsOffset) {
    // A null value stands for the variable being unset, which must give the offset 0, 0.
    struct Case {
        const char* value;
        float dx, dy;
    };
    for (Case c : {Case{nullptr, 0, 0}, Case{"250,40", 250, 40}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // Each pass needs its own start-up under its own setting, so the second cannot reuse the
        // client of the first.
        freshInstallation();
        if (c.value)
            setenv(Q3MainWindows::kOffsetVariable, c.value, 1);
        else
            unsetenv(Q3MainWindows::kOffsetVariable);
        ASSERT_EQ(prepareClient(), -1);
        addRecord("user", {{"firstName", "Bea"}, {"lastName", "Young"}});
        Q3ComposeWindow* composer = windows()->composer();
        composer->menuIMCompose(nullptr);
        // The variable has to last from start-up until the window is open. It goes before the
        // checks so that one ending the test early does not pass the offset on to later tests.
        unsetenv(Q3MainWindows::kOffsetVariable);
        ASSERT_NE(composer->window(), nullptr);
        NSRect frame = composer->window()->frame();
        // The unmoved origin is 80, 80, so "250,40" must put the window at 330, 120. The size
        // below stays the same in both passes.
        EXPECT_EQ(frame.origin.x, 80 + c.dx);
        EXPECT_EQ(frame.origin.y, 80 + c.dy);
        EXPECT_EQ(frame.size.width, 360);
        EXPECT_EQ(frame.size.height, 230);
        // The action windows (export, key) go the same way.
        EXPECT_EQ(Q3ActionWindow::screenOffset().x, c.dx);
        EXPECT_EQ(Q3ActionWindow::screenOffset().y, c.dy);
    }
    // The offset is static and outlives the client; without this reset, later tests in the same
    // process would start with 250, 40 from the last pass.
    Q3ActionWindow::setScreenOffset(NSPoint{0, 0});
}
