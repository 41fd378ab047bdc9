// The merge rule of field versions: whatever order the states of a field
// arrive in, every copy ends with the same winner, the same losers and the
// same knowledge; an edit that saw another supersedes it whatever the clocks
// say; concurrent ones are kept as conflicts. Also the clock's order and the
// rule applied to records as they are stored and sent.
#include "foundation/NSArray.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "sheets/Q3FieldVersions.h"
#include "sheets/Q3VersionClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using State = Q3FieldVersions::FieldState;

Ref<NSString> S(const std::string& text) {
    return NSString::stringWithStdString(text);
}

std::string V(const char* writer, int64_t ms, int counter = 0) {
    return Q3VersionClock::format(ms, counter, writer);
}

// One writer's edit of the field: its value (nullptr: removed), version and
// the versions its writer had seen.
struct Write {
    const char* value;
    std::string version;
    std::vector<std::string> saw;
};

State stateOf(const Write& w) {
    State s;
    for (const std::string& v : w.saw)
        Q3FieldVersions::addKnown(s.known, v);
    return Q3FieldVersions::localEdit(s, w.value ? S(w.value).get() : nullptr, w.version);
}

std::string valueOf(const Q3FieldVersions::Edit& e) {
    auto* s = as<NSString>(e.value.get());
    return s ? s->stdString() : "<removed>";
}

std::string describe(const State& s) {
    std::string out;
    for (const auto& e : s.edits)
        out += valueOf(e) + "@" + e.version + " ";
    out += "| ";
    for (const auto& [w, v] : s.known)
        out += w + ":" + v + " ";
    return out;
}

struct MergeCase {
    const char* name;
    std::vector<Write> writes;
    const char* winner;
    std::vector<const char*> losers; // highest version first
};

class MergeTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTable, EveryOrderEndsTheSame) {
    const MergeCase& c = GetParam();
    std::vector<size_t> order(c.writes.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::string first;
    do {
        State s;
        for (size_t i : order)
            s = Q3FieldVersions::merge(s, stateOf(c.writes[i]));
        // A copy that sees every state twice, or its own result again, ends
        // the same.
        for (size_t i : order)
            s = Q3FieldVersions::merge(stateOf(c.writes[i]), s);
        s = Q3FieldVersions::merge(s, s);
        ASSERT_FALSE(s.edits.empty());
        EXPECT_EQ(valueOf(s.edits.front()), c.winner) << describe(s);
        std::vector<std::string> losers;
        for (size_t i = 1; i < s.edits.size(); ++i)
            losers.push_back(valueOf(s.edits[i]));
        EXPECT_EQ(losers, std::vector<std::string>(c.losers.begin(), c.losers.end()))
            << describe(s);
        if (first.empty()) first = describe(s);
        EXPECT_EQ(describe(s), first);
    } while (std::next_permutation(order.begin(), order.end()));
}

// Merging in pairs first (two relays of changes meeting) gives the same.
TEST_P(MergeTable, GroupingDoesNotMatter) {
    const MergeCase& c = GetParam();
    State left, right, all;
    for (size_t i = 0; i < c.writes.size(); ++i) {
        (i % 2 ? left : right) = Q3FieldVersions::merge(i % 2 ? left : right, stateOf(c.writes[i]));
        all = Q3FieldVersions::merge(all, stateOf(c.writes[i]));
    }
    EXPECT_EQ(describe(Q3FieldVersions::merge(left, right)), describe(all));
}

const std::string a1 = V("a", 100), a2 = V("a", 400), b1 = V("b", 200), b2 = V("b", 300),
                  c1 = V("c", 250);

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTable,
    ::testing::Values(
        MergeCase{"ConcurrentEditsKeepTheHigherVersionAndListTheOther",
                  {{"x", a1, {}}, {"y", b1, {}}},
                  "y",
                  {"x"}},
        MergeCase{"AnEditThatSawTheOtherSupersedesIt", {{"x", a1, {}}, {"y", b1, {a1}}}, "y", {}},
        // The clock of b is behind: what b saw decides, not the clock.
        MergeCase{"SeeingBeatsAHigherClock", {{"x", a2, {}}, {"y", b1, {a2}}}, "y", {}},
        MergeCase{"ThreeConcurrentEditsListTwo",
                  {{"x", a1, {}}, {"y", b1, {}}, {"z", c1, {}}},
                  "z",
                  {"y", "x"}},
        MergeCase{"AnEditThatSawBothResolvesTheConflict",
                  {{"x", a1, {}}, {"y", b1, {}}, {"z", c1, {a1, b1}}},
                  "z",
                  {}},
        MergeCase{"AnEditThatSawOneLeavesTheOtherListed",
                  {{"x", a1, {}}, {"y", b1, {}}, {"z", c1, {b1}}},
                  "z",
                  {"x"}},
        // Seeing a later edit of a writer covers its earlier ones.
        MergeCase{"AWritersLaterEditCoversItsEarlierOne",
                  {{"x", a1, {}}, {"x2", a2, {a1}}, {"y", b2, {a2}}},
                  "y",
                  {}},
        MergeCase{"ARemovalCanWin", {{"x", a1, {}}, {nullptr, b1, {}}}, "<removed>", {"x"}},
        MergeCase{"ALoserCanBeTakenByANewEdit",
                  {{"x", a1, {}}, {"y", b1, {}}, {"x", a2, {a1, b1}}},
                  "x",
                  {}}),
    [](const auto& info) { return info.param.name; });

