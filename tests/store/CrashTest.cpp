// A writer killed at any moment leaves a container that opens and holds
// every store it had acknowledged.
#include "StoreTestSupport.h"

#include "foundation/NSArchiver.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "store/LXContainer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace storetest;

namespace {

// The -1 for a missing number lies below 0, the first version a writer stores, so an object that
// lost its field fails the lower bound checked after each kill.
int versionOf(LXManagedObject* m) {
    auto* n = as<NSNumber>(m->objectForKeyPath(S("version")));
    return n ? n->intValue() : -1;
}

// The child: stores new objects, rewrites and removes old ones with lengths
// that vary, and reports each operation once it has returned.
[[noreturn]] void writer(const std::string& name, int out, unsigned seed) {
    // The seed fixes the sequence of choices, but not how far the writer gets before it is killed.
    std::mt19937 random(seed);
    Ref<LXContainer> c = LXContainer::containerWithName(S(name));
    auto report = [&](const std::string& line) {
        // Leaving with _exit skips destructors, so the container is not closed on the way out. The
        // parent sees an exit status where it expects a signal, and the test fails.
        if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
    };
    for (;;) {
        Ref<NSMutableArray> ids = c->allIds();
        // Of the values 0 to 9, 0 removes, 1 to 3 rewrite and 4 to 9 add. With four objects or
        // fewer every action adds, so there is something left to rewrite.
        int action = static_cast<int>(random() % 10);
        Ref<LXManagedObject> m;
        if (ids->count() > 4 && action < 4) {
            int id = as<NSString>(ids->objectAtIndex(random() % ids->count()))->intValue();
            // The identifier was just listed by the container itself, so finding no object behind
            // it is an error of the store.
            m = c->objectWithId(id);
            if (!m) _exit(3);
            if (action == 0) {
                // Announced first: a removal cut short may still have landed.
                report("r " + std::to_string(id) + "\n");
                // A removal that returns false stays announced only, and the parent then accepts
                // the object as present or gone.
                if (c->remove(m)) report("R " + std::to_string(id) + "\n");
                continue;
            }
            // Each rewrite counts up by exactly one, which lets the parent tell from the file
            // alone how many stores have landed.
            m->setObject_forKeyPath(NSNumber::numberWithInt(versionOf(m) + 1), S("version"));
        } else {
            m = LXManagedObject::managedObject();
            m->setObject_forKeyPath(NSNumber::numberWithInt(0), S("version"));
        }
        // One to 300 equal letters: a rewrite can be shorter or longer than the entry it replaces,
        // so entries have to move and leave gaps.
        m->setObject_forKeyPath(S(std::string(1 + random() % 300, 'a' + random() % 26)),
                                S("padding"));
        int id = c->store_type(m, S("Item"));
        if (id < 0) _exit(4);
        // "S 7 2" says that object 7 was stored at version 2. It goes out only after store_type
        // has returned, because from then on the store must survive a kill.
        report("S " + std::to_string(id) + " " + std::to_string(versionOf(m)) + "\n");
    }
}

// What a reopened container is held to for one identifier. The map of these outlives the rounds,
// so an object stored in the first round is still checked in the last.
struct Known {
    int version = 0; // last acknowledged
    bool removed = false;
    bool removing = false; // announced, not acknowledged
};

// Applies the reports in order, later ones over earlier ones. After "S 7 2", "r 7", "R 7" object 7
// has both removing and removed set; the check looks at removed first, so the leftover flag has no
// effect.
void takeReports(const std::string& lines, std::map<int, Known>* known) {
    std::istringstream in(lines);
    std::string op;
    int id, version;
    while (in >> op >> id) {
        if (op == "S") {
            in >> version;
            (*known)[id] = {version, false, false};
        } else if (op == "r") {
            (*known)[id].removing = true;
        } else {
            (*known)[id].removed = true;
        }
    }
}

TEST(ContainerCrash, AKilledWriterLosesNoAcknowledgedStore) {
    TempDir dir;
    std::string name = dir / "crash";
    std::map<int, Known> known;
    std::mt19937 random(4711);
    // All rounds use the same container, so each new writer goes on from what a killed one left
    // behind.
    for (int round = 0; round < 12; ++round) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // Output still buffered here would be copied into the child by the fork and could be
        // printed twice.
        fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipeFds[0]);
            // Never returns, so the child cannot run on into the parent's half of the test.
            writer(name, pipeFds[1], 1000 + round);
        }
        ::close(pipeFds[1]);

        std::string reports;
        char buffer[4096];
        // Between 2 and just under 62 milliseconds, so that kills land at different points of the
        // writer's work.
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::microseconds(2000 + random() % 60000);
        bool open = true;
        while (open && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {pipeFds[0], POLLIN, 0};
            // Waiting at most a millisecond keeps the deadline in view even when the writer is
            // silent. Reading all the while keeps the pipe from filling up and blocking the
            // writer.
            if (::poll(&p, 1, 1) <= 0) continue;
            ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0)
                open = false;
            else
                reports.append(buffer, static_cast<size_t>(n));
        }
        ASSERT_TRUE(open) << "the writer ended by itself";
        ::kill(pid, SIGKILL);
        // The wait makes sure that the writer is gone before its container is opened below.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Codes 2 to 4 come from the writer's own checks; only death by a signal is the expected
        // end.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);
        // What the pipe still held at the kill was acknowledged too. The loop ends because the
        // parent closed its own write end after the fork; with that open, the last read would
        // block forever.
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            reports.append(buffer, static_cast<size_t>(n));
        ::close(pipeFds[0]);
        // Only complete lines were acknowledged.
        reports.resize(reports.rfind('\n') == std::string::npos ? 0 : reports.rfind('\n') + 1);
        takeReports(reports, &known);

        // Coming back after a kill counts as a normal opening and must not print anything.
        testing::internal::CaptureStdout();
        Ref<LXContainer> c = LXContainer::containerWithName(S(name));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log, "") << "round " << round;
        // Taken by reference, since the checks write back what they learn for the next round.
        for (auto& [id, k] : known) {
            Ref<LXManagedObject> m = c->objectWithId(id);
            if (k.removed) {
                EXPECT_FALSE(m) << "round " << round << ": object " << id << " came back";
                continue;
            }
            // An announced removal without acknowledgement may have gone either way. If the object
            // is gone, it must stay gone in later rounds; if it is there, the mark is cleared and
            // the usual checks apply.
            if (k.removing) {
                k.removing = false;
                if (!m) {
                    k.removed = true; // landed before the kill
                    continue;
                }
            }
            ASSERT_TRUE(m) << "round " << round << ": object " << id << " lost";
            EXPECT_EQ(m->uniqueId()->intValue(), id);
            // The store after the last acknowledged one may have landed.
            EXPECT_GE(versionOf(m), k.version) << "object " << id;
            // The writer does one operation at a time, so at most one store can be unacknowledged:
            // after an acknowledged version 3, the file may hold 3 or 4.
            EXPECT_LE(versionOf(m), k.version + 1) << "object " << id;
            // What landed is the state the next writer goes on from (a write
            // is there once it is in the file, before its sync returns).
            k.version = versionOf(m);
            // New identifiers go on from the maximum, so one below an identifier in use could lead
            // to that identifier being given out twice.
            EXPECT_GE(c->maxId(), id);
        }
        // No two entries share a byte, and all lie inside the synced file.
        std::vector<std::pair<int64_t, int64_t>> extents;
        Ref<NSMutableArray> ids = c->allIds();
        for (NSObject* t : *ids) {
            std::string key = as<NSString>(t)->stdString();
            extents.push_back(
                {static_cast<int64_t>(numberAt(c->index(), {"objects", "pos", key.c_str()})),
                 static_cast<int64_t>(numberAt(c->index(), {"objects", "length", key.c_str()}))});
        }
        // Once sorted by start, comparing neighbours is enough: (0, 40), (40, 25), (80, 10)
        // passes, because each end is at or before the next start and so before all later ones.
        std::sort(extents.begin(), extents.end());
        for (size_t i = 1; i < extents.size(); ++i)
            EXPECT_LE(extents[i - 1].first + extents[i - 1].second, extents[i].first);
        // With no overlaps, the entry that starts last also ends last, so it alone is compared
        // with the size.
        if (!extents.empty()) {
            EXPECT_LE(extents.back().first + extents.back().second, c->size());
        }
        EXPECT_LE(c->size(), static_cast<int64_t>(std::filesystem::file_size(name + ".qcd")));
    }
    size_t acknowledged = 0;
    for (const auto& [id, k] : known)
        acknowledged += k.removed ? 0 : 1;
    // Had every kill come before the first report, the loops above would have checked nothing and
    // still passed.
    EXPECT_GT(acknowledged, 0u);
}

