/*
 * Checks what the current user may do and how that user is found. The UserID in the workspace's
 * user info is matched to a row of the user sheet; that row's groups lead to roles, and the roles
 * to the rights on a sheet. Most tests open the fixture workspace, change user or group records
 * through putRecord and then ask for the outcome, so the records must be in place before the
 * question. The rest cover the user lists and the levels behind role names.
 */
#include "WorkspaceTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSMutableSet.h"

#include <algorithm>

using namespace wstest;

namespace {

std::vector<std::string> texts(NSArray* list) {
    std::vector<std::string> out;
    for (NSObject* o : *list)
        out.push_back(text(o));
    return out;
}

// A set has no order to rely on, so its texts are sorted before they are compared with a fixed
// list.
std::vector<std::string> sortedTexts(NSSet* set) {
    std::vector<std::string> out = texts(set->allObjects());
    std::sort(out.begin(), out.end());
    return out;
}

// The seven rights of one sheet as a word of letters: s r d u U m M for
// see, read, deposit, update, update own, remove, remove own; "-" for none.
std::string ladder(Q3Workspace* ws, const char* sheetName) {
    // Each right keeps its own position, so a missing one shows as a dash in place: srd-U-M is
    // see, read, deposit, update own and remove own, without the general update and remove.
    Q3Sheet* s = ws->sheetNamed(sheetName);
    std::string out;
    out += ws->currentUserCanSee(s) ? 's' : '-';
    out += ws->currentUserCanRead(s) ? 'r' : '-';
    out += ws->currentUserCanDeposit(s) ? 'd' : '-';
    out += ws->currentUserCanUpdate(s) ? 'u' : '-';
    out += ws->currentUserCanUpdateOwn(s) ? 'U' : '-';
    out += ws->currentUserCanRemove(s) ? 'm' : '-';
    out += ws->currentUserCanRemoveOwn(s) ? 'M' : '-';
    return out;
}

struct LadderCase {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits or
    // underscores, as gtest demands.
    const char* name;
    // Record ids of groups separated by blanks, as the user record stores them; the next three
    // fields are the ladder words expected for the sheets contacts, contacts_view and role.
    const char* groups;
    const char* contacts;
    const char* view;
    const char* role;
};

class RightsLadderTest : public WorkspaceFixture,
                         public ::testing::WithParamInterface<LadderCase> {};

TEST_P(RightsLadderTest, FollowsGroupsRolesAndTheLadder) {
    const LadderCase& c = GetParam();
    Q3Workspace* ws = open();
    // Changes the groups field alone; the seeded name, unit and company stay, and the user is
    // still matched by them.
    putRecord(ws, "user", "user-jan", {{"groups", c.groups}});
    EXPECT_EQ(ladder(ws, "contacts"), c.contacts);
    EXPECT_EQ(ladder(ws, "contacts_view"), c.view);
    EXPECT_EQ(ladder(ws, "role"), c.role);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, RightsLadderTest,
    ::testing::Values(
        // clerk: deposit and own changes on contacts imply read and see.
        LadderCase{"Clerk", "group-all", "srd-U-M", "sr-----", "sr-----"},
        // reader: read alone, no deposit.
        LadderCase{"Reader", "group-readers", "sr-----", "-------", "-------"},
        // admin and clerk: update implies deposit, read and see.
        LadderCase{"Admin", "group-admins", "srduUmM", "srdu---", "srdu-m-"},
        LadderCase{"NoGroups", "", "-------", "-------", "-------"},
        // Empty words from double and trailing blanks name no record.
        LadderCase{"ExtraBlanks", "group-readers  group-all ", "srd-U-M", "sr-----", "sr-----"},
        LadderCase{"UnknownId", "nosuch group-readers", "sr-----", "-------", "-------"}),
    [](const auto& info) { return info.param.name; });

class RightsTest : public WorkspaceFixture {};

TEST_F(RightsTest, GroupsAndRolesOfTheCurrentUser) {
    Q3Workspace* ws = open();
    // The unknown id in the middle is skipped, and the two groups around it keep their order.
    putRecord(ws, "user", "user-jan", {{"groups", "group-readers nosuch group-admins"}});
    EXPECT_EQ(texts(ws->currentUserGroups()), (std::vector<std::string>{"Readers", "Admins"}));
    EXPECT_EQ(sortedTexts(ws->rolesForCurrentUser()),
              (std::vector<std::string>{"admin", "clerk", "reader"}));
    EXPECT_EQ(text(ws->currentUserRole()), "manager");
}

TEST_F(RightsTest, EveryGroupRecordOfAGroupNameContributes) {
    Q3Workspace* ws = open();
    // The user refers to group-readers by id, yet the admin role of this second record counts too,
    // because both records carry the name Readers.
    putRecord(ws, "group", "group-readers-2", {{"name", "Readers"}, {"roles", "role-admin"}});
    putRecord(ws, "user", "user-jan", {{"groups", "group-readers"}});
    EXPECT_EQ(sortedTexts(ws->rolesForCurrentUser()),
              (std::vector<std::string>{"admin", "reader"}));
}

TEST_F(RightsTest, VisibleSheetsAreTheSeeableOnesInOrder) {
    Q3Workspace* ws = open();
    putRecord(ws, "user", "user-jan", {{"groups", "group-readers"}});
    Ref<NSMutableArray> visible = ws->visibleSheets();
    ASSERT_EQ(visible->count(), 1u);
    EXPECT_EQ(as<Q3Sheet>(visible->objectAtIndex(0))->name()->stdString(), "contacts");
}

struct RowCase {
    const char* userId;
    int row;
};

class CurrentUserRowTest : public WorkspaceFixture,
                           public ::testing::WithParamInterface<RowCase> {};

// The parts are first name, last name, unit and company. Anna Maria Novak finds the row Anna,
// Maria: the third word plays no part. A doubled blank, another case in the company or a missing
// company gives -1.
TEST_P(CurrentUserRowTest, MatchesTheFourPartsExactly) {
    Q3Workspace* ws = open();
    putRecord(
        ws, "user", "user-anna",
        {{"firstName", "Anna"}, {"lastName", "Maria"}, {"orgUnit", "Sales"}, {"company", "Acme"}});
    // Replaces the id after opening, so the row is looked up for this id and not for the one the
    // workspace was opened with.
    ws->userInfo()->setObject_forKey(S(GetParam().userId), S("UserID"));
    testing::internal::CaptureStdout();
    int row = ws->currentUserRow();
    // Reading the captured text also ends the capture, so this must come before the checks. A miss
    // logs one line, a match nothing.
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(row, GetParam().row);
    if (row < 0)
        EXPECT_EQ(log, LocalizedString("nouserrow_error")->stdString() + "\n");
    else
        EXPECT_EQ(log, "");
}

INSTANTIATE_TEST_SUITE_P(Ids, CurrentUserRowTest,
                         ::testing::Values(RowCase{"Jan Novak/Sales/Acme", 0},
                                           RowCase{"Anna Maria Novak/Sales/Acme", 1},
                                           RowCase{"Jan  Novak/Sales/Acme", -1},
                                           RowCase{"Jan Novak/Sales/acme", -1},
                                           RowCase{"Jan Novak/Sales", -1}, RowCase{"", -1}));

TEST_F(RightsTest, UnmatchedUserHasNoRightsAndNoGroups) {
    Q3Workspace* ws = open();
    ws->userInfo()->setObject_forKey(S("Someone Else/X/Y"), S("UserID"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ladder(ws, "contacts"), "-------");
    EXPECT_EQ(ws->currentUserGroups()->count(), 0u);
    EXPECT_EQ(ws->currentUserRole(), nullptr);
    // Ends the capture and drops the alerts logged for the missing row; a capture left open would
    // disturb the next test that starts one.
    testing::internal::GetCapturedStdout();
}

// The client's choice: a key matching no user row ends the application
// after the alert (here without a desktop the alert is logged and answered).
TEST_F(RightsTest, UnmatchedUserEndsTheClientWhenItAsks) {
    // In this style the child process runs the test again from its start, instead of going on from
    // a fork in the middle of it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Q3Workspace* ws = open();
    ws->userInfo()->setObject_forKey(S("Someone Else/X/Y"), S("UserID"));
    ws->setEndsWithoutUserRow(true);
    // The exit happens in the child process. The code must be 0, and the empty pattern accepts any
    // error output.
    EXPECT_EXIT((void)ws->currentUserRow(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RightsTest, UserListsAndTheOthers) {
    Q3Workspace* ws = open();
    putRecord(
        ws, "user", "user-eva",
        {{"firstName", "Eva"}, {"lastName", "Kral"}, {"orgUnit", "Ops"}, {"company", "Acme"}});
    // A second row carrying the current user's id.
    putRecord(
        ws, "user", "user-jan2",
        {{"firstName", "Jan"}, {"lastName", "Novak"}, {"orgUnit", "Sales"}, {"company", "Acme"}});
    EXPECT_EQ(texts(ws->allUsers()),
              (std::vector<std::string>{"Jan Novak/Sales/Acme", "Eva Kral/Ops/Acme",
                                        "Jan Novak/Sales/Acme"}));
    // Only the current user's own row, user-jan, is left out. The rows are told apart by record,
    // not by id text, so user-jan2 stays although it reads the same.
    EXPECT_EQ(texts(ws->allOtherUsers()),
              (std::vector<std::string>{"Eva Kral/Ops/Acme", "Jan Novak/Sales/Acme"}));
    // The unique id is the user id, a hyphen and the record id, which keeps the two Jan Novak rows
    // distinct.
    EXPECT_EQ(text(ws->currentUserUniqueId()), "Jan Novak/Sales/Acme-user-jan");
    EXPECT_EQ(
        texts(ws->allOtherUsersWithUniqueID()),
        (std::vector<std::string>{"Eva Kral/Ops/Acme-user-eva", "Jan Novak/Sales/Acme-user-jan2"}));
}

// Names are compared with their case, and an unknown, empty or null name gives level 0, below
// depositor.
TEST(RoleLevels, NamesMapToLevels) {
    struct {
        const char* name;
        int level;
    } cases[] = {{"manager", 4}, {"editor", 3}, {"author", 2}, {"depositor", 1},
                 {"Manager", 0}, {"", 0},       {"guest", 0}};
    for (auto& c : cases)
        EXPECT_EQ(Q3Workspace::roleWithString(S(c.name)), c.level) << c.name;
    EXPECT_EQ(Q3Workspace::roleWithString(nullptr), 0);
}

} // namespace