TEST(VersionClock, TextsOrderAsVersionsAndGarbageIsNoVersion) {
    EXPECT_LT(V("zz", 99), V("a", 100));
    EXPECT_LT(V("a", 100, 1), V("a", 100, 2));
    EXPECT_LT(V("a", 100), V("b", 100));
    EXPECT_LT(std::string(), V("a", 0));
    EXPECT_EQ(Q3VersionClock::writerOf(V("user-1.5-17", 5)), "user-1.5-17");
    for (const char* bad : {"", "abc", "000000000000100.000000@", "00000000000010x.000000@a",
                            "000000000000100-000000@a", "000000000000100.000000#a"})
        EXPECT_FALSE(Q3VersionClock::isVersion(bad)) << bad;
    EXPECT_FALSE(Q3VersionClock::isVersion(V("a", 1) + std::string(300, 'w')));
}

int64_t frozen() {
    return 5000;
}

TEST(VersionClock, ANewVersionIsAboveTheLastTheSeenAndTheFloor) {
    Q3VersionClock& clock = Q3VersionClock::shared();
    clock.setPhysicalClock(&frozen);
    std::string first = clock.tick("a");
    std::string second = clock.tick("a");
    EXPECT_LT(first, second);
    // A peer ahead of this machine's time pulls the clock along.
    clock.observe(V("b", 9000, 7));
    EXPECT_GT(clock.tick("a"), V("b", 9000, 7));
    // The field's own version, even one of a writer sorting above.
    std::string floor = V("zzz", 20000, 3);
    EXPECT_GT(clock.tick("a", floor), floor);
    clock.observe("garbage");
    EXPECT_GT(clock.tick("a"), floor);
    // A hostile far future is not followed: versions keep their width.
    clock.observe(V("m", 999999999999999, 999999));
    EXPECT_TRUE(Q3VersionClock::isVersion(clock.tick("a")));
    EXPECT_LT(clock.tick("a"), V("a", 100000000000000));
    clock.setPhysicalClock(nullptr);
}

