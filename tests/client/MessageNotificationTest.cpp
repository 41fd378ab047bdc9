// An arriving message for the user raises a notification beside the status
// item: who sent it and its first words; nothing for other users' messages
// or without a notification area.
#include "ClientTestSupport.h"

#include "app/Q3AppDelegate.h"
#include "app/Q3MainWindows.h"
#include "foundation/NSArray.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "sheets/Q3Sheet.h"
#include "ui/NSStatusItem.h"
#include "workspace/Q3Workspace.h"

#include <string>
#include <utility>
#include <vector>

namespace {

class MessageNotificationTest : public ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        NSStatusItem::setTestRecorder([this](NSString* title, NSString* text) {
            shown.emplace_back(title ? title->stdString() : "", text ? text->stdString() : "");
        });
    }
    void TearDown() override {
        NSStatusItem::setTestRecorder({});
        ClientTest::TearDown();
    }
    // A message arriving from a peer, through the hooks in the order the
    // workspace applies it.
    void arrive(const char* id, const std::string& whom, const std::string& text) {
        Q3Sheet* messages = sheet("message");
        Ref<NSMutableDictionary> record = NSMutableDictionary::dictionary();
        record->setObject_forKey(NSString::stringWithUTF8String(id), NSSTR("__recordId"));
        record->setObject_forKey(NSSTR("Ada Lovelace/Demo/Admin"), NSSTR("__creator"));
        record->setObject_forKey(NSString::stringWithStdString(whom), NSSTR("whom"));
        record->setObject_forKey(NSString::stringWithStdString(text), NSSTR("message"));
        record->setObject_forKey(NSSTR("sent"), NSSTR("status"));
        messages->didReceiveDelta(record);
        Ref<NSArray> fields =
            NSArray::arrayWithObjects({NSSTR("whom"), NSSTR("message"), NSSTR("status")});
        ASSERT_TRUE(messages->updateFields_ofObject_remote(fields, record, true).ok());
        messages->didProcessDelta(record);
    }
    std::vector<std::pair<std::string, std::string>> shown;
};

TEST_F(MessageNotificationTest, AMessageForTheUserIsToldWithItsSenderAndFirstWords) {
    startAndLogin();
    ASSERT_TRUE(windows()->appDelegate() && windows()->appDelegate()->statusItem());
    const std::string me =
        as<NSString>(workspace()->userInfo()->objectForKey(NSSTR("UniqueID")))->stdString();

    arrive("m-1", me, "Lunch at noon?\nThe usual place.");
    arrive("m-2", "Someone Else/Sales/Acme", "not for Jan");
    arrive("m-3", me,
           "A long message that goes on and on about the quarterly figures, the budget and "
           "the plans for next year");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "Message from Ada Lovelace/Demo/Admin");
    EXPECT_EQ(shown[0].second, "Lunch at noon? The usual place.");
    EXPECT_EQ(shown[1].second,
              "A long message that goes on and on about the quarterly figures, the budget "
              "and\u2026");

    // Without a status item nothing is told.
    windows()->appDelegate()->setStatusItem(nullptr);
    arrive("m-4", me, "quiet");
    EXPECT_EQ(shown.size(), 2u);
}

TEST_F(MessageNotificationTest, WithoutANotificationAreaNothingIsShown) {
    // Offscreen there is no notification area: the item says so.
    NSStatusItem::setTestRecorder({});
    startAndLogin();
    NSStatusItem* item = windows()->appDelegate()->statusItem();
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->showMessage(NSSTR("Message from Ada"), NSSTR("hello")));
}

} // namespace
