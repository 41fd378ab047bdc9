// One writer per pair: one object per pair in a process, a file lock
// against other processes; a closed container is its pair alone, opening
// and reading writes nothing; a damaged journal is set aside, not cut.
#include "StoreTestSupport.h"
#include "foundation/NSMutableArray.h"
#include "store/LXContainer.h"
#include "store/LXJournal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace storetest;

namespace {

Ref<LXManagedObject> object(const std::string& payload) {
    Ref<LXManagedObject> m = LXManagedObject::managedObject();
    m->setObject_forKeyPath(S(payload), S("payload"));
    return m;
}

// The payloads the pair alone holds (index file and data file, no journal),
// by identifier, read without LXContainer.
std::map<int, std::string> payloadsOfPair(const std::string& container) {
    std::map<int, std::string> payloads;
    // Without an index, or without objects.pos in it, the map stays empty, so a test that expects
    // records fails on its comparison.
    Ref<LXManagedObject> index = readIndexFileOnly(container);
    auto* pos = as<NSDictionary>(at(index, {"objects", "pos"}));
    if (!pos) return payloads;
    pos->forEach([&](NSObject* key, NSObject* value) {
        std::string id = as<NSString>(key)->stdString();
        auto length = numberAt(index, {"objects", "length", id.c_str()});
        // readEntry lays the entries of a journal that names this index over the data file, so the
        // result is the pair's alone only once the journal is gone; the tests close or release the
        // container before they call this.
        Ref<LXManagedObject> m =
            readEntry(container, static_cast<size_t>(as<NSNumber>(value)->doubleValue()),
                      static_cast<size_t>(length));
        auto* s = m ? as<NSString>(at(m, {"payload"})) : nullptr;
        // An entry that cannot be decoded keeps its identifier with a marker text, so a comparison
        // tells a broken entry from a missing one.
        payloads[std::stoi(id)] = s ? s->stdString() : "<unreadable>";
    });
    return payloads;
}

class OneWriter : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir because its initializer uses dir. It is the bare path to which the
    // suffixes .qci, .qcd and .qcj are added.
    std::string name = dir / "records";
    Ref<LXContainer> open(const std::string& as) { return LXContainer::containerWithName(S(as)); }
};

TEST_F(OneWriter, TwoOpensInOneProcessAreOneObjectAndBothRecordsGetTheirOwnIdentifier) {
    // The directory has to exist, or "sub/.." would not resolve to the same place on disk.
    std::filesystem::create_directory(dir / "sub");
    Ref<LXContainer> first = open(name);
    // Another spelling of the same pair.
    Ref<LXContainer> second = open(dir / "sub/../records");
    ASSERT_EQ(first.get(), second.get());
    EXPECT_TRUE(first->openStatus().ok());
    int32_t a = first->store_type(object("from the first"), S("T"));
    int32_t b = second->store_type(object("from the second"), S("T"));
    // One shared count gives 1 and then 2; two objects that each counted for themselves would both
    // answer 1.
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    // Both references have to go before the files are read, since either one keeps the container
    // open.
    first = nullptr;
    second = nullptr;
    // Destroyed with its last owner: the pair holds both.
    EXPECT_EQ(payloadsOfPair(name),
              (std::map<int, std::string>{{1, "from the first"}, {2, "from the second"}}));
    EXPECT_FALSE(std::filesystem::exists(name + ".qcj"));
}

TEST_F(OneWriter, ThreadsOpeningAtOnceGetOneObjectAndLoseNoRecord) {
    constexpr int kThreads = 8, kEach = 20;
    std::vector<LXContainer*> seen(kThreads);
    std::vector<std::set<int32_t>> ids(kThreads);
    // Holds the threads back until all are started, so that their opens and stores overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            Ref<LXContainer> c = open(name);
            // Kept only to compare addresses; it owns nothing.
            seen[t] = c.get();
            for (int i = 0; i < kEach; ++i)
                ids[t].insert(c->store_type(object("t" + std::to_string(t)), S("T")));
            // The last one to let go closes it; the others must not lose it.
            c = nullptr;
        });
    // Taken before the threads are let go and released after the comparison, so one object lives
    // through all their work. Otherwise an address in seen could belong to a destroyed container
    // and be used again by the next.
    Ref<LXContainer> held = open(name);
    go = true;
    for (auto& thread : threads)
        thread.join();
    std::set<int32_t> all;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], held.get()) << t;
        all.insert(ids[t].begin(), ids[t].end());
    }
    // An identifier given to two threads would merge in the set and leave fewer than 8 * 20 = 160.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    // A single -1 would count as one more distinct value, so refused stores are checked apart from
    // the total.
    EXPECT_EQ(all.count(-1), 0u);
    held = nullptr;
    EXPECT_EQ(payloadsOfPair(name).size(), static_cast<size_t>(kThreads * kEach));

    // Opening while another thread destroys the last reference: the new
    // open waits for the old object to give the pair up, never a second one.
    threads.clear();
    // Sized beforehand so that each thread writes only its own slots and needs no lock: thread 2
    // at i = 5 writes slot 45.
    std::vector<int32_t> stored(kThreads * kEach);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Opened and released in every pass, with no reference held outside the threads,
                // so the last release in one thread can meet an open in another.
                Ref<LXContainer> c = open(name);
                stored[t * kEach + i] = c->store_type(object("again"), S("T"));
            }
        });
    for (auto& thread : threads)
        thread.join();
    std::set<int32_t> again(stored.begin(), stored.end());
    EXPECT_EQ(again.size(), stored.size());
    EXPECT_EQ(again.count(-1), 0u);
    // The 160 records of the first round are still there beside the 160 of the second, 320 in all.
    EXPECT_EQ(payloadsOfPair(name).size(), static_cast<size_t>(2 * kThreads * kEach));
}

