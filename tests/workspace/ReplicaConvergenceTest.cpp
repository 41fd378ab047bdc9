// Three installations exchanging their changes directly, in the wire form
// (archived contents), in different orders: every copy ends with the same
// records, a concurrent edit of one field is kept as a conflict everywhere
// until someone edits the field again, and a deletion wins over a
// concurrent edit, which stays listed with the record's tombstone.
#include "WorkspaceTestSupport.h"

#include "foundation/NSArchiver.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSData.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSUnarchiver.h"
#include "sheets/Q3FieldVersions.h"
#include "sheets/Q3Tombstones.h"

#include <functional>
#include <memory>
#include <vector>

using namespace wstest;

namespace {

struct Site {
    const char* userId;
    const char* uniqueId;
    std::unique_ptr<qelfixture::Installation> installation;
    std::vector<Ref<NSData>> inbox; // contents as they travel, in arrival order
};

class ReplicaConvergenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLocalizationTable(Q3Localization::localizedStringsForLanguage(NSSTR("en")));
        for (auto [user, id] :
             {std::pair{"Jan Novak/Sales/Acme", "u-jan"}, std::pair{"Eva Dvorak/IT/Acme", "u-eva"},
              std::pair{"Ota Kral/IT/Acme", "u-ota"}}) {
            Site site{user,
                      id,
                      std::make_unique<qelfixture::Installation>(
                          qelfixture::Installation::Options{.enter = false, .seed = false}),
                      {}};
            site.installation->seedRightsRecords("data");
            sites_.push_back(std::move(site));
        }
    }

    // Opens the site's workspace, runs the step and sends every change it
    // commits to the other sites, as the queue would: archived at commit.
    void at(size_t s, const std::function<void(Q3Workspace*)>& step) {
        Site& site = sites_[s];
        site.installation->enter();
        {
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            Ref<NSMutableDictionary> info = userInfo(site.userId, site.uniqueId);
            Ref<Q3Workspace> ws =
                Q3Workspace::workspaceWithFile_userInfo(NSSTR("conf/cro.qel"), info);
            Q3Sheet* contacts = ws->sheetNamed("contacts");
            contacts->matrix()->setHandOffObserver(
                [&, ws = ws.get(), contacts](NSArray* fields, NSDictionary* record, NSString* id) {
                    Ref<NSMutableDictionary> c = NSMutableDictionary::dictionary();
                    c->setObject_forKey(S(id ? "delete" : "set"), S("action"));
                    c->setObject_forKey(contacts->name(), S("sheet"));
                    if (id) {
                        c->setObject_forKey(id, S("objectId"));
                        ws->tombstones()->addDeletionKeys(c, contacts->matrix()->name(), id);
                    } else {
                        c->setObject_forKey(fields, S("fields"));
                        c->setObject_forKey(record, S("object"));
                    }
                    for (size_t other = 0; other < sites_.size(); ++other)
                        if (other != s)
                            sites_[other].inbox.push_back(
                                NSArchiver::archivedDataWithRootObject(c));
                });
            step(ws);
        }
        site.installation->leave();
    }
    // Applies the site's waiting changes in the given order of their
    // positions (all of them when empty).
    void deliver(size_t s, std::vector<size_t> order = {}) {
        std::vector<Ref<NSData>> waiting = std::move(sites_[s].inbox);
        sites_[s].inbox.clear();
        if (order.empty())
            for (size_t i = 0; i < waiting.size(); ++i)
                order.push_back(i);
        ASSERT_EQ(order.size(), waiting.size());
        at(s, [&](Q3Workspace* ws) {
            for (size_t i : order) {
                Ref<NSObject> decoded = NSUnarchiver::unarchiveObjectWithData(waiting[i]);
                auto* contents = as<NSDictionary>(decoded.get());
                ASSERT_TRUE(contents);
                EXPECT_TRUE(ws->processDeltaContents(contents));
            }
        });
    }
    // Writes the fields in one synchronised commit (a new record when id is
    // empty); the record's id.
    static std::string commit(Q3Workspace* ws, const std::string& id,
                              std::initializer_list<std::pair<const char*, const char*>> values) {
        Q3Matrix* m = ws->sheetNamed("contacts")->matrix();
        int row = id.empty() ? m->numberOfRows() : m->rowForRecordId(S(id));
        EXPECT_GE(row, 0);
        m->beginTransaction();
        for (auto& [field, value] : values)
            m->setValue_inRow_column(S(value), row, S(field));
        EXPECT_TRUE(m->commitTransaction().ok());
        return text(m->objectInRow(row)->objectForStringKey("__recordId"));
    }
    static void remove(Q3Workspace* ws, const std::string& id) {
        Q3Matrix* m = ws->sheetNamed("contacts")->matrix();
        m->beginTransaction();
        m->removeRecord(S(id));
        EXPECT_TRUE(m->commitTransaction().ok());
    }
    // What one site holds of the record: values, modifier, conflicts.
    std::string picture(size_t s, const std::string& id) {
        std::string out;
        at(s, [&](Q3Workspace* ws) {
            Q3Matrix* m = ws->sheetNamed("contacts")->matrix();
            NSDictionary* r = m->objectWithRecordId(S(id));
            if (!r) {
                out = "<deleted>";
                for (const auto& loss : ws->tombstones()->losses(S("contacts")))
                    out += " lost " + loss.field->stdString() + "=" + text(loss.value) + " by " +
                           loss.writer;
                return;
            }
            for (const char* f : {"name", "notes", "__modifier", "__modified"})
                out += std::string(f) + "=" + text(r->objectForStringKey(f)) + " ";
            for (const auto& c : Q3FieldVersions::conflictsOfRecord(r))
                out += "conflict " + c.field->stdString() + "=" + text(c.value) + " by " +
                       c.writer + " ";
            out += "mark=" + text(m->cellValue_row(S("_conflict_"), m->rowForRecordId(S(id))));
        });
        return out;
    }
    void expectAlike(const std::string& id) {
        std::string first = picture(0, id);
        for (size_t s = 1; s < sites_.size(); ++s)
            EXPECT_EQ(picture(s, id), first) << sites_[s].userId;
    }

    std::vector<Site> sites_;
};

