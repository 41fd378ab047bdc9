/*
 * Checks what the first start of a workspace does about a first user, depending on the user id and
 * record id in the key it is opened with. Each test opens a workspace through the fixture and then
 * compares the kind of bootstrap, the user sheet, the key file on disk and sometimes the captured
 * log. Opening again within a test stands for another program start on the same files, which is
 * how stored results are told from results in memory.
 */
#include "WorkspaceTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "workspace/Q3UserKey.h"

#include <filesystem>

using namespace wstest;
namespace fs = std::filesystem;

namespace {

class BootstrapTest : public WorkspaceFixture {
protected:
    // Which bootstrap ran is a debug line.
    void SetUp() override {
        // The base fixture is set up first and torn down last, so the changed threshold lies
        // entirely within its lifetime.
        WorkspaceFixture::SetUp();
        SetLogThreshold(LogLevel::debug);
    }
    void TearDown() override {
        // The threshold is not part of the workspace, so it would stay at debug for later tests in
        // this process if it were not put back.
        SetLogThreshold(LogLevel::info);
        WorkspaceFixture::TearDown();
    }
};

TEST_F(BootstrapTest, DemonstrationKeyCreatesTheAdministratorAndRewritesAdminKey) {
    // Capturing has to begin before open(), since the line looked for is logged during the start.
    testing::internal::CaptureStdout();
    Q3Workspace* ws = open(qelfixture::kDemoUserId, "old-id");
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("first admin: yes\n"), std::string::npos);
    EXPECT_EQ(ws->bootstrapKind(), 1);

    Q3Matrix* users = ws->sheetNamed("user")->matrix();
    ASSERT_EQ(users->numberOfRows(), 1);
    NSDictionary* admin = users->objectInRow(0);
    std::string id = text(admin->objectForStringKey("__recordId"));
    // The id that came with the key is replaced by a new one.
    EXPECT_NE(id, "old-id");
    EXPECT_EQ(text(admin->objectForStringKey("firstName")), "Ada");
    EXPECT_EQ(text(admin->objectForStringKey("lastName")), "Lovelace");
    EXPECT_EQ(text(admin->objectForStringKey("orgUnit")), "Demo");
    EXPECT_EQ(text(admin->objectForStringKey("company")), "Admin");
    EXPECT_EQ(text(admin->objectForStringKey("role")), "manager");
    // Admins and Designers, in the group sheet's sorted order.
    EXPECT_EQ(text(admin->objectForStringKey("groups")), "group-admins group-designers");
    // Stamped as created, not as modified: nothing is sent for it.
    EXPECT_EQ(text(admin->objectForStringKey("__creator")), qelfixture::kDemoUserId);
    // A missing modifier differs from an empty one: the key must not be in the record at all.
    EXPECT_EQ(admin->objectForStringKey("__modifier"), nullptr);

    // One new id has to stand in the user record, in the user info in memory and in the rewritten
    // key file.
    EXPECT_EQ(text(ws->userInfo()->objectForStringKey("UniqueID")), id);
    Ref<NSMutableDictionary> key = Q3UserKey::readUserKeyFile(NSSTR("userkey/admin.quk"));
    ASSERT_TRUE(key);
    EXPECT_EQ(text(key->objectForStringKey("UniqueID")), id);
    EXPECT_EQ(text(key->objectForStringKey("UserID")), qelfixture::kDemoUserId);
    EXPECT_EQ(text(key->objectForStringKey("Password")), "secret");
    EXPECT_FALSE(fs::exists("userkey/admin.quk.tmp"));
    // The mask drops the file type bits, leaving mode 0600 to compare: read and write for the
    // owner, nothing for group and others.
    EXPECT_EQ(fs::status("userkey/admin.quk").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ws->currentUserRow(), 0);
}

TEST_F(BootstrapTest, OrdinaryKeyGivesTheRecordTheKeysIdAndTheAllGroup) {
    testing::internal::CaptureStdout();
    Q3Workspace* ws = open(qelfixture::kUserId, "user-jan");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("first admin: no\n"), std::string::npos);
    EXPECT_EQ(ws->bootstrapKind(), 2);
    // Unlike the demonstration key, this one keeps its id "user-jan", so the record can be looked
    // up by it.
    EXPECT_EQ(fieldOf(ws, "user", "user-jan", "groups"), "group-all");
    EXPECT_EQ(fieldOf(ws, "user", "user-jan", "role"), "manager");
    EXPECT_FALSE(fs::exists("userkey/admin.quk"));
    // The index knows the record under the key's id.
    EXPECT_EQ(ws->sheetNamed("user")->matrix()->rowForRecordId(NSSTR("user-jan")), 0);
}

TEST_F(BootstrapTest, StoredUsersAreNeverChangedByStartUp) {
    // This start stores the one user that the second start must find.
    open(qelfixture::kUserId, "user-jan");
    // Another key, another start: the user sheet holds a record now.
    Q3Workspace* ws = open(qelfixture::kDemoUserId, "x");
    // Kind 0 means that no first user was made, where 1 was the demonstration key and 2 the
    // ordinary one.
    EXPECT_EQ(ws->bootstrapKind(), 0);
    EXPECT_EQ(ws->sheetNamed("user")->matrix()->numberOfRows(), 1);
    EXPECT_FALSE(fs::exists("userkey/admin.quk"));
}

// A fresh installation without any data: no groups, not even the folder.
TEST_F(BootstrapTest, WithoutGroupsOrDataFolderTheFirstUserIsStillStored) {
    // This also removes the stored group records, so there is no group for the new user to be put
    // in.
    fs::remove_all("data");
    Q3Workspace* ws = open(qelfixture::kDemoUserId, "");
    ASSERT_EQ(ws->sheetNamed("user")->matrix()->numberOfRows(), 1);
    EXPECT_EQ(text(ws->sheetNamed("user")->matrix()->objectInRow(0)->objectForStringKey("groups")),
              "");
    EXPECT_EQ(open()->sheetNamed("user")->matrix()->numberOfRows(), 1)
        << "stored, not only in memory";
}

TEST_F(BootstrapTest, UserIdOfTheWrongFormCreatesNobody) {
    testing::internal::CaptureStdout();
    Q3Workspace* ws = open("Nobody", "n");
    std::string log = testing::internal::GetCapturedStdout();
    // An existing user gives kind 0 as well, so the empty sheet and the log line are needed to
    // show that the id was refused.
    EXPECT_EQ(ws->bootstrapKind(), 0);
    EXPECT_EQ(ws->sheetNamed("user")->matrix()->numberOfRows(), 0);
    EXPECT_NE(log.find("no first user"), std::string::npos);
}

} // namespace