// The rule on stored records: a local edit stamps and resolves, an
// arriving record merges, a peer without versions wins by arrival.
class RecordMerge : public ::testing::Test {
protected:
    static Ref<NSMutableDictionary> record(const char* name) {
        Ref<NSMutableDictionary> r = NSMutableDictionary::dictionary();
        r->setObject_forKey(S("r1"), S("__recordId"));
        if (name) r->setObject_forKey(S(name), S("name"));
        return r;
    }
    static Ref<NSMutableArray> fields(std::initializer_list<const char*> names) {
        Ref<NSMutableArray> a = NSMutableArray::array();
        for (const char* n : names)
            a->addObject(S(n));
        return a;
    }
    static Ref<NSMutableDictionary> copy(NSDictionary* r) {
        return Ref<NSMutableDictionary>(as<NSMutableDictionary>(r->mutableCopy().get()));
    }
    // Applies the changes as the sheet does.
    static void apply(NSMutableDictionary* local, NSDictionary* incoming, NSArray* names) {
        for (auto& [key, value] : Q3FieldVersions::mergeIncoming(local, incoming, names)) {
            if (value)
                local->setObject_forKey(value, key);
            else
                local->removeObjectForKey(key);
        }
    }
    static std::string name(NSDictionary* r) {
        auto* s = as<NSString>(r->objectForStringKey("name"));
        return s ? s->stdString() : "<none>";
    }
};

TEST_F(RecordMerge, TwoCopiesEditedConcurrentlyEndAlikeWithOneConflict) {
    Ref<NSMutableDictionary> jan = record("Anna");
    Q3FieldVersions::stampLocalEdit(jan, fields({"name"}), "jan");
    Ref<NSMutableDictionary> eva = copy(jan);
    jan->setObject_forKey(S("Anna Jan"), S("name"));
    jan->setObject_forKey(S("Jan Novak"), S("__modifier"));
    Q3FieldVersions::stampLocalEdit(jan, fields({"name"}), "jan");
    eva->setObject_forKey(S("Anna Eva"), S("name"));
    eva->setObject_forKey(S("Eva Dvorak"), S("__modifier"));
    Q3FieldVersions::stampLocalEdit(eva, fields({"name"}), "eva");
    Ref<NSMutableDictionary> fromJan = copy(jan), fromEva = copy(eva);
    apply(jan, fromEva, fields({"name"}));
    apply(eva, fromJan, fields({"name"}));
    EXPECT_EQ(name(jan), name(eva));
    // The modifier follows the higher version, which is the winner's.
    EXPECT_TRUE(
        jan->objectForStringKey("__modifier")->isEqual(eva->objectForStringKey("__modifier")));
    auto janConflicts = Q3FieldVersions::conflictsOfRecord(jan);
    auto evaConflicts = Q3FieldVersions::conflictsOfRecord(eva);
    ASSERT_EQ(janConflicts.size(), 1u);
    ASSERT_EQ(evaConflicts.size(), 1u);
    EXPECT_EQ(janConflicts[0].version, evaConflicts[0].version);
    EXPECT_EQ(janConflicts[0].field->stdString(), "name");
    EXPECT_TRUE(janConflicts[0].modified);
    std::string other = as<NSString>(janConflicts[0].value.get())->stdString();
    EXPECT_NE(other, name(jan));
    EXPECT_EQ(janConflicts[0].writer, other == "Anna Jan" ? "jan" : "eva");

    // Taking the other value is an ordinary edit: it resolves on both sides.
    jan->setObject_forKey(S(other), S("name"));
    Q3FieldVersions::stampLocalEdit(jan, fields({"name"}), "jan");
    EXPECT_FALSE(Q3FieldVersions::hasConflicts(jan));
    apply(eva, copy(jan), fields({"name"}));
    EXPECT_FALSE(Q3FieldVersions::hasConflicts(eva));
    EXPECT_EQ(name(eva), other);
}