// ---- a writer killed between its journal records and the fold ----

Ref<LXManagedObject> withPayload(const std::string& payload) {
    Ref<LXManagedObject> m = LXManagedObject::managedObject();
    m->setObject_forKeyPath(S(payload), S("payload"));
    return m;
}

// The payloads of objects 1 to 5 as the container reads them.
std::map<int, std::string> payloadsOf(LXContainer* c) {
    // An identifier without an object gets no key, so a removed object shows up as a difference
    // between maps.
    std::map<int, std::string> payloads;
    for (int id = 1; id <= 5; ++id)
        if (Ref<LXManagedObject> m = c->objectWithId(id))
            payloads[id] = as<NSString>(m->objectForKeyPath(S("payload")))->stdString();
    return payloads;
}

// Byte offsets where the journal's records end, the base's first.
std::vector<size_t> recordEnds(const std::vector<uint8_t>& journal) {
    // A record is an 8 byte header and a body, whose length is in the first four header bytes,
    // lowest byte first: 20, 0, 0, 0 puts the next record 28 bytes on. The body is not checked
    // against the size, so callers compare the last end with it.
    std::vector<size_t> ends;
    for (size_t at = 0; at + 8 <= journal.size();) {
        // The highest byte is widened before its shift; as an int, a value of 128 or more would
        // reach the sign bit.
        at += 8 + (journal[at] | journal[at + 1] << 8 | journal[at + 2] << 16 |
                   static_cast<size_t>(journal[at + 3]) << 24);
        ends.push_back(at);
    }
    return ends;
}

