// Which sheets a command on a few sheets builds: those named, what they show
// through or refer to, again for those, and the users and rights.
#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"
#include "workspace/LXListParser.h"
#include "workspace/Q3SheetSelection.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The references form a chain: notes refers to orders, orders to contacts, contacts to company and
// company to region. The link from contacts to company sits in a field whose name is a list with a
// label, and open_contacts reaches contacts through its source.
const char* kConfiguration = R"((
 ((name role) (field name as string))
 ((name group) (field name as string) (field roles as multireference role (name)))
 ((name user) (field firstName as string) (field groups as multireference group (name)))
 ((name region) (field name as string))
 ((name company) (field name as string) (field region as reference region (name)))
 ((name contacts) (field name as string) (field (firm labelled Firm) as reference company (name)))
 ((source contacts) (name open_contacts) (field name as string))
 ((name orders) (field customer as multireference contacts (name)))
 ((name notes) (formfield about as reference orders (customer)) (hiddenfield x as string))
 ((name form) (field name as string))
 (# a comment list)
))";

// The selection must follow references, multireferences, form fields and sources through several
// steps. Naming notes therefore brings in four more sheets, while form stays out because nothing
// named leads to it.
TEST(SheetSelection, TakesWhatTheNamedSheetsBuildOn) {
    Ref<NSMutableArray> topLevel =
        LXListParser::listParserWithString(NSString::stringWithUTF8String(kConfiguration))->parse();
    ASSERT_TRUE(topLevel);
    // Expected in each case, even for region, which has no link to them; naming user adds nothing
    // further.
    const std::set<std::string> rights = {"role", "group", "user"};
    struct Case {
        std::set<std::string> wanted;
        std::set<std::string> extra; // beside the rights
    } cases[] = {
        {{"region"}, {"region"}},
        {{"contacts"}, {"contacts", "company", "region"}},
        {{"open_contacts"}, {"open_contacts", "contacts", "company", "region"}},
        {{"notes"}, {"notes", "orders", "contacts", "company", "region"}},
        {{"user"}, {}},
    };
    for (const Case& c : cases) {
        std::set<std::string> expected = rights;
        expected.insert(c.extra.begin(), c.extra.end());
        Q3SheetSelection selection(topLevel, c.wanted);
        std::set<std::string> built;
        for (NSObject* item : *topLevel) {
            auto* list = as<NSArray>(item);
            std::string name = Q3SheetSelection::nameOf(list);
            // The list that opens with # describes no sheet, so it must not show up among the
            // built names.
            if (!name.empty() && selection.includes(list)) built.insert(name);
        }
        EXPECT_EQ(built, expected) << *c.wanted.begin();
    }
    // A name no sheet list carries may be a released form: everything.
    Q3SheetSelection released(topLevel, {"designed"});
    // No list is left out here, the comment list included.
    for (NSObject* item : *topLevel)
        EXPECT_TRUE(released.includes(as<NSArray>(item)));
}

} // namespace
