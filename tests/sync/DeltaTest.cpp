// Users, pools and deltas: parsing the user string, equality, descriptions
// and the archive forms peers exchange.
#include "SyncTestSupport.h"

#include "foundation/NSArchiver.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSNull.h"
#include "foundation/NSUnarchiver.h"

#include <cstring>

using namespace synctest;

namespace {

// Pins down how users, pools and deltas read as text and as archives. archiveOf() gives the bytes
// an object produces, entry() builds the expected bytes by hand from a class name and its parts,
// and decoded() turns bytes back into an object. Comparing the first two fixes the layout, and
// passing one to the other checks the round trip. Further tests cover the descriptions, the log
// form of a pool's name and the cases in which postTo() sends nothing.
std::vector<uint8_t> archiveOf(NSObject* o) {
    Ref<NSMutableData> d = NSArchiver::archivedDataWithRootObject(o);
    // No archive gives an empty vector, so a comparison fails plainly instead of reading through
    // null.
    return d ? std::vector<uint8_t>(d->bytes(), d->bytes() + d->length()) : std::vector<uint8_t>();
}

// An entry written by hand: the class name block, then the parts.
std::vector<uint8_t> entry(const char* className, std::initializer_list<NSObject*> parts) {
    Ref<NSMutableData> d = NSMutableData::data();
    Ref<NSArchiver> a = NSArchiver::alloc()->initForWritingWithMutableData(d);
    // The block includes the closing zero of the name: "LXUser" takes 7 bytes. Without the + 1 the
    // hand-made entries would no longer equal the archiver's.
    a->encodeBytes_length(className, static_cast<uint32_t>(strlen(className) + 1));
    for (NSObject* p : parts)
        a->encodeObject(p);
    return std::vector<uint8_t>(d->bytes(), d->bytes() + d->length());
}

Ref<NSObject> decoded(const std::vector<uint8_t>& bytes) {
    // The result is empty when the bytes do not form a valid object, which the damage test relies
    // on.
    return NSUnarchiver::unarchiveObjectWithData(
        NSData::dataWithBytes_length(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

TEST(LXUserTest, ParsesTheUserString) {
    // The unique id is all that follows the hyphen after the organization, and may hold hyphens
    // itself: "Acme-12.5-17" gives "Acme" and "12.5-17". Blanks around the slashes are dropped,
    // and a single name leaves the last name empty. In new rows mind that a hex escape takes in
    // every hex digit after it, so a letter from a to f must not follow one directly.
    struct Case {
        const char* text;
        const char *first, *last, *orgUnit, *organization, *uniqueId;
    } cases[] = {
        {"Jan Novak/Sales/Acme-12.5-17", "Jan", "Novak", "Sales", "Acme", "12.5-17"},
        {"J\xC3\xA1n Nov\xC3\xA1k/Sales/Acme-12.5-17", "J\xC3\xA1n", "Nov\xC3\xA1k", "Sales",
         "Acme", "12.5-17"},
        {"Eva Dvorak / IT / Acme-9-1", "Eva", "Dvorak", "IT", "Acme", "9-1"},
        {"Solo/Unit/Co-7", "Solo", "", "Unit", "Co", "7"},
    };
    for (const Case& c : cases) {
        Ref<LXUser> u = user(c.text);
        EXPECT_EQ(u->firstName()->stdString(), c.first) << c.text;
        EXPECT_EQ(u->lastName()->stdString(), c.last) << c.text;
        EXPECT_EQ(u->orgUnit()->stdString(), c.orgUnit) << c.text;
        EXPECT_EQ(u->organization()->stdString(), c.organization) << c.text;
        EXPECT_EQ(u->uniqueId()->stdString(), c.uniqueId) << c.text;
    }
    EXPECT_EQ(user("Jan Novak/Sales/Acme-12.5-17")->description()->stdString(),
              "Jan Novak/Sales/Acme-12.5-17");
}

TEST(LXUserTest, EqualityTakesAllFiveFields) {
    Ref<LXUser> a = user("Jan Novak/Sales/Acme-1-1");
    EXPECT_TRUE(a->isEqual(user("Jan Novak/Sales/Acme-1-1")));
    EXPECT_FALSE(a->isEqual(user("Jan Novak/Sales/Acme-1-2")));
    EXPECT_FALSE(a->isEqual(user("Jan Novak/IT/Acme-1-1")));
    // An object of another class, and null below, simply compare unequal; neither may be treated
    // as a user.
    EXPECT_FALSE(a->isEqual(LXPool::poolWithName(S("Jan"))));
    EXPECT_FALSE(a->isEqual(nullptr));
}

TEST(LXUserTest, ArchiveIsFiveStringsInFieldOrder) {
    Ref<LXUser> u = user("Jan Novak/Sales/Acme-12.5-17");
    // Compared byte for byte, because peers exchange this form: if the order of the fields changed
    // on both the writing and the reading side, the round trip below would still pass, but this
    // would not.
    EXPECT_EQ(archiveOf(u),
              entry("LXUser", {S("Jan"), S("Novak"), S("Sales"), S("Acme"), S("12.5-17")}));
    Ref<NSObject> back = decoded(archiveOf(u));
    EXPECT_TRUE(u->isEqual(back));
}

TEST(LXPoolTest, EqualByNameArchivedWithoutDelegate) {
    Ref<LXPool> p = LXPool::poolWithName(S("TRBk9d"));
    // Any object will do as a delegate here. It has to be set so that the archive can be seen to
    // leave it out.
    p->setDelegate(NSString::string());
    EXPECT_TRUE(p->isEqual(LXPool::poolWithName(S("TRBk9d"))));
    EXPECT_FALSE(p->isEqual(LXPool::poolWithName(S("other"))));
    EXPECT_EQ(archiveOf(p), entry("LXPool", {S("TRBk9d")}));
    Ref<NSObject> back = decoded(archiveOf(p));
    // as<> gives null for an object of another class, so the ASSERT below guards the uses of pool.
    auto* pool = as<LXPool>(back.get());
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->poolName()->stdString(), "TRBk9d");
    EXPECT_FALSE(pool->delegate());
}

TEST(LXDeltaTest, ArchiveDescriptionAndAttributes) {
    Ref<LXUser> from = user("Jan Novak/Sales/Acme-1-1");
    Ref<LXUser> to = user("Eva Dvorak/IT/Acme-2-2");
    Ref<LXDelta> d = delta("x", from, to);
    // The parts are written as pool, sender, addressee and contents.
    EXPECT_EQ(archiveOf(d), entry("LXDelta", {d->pool(), from, to, d->contents()}));
    EXPECT_EQ(d->description()->stdString(),
              "(TRBk9d) Jan Novak/Sales/Acme-1-1 -> Eva Dvorak/IT/Acme-2-2 (NSMutableDictionary)");

    Ref<NSObject> back = decoded(archiveOf(d));
    // copy is a plain pointer into the object that back holds, so back has to stay in scope while
    // copy is used.
    auto* copy = as<LXDelta>(back.get());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->pool()->isEqual(d->pool()));
    EXPECT_TRUE(copy->sender()->isEqual(from));
    EXPECT_TRUE(copy->addressee()->isEqual(to));
    EXPECT_EQ(labelOf(copy), "x");

    std::vector<std::string> keys;
    for (NSObject* k : *d->attributeKeys())
        keys.push_back(as<NSString>(k)->stdString());
    // The keys are "from" and "to", although the accessors are called sender() and addressee().
    // Their order is part of what is checked.
    EXPECT_EQ(keys, (std::vector<std::string>{"pool", "from", "to", "contents"}));
    // Compares pointers: valueForKey() hands out the delta's own addressee, not an equal copy.
    EXPECT_EQ(d->valueForKey(S("to")).get(), static_cast<NSObject*>(to.get()));
}

// Log lines name the workspace's pool without its name, which is a key's
// text, and show a peer's text on one bounded line.
TEST(LXDeltaTest, TheLogDescriptionShowsNoKeyAndNoForgedLines) {
    Ref<LXDelta> d = delta("x", user("Jan Novak/Sales/Acme-1-1"), user("Eva Dvorak/IT/Acme-2-2"));
    EXPECT_EQ(d->logDescription(),
              "workspace pool: Jan Novak/Sales/Acme-1-1 -> Eva Dvorak/IT/Acme-2-2 "
              "(NSMutableDictionary)");
    struct Case {
        const char* poolName;
        std::string logged;
    } cases[] = {
        {"TRBk9d", "workspace pool"},
        {"other", "other"},
        {"a\nforged line", "a?forged line"},
    };
    // The newline becomes a question mark, so a name sent by a peer cannot begin a log line of its
    // own, while an ordinary name passes unchanged.
    for (const Case& c : cases)
        EXPECT_EQ(LXPool::logNameOf(S(c.poolName)), c.logged) << c.poolName;
    // A name of 500 characters is cut to its first 120, and the three dots mark the cut, which
    // makes 123 in all.
    EXPECT_EQ(LXPool::logNameOf(S(std::string(500, 'p'))), std::string(120, 'p') + "...");
}

TEST(LXDeltaTest, DeltaWithoutAddresseeStaysReadable) {
    // No addressee is set before archiving. The empty place has to survive the round trip without
    // shifting the parts around it, so the sender is checked as well.
    Ref<LXDelta> d = LXDelta::deltaWithPool_sender_contents(
        LXPool::poolWithName(S("p")), user("A B/C/D-1"), NSMutableDictionary::dictionary());
    EXPECT_EQ(d->description()->stdString(), "(p) A B/C/D-1 -> (null) (NSMutableDictionary)");
    Ref<NSObject> back = decoded(archiveOf(d));
    auto* copy = as<LXDelta>(back.get());
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->addressee());
    EXPECT_TRUE(copy->sender());
}

TEST(LXDeltaTest, PartsOfTheWrongClassAreDamage) {
    // A peer's archive naming a string where the sender belongs.
    std::vector<uint8_t> bad = entry(
        "LXDelta", {LXPool::poolWithName(S("p")), S("not a user"), NSNull::null(), NSNull::null()});
    // The whole delta is refused; it does not come back with an empty sender.
    EXPECT_FALSE(decoded(bad));
}

TEST(LXDeltaTest, PostingToTheSenderIsDroppedWithALogLine) {
    Ref<LXUser> me = user("Jan Novak/Sales/Acme-1-1");
    Ref<LXDelta> d = LXDelta::deltaWithPool_sender_contents(LXPool::poolWithName(S("TRBk9d")), me,
                                                            NSMutableDictionary::dictionary());
    testing::internal::CaptureStdout();
    // A second user object with the same five fields, so the sender is recognised by equality and
    // not by being the same object.
    Status posted = d->postTo(user("Jan Novak/Sales/Acme-1-1"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(posted.ok()) << "nobody was to receive it";
    EXPECT_NE(log.find("cannot post delta to the same user as sender"), std::string::npos);
    // The refused addressee must not stay behind on the delta.
    EXPECT_FALSE(d->addressee());
}

TEST(LXDeltaTest, PostingWithoutAPoolFails) {
    Ref<LXDelta> d = LXDelta::deltaWithPool_sender_contents(
        nullptr, user("Jan Novak/Sales/Acme-1-1"), NSMutableDictionary::dictionary());
    // The addressee differs from the sender, so the post gets past the same-user case, which would
    // have answered ok, and fails for want of a pool.
    Status posted = d->postTo(user("Eva Kral/Ops/Acme-2-2"));
    EXPECT_FALSE(posted.ok());
    EXPECT_EQ(posted.message(), "the change has no synchronisation pool");
}

} // namespace