// Keeps the files of a container as bytes in two states: closed with three objects, and after a
// second process made four more changes and was killed. Tests write these bytes back to files, so
// each opening starts from the same state.
class KilledBeforeTheFold : public ::testing::Test {
protected:
    void SetUp() override {
        {
            Ref<LXContainer> c = LXContainer::containerWithName(S(name));
            for (const char* p : {"one", "two", "three"})
                ASSERT_GT(c->store_type(withPayload(p), S("T")), 0);
        }
        // Read after the block has released the container, so that this is the closed state.
        closedIndex = fileBytes(name + ".qci");
        closedData = fileBytes(name + ".qcd");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A new object, a rewrite, a removal, a new object: each
            // acknowledged, none folded; then killed with the journal open.
            Ref<LXContainer> c = LXContainer::containerWithName(S(name));
            if (c->store_type(withPayload("four"), S("T")) != 4) _exit(3);
            Ref<LXManagedObject> two = c->objectWithId(2);
            two->setObject_forKeyPath(S("two, rewritten longer"), S("payload"));
            if (c->store_type(two, S("T")) != 2 || !c->remove(c->objectWithId(3))) _exit(4);
            if (c->store_type(withPayload("five"), S("T")) != 5) _exit(5);
            // Sent after the fourth change has returned, so the kill cannot come too early. The
            // pause then keeps the container open, as closing it would fold the journal.
            if (::write(ready[1], "r", 1) != 1) _exit(6);
            ::pause();
            _exit(7);
        }
        ::close(ready[1]);
        char byte = 0;
        // If the child fails first, its end of the pipe closes and the read returns 0 instead of
        // 1.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer failed";
        ::close(ready[0]);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        index = fileBytes(name + ".qci");
        data = fileBytes(name + ".qcd");
        journal = journalRecords(name);
        journalFile = fileBytes(name + ".qcj");
    }

    TempDir dir;
    std::string name = dir / "killed";
    // journal: its records; journalFile: as the file is, zeros after them.
    std::vector<uint8_t> closedIndex, closedData, index, data, journal, journalFile;
};