TEST_F(RecordMerge, ANewRecordIsStampedAsTheRuleStampsARecordWithBookkeeping) {
    // What the stamp leaves, with its version written as "V": a record with
    // no bookkeeping yet must end as one whose bookkeeping is empty.
    auto shape = [](NSDictionary* r) {
        std::string version = as<NSString>(r->objectForStringKey("__modVersion"))->stdString();
        std::string text;
        for (const char* key : {"__versions", "__bases", "__conflicts"}) {
            NSObject* part = r->objectForStringKey(key);
            text += std::string(key) + "=" + (part ? part->description()->stdString() : "-") + " ";
        }
        for (size_t at; (at = text.find(version)) != std::string::npos;)
            text.replace(at, version.size(), "V");
        return text;
    };
    Ref<NSMutableDictionary> fresh = record("Anna");
    fresh->setObject_forKey(S("+420 1"), S("phone"));
    Ref<NSMutableDictionary> kept = copy(fresh);
    kept->setObject_forKey(NSMutableDictionary::dictionary(), S("__conflicts"));
    for (NSMutableDictionary* r : {fresh.get(), kept.get()})
        Q3FieldVersions::stampLocalEdit(r, fields({"name", "phone", "__creator", "notes"}), "jan");
    EXPECT_EQ(shape(fresh), shape(kept));
    // In the dictionaries' bucket order.
    EXPECT_EQ(shape(fresh), "__versions={phone:V, name:V, notes:V} "
                            "__bases={phone:{jan:V}, name:{jan:V}, notes:{jan:V}} __conflicts=- ");
}

TEST_F(RecordMerge, APeerWithoutVersionsIsAppliedByArrivalAndNamedEmptyFieldsStay) {
    Ref<NSMutableDictionary> local = record("Anna");
    Q3FieldVersions::stampLocalEdit(local, fields({"name"}), "jan");
    std::string version = Q3FieldVersions::versionOf(local, S("name"));
    Ref<NSMutableDictionary> old = record("Anna Old");
    old->setObject_forKey(S("Someone"), S("__modifier"));
    apply(local, old, fields({"name", "notes"}));
    EXPECT_EQ(name(local), "Anna Old");
    EXPECT_EQ(Q3FieldVersions::versionOf(local, S("name")), version);
    EXPECT_FALSE(local->objectForStringKey("notes"));
    EXPECT_FALSE(local->objectForStringKey("__modifier"));
}

TEST_F(RecordMerge, AnOlderArrivalChangesNothingAndARemovalTravels) {
    Ref<NSMutableDictionary> local = record("Anna");
    Q3FieldVersions::stampLocalEdit(local, fields({"name"}), "jan");
    Ref<NSMutableDictionary> before = copy(local);
    local->removeObjectForKey(S("name"));
    Q3FieldVersions::stampLocalEdit(local, fields({"name"}), "jan");
    Ref<NSMutableDictionary> removed = copy(local);
    // The earlier state arriving late is known here: nothing changes.
    apply(local, before, fields({"name"}));
    EXPECT_EQ(name(local), "<none>");
    EXPECT_FALSE(Q3FieldVersions::hasConflicts(local));
    // Elsewhere the removal removes.
    apply(before, removed, fields({"name"}));
    EXPECT_EQ(name(before), "<none>");
}

TEST_F(RecordMerge, DamagedBookkeepingFromAPeerIsIgnored) {
    Ref<NSMutableDictionary> local = record("Anna");
    Q3FieldVersions::stampLocalEdit(local, fields({"name"}), "jan");
    Ref<NSMutableDictionary> hostile = record("Mallory");
    Ref<NSMutableDictionary> versions = NSMutableDictionary::dictionary();
    versions->setObject_forKey(S("999999999999999999999.1@x"), S("name"));
    hostile->setObject_forKey(versions, S("__versions"));
    hostile->setObject_forKey(S("not a dictionary"), S("__bases"));
    hostile->setObject_forKey(S("neither"), S("__conflicts"));
    // Without a valid version the field counts as from an older peer.
    apply(local, hostile, fields({"name"}));
    EXPECT_EQ(name(local), "Mallory");
    EXPECT_FALSE(Q3FieldVersions::hasConflicts(local));
    EXPECT_TRUE(Q3VersionClock::isVersion(Q3FieldVersions::versionOf(local, S("name"))));
}

} // namespace