TEST_F(OneWriter, AnotherProcessHoldingThePairMakesTheOpenRefuseUntilItIsGone) {
    int ready[2], finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    // Forked before this test opens the pair, so the child makes its own container and does not
    // inherit the parent's.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Ref<LXContainer> c = open(name);
        bool stored = c->store_type(object("the child's"), S("T")) == 1;
        char byte = stored ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(finish[0], &byte, 1); // killed while holding it
        _exit(0);
    }
    char byte = 0;
    // Waits until the child has stored its record and so holds the pair; without this the parent
    // could open it first.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    {
        // A refused open still returns an object. The refusal shows in openStatus, and the object
        // stores nothing and finds nothing.
        Ref<LXContainer> refused = open(name);
        EXPECT_FALSE(refused->openStatus().ok());
        EXPECT_NE(refused->openStatus().message().find("in use by another process"),
                  std::string::npos)
            << refused->openStatus().message();
        EXPECT_EQ(LXContainer::openProblems(),
                  std::vector<std::string>{refused->openStatus().message()});
        EXPECT_EQ(refused->store_type(object("lost?"), S("T")), -1);
        EXPECT_EQ(refused->query(NSMutableDictionary::classObject())->count(), 0u);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The kernel gave the lock up with the process; its journal is applied.
    Ref<LXContainer> c = open(name);
    EXPECT_TRUE(c->openStatus().ok()) << c->openStatus().message();
    // Identifier 2 shows that the child's record 1 was taken over from its journal, as the child
    // was killed without closing.
    EXPECT_EQ(c->store_type(object("mine"), S("T")), 2);
    EXPECT_TRUE(c->close().ok());
    EXPECT_EQ(payloadsOfPair(name), (std::map<int, std::string>{{1, "the child's"}, {2, "mine"}}));
    for (int fd : {ready[0], ready[1], finish[0], finish[1]})
        ::close(fd);
}

TEST_F(OneWriter, CloseLeavesThePairAloneAndOpeningAndReadingWriteNothing) {
    Ref<LXContainer> c = open(name);
    ASSERT_EQ(c->store_type(object("one"), S("T")), 1);
    Ref<LXManagedObject> two = object("two");
    ASSERT_EQ(c->store_type(two, S("T")), 2);
    ASSERT_TRUE(c->remove(two));
    ASSERT_TRUE(std::filesystem::exists(name + ".qcj")) << "changes go to the journal";
    ASSERT_TRUE(LXContainer::closeAll().ok());
    EXPECT_FALSE(std::filesystem::exists(name + ".qcj"));
    EXPECT_EQ(payloadsOfPair(name), (std::map<int, std::string>{{1, "one"}}));
    // Closed for good: nothing more is written through it.
    EXPECT_EQ(c->store_type(object("late"), S("T")), -1);

    // Taken after the close as the reference for the byte comparisons at the end.
    std::vector<uint8_t> index = fileBytes(name + ".qci"), data = fileBytes(name + ".qcd");
    {
        Ref<LXContainer> again = open(name);
        // c is still referenced here, yet a closed container no longer stands for the pair, so the
        // open makes a new object.
        EXPECT_NE(again.get(), c.get());
        // Matches nothing although object 1 exists; it is here as a read, like the two lookups
        // after it.
        EXPECT_EQ(again->query(NSMutableDictionary::classObject())->count(), 0u);
        EXPECT_TRUE(again->objectWithId(1));
        EXPECT_EQ(again->allIds()->count(), 1u);
    }
    // Checked after the block, so it covers the release of the container as well as the reads.
    EXPECT_FALSE(std::filesystem::exists(name + ".qcj"));
    EXPECT_EQ(fileBytes(name + ".qci"), index);
    EXPECT_EQ(fileBytes(name + ".qcd"), data);
}