TEST_F(KilledBeforeTheFold, TheJournalCarriesTheEntriesAndEveryWholeRecordIsRecovered) {
    // Nothing was folded: the pair is still the closed one, and only the
    // journal holds the four changes.
    ASSERT_EQ(index, closedIndex);
    ASSERT_EQ(data, closedData);
    std::vector<size_t> ends = recordEnds(journal);
    // The base and four changes: ends[0] closes the base, ends[1] object 4, ends[2] the rewrite of
    // 2, ends[3] the removal of 3 and ends[4] object 5.
    ASSERT_EQ(ends.size(), 5u);
    ASSERT_EQ(ends.back(), journal.size());

    using Payloads = std::map<int, std::string>;
    const Payloads before = {{1, "one"}, {2, "two"}, {3, "three"}};
    const Payloads withFour = {{1, "one"}, {2, "two"}, {3, "three"}, {4, "four"}};
    const Payloads removed = {{1, "one"}, {2, "two, rewritten longer"}, {4, "four"}};
    Payloads all = removed;
    all[5] = "five";
    // The resize below pads with zeros only if the file is at least as long as its records;
    // otherwise it would cut them.
    ASSERT_GE(journalFile.size(), journal.size());
    // Recovery stops at the first record that is not whole. If ends[3] were 200 and ends[4] 260, a
    // length of 230 would leave the removal whole and object 5 torn, so the expected state is the
    // one after the removal.
    struct Cut {
        const char* what;
        size_t length; // of the records left
        bool zerosAfter; // the rest of the file as zeros, as a write torn in place leaves it
        Payloads expected;
    } cuts[] = {
        {"every record", journal.size(), false, all},
        {"every record, the zeros after them", journal.size(), true, all},
        {"the last one byte short", journal.size() - 1, false, removed},
        {"the last inside its entry", ends[3] + (ends[4] - ends[3]) / 2, false, removed},
        {"the last inside its entry, zeros after", ends[3] + (ends[4] - ends[3]) / 2, true,
         removed},
        {"the last inside its header", ends[3] + 5, true, removed},
        {"the last missing", ends[3], false, removed},
        {"the rewrite inside its entry", ends[1] + (ends[2] - ends[1]) / 2, true, withFour},
        {"only the base", ends[0], true, before},
        {"empty", 0, false, before},
    };
    std::string copy = dir / "copy";
    for (const Cut& k : cuts) {
        SCOPED_TRACE(k.what);
        writeFile(copy + ".qci", index);
        writeFile(copy + ".qcd", data);
        std::vector<uint8_t> left(journal.begin(), journal.begin() + k.length);
        if (k.zerosAfter) left.resize(journalFile.size(), 0);
        writeFile(copy + ".qcj", left);
        {
            testing::internal::CaptureStdout();
            Ref<LXContainer> c = LXContainer::containerWithName(S(copy));
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_TRUE(c->openStatus().ok()) << c->openStatus().message();
            EXPECT_EQ(payloadsOf(c), k.expected);
            // Identifiers go on after the highest one recovered.
            EXPECT_EQ(c->store_type(withPayload("next"), S("T")),
                      k.expected.rbegin()->first + 1);
        }
        // Closed: the pair alone, without a journal, holds it all.
        EXPECT_FALSE(std::filesystem::exists(copy + ".qcj"));
        Ref<LXContainer> again = LXContainer::containerWithName(S(copy));
        Payloads expected = k.expected;
        // payloadsOf looks no further than 5. After the removal the highest is 4 and "next" shows
        // up as 5; with all records it became 6 and is not compared.
        if (expected.rbegin()->first < 5) expected[expected.rbegin()->first + 1] = "next";
        EXPECT_EQ(payloadsOf(again), expected);
    }
}

TEST_F(KilledBeforeTheFold, AJournalOfAnOlderVersionWithItsEntryInTheDataFileIsRecovered) {
    // Older versions wrote and synced the entry in the data file first and
    // journalled only where it lies.
    Ref<LXManagedObject> m = withPayload("four, the old way");
    // The entry does not pass through store_type here, so its identifier and type are set by hand.
    m->setObject_forKeyPath(NSNumber::numberWithInt(4), S("__meta.id"));
    m->setObject_forKeyPath(S("T"), S("__meta.type"));
    Ref<NSMutableData> entry = NSArchiver::archivedDataWithRootObject(m);
    NSData::cipher(entry->mutableBytes(), entry->length(), Settings::fileKey());
    std::vector<uint8_t> oldData = closedData;
    oldData.insert(oldData.end(), entry->bytes(), entry->bytes() + entry->length());
    LXJournal::Change base, store;
    base.kind = LXJournal::Change::Base;
    // In a base record the position holds no offset but the checksum of the index the journal
    // builds on.
    base.position = LXJournal::crc32(closedIndex.data(), closedIndex.size());
    store.kind = LXJournal::Change::Store;
    store.identifier = 4;
    // The entry lies right behind the closed data: with 300 bytes there and an entry of 120,
    // position is 300, length 120 and fileSize 420.
    store.position = static_cast<int64_t>(closedData.size());
    store.length = static_cast<int32_t>(entry->length());
    store.fileSize = static_cast<int32_t>(oldData.size());
    store.maxId = 4;
    store.type = "T";
    std::vector<uint8_t> oldJournal = LXJournal::encode(base), record = LXJournal::encode(store);
    oldJournal.insert(oldJournal.end(), record.begin(), record.end());
    writeFile(name + ".qci", closedIndex);
    writeFile(name + ".qcd", oldData);
    writeFile(name + ".qcj", oldJournal);
    {
        Ref<LXContainer> c = LXContainer::containerWithName(S(name));
        EXPECT_EQ(payloadsOf(c), (std::map<int, std::string>{
                                     {1, "one"}, {2, "two"}, {3, "three"}, {4, "four, the old way"}}));
        // The closed index knows three objects of this type; the fourth comes from the type in the
        // journal record.
        EXPECT_EQ(c->allIdsForType(S("T"))->count(), 4u);
    }
    EXPECT_FALSE(std::filesystem::exists(name + ".qcj"));
    // Recovery takes the entry where it lies and does not write it a second time.
    EXPECT_EQ(fileBytes(name + ".qcd"), oldData);
}

} // namespace
