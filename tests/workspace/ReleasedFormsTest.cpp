/*
 * Checks how records of the form sheet turn into sheets of their own. The form and field records
 * are written to the installation first; open() then gives a workspace whose sheet list joins the
 * configured sheets with the released forms. The second test puts in a configuration without a
 * form sheet and expects no sheet beyond the configured one.
 */
#include "WorkspaceTestSupport.h"

#include "foundation/NSArray.h"

using namespace wstest;

namespace {

class ReleasedFormsTest : public WorkspaceFixture {};

TEST_F(ReleasedFormsTest, ReleasedFormsBecomeSheetsAfterTheConfiguredOnesInSortedOrder) {
    // The records are stored out of name order, so the sorted result cannot come from the storage
    // order. Of the five, alpha is a draft and omega's status is spelt with a capital R, which
    // leaves three released forms: the status is compared with its case.
    install().addRecords("data/form", {record({{"__recordId", "f-zeta"},
                                               {"name", "zeta"},
                                               {"label", "Zeta form"},
                                               {"source", ""},
                                               {"status", "released"}}),
                                       record({{"__recordId", "f-alpha"},
                                               {"name", "alpha"},
                                               {"label", "Alpha"},
                                               {"source", ""},
                                               {"status", "draft"}}),
                                       record({{"__recordId", "f-mid"},
                                               {"name", "mid"},
                                               {"label", "Mid"},
                                               {"source", "contacts"},
                                               {"status", "released"}}),
                                       record({{"__recordId", "f-beta"},
                                               {"name", "beta"},
                                               {"label", "Beta"},
                                               {"source", ""},
                                               {"status", "released"}}),
                                       record({{"__recordId", "f-omega"},
                                               {"name", "omega"},
                                               {"label", "Omega"},
                                               {"source", ""},
                                               {"status", "Released"}})});
    // The field is tied to its form by the record id f-beta, not by the name beta.
    install().addRecords("data/formfield", {record({{"__recordId", "ff1"},
                                                    {"form", "f-beta"},
                                                    {"order", "1"},
                                                    {"name", "title"},
                                                    {"label", "Title"},
                                                    {"type", "string"},
                                                    {"location", "table"}})});
    Q3Workspace* ws = open();
    NSArray* list = ws->listOfSheets();
    // Eight configured sheets and three released forms, so the forms take positions 8 to 10.
    ASSERT_EQ(list->count(), 11u);
    std::vector<std::string> tail;
    for (uint32_t i = 8; i < list->count(); ++i)
        tail.push_back(as<Q3Sheet>(list->objectAtIndex(i))->name()->stdString());
    EXPECT_EQ(tail, (std::vector<std::string>{"beta", "mid", "zeta"}));
    EXPECT_EQ(ws->sheetNamed("zeta")->title()->stdString(), "Zeta form");
    // An empty source makes a primary sheet; mid names contacts as its source, so it is not
    // primary and reports that name.
    EXPECT_TRUE(ws->sheetNamed("zeta")->isPrimary());
    EXPECT_FALSE(ws->sheetNamed("mid")->isPrimary());
    EXPECT_EQ(ws->sheetNamed("mid")->primarySourceName()->stdString(), "contacts");
    ASSERT_TRUE(ws->sheetNamed("beta")->specificationOfField(S("title")));
    // A draft cannot be reached by name either: the lookup gives null.
    EXPECT_EQ(ws->sheetNamed("alpha"), nullptr);
}

TEST_F(ReleasedFormsTest, NoFormSheetMeansNoRenderedSheets) {
    // This has to be written before open(), which works from the configuration it finds.
    install().writeConfiguration("(((name user) (field firstName as string)))");
    EXPECT_EQ(open()->listOfSheets()->count(), 1u);
}

} // namespace