// A journal of nine stores after six in the index; record n (0 = the base)
// starts at offset(n).
class DamagedJournal : public OneWriter {
protected:
    void SetUp() override {
        {
            Ref<LXContainer> c = open(name);
            for (int i = 1; i <= 6; ++i)
                ASSERT_EQ(c->store_type(object("base " + std::to_string(i)), S("T")), i);
        }
        // The block above released the first container, which put six records into the pair; these
        // three stay in the journal while c is open.
        Ref<LXContainer> c = open(name);
        for (int i = 7; i <= 9; ++i)
            ASSERT_EQ(c->store_type(object("late " + std::to_string(i)), S("T")), i);
        // What a crash leaves: the pair and a journal of three changes.
        index = fileBytes(name + ".qci");
        data = fileBytes(name + ".qcd");
        // Without the zeros kept ahead of the records, which would upset the division in offset.
        journal = journalRecords(name);
        ASSERT_FALSE(journal.empty());
        c = nullptr;
    }
    // Puts back all three files, because closing a container applies the journal and changes the
    // pair.
    void leave(const std::vector<uint8_t>& j) {
        writeFile(name + ".qci", index);
        writeFile(name + ".qcd", data);
        writeFile(name + ".qcj", j);
    }
    // The three changes are taken to be equally long, which holds while their payloads "late 7" to
    // "late 9" have the same length. With a base of 40 bytes and a journal of 340, the records
    // would start at 0, 40, 140 and 240.
    size_t offset(int record) const {
        LXJournal::Change base;
        base.kind = LXJournal::Change::Base;
        size_t first = LXJournal::encode(base).size();
        return record == 0 ? 0 : first + (record - 1) * ((journal.size() - first) / 3);
    }
    std::vector<uint8_t> index, data, journal;
};

TEST_F(DamagedJournal, ADamagedRecordWithWholeOnesAfterItIsSetAsideNotCut) {
    struct Case {
        const char* what;
        int damagedRecord; // 0: the base
        // Damage in record 2 leaves only record 1, which stored 7, before it. Damage in record 1
        // or in the base leaves no usable change, so the six of the index remain.
        int kept;          // highest identifier the container goes on with
    } cases[] = {
        {"a change in the middle", 2, 7},
        {"the first change", 1, 6},
        {"the base record", 0, 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Files set aside in the previous case would otherwise satisfy the checks of this one.
        for (const char* suffix : {".qci.damaged", ".qcd.damaged", ".qcj.damaged"})
            std::filesystem::remove(name + suffix);
        std::vector<uint8_t> damaged = journal;
        damaged[offset(k.damagedRecord) + 12] ^= 0x40; // inside the payload
        leave(damaged);
        {
            Ref<LXContainer> c = open(name);
            ASSERT_FALSE(c->openStatus().ok());
            const std::string& message = c->openStatus().message();
            // The message gives the start of the damaged record, not the byte that was flipped 12
            // further on.
            EXPECT_NE(message.find(name + ".qcj is damaged at byte " +
                                   std::to_string(offset(k.damagedRecord))),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find(name + ".qcj.damaged"), std::string::npos) << message;
            EXPECT_EQ(LXContainer::openProblems(), std::vector<std::string>{message});
            // Kept intact beside a copy of the pair it belongs to.
            EXPECT_EQ(fileBytes(name + ".qcj.damaged"), damaged);
            EXPECT_EQ(fileBytes(name + ".qci.damaged"), index);
            EXPECT_EQ(fileBytes(name + ".qcd.damaged"), data);
            EXPECT_EQ(c->maxId(), k.kept);
            // In the first case this is 8, the identifier that "late 8" had in the journal now set
            // aside.
            EXPECT_EQ(c->store_type(object("next"), S("T")), k.kept + 1);
        }
        // The live pair goes on from the whole changes before the damage.
        std::map<int, std::string> payloads = payloadsOfPair(name);
        // Checked before the lookup below, since operator[] adds a missing key to the map.
        EXPECT_EQ(payloads.size(), static_cast<size_t>(k.kept + 1));
        EXPECT_EQ(payloads[k.kept + 1], "next");
        EXPECT_FALSE(std::filesystem::exists(name + ".qcj"));
    }
}

TEST_F(DamagedJournal, ATornLastRecordIsStillCutSilently) {
    std::vector<uint8_t> torn = journal;
    // The same flip as in the test above, but in the last record: no whole record follows it, so
    // it counts as an unfinished write.
    torn[offset(3) + 12] ^= 0x40;
    leave(torn);
    Ref<LXContainer> c = open(name);
    EXPECT_TRUE(c->openStatus().ok()) << c->openStatus().message();
    // Records 1 and 2 of the journal, identifiers 7 and 8, are applied; 9 is dropped.
    EXPECT_EQ(c->maxId(), 8);
    EXPECT_FALSE(std::filesystem::exists(name + ".qcj.damaged"));
    std::vector<LXJournal::Change> changes;
    int64_t at = 0;
    // Inspected while c is still open, so this sees the journal as the open left it, before a
    // close removes it.
    EXPECT_EQ(LXJournal::inspect(name + ".qcj", 0, &changes, &at), LXJournal::Found::None);
}

} // namespace
