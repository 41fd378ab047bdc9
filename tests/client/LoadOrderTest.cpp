// The client reads the first tab's records before its window shows and the
// other sheets' right after: every sheet ends as a start that reads all at
// once leaves it.
#include "tests/client/ClientTestSupport.h"

#include "app/Q3MainWindows.h"
#include "app/Q3StartUp.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3TableDataSource.h"
#include "store/LXContainer.h"
#include "workspace/Q3Workspace.h"

#include <map>

namespace {

// What a user sees of every sheet: its records in table order and how many
// pass its filters; before the login also the row a form would open on.
std::map<std::string, std::string> sheetsAsSeen(Q3Workspace* workspace, bool beforeLogin = true) {
    std::map<std::string, std::string> seen;
    for (NSObject* item : *workspace->listOfSheets()) {
        auto* sheet = as<Q3Sheet>(item);
        std::string text;
        Q3Matrix* matrix = sheet->matrix();
        for (int row = 0; row < matrix->numberOfRows(); ++row) {
            NSObject* id = matrix->valueInRow_column(row, NSSTR("__recordId"));
            text += (id ? id->description()->stdString() : "?") + " ";
        }
        text += "| shown " + std::to_string(sheet->tableDataSource()->numberOfFilteredRecords());
        if (beforeLogin) text += " | active " + std::to_string(sheet->activeRow());
        seen[sheet->name()->stdString()] += text;
    }
    return seen;
}

void add(Q3Matrix* matrix, std::initializer_list<std::pair<const char*, const char*>> fields) {
    int row = matrix->numberOfRows();
    matrix->beginTransaction();
    for (auto& [field, value] : fields)
        matrix->setValue_inRow_column(NSString::stringWithUTF8String(value), row,
                                      NSString::stringWithUTF8String(field));
    ASSERT_TRUE(matrix->commitTransaction_(false).ok());
}

} // namespace

class LoadOrderTest : public ClientTest {
protected:
    // Stores the records with a start that reads every sheet at once under
    // the key prepareClient writes; what that start showed of each sheet.
    std::map<std::string, std::string> storeRecordsAndReadAllAtOnce(bool beforeLogin = true) {
        installation->writeKey(qelfixture::kUserId,
                               "user-" + std::to_string(reinterpret_cast<uintptr_t>(this)),
                               "secret");
        Q3StartUp::seedDataDirectory();
        {
            Ref<Q3StartUp> start = Q3StartUp::alloc();
            EXPECT_TRUE(start->findUserInfo());
            Q3Workspace* whole = start->openWorkspace();
            Q3Matrix* contacts = whole->sheetNamed("contacts")->matrix();
            add(contacts, {{"name", "Zoe Quinn"}, {"status", "open"}});
            add(contacts, {{"name", "Adam Ball"}, {"status", "closed"}});
            add(contacts, {{"name", "Mia Ross"}, {"status", "busy"}});
            add(whole->sheetNamed("message")->matrix(), {{"message", "hello"}, {"status", "new"}});
            EXPECT_TRUE(LXContainer::closeAll().ok());
        }
        Ref<Q3StartUp> start = Q3StartUp::alloc();
        EXPECT_TRUE(start->findUserInfo());
        std::map<std::string, std::string> seen = sheetsAsSeen(start->openWorkspace(), beforeLogin);
        EXPECT_TRUE(LXContainer::closeAll().ok());
        return seen;
    }
};

TEST_F(LoadOrderTest, FirstTabIsReadyWithTheWindowAndEverySheetEndsAsAFullStartLeavesIt) {
    // A second view over the contacts sorting by another field: views share
    // their records and each sorts them when it loads.
    installation->writeConfiguration(configurationWith(
        " ((source contacts) (name contacts_by_status labelled (By status))\n"
        "  (field status as enum (open busy closed)) (field (name labelled Full name) as "
        "string))\n"));
    std::map<std::string, std::string> full = storeRecordsAndReadAllAtOnce();

    ASSERT_EQ(prepareClient(), -1);
    NSMutableArray* tabs = windows()->visibleSheets();
    ASSERT_GT(tabs->count(), 1u);
    auto* first = as<Q3Sheet>(tabs->objectAtIndex(0));
    EXPECT_FALSE(first->recordsPending()) << first->name()->stdString();
    EXPECT_TRUE(sheet("contacts")->recordsPending());
    EXPECT_TRUE(sheet("contacts_by_status")->recordsPending());

    // The rest follows once the window is up, before anyone logs in.
    ASSERT_TRUE(waitUntil([&] { return !workspace()->hasSheetsToLoad(); }));
    EXPECT_EQ(sheetsAsSeen(workspace()), full);
    EXPECT_EQ(sheet("contacts")->matrix()->numberOfRows(), 3);
}

TEST_F(LoadOrderTest, AWaitingSheetInUseReadsItsRecordsWithTheSheetsSharingThem) {
    installation->writeConfiguration(configurationWith(
        " ((source contacts) (name contacts_by_status labelled (By status))\n"
        "  (field status as enum (open busy closed)) (field (name labelled Full name) as "
        "string))\n"));
    // An opened form chooses its row anew.
    std::map<std::string, std::string> full = storeRecordsAndReadAllAtOnce(false);
    ASSERT_EQ(prepareClient(), -1);
    ASSERT_TRUE(sheet("contacts_by_status")->recordsPending());
    // The form opened before the rest was read, as a tab chosen early is.
    ASSERT_NE(formInOwnWindow("contacts_by_status"), nullptr);
    for (const char* name : {"contacts", "contacts_view", "contacts_by_status"})
        EXPECT_FALSE(sheet(name)->recordsPending()) << name;
    EXPECT_TRUE(sheet("message")->recordsPending());
    EXPECT_EQ(sheet("contacts_by_status")->tableDataSource()->numberOfFilteredRecords(), 3);

    ASSERT_TRUE(waitUntil([&] { return !workspace()->hasSheetsToLoad(); }));
    std::map<std::string, std::string> now = sheetsAsSeen(workspace(), false);
    for (const char* name : {"contacts", "contacts_view", "contacts_by_status", "message"})
        EXPECT_EQ(now[name], full[name]) << name;
}

TEST_F(LoadOrderTest, ALoginBeforeTheRestWasReadFindsEverySheetAsAFullStartLeavesIt) {
    // The login opens the forms, which choose their rows anew.
    std::map<std::string, std::string> full = storeRecordsAndReadAllAtOnce(false);
    ASSERT_EQ(prepareClient(), -1);
    ASSERT_TRUE(sheet("contacts_view")->recordsPending());
    ASSERT_TRUE(login("secret"));
    EXPECT_EQ(sheetsAsSeen(workspace(), false), full);
    EXPECT_EQ(sheet("contacts_view")->tableDataSource()->numberOfFilteredRecords(), 2);
}