TEST_F(ReplicaConvergenceTest, ConcurrentEditsOfOneFieldEndAlikeWithTheConflictShownEverywhere) {
    std::string id;
    at(0, [&](Q3Workspace* ws) { id = commit(ws, "", {{"name", "Anna"}}); });
    deliver(1);
    deliver(2);
    // Jan and Eva change the name without seeing each other; Ota the notes.
    at(0, [&](Q3Workspace* ws) { commit(ws, id, {{"name", "Anna Jan"}}); });
    at(1, [&](Q3Workspace* ws) { commit(ws, id, {{"name", "Anna Eva"}}); });
    at(2, [&](Q3Workspace* ws) { commit(ws, id, {{"notes", "from Ota"}}); });
    deliver(0, {1, 0});
    deliver(1, {0, 1});
    deliver(2, {1, 0});
    expectAlike(id);
    std::string seen = picture(0, id);
    EXPECT_NE(seen.find("notes=from Ota"), std::string::npos) << seen;
    EXPECT_NE(seen.find("mark=!"), std::string::npos) << seen;
    // The loser is the other of the two names, with its writer.
    bool janWon = seen.rfind("name=Anna Jan ", 0) == 0;
    EXPECT_NE(
        seen.find(janWon ? "conflict name=Anna Eva by u-eva" : "conflict name=Anna Jan by u-jan"),
        std::string::npos)
        << seen;
    // The modifier follows the record's highest version: Ota's, the last.
    EXPECT_NE(seen.find("__modifier=Ota Kral"), std::string::npos) << seen;

    // Jan, who saw both, takes the losing value: resolved on every copy.
    at(0, [&](Q3Workspace* ws) { commit(ws, id, {{"name", janWon ? "Anna Eva" : "Anna Jan"}}); });
    deliver(1);
    deliver(2);
    expectAlike(id);
    seen = picture(1, id);
    EXPECT_EQ(seen.find("conflict"), std::string::npos) << seen;
    EXPECT_NE(seen.find("mark="), std::string::npos) << seen;
    EXPECT_EQ(seen.find("mark=!"), std::string::npos) << seen;
    EXPECT_NE(seen.find("__modifier=Jan Novak"), std::string::npos) << seen;
}

TEST_F(ReplicaConvergenceTest, ADeletionWinsOverAConcurrentEditWhichStaysListed) {
    std::string id;
    at(0, [&](Q3Workspace* ws) { id = commit(ws, "", {{"name", "Short lived"}}); });
    deliver(1);
    deliver(2);
    // Jan deletes while Eva changes the notes; Ota has seen neither.
    at(0, [&](Q3Workspace* ws) { remove(ws, id); });
    at(1, [&](Q3Workspace* ws) { commit(ws, id, {{"notes", "Eva's late note"}}); });
    deliver(0);
    deliver(1);
    deliver(2, {1, 0}); // the edit first, then the deletion
    expectAlike(id);
    std::string seen = picture(2, id);
    EXPECT_EQ(seen, "<deleted> lost notes=Eva's late note by u-eva");
    // The same edit arriving again is listed once; a new start keeps it.
    at(1, [&](Q3Workspace* ws) { commit(ws, "", {{"name", "Unrelated"}}); });
    deliver(2);
    EXPECT_EQ(picture(2, id), seen);
    // What the deleter had seen is not lost.
    EXPECT_EQ(picture(0, id), seen);
}

TEST_F(ReplicaConvergenceTest, TwoDeletionsOfOneRecordMerge) {
    std::string id;
    at(0, [&](Q3Workspace* ws) { id = commit(ws, "", {{"name", "Twice gone"}}); });
    deliver(1);
    deliver(2);
    at(1, [&](Q3Workspace* ws) { commit(ws, id, {{"notes", "Eva's"}}); });
    at(0, [&](Q3Workspace* ws) { remove(ws, id); });
    at(2, [&](Q3Workspace* ws) { remove(ws, id); });
    deliver(0, {1, 0});
    deliver(1);
    deliver(2);
    expectAlike(id);
    EXPECT_EQ(picture(1, id), "<deleted> lost notes=Eva's by u-eva");
}

} // namespace
