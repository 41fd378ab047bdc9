// Two record matrices of one name (two sheets named alike, a form tried
// while its sheet is open) work on one container, so neither loses the
// other's records.
#include "SheetsTestSupport.h"
#include "foundation/NSAutoreleasePool.h"
#include "store/LXContainer.h"

#include <algorithm>

using namespace sheetstest;

namespace {

const std::string kNotes = std::string(kPeopleSheets) + R"(
 ((name notes) (field text as string))
)";

std::vector<std::string> sortedTexts(Q3Matrix* matrix) {
    std::vector<std::string> texts = column(matrix, "text");
    std::sort(texts.begin(), texts.end());
    return texts;
}

TEST(SharedPair, TwoMatricesOfOneNameKeepEachOthersRecords) {
    Workdir dir;
    {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        Ref<Q3Workspace> ws = openWorkspace(kNotes);
        Q3Sheet* notes = sheetNamed(ws, "notes");
        Q3Matrix* first = notes->matrix();
        Ref<Q3Matrix> second = Q3Matrix::matrixWithName_sheets_workspace_sheet_source(
            S("notes"), ws->sheets(), ws, notes, nullptr);
        second->load();
        Ref<NSString> a = addRecord(first, {{"text", "from the first"}});
        Ref<NSString> b = addRecord(second, {{"text", "from the second"}});
        ASSERT_TRUE(a && b);
        EXPECT_NE(text(a), text(b));
        ASSERT_TRUE(LXContainer::closeAll().ok());
    }
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    Ref<Q3Workspace> again = openWorkspace(kNotes);
    EXPECT_EQ(sortedTexts(sheetNamed(again, "notes")->matrix()),
              (std::vector<std::string>{"from the first", "from the second"}));
}

} // namespace
