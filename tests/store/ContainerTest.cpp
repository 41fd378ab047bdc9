/*
 * Tests how a container stores objects as enciphered entries in a data file (.qcd), finds them
 * through an index file (.qci) and records each change in a journal (.qcj) until it is folded into
 * the index. Helpers read the files beside the open container, so what is on disk is checked apart
 * from what it holds in memory. The cases run from placing, rewriting and removing entries to
 * refused writes, damaged or unreadable files, an index read ahead, journals left by a crash, and
 * two threads. Reopening a container means first releasing or closing the earlier one.
 */
#include "StoreTestSupport.h"

#include "foundation/NSArchiver.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableSet.h"
#include "store/LXContainer.h"
#include "store/LXIndexWriter.h"
#include "store/LXJournal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <linux/fs.h>
#include <random>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace storetest;

namespace {

// A managed object whose entry length follows the payload length.
Ref<LXManagedObject> object(const std::string& payload) {
    Ref<LXManagedObject> m = LXManagedObject::managedObject();
    m->setObject_forKeyPath(S(payload), S("payload"));
    return m;
}

// The place of one entry in the data file, in bytes from its start.
struct Extent {
    size_t pos, length;
};

Extent extentInFile(const std::string& container, int id) {
    // Positions and lengths sit in two separate dictionaries, both keyed by the identifier's
    // decimal text, so an entry is whole only when both have its key.
    Ref<LXManagedObject> index = readIndexFile(container);
    std::string key = std::to_string(id);
    return {static_cast<size_t>(numberAt(index, {"objects", "pos", key.c_str()})),
            static_cast<size_t>(numberAt(index, {"objects", "length", key.c_str()}))};
}

std::string payloadInFile(const std::string& container, int id) {
    // Goes through the index and the raw data file and never asks the container. A payload that
    // was stored only in memory would therefore show here as a mismatch.
    Extent e = extentInFile(container, id);
    Ref<LXManagedObject> m = readEntry(container, e.pos, e.length);
    auto* s = m ? as<NSString>(at(m, {"payload"})) : nullptr;
    return s ? s->stdString() : "<unreadable>";
}

// The identifiers the index lists under a type. A type that is not listed gives an empty set, so
// absent and empty look alike to the callers.
std::set<std::string> typeSetInFile(const std::string& container, const char* type) {
    std::set<std::string> ids;
    Ref<LXManagedObject> index = readIndexFile(container);
    auto* set = as<NSSet>(at(index, {"types", type}));
    if (set) set->forEach([&](NSObject* m) { ids.insert(as<NSString>(m)->stdString()); });
    return ids;
}

// The changes the journal holds after its first record.
size_t journalChanges(const std::string& container) {
    std::vector<LXJournal::Change> records;
    LXJournal::read(container + ".qcj", &records);
    // An empty journal has no first record to leave out. Without the check the unsigned
    // subtraction would wrap to a huge count.
    return records.empty() ? 0 : records.size() - 1;
}

// The name is built from the directory, so the directory must be declared first. Calling open()
// again with the same name opens the same files.
class ContainerFiles : public ::testing::Test {
protected:
    TempDir dir;
    std::string name = dir / "test";
    Ref<LXContainer> open() { return LXContainer::containerWithName(S(name)); }
};

TEST_F(ContainerFiles, ANewContainerHoldsOnlyMetaAndAnEmptyDataFile) {
    Ref<LXContainer> c = open();
    Ref<LXManagedObject> index = readIndexFile(name);
    ASSERT_TRUE(index);
    // Only "meta" exists at first, with its two numbers. The dictionaries for objects and types
    // appear with the first store that needs them.
    EXPECT_EQ(index->count(), 1u);
    EXPECT_EQ(as<NSDictionary>(at(index, {"meta"}))->count(), 2u);
    EXPECT_EQ(numberAt(index, {"meta", "filesize"}), 0);
    EXPECT_EQ(numberAt(index, {"meta", "maxid"}), 0);
    EXPECT_TRUE(std::filesystem::exists(name + ".qcd"));
    EXPECT_EQ(std::filesystem::file_size(name + ".qcd"), 0u);
    EXPECT_EQ(c->size(), 0);
    EXPECT_EQ(c->maxId(), 0);
}

TEST_F(ContainerFiles, FirstObjectGoesToPositionZeroAndIsListedUnderItsType) {
    Ref<LXContainer> c = open();
    Ref<LXManagedObject> m = object("first");
    // Storing returns the identifier given to the object, and counting starts at 1. A result of -1
    // means the change was refused.
    ASSERT_EQ(c->store_type(m, S("NSMutableDictionary")), 1);

    size_t dataSize = dataFileBytes(name).size();
    Ref<LXManagedObject> index = readIndexFile(name);
    EXPECT_EQ(numberAt(index, {"objects", "pos", "1"}), 0);
    // With a single entry at position 0, its length, the recorded file size and the number of data
    // bytes are all the same number.
    EXPECT_EQ(numberAt(index, {"objects", "length", "1"}), static_cast<double>(dataSize));
    EXPECT_EQ(numberAt(index, {"meta", "filesize"}), static_cast<double>(dataSize));
    EXPECT_EQ(numberAt(index, {"meta", "maxid"}), 1);
    EXPECT_EQ(typeSetInFile(name, "NSMutableDictionary"), std::set<std::string>{"1"});
    EXPECT_TRUE(as<NSMutableSet>(at(index, {"types", "NSMutableDictionary"})));

    // The entry is the enciphered archive of the managed object, key stream
    // starting at its first byte: the class name's length 16 comes first.
    std::vector<uint8_t> raw = dataFileBytes(name);
    // The first key stream byte is 255 minus the low byte of the key's first character, and XOR
    // undoes the cipher. A key starting with "A" (65) would give 190, and a raw byte of 174 would
    // then decipher to 16.
    uint8_t k0 = static_cast<uint8_t>(255 - (Settings::fileKey()->characterAtIndex(0) & 0xFF));
    EXPECT_EQ(raw[0] ^ k0, 16);
    Ref<LXManagedObject> entry = readEntry(name, 0, dataSize);
    ASSERT_TRUE(entry);
    EXPECT_EQ(numberAt(entry, {"__meta", "id"}), 1);
    EXPECT_TRUE(S("NSMutableDictionary")->isEqual(at(entry, {"__meta", "type"})));
    EXPECT_TRUE(S("first")->isEqual(at(entry, {"payload"})));
    // The store also writes the identifier into the caller's own object, and that is how a later
    // store of the same object knows it is a rewrite.
    EXPECT_EQ(m->uniqueId()->intValue(), 1);
}

TEST_F(ContainerFiles, RewritingPlacesTheNewCopyAfterTheOldOne) {
    Ref<LXContainer> c = open();
    Ref<LXManagedObject> m = object("version one");
    ASSERT_EQ(c->store_type(m, S("T")), 1);
    Extent first = extentInFile(name, 1);
    m->setObject_forKeyPath(S("version two"), S("payload"));
    ASSERT_EQ(c->store_type(m, S("T")), 1);

    Extent second = extentInFile(name, 1);
    // The new copy goes behind the old one although the payload has the same length. The old
    // extent still counts as occupied while the new place is chosen, so the entry the index points
    // at is not overwritten.
    EXPECT_EQ(second.pos, first.length);
    EXPECT_EQ(payloadInFile(name, 1), "version two");
    EXPECT_EQ(numberAt(readIndexFile(name), {"meta", "filesize"}),
              static_cast<double>(first.length + second.length));
    EXPECT_EQ(numberAt(readIndexFile(name), {"meta", "maxid"}), 1);
    // The old copy's space is free now.
    std::vector<LXFreeBlock> blocks = c->freeBlocks();
    // Free space is listed in position order and ends with an open block at the recorded file
    // size, whose length is the constant kTailLength. With two entries of 100 bytes each the
    // blocks would be 0 with length 100, and 200 with the tail length.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], (LXFreeBlock{0, static_cast<int64_t>(first.length)}));
    EXPECT_EQ(blocks[1], (LXFreeBlock{static_cast<int64_t>(first.length + second.length),
                                      LXContainer::kTailLength}));
}

TEST_F(ContainerFiles, ARemovedExtentIsReusedFirstFit) {
    Ref<LXContainer> c = open();
    std::vector<Ref<LXManagedObject>> objects;
    for (const char* p : {"aaaa", "bbbb", "cccc"}) {
        objects.push_back(object(p));
        ASSERT_GT(c->store_type(objects.back(), S("T")), 0);
    }
    Extent one = extentInFile(name, 1);
    ASSERT_TRUE(c->remove(objects[0]));
    EXPECT_EQ(typeSetInFile(name, "T"), (std::set<std::string>{"2", "3"}));
    EXPECT_EQ(at(readIndexFile(name), {"objects", "pos", "1"}), nullptr);

    ASSERT_EQ(c->store_type(object("ddd"), S("T")), 4); // one byte shorter
    Extent four = extentInFile(name, 4);
    EXPECT_EQ(four.pos, 0u);
    // The payload is one byte shorter than the removed one, so the entry fits the gap with one
    // byte to spare. The space is reused, but the identifier 1 is not: the new object gets 4.
    EXPECT_EQ(four.length + 1, one.length);
    EXPECT_EQ(payloadInFile(name, 4), "ddd");
    EXPECT_EQ(payloadInFile(name, 2), "bbbb");
    EXPECT_EQ(payloadInFile(name, 3), "cccc");
}

TEST_F(ContainerFiles, RemovingEverythingKeepsMaxIdAndFileSize) {
    Ref<LXContainer> c = open();
    std::vector<Ref<LXManagedObject>> objects;
    for (const char* p : {"one", "two"}) {
        objects.push_back(object(p));
        ASSERT_GT(c->store_type(objects.back(), S("T")), 0);
    }
    // The recorded file size marks the highest end ever reached. It is kept here to show that
    // neither the removals nor the store that follows change it.
    double filesize = numberAt(readIndexFile(name), {"meta", "filesize"});
    for (auto& m : objects)
        ASSERT_TRUE(c->remove(m));
    Ref<LXManagedObject> index = readIndexFile(name);
    EXPECT_EQ(numberAt(index, {"meta", "maxid"}), 2);
    EXPECT_EQ(numberAt(index, {"meta", "filesize"}), filesize);
    EXPECT_EQ(as<NSDictionary>(at(index, {"objects", "pos"}))->count(), 0u);
    EXPECT_TRUE(typeSetInFile(name, "T").empty());

    ASSERT_EQ(c->store_type(object("three"), S("T")), 3);
    // "three" is two bytes longer than "one", so its entry would not fit the first removed extent
    // alone. It lands at 0 because the two neighbouring extents count as one gap.
    EXPECT_EQ(extentInFile(name, 3).pos, 0u);
    EXPECT_EQ(numberAt(readIndexFile(name), {"meta", "filesize"}), filesize);
}

TEST_F(ContainerFiles, AnObjectWithoutTypeIsListedUnderNoType) {
    Ref<LXContainer> c = open();
    ASSERT_EQ(c->store(object("untyped")), 1);
    // Without a type the index gets no "types" dictionary at all, yet the object is still counted
    // among all identifiers and can be read back.
    EXPECT_EQ(at(readIndexFile(name), {"types"}), nullptr);
    EXPECT_EQ(c->allIdsForType(S("NSMutableDictionary"))->count(), 0u);
    EXPECT_EQ(c->allIds()->count(), 1u);
    Ref<LXManagedObject> back = c->objectWithId(1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->objectForKeyPath(S("__meta.type")), nullptr);
}

TEST_F(ContainerFiles, ReopeningGivesTheSameIdentifiersPositionsAndMaxId) {
    std::map<std::string, std::pair<double, double>> before;
    {
        Ref<LXContainer> c = open();
        std::vector<Ref<LXManagedObject>> objects;
        for (int i = 0; i < 12; ++i) {
            // Payloads of 3 to 6 characters give entries of different lengths, so a mix-up of
            // positions or lengths would show after reopening.
            objects.push_back(object(std::string(3 + i % 4, 'x')));
            ASSERT_GT(c->store_type(objects.back(), S("T")), 0);
        }
        // Positions in the list are one less than the identifiers, so this removes objects 4 and
        // 8. Storing object 6 again then moves it into the gap that 4 left, which is long enough
        // for its shorter payload.
        c->remove(objects[3]);
        c->remove(objects[7]);
        ASSERT_GT(c->store_type(objects[5], S("T")), 0);
        Ref<NSMutableArray> ids = c->allIds();
        for (NSObject* id : *ids) {
            std::string key = as<NSString>(id)->stdString();
            before[key] = {numberAt(c->index(), {"objects", "pos", key.c_str()}),
                           numberAt(c->index(), {"objects", "length", key.c_str()})};
        }
        // The highest identifier counts every one ever given, not the ten objects left.
        EXPECT_EQ(c->maxId(), 12);
    }
    // The first container was released at the end of the block above, so this one has only the
    // files to go by.
    Ref<LXContainer> c = open();
    EXPECT_EQ(c->maxId(), 12);
    std::map<std::string, std::pair<double, double>> after;
    Ref<NSMutableArray> ids = c->allIds();
    for (NSObject* id : *ids) {
        std::string key = as<NSString>(id)->stdString();
        after[key] = {numberAt(c->index(), {"objects", "pos", key.c_str()}),
                      numberAt(c->index(), {"objects", "length", key.c_str()})};
        Ref<LXManagedObject> m = c->objectWithId(std::stoi(key));
        ASSERT_TRUE(m) << key;
        EXPECT_EQ(m->uniqueId()->intValue(), std::stoi(key));
    }
    // Comparing the whole maps also catches an identifier that appeared or vanished, not just one
    // that moved.
    EXPECT_EQ(after, before);
    std::vector<std::string> typed;
    Ref<NSMutableArray> typedIds = c->allIdsForType(S("T"));
    for (NSObject* id : *typedIds)
        typed.push_back(as<NSString>(id)->stdString());
    EXPECT_EQ(typed.size(), 10u);
    EXPECT_EQ(c->store_type(object("new"), S("T")), 13); // identifiers never come back
}

TEST_F(ContainerFiles, UnknownOrImpossibleEntriesReadAsNothing) {
    {
        Ref<LXContainer> c = open();
        // The container is released right after this store, so the index file can be replaced by
        // hand without the container writing over it later.
        ASSERT_GT(c->store(object("one")), 0);
    }
    // An index claiming an entry far beyond the data file.
    Ref<LXManagedObject> index = readIndexFile(name);
    index->setObject_forKeyPath(NSNumber::numberWithInt(2000000000), S("objects.length.1"));
    ASSERT_TRUE(NSArchiver::archiveRootObject_toFile(index, S(name + ".qci")));
    Ref<LXContainer> c = open();
    // Both cases return null, and the log tells them apart: identifier 7 is not in the index,
    // while object 1 is listed with a length of two thousand million bytes. The length has to be
    // checked against the file before it is used.
    testing::internal::CaptureStdout();
    EXPECT_EQ(c->objectWithId(7).get(), nullptr);
    EXPECT_EQ(c->objectWithId(1).get(), nullptr);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("no object 7"), std::string::npos) << log;
    EXPECT_NE(log.find("object 1 lies beyond the end"), std::string::npos) << log;
}

TEST_F(ContainerFiles, PlacementIsFirstFitInPositionOrderThroughRandomChurn) {
    Ref<LXContainer> c = open();
    // A fixed seed makes the run the same each time, so the step named in a failure can be reached
    // again.
    std::mt19937 random(20081);
    std::vector<Ref<LXManagedObject>> live;
    for (int step = 0; step < 300; ++step) {
        // Of ten values, 0 to 2 remove an object, 3 to 5 rewrite one and 6 to 9 add a new one.
        // While nothing is live, every value adds.
        int action = static_cast<int>(random() % 10);
        if (action < 3 && !live.empty()) {
            size_t victim = random() % live.size();
            ASSERT_TRUE(c->remove(live[victim]));
            live.erase(live.begin() + static_cast<long>(victim));
        } else {
            Ref<LXManagedObject> m;
            if (action < 6 && !live.empty()) {
                m = live[random() % live.size()];
            } else {
                m = LXManagedObject::managedObject();
                live.push_back(m);
            }
            m->setObject_forKeyPath(S(std::string(1 + random() % 60, 'p')), S("payload"));
            // The free blocks are worked out before the store, from the index alone. A rewritten
            // object's old extent is still occupied in this list, as it must be when the new place
            // is chosen.
            std::vector<LXFreeBlock> before = referenceFreeBlocks(readIndexFile(name));
            int id = c->store_type(m, S("T"));
            ASSERT_GT(id, 0);
            Extent placed = extentInFile(name, id);
            // The expected place is the start of the first block, by position, that is long
            // enough, even where a later one would fit more closely. The entry's length is only
            // known after the store, so it is read back from the index.
            auto fit = std::find_if(before.begin(), before.end(), [&](const LXFreeBlock& b) {
                return b.length >= static_cast<int64_t>(placed.length);
            });
            EXPECT_EQ(static_cast<int64_t>(placed.pos), fit->position) << "step " << step;
        }
        // The container keeps its own list of free blocks from change to change. It is compared
        // with one derived afresh from the index at every step, so a drift is caught where it
        // begins.
        ASSERT_EQ(c->freeBlocks(), referenceFreeBlocks(readIndexFile(name))) << "step " << step;
        // Holds at steps 24, 49 and so on up to 299. Between these checks the journal is left to
        // grow as it would in use.
        if (step % 25 == 24) {
            // Folded, the index file holds exactly the archive of the index
            // in memory, and the journal no change.
            ASSERT_TRUE(c->foldJournal());
            Ref<NSMutableData> archive = NSArchiver::archivedDataWithRootObject(c->index());
            ASSERT_EQ(fileBytes(name + ".qci"),
                      std::vector<uint8_t>(archive->bytes(), archive->bytes() + archive->length()))
                << "step " << step;
            ASSERT_EQ(journalChanges(name), 0u);
        }
    }
    // The checks above look at places only. This one shows that no surviving entry was partly
    // overwritten by a neighbour.
    for (auto& m : live) {
        int id = m->uniqueId()->intValue();
        EXPECT_EQ(payloadInFile(name, id),
                  as<NSString>(m->objectForKey(S("payload")))->stdString());
    }
}

TEST_F(ContainerFiles, ExtentsSharingAStartFollowTheIndexKeyOrder) {
    // Hand-made index: objects 1 and 2 both claim position 0, with different
    // lengths; the stable order decides which end the cursor takes.
    Ref<LXManagedObject> index = LXManagedObject::managedObject();
    index->setObject_forKeyPath(NSNumber::numberWithLong(100), S("meta.filesize"));
    index->setObject_forKeyPath(NSNumber::numberWithInt(3), S("meta.maxid"));
    // Element 0 is filler, so that the identifier can be used directly as the subscript.
    int64_t lengths[] = {0, 10, 40, 20};
    int64_t positions[] = {0, 0, 0, 60};
    for (int id = 1; id <= 3; ++id) {
        index->setObject_forKeyPath(NSNumber::numberWithLong(positions[id]),
                                    S("objects.pos." + std::to_string(id)));
        index->setObject_forKeyPath(NSNumber::numberWithInt(static_cast<int>(lengths[id])),
                                    S("objects.length." + std::to_string(id)));
    }
    ASSERT_TRUE(NSArchiver::archiveRootObject_toFile(index, S(name + ".qci")));
    // The data file is as long as the index says, so only the overlapping extents are unusual
    // here.
    writeFile(name + ".qcd", std::vector<uint8_t>(100, 0));
    Ref<LXContainer> c = open();
    // The extents run from 0 to 10, 0 to 40 and 60 to 80. A cursor that takes the end of the
    // extent visited last stands at 40 after objects 1 and 2, but at 10 after 2 and 1, which makes
    // the gap before object 3 either 20 or 50 bytes. The reference list settles the order, so no
    // position is written down here.
    std::vector<LXFreeBlock> expected = referenceFreeBlocks(readIndexFile(name));
    EXPECT_EQ(c->freeBlocks(), expected);
    auto fit = std::find_if(expected.begin(), expected.end(),
                            [](const LXFreeBlock& b) { return b.length >= 5; });
    EXPECT_EQ(c->freeBlockForLength(5), fit->position);
}

// Archived bytes serve as a snapshot of a whole object tree: two snapshots are equal only if
// nothing in the tree changed. A failed archive gives an empty vector.
std::vector<uint8_t> archiveOf(NSObject* root) {
    Ref<NSMutableData> d = NSArchiver::archivedDataWithRootObject(root);
    return d ? std::vector<uint8_t>(d->bytes(), d->bytes() + d->length()) : std::vector<uint8_t>();
}

// Two ways a change cannot be made durable: the journal refuses the record,
// or (without a journal) the index file cannot be replaced.
struct FailureCase {
    const char* what;
    bool withJournal;
};

// Runs the same test in both set-ups. Each has its own way to make the next change fail, and the
// test needs to know only failNext() and healed().
class FailedChange : public ::testing::TestWithParam<FailureCase> {
protected:
    TempDir dir;
    std::string name = dir / "test";

    Ref<LXContainer> open() {
        // A folder in the journal's place leaves the container without one.
        if (!GetParam().withJournal) std::filesystem::create_directory(name + ".qcj");
        // Whatever opening prints is swallowed here, so that it does not mix with the messages the
        // test captures itself.
        testing::internal::CaptureStdout();
        Ref<LXContainer> c = LXContainer::containerWithName(S(name));
        testing::internal::GetCapturedStdout();
        return c;
    }
    // With a journal the next append is made to fail. Without one, a folder takes the name of the
    // temporary file through which the index is replaced, so that file cannot be written.
    void failNext() {
        if (GetParam().withJournal)
            LXJournal::failAppendsForTesting(1);
        else
            std::filesystem::create_directory(name + ".qci.tmp");
    }
    // Undoes both kinds of failure whichever was set. The one that was not in use is unaffected,
    // as removing a path that does not exist is no error.
    void healed() {
        LXJournal::failAppendsForTesting(0);
        std::filesystem::remove(name + ".qci.tmp");
    }
};

TEST_P(FailedChange, LeavesTheContainersMemoryAsItWasAndARetryDoublesNothing) {
    Ref<LXContainer> c = open();
    Ref<LXManagedObject> a = object("aaaaaaaa");
    ASSERT_EQ(c->store_type(a, S("T")), 1);
    Extent onDisk = extentInFile(name, 1);
    // Taken while memory and disk agree. Each refused change below must bring the index in memory
    // back to exactly these bytes.
    std::vector<uint8_t> before = archiveOf(c->index());

    // A rewrite and a new object, both refused.
    a->setObject_forKeyPath(S("bbbbbbbb"), S("payload"));
    Ref<LXManagedObject> fresh = object("new");
    // The first object is known to the container and the second is not, so both the path that
    // replaces an entry and the one that gives a new identifier have to be undone.
    for (LXManagedObject* m : {a.get(), fresh.get()}) {
        failNext();
        testing::internal::CaptureStdout();
        EXPECT_EQ(c->store_type(m, S("T")), -1);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("cannot write"), std::string::npos) << log;
        healed();
        EXPECT_EQ(archiveOf(c->index()), before);
        // A refused store must not use up an identifier, or the retry of the new object would get
        // 3 instead of 2.
        EXPECT_EQ(c->maxId(), 1);
    }
    EXPECT_EQ(a->uniqueId()->intValue(), 1);
    // The new object must lose the identifier it was given on the way. Otherwise it would claim to
    // be stored although no entry exists for it.
    EXPECT_FALSE(fresh->objectForKey(S("__meta")));
    // The caller's object already says "bbbbbbbb", but the container must still give what was last
    // stored.
    EXPECT_EQ(c->objectWithId(1)->objectForKey(S("payload"))->description()->stdString(),
              "aaaaaaaa");

    // A failed removal keeps the object.
    failNext();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(c->remove(a));
    testing::internal::GetCapturedStdout();
    healed();
    EXPECT_EQ(archiveOf(c->index()), before);

    // Retried: one entry each, the next identifier, the old extent never
    // overwritten while it was still the one on disk.
    EXPECT_EQ(c->store_type(fresh, S("T")), 2);
    EXPECT_EQ(c->store_type(a, S("T")), 1);
    EXPECT_EQ(typeSetInFile(name, "T"), (std::set<std::string>{"1", "2"}));
    EXPECT_EQ(payloadInFile(name, 1), "bbbbbbbb");
    Extent two = extentInFile(name, 2);
    // Two extents are apart when one ends at or before the start of the other, whichever comes
    // first.
    EXPECT_TRUE(two.pos >= onDisk.pos + onDisk.length || two.pos + two.length <= onDisk.pos);
    // Releases the container before the same files are opened again, so the second one depends on
    // what was written.
    c = nullptr;
    Ref<LXContainer> again = LXContainer::containerWithName(S(name));
    EXPECT_EQ(again->maxId(), 2);
    EXPECT_EQ(payloadInFile(name, 2), "new");
}

INSTANTIATE_TEST_SUITE_P(Store, FailedChange,
                         ::testing::Values(FailureCase{"journal", true},
                                           FailureCase{"index_without_journal", false}),
                         [](const auto& info) { return std::string(info.param.what); });

// The writer must give the same bytes as the archiver, at first and after each patch. The test
// therefore changes the index and the writer's bytes separately and compares the writer with a
// fresh archive of the index.
TEST(IndexWriter, WritesTheArchiversBytesAndPatchesNumbersInPlace) {
    Ref<LXManagedObject> index = LXManagedObject::managedObject();
    index->setObject_forKeyPath(NSNumber::numberWithLong(300), S("meta.filesize"));
    index->setObject_forKeyPath(NSNumber::numberWithInt(12), S("meta.maxid"));
    Ref<NSMutableSet> ids = NSMutableSet::set();
    // The identifiers are added out of order and with one or two digits, so the order of the keys
    // and the differing key lengths both count.
    for (int id : {3, 12, 7}) {
        Ref<NSString> key = S(std::to_string(id));
        index->setObject_forKeyPath(NSNumber::numberWithLong(id * 10),
                                    S("objects.pos." + std::to_string(id)));
        index->setObject_forKeyPath(NSNumber::numberWithInt(9),
                                    S("objects.length." + std::to_string(id)));
        ids->addObject(key);
    }
    index->setObject_forKeyPath(ids, S("types.T"));
    index->setObject_forKey(S("x"), NSSTR("constant key"));
    auto archived = [](NSObject* root) {
        Ref<NSMutableData> d = NSArchiver::archivedDataWithRootObject(root);
        return std::vector<uint8_t>(d->bytes(), d->bytes() + d->length());
    };
    LXIndexWriter writer;
    ASSERT_TRUE(writer.encode(index)); // by itself, not through the archiver
    EXPECT_EQ(writer.bytes(), archived(index));

    // These lines change only the index. The patches below must bring the writer's bytes to the
    // same state without another encode.
    index->setObject_forKeyPath(NSNumber::numberWithLong(1234), S("objects.pos.7"));
    index->setObject_forKeyPath(NSNumber::numberWithInt(77), S("objects.length.12"));
    index->setObject_forKeyPath(NSNumber::numberWithLong(5000), S("meta.filesize"));
    EXPECT_TRUE(writer.patchPosition(7, 1234));
    EXPECT_TRUE(writer.patchLength(12, 77));
    EXPECT_TRUE(writer.patchFileSize(5000));
    EXPECT_FALSE(writer.patchPosition(4, 1)); // never encoded
    EXPECT_EQ(writer.bytes(), archived(index));

    // Whatever else the index holds, the bytes stay the archiver's.
    index->setObject_forKeyPath(NSData::data(), S("meta.extra"));
    ASSERT_TRUE(writer.encode(index));
    EXPECT_TRUE(writer.patchPosition(7, 99));
    index->setObject_forKeyPath(NSNumber::numberWithLong(99), S("objects.pos.7"));
    EXPECT_EQ(writer.bytes(), archived(index));

    // A tree the archiver refuses: nothing to write, nothing to patch.
    Ref<NSMutableArray> cycle = NSArray::array();
    cycle->addObject(cycle);
    index->setObject_forKeyPath(cycle, S("meta.extra"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(writer.encode(index));
    testing::internal::GetCapturedStdout();
    // The array holds a reference to itself and would never be released, so the circle is opened
    // by hand.
    cycle->removeAllObjects();
    EXPECT_TRUE(writer.bytes().empty());
    // Object 7 could be patched after the previous encode. A failed encode must forget those
    // places together with the bytes, or a patch would write into nothing.
    EXPECT_FALSE(writer.patchPosition(7, 1));
}

// ---- damaged files are kept, never written over ----

struct DamageCase {
    const char* what;
    std::vector<uint8_t> (*index)();
};

std::vector<uint8_t> emptyIndex() {
    return {};
}
std::vector<uint8_t> garbageIndex() {
    return {0xde, 0xad, 0xbe, 0xef, 1, 2, 3};
}
std::vector<uint8_t> truncatedIndex() {
    Ref<LXManagedObject> index = LXManagedObject::managedObject();
    index->setObject_forKeyPath(NSNumber::numberWithLong(5), S("meta.filesize"));
    index->setObject_forKeyPath(NSNumber::numberWithInt(1), S("meta.maxid"));
    Ref<NSMutableData> d = NSArchiver::archivedDataWithRootObject(index);
    // Only the last three bytes are missing, so the beginning reads as a proper archive and the
    // damage appears at the very end.
    return std::vector<uint8_t>(d->bytes(), d->bytes() + d->length() - 3);
}
std::vector<uint8_t> notAnIndex() {
    // This archive is whole and can be read, but its root is a string, so the type of the root has
    // to be checked as well.
    Ref<NSMutableData> d = NSArchiver::archivedDataWithRootObject(S("just a string"));
    return std::vector<uint8_t>(d->bytes(), d->bytes() + d->length());
}
std::vector<uint8_t> indexWithoutMeta() {
    Ref<LXManagedObject> index = LXManagedObject::managedObject();
    // The root has the right class but no "meta", and "objects" is a text instead of a dictionary.
    index->setObject_forKeyPath(S("x"), S("objects"));
    Ref<NSMutableData> d = NSArchiver::archivedDataWithRootObject(index);
    return std::vector<uint8_t>(d->bytes(), d->bytes() + d->length());
}

class DamagedIndex : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedIndex, IsMovedAsideWithItsDataAndTheContainerStartsEmpty) {
    TempDir dir;
    std::string name = dir / "box";
    std::vector<uint8_t> index = GetParam().index();
    std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
    // A pair moved aside earlier must survive too.
    std::vector<uint8_t> older = {9, 9, 9};
    // The plain name is taken for the index but free for the data file. Both must still get the
    // same number, .damaged.1, so that a pair kept aside can be recognised as one.
    writeFile(name + ".qci.damaged", older);
    writeFile(name + ".qci", index);
    writeFile(name + ".qcd", data);

    testing::internal::CaptureStdout();
    Ref<LXContainer> c = LXContainer::containerWithName(S(name));
    std::string log = testing::internal::GetCapturedStdout();
    // One line from the container (the archive reader may add its own).
    size_t lines = 0;
    for (size_t at = log.find("container "); at != std::string::npos;
         at = log.find("container ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("damaged"), std::string::npos) << log;
    EXPECT_NE(log.find(name + ".qci.damaged.1"), std::string::npos) << log;

    EXPECT_EQ(fileBytes(name + ".qci.damaged"), older);
    EXPECT_EQ(fileBytes(name + ".qci.damaged.1"), index);
    EXPECT_EQ(fileBytes(name + ".qcd.damaged.1"), data);
    EXPECT_EQ(c->maxId(), 0);
    EXPECT_EQ(numberAt(readIndexFile(name), {"meta", "maxid"}), 0);
    EXPECT_EQ(std::filesystem::file_size(name + ".qcd"), 0u);
    // The new container counts from 1 again. The comparisons after this store show that it writes
    // to the new files and not to the pair set aside.
    EXPECT_EQ(c->store(object("fresh")), 1);
    EXPECT_EQ(fileBytes(name + ".qci.damaged.1"), index);
    EXPECT_EQ(fileBytes(name + ".qcd.damaged.1"), data);
}

// Reading ahead only looks: it returns null for a damaged index and leaves both files where they
// are. Moving them aside is left to the open.
TEST_P(DamagedIndex, IsNotReadAheadAndStaysAsItIs) {
    TempDir dir;
    std::string name = dir / "box";
    std::vector<uint8_t> index = GetParam().index();
    std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
    writeFile(name + ".qci", index);
    writeFile(name + ".qcd", data);
    EXPECT_FALSE(LXContainer::readIndexAhead(S(name)));
    EXPECT_EQ(fileBytes(name + ".qci"), index);
    EXPECT_EQ(fileBytes(name + ".qcd"), data);
    EXPECT_FALSE(std::filesystem::exists(name + ".qci.damaged"));
}

INSTANTIATE_TEST_SUITE_P(Store, DamagedIndex,
                         ::testing::Values(DamageCase{"empty", emptyIndex},
                                           DamageCase{"garbage", garbageIndex},
                                           DamageCase{"truncated", truncatedIndex},
                                           DamageCase{"string", notAnIndex},
                                           DamageCase{"no meta", indexWithoutMeta}),
                         [](const auto& info) {
                             std::string n = info.param.what;
                             // Test names may hold only letters, digits and underscores, so "no
                             // meta" becomes "no_meta".
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

// ---- an index read ahead of its open ----

TEST_F(ContainerFiles, AnIndexReadAheadIsTakenByItsOpenUnlessTheFileChangedMeanwhile) {
    // Closes explicitly and checks the result, because the files are copied afterwards and must
    // hold everything by then.
    auto fill = [](const std::string& at, int count) {
        Ref<LXContainer> c = LXContainer::containerWithName(S(at));
        for (int i = 0; i < count; ++i)
            EXPECT_GT(c->store(object("p" + std::to_string(i))), 0);
        EXPECT_TRUE(c->close().ok());
    };
    fill(name, 2);
    std::string other = dir / "other";
    // The two containers differ in their count of objects, so a highest identifier of 2 or 3 tells
    // which index an open really used.
    fill(other, 3);
    const std::vector<uint8_t> index = fileBytes(name + ".qci"), data = fileBytes(name + ".qcd");
    auto payloadOf = [](LXContainer* c, int id) {
        Ref<LXManagedObject> m = c->objectWithId(id);
        auto* s = m ? as<NSString>(m->objectForKeyPath(S("payload"))) : nullptr;
        return s ? s->stdString() : std::string("<none>");
    };
    {
        Ref<LXManagedObject> ahead = LXContainer::readIndexAhead(S(name));
        ASSERT_TRUE(ahead);
        Ref<LXContainer> c = open();
        // The same address shows that the open took the tree that was read ahead and did not read
        // the file a second time.
        EXPECT_EQ(c->index(), ahead.get());
        EXPECT_EQ(c->maxId(), 2);
        EXPECT_EQ(payloadOf(c.get(), 2), "p1");
        EXPECT_TRUE(c->close().ok());
    }
    // The pair rewritten in place, or replaced, after it was read ahead:
    // the open reads it as it is now.
    for (bool inPlace : {true, false}) {
        writeFile(name + ".qci", index);
        writeFile(name + ".qcd", data);
        Ref<LXManagedObject> ahead = LXContainer::readIndexAhead(S(name));
        ASSERT_TRUE(ahead);
        if (inPlace) {
            writeFile(name + ".qci", fileBytes(other + ".qci"));
        } else {
            writeFile(name + ".new", fileBytes(other + ".qci"));
            std::filesystem::rename(name + ".new", name + ".qci");
        }
        // The data file has to follow its index, or the open would find positions that belong to
        // other entries.
        writeFile(name + ".qcd", fileBytes(other + ".qcd"));
        Ref<LXContainer> c = open();
        // The tree read ahead is still held here, so its address cannot have been given to the new
        // index, and different addresses do mean different trees.
        EXPECT_NE(c->index(), ahead.get()) << inPlace;
        EXPECT_EQ(c->maxId(), 3) << inPlace;
        EXPECT_EQ(payloadOf(c.get(), 3), "p2") << inPlace;
        EXPECT_TRUE(c->close().ok());
    }
}

TEST_F(ContainerFiles, ADataFileWithoutIndexIsKeptAside) {
    std::vector<uint8_t> data = {7, 7, 7};
    writeFile(name + ".qcd", data);
    testing::internal::CaptureStdout();
    Ref<LXContainer> c = open();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("has no index"), std::string::npos) << log;
    // Without an index nothing says where the entries lie, so the bytes are kept under another
    // name and the container starts with an empty data file. As there was no index, none is set
    // aside.
    EXPECT_EQ(fileBytes(name + ".qcd.damaged"), data);
    EXPECT_EQ(std::filesystem::file_size(name + ".qcd"), 0u);
    EXPECT_FALSE(std::filesystem::exists(name + ".qci.damaged"));
}

// Makes a folder refuse renames, also for a privileged user (immutable
// flag); undone on destruction.
class FrozenFolder {
public:
    // Taking away the write permission is enough for an ordinary user. A privileged user passes
    // the access check all the same, and only then is the immutable flag tried.
    explicit FrozenFolder(const std::string& path) : path_(path) {
        ::chmod(path_.c_str(), 0555);
        if (::access(path_.c_str(), W_OK) != 0) {
            frozen_ = true;
            return;
        }
        int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            // Not every file system has this flag, and setting it needs a privilege. The folder
            // counts as frozen only if the call succeeded, and the test asks frozen() before
            // relying on it.
            immutable_ = frozen_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    // The flag has to go first, because an immutable folder refuses a change of its permissions
    // too. Without this the temporary directory could not be removed afterwards.
    ~FrozenFolder() {
        if (immutable_) {
            int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        }
        ::chmod(path_.c_str(), 0755);
    }
    bool frozen() const { return frozen_; }

private:
    std::string path_;
    bool frozen_ = false;
    // Set only when the flag was put on here, so the destructor does not touch the flags of a
    // folder that was frozen by permissions alone.
    bool immutable_ = false;
};

TEST_F(ContainerFiles, ADamagedPairThatCannotBeMovedIsNeverWrittenOver) {
    std::vector<uint8_t> garbage = garbageIndex();
    writeFile(name + ".qci", garbage);
    writeFile(name + ".qcd", {1, 2, 3});
    {
        // Declared before the container, so the folder thaws only after the container is gone.
        // Anything the container does while closing is refused as well.
        FrozenFolder frozen(dir.path());
        if (!frozen.frozen()) GTEST_SKIP() << "cannot make the folder refuse renames here";
        testing::internal::CaptureStdout();
        Ref<LXContainer> c = open();
        // Having found a pair it can neither use nor move, the container must refuse the store
        // instead of starting afresh over it.
        EXPECT_EQ(c->store(object("x")), -1);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("cannot be moved aside"), std::string::npos) << log;
    }
    EXPECT_EQ(fileBytes(name + ".qci"), garbage);
    EXPECT_EQ(fileBytes(name + ".qcd"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(ContainerFiles, AnUnreadableIndexIsNeitherMovedNorWrittenOver) {
    {
        Ref<LXContainer> c = open();
        ASSERT_EQ(c->store(object("kept")), 1);
    }
    std::vector<uint8_t> index = fileBytes(name + ".qci");
    std::vector<uint8_t> data = fileBytes(name + ".qcd");
    // A folder where the index should be: it exists but cannot be read.
    std::filesystem::rename(name + ".qci", name + ".qci.real");
    // An index that cannot be read may be perfectly good, so it must not be treated like a damaged
    // one: nothing is moved and stores are refused.
    std::filesystem::create_directory(name + ".qci");
    {
        testing::internal::CaptureStdout();
        Ref<LXContainer> c = open();
        EXPECT_EQ(c->store(object("lost")), -1);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("cannot be read"), std::string::npos) << log;
    }
    EXPECT_FALSE(std::filesystem::exists(name + ".qci.damaged"));
    EXPECT_EQ(fileBytes(name + ".qcd"), data);
    // This removal succeeds only if the folder is empty, so it also shows that nothing was put
    // inside it.
    std::filesystem::remove(name + ".qci");
    std::filesystem::rename(name + ".qci.real", name + ".qci");
    EXPECT_EQ(fileBytes(name + ".qci"), index);
    Ref<LXContainer> c = open();
    // With the real index back in its place the object is found again, so the failed open did no
    // lasting harm.
    EXPECT_TRUE(c->objectWithId(1));
}

TEST_F(ContainerFiles, AHugeIdentifierInTheIndexCostsNoMemoryForTheIdentifiersBelowIt) {
    {
        Ref<LXContainer> c = open();
        ASSERT_EQ(c->store(object("one")), 1);
    }
    // An index naming identifier 999,999,999 (damaged or simply old).
    Ref<LXManagedObject> index = readIndexFile(name);
    ASSERT_TRUE(index);
    // The entry is a single byte at position 0. A table with a slot for every identifier would
    // need a thousand million slots for it, about 8 GB at eight bytes each.
    index->setObject_forKeyPath(NSNumber::numberWithLong(0), "objects.pos.999999999");
    index->setObject_forKeyPath(NSNumber::numberWithInt(1), "objects.length.999999999");
    ASSERT_TRUE(NSArchiver::archiveRootObject_toFile(index, S(name + ".qci")));
    Ref<LXContainer> c = open();
    Ref<LXManagedObject> m = c->objectWithId(1);
    ASSERT_TRUE(m);
    EXPECT_EQ(c->store(m), 1); // re-stored: its numbers are patched
    // Only a new identifier is asked for. Whether counting goes on from the recorded maximum or
    // from the huge identifier is left open.
    EXPECT_GT(c->store(object("two")), 1);
}

} // namespace

namespace {

// ---- identifiers are checked ----

TEST_F(ContainerFiles, AnIndexEntryPointingAtAnotherRecordYieldsNothing) {
    {
        Ref<LXContainer> c = open();
        ASSERT_EQ(c->store_type(object("one"), S("T")), 1);
        ASSERT_EQ(c->store_type(object("two"), S("T")), 2);
    }
    // Swap the two entries in the index, as damage might.
    Ref<LXManagedObject> index = readIndexFile(name);
    NSObject* pos1 = at(index, {"objects", "pos", "1"});
    NSObject* pos2 = at(index, {"objects", "pos", "2"});
    // Setting the first path replaces the value that pos1 points to. Without these references the
    // number could be released before it is written back under the other key.
    Ref<NSObject> keep1(pos1), keep2(pos2);
    index->setObject_forKeyPath(keep2, "objects.pos.1");
    index->setObject_forKeyPath(keep1, "objects.pos.2");
    NSObject* len1 = at(index, {"objects", "length", "1"});
    NSObject* len2 = at(index, {"objects", "length", "2"});
    Ref<NSObject> keepLen1(len1), keepLen2(len2);
    index->setObject_forKeyPath(keepLen2, "objects.length.1");
    index->setObject_forKeyPath(keepLen1, "objects.length.2");
    ASSERT_TRUE(NSArchiver::archiveRootObject_toFile(index, S(name + ".qci")));

    Ref<LXContainer> c = open();
    testing::internal::CaptureStdout();
    // All three ways of reading must notice the swap: by identifier, by class, and by both
    // together. Each entry carries its own identifier, and that is compared with the one asked
    // for.
    EXPECT_FALSE(c->objectWithId(1));
    EXPECT_EQ(c->query(NSMutableDictionary::classObject())->count(), 0u);
    EXPECT_FALSE(c->queryById_class(2, NSMutableDictionary::classObject()));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("the entry of object 1 carries identifier 2"), std::string::npos) << log;
}

// ---- the journal ----

std::vector<uint8_t> withoutLast(std::vector<uint8_t> bytes, size_t n) {
    bytes.resize(bytes.size() - n);
    return bytes;
}

std::set<std::string> idsUpTo(int last) {
    std::set<std::string> ids;
    for (int id = 1; id <= last; ++id)
        ids.insert(std::to_string(id));
    return ids;
}

TEST_F(ContainerFiles, AJournalLeftByACrashIsAppliedAndItsTornTailIgnored) {
    {
        Ref<LXContainer> c = open();
        // These six are folded into the index file when the container is released, so they survive
        // even when the journal is gone.
        for (int i = 0; i < 6; ++i)
            ASSERT_GT(c->store_type(object("base"), S("T")), 0);
    }
    std::vector<uint8_t> index, data, journal;
    {
        Ref<LXContainer> c = open();
        for (const char* payload : {"seven", "eight", "nine"})
            ASSERT_GT(c->store_type(object(payload), S("T")), 0);
        // What a crash at this moment leaves behind: three changes in the
        // journal, none in the index file.
        index = fileBytes(name + ".qci");
        data = fileBytes(name + ".qcd");
        journal = journalRecords(name);
        ASSERT_EQ(journalChanges(name), 3u);
        // The index file itself knows six objects. Reading the index through the helper takes the
        // journal into account, which gives nine.
        ASSERT_EQ(typeSetInFile(name, "T"), idsUpTo(9));
    }
    // The index is replaced only after the data file holds its entries.
    std::vector<uint8_t> folded = fileBytes(name + ".qci"), foldedData = fileBytes(name + ".qcd");
    LXJournal::Change base;
    base.kind = LXJournal::Change::Base;
    // The journal is one base record followed by three changes, taken to be equally long. A base
    // of 20 bytes in a journal of 110, for instance, would give 30 for each change.
    size_t record = (journal.size() - LXJournal::encode(base).size()) / 3;
    std::string copy = dir / "copy";
    struct Case {
        const char* what;
        std::vector<uint8_t> index;
        std::vector<uint8_t> journal;
        int last;
    } cases[] = {
        {"whole journal", index, journal, 9},
        {"last record torn", index, withoutLast(journal, 3), 8},
        {"only two records", index, withoutLast(journal, record), 8},
        {"garbage after the records", index,
         [&] {
             std::vector<uint8_t> j = journal;
             j.insert(j.end(), {0x20, 0, 0, 0, 1, 2, 3, 4, 5});
             return j;
         }(),
         9},
        {"last record's checksum wrong", index,
         [&] {
             std::vector<uint8_t> j = journal;
             // One flipped bit in the last byte makes the last record fail its check. The record
             // has its full length, so only the checksum can reveal it, and reading stops after
             // object 8.
             j.back() ^= 0x01;
             return j;
         }(),
         8},
        {"no journal", index, {}, 6},
        // A crash after the index was replaced, before the journal started
        // again: the index holds its changes already.
        {"journal of the index before", folded, journal, 9},
        // The same with the mark a fold appends before it replaces the
        // index: nothing after the mark, nothing applied twice.
        {"journal marked for the index that replaced it", folded,
         [&] {
             LXJournal::Change mark;
             mark.kind = LXJournal::Change::Base;
             // The mark carries the checksum of the new index file. When it matches the index
             // found on disk, the changes before the mark are already in that index and must not
             // be applied again.
             mark.position = LXJournal::crc32(folded.data(), folded.size());
             std::vector<uint8_t> j = journal, record = LXJournal::encode(mark);
             j.insert(j.end(), record.begin(), record.end());
             return j;
         }(),
         9},
    };
    for (const Case& k : cases) {
        writeFile(copy + ".qci", k.index);
        // The data file has to be the one that belongs to the chosen index, as folding may have
        // changed it along with the index.
        writeFile(copy + ".qcd", k.index == folded ? foldedData : data);
        writeFile(copy + ".qcj", k.journal);
        {
            testing::internal::CaptureStdout();
            Ref<LXContainer> c = LXContainer::containerWithName(S(copy));
            std::string log = testing::internal::GetCapturedStdout();
            // A mark or garbage after the records is no reason for a word.
            if (k.journal.size() > journal.size()) {
                EXPECT_EQ(log, "") << k.what;
            }
            EXPECT_EQ(c->maxId(), k.last) << k.what;
            // Folded at once: the pair holds everything, the journal nothing.
            EXPECT_EQ(journalChanges(copy), 0u) << k.what;
            EXPECT_EQ(typeSetInFile(copy, "T"), idsUpTo(k.last)) << k.what;
            // The last object tells how far the journal was applied: 9 is "nine", 8 is "eight",
            // and 6 is one of the "base" objects from before.
            EXPECT_EQ(payloadInFile(copy, k.last),
                      k.last > 6 ? (k.last == 9 ? "nine" : "eight") : "base")
                << k.what;
            // New records follow the whole ones.
            EXPECT_EQ(c->store_type(object("next"), S("T")), k.last + 1) << k.what;
        }
        // Opening once more shows that the store made after the recovery was itself kept, and was
        // not lost behind the torn or foreign bytes.
        Ref<LXContainer> again = LXContainer::containerWithName(S(copy));
        EXPECT_EQ(typeSetInFile(copy, "T"), idsUpTo(k.last + 1)) << k.what;
        EXPECT_EQ(payloadInFile(copy, k.last + 1), "next") << k.what;
    }
}

TEST_F(ContainerFiles, AClosedContainerIsExactlyItsPairAndAnOldPairOpensUnchanged) {
    {
        Ref<LXContainer> c = open();
        for (int i = 0; i < 20; ++i)
            ASSERT_GT(c->store_type(object(std::string(i + 1, 'x')), S("T")), 0);
        Ref<LXManagedObject> gone = c->objectWithId(5);
        // The removal leaves a gap in the data file, so the later opening has to accept a pair
        // with unused space and must not tidy it up.
        ASSERT_TRUE(c->remove(gone));
    }
    EXPECT_EQ(journalChanges(name), 0u);
    std::vector<uint8_t> index = fileBytes(name + ".qci");
    // Archives the index read from the index file alone, without the journal, and compares its
    // length with the file's: there is nothing in the file beyond the archive.
    Ref<NSMutableData> archived = NSArchiver::archivedDataWithRootObject(readIndexFileOnly(name));
    EXPECT_EQ(archived->length(), index.size());

    // A pair written without a journal opens and closes without a byte changed.
    std::filesystem::remove(name + ".qcj");
    std::vector<uint8_t> data = fileBytes(name + ".qcd");
    {
        Ref<LXContainer> c = open();
        EXPECT_EQ(c->maxId(), 20);
        EXPECT_FALSE(c->objectWithId(5));
        EXPECT_EQ(payloadInFile(name, 20), std::string(20, 'x'));
    }
    // Opening, reading and closing made no change, so neither file may be rewritten in another
    // form.
    EXPECT_EQ(fileBytes(name + ".qci"), index);
    EXPECT_EQ(fileBytes(name + ".qcd"), data);
}

TEST_F(ContainerFiles, TheJournalIsFoldedOnceItOutgrowsTheIndex) {
    Ref<LXContainer> c = open();
    // A small container and a large one: the floor, then the index rules.
    for (int objects : {1, 600}) {
        std::vector<Ref<LXManagedObject>> all;
        for (int i = 0; i < objects; ++i) {
            all.push_back(object("x"));
            ASSERT_GT(c->store_type(all.back(), S("T")), 0);
        }
        size_t folds = 0, lastJournal = 0;
        for (int i = 0; i < 1500; ++i) {
            // Storing the same objects again and again lengthens the journal while the number of
            // index entries stays as it is, so the limit hardly moves.
            ASSERT_GT(c->store_type(all[i % all.size()], S("T")), 0);
            // Its records: the file keeps zeros ahead of them.
            size_t journal = journalRecords(name).size();
            // The journal may grow as long as the index file, but at least up to the floor.
            // Without the floor a container with one object would be folded after nearly every
            // change.
            size_t limit = std::max<size_t>(std::filesystem::file_size(name + ".qci"),
                                            LXContainer::kJournalFloor);
            EXPECT_LE(journal, limit + 64) << objects << " objects, store " << i;
            // Records are only appended between folds, so a journal shorter than after the
            // previous store means that a fold took place.
            if (journal < lastJournal) ++folds;
            lastJournal = journal;
        }
        EXPECT_GT(folds, 0u) << objects;
    }
}

// ---- threads ----

TEST_F(ContainerFiles, TwoThreadsStoringIntoOneContainerLoseNothing) {
    Ref<LXContainer> c = open();
    constexpr int kEach = 150;
    // Each thread has its own list and its own letter, and the two share only the container. A
    // payload with the wrong letter would therefore point to mixed-up entries.
    auto work = [&](char letter, std::vector<Ref<LXManagedObject>>* mine) {
        for (int i = 0; i < kEach; ++i) {
            Ref<LXManagedObject> m = object(std::string(1 + i % 40, letter));
            // A failed step ends the thread's work early. Its remaining objects then never get an
            // identifier, so the highest one stays below 300 and the main thread sees the failure.
            if (c->store_type(m, S("T")) <= 0) return;
            mine->push_back(m);
            if (i % 3 == 0) { // rewrite an earlier one, longer
                // Takes one from the middle of the list. With a single object that is the one just
                // stored.
                Ref<LXManagedObject> earlier = (*mine)[mine->size() / 2];
                earlier->setObject_forKeyPath(S(std::string(50, letter)), S("payload"));
                if (c->store_type(earlier, S("T")) <= 0) return;
            }
            // The first round has only one object and removes nothing. Rounds 5 to 145 remove one
            // each, 29 in all, so each list ends with 121 objects and the container with 242.
            if (i % 5 == 0 && mine->size() > 2) {
                if (!c->remove(mine->front())) return;
                mine->erase(mine->begin());
            }
        }
    };
    std::vector<Ref<LXManagedObject>> a, b;
    std::thread first(work, 'a', &a), second(work, 'b', &b);
    first.join();
    second.join();
    // Every new object took exactly one identifier, while rewriting and removing took none.
    EXPECT_EQ(c->maxId(), 2 * kEach);
    EXPECT_EQ(c->allIdsForType(S("T"))->count(), a.size() + b.size());
    // Had the threads disturbed each other's placing, two extents could overlap or the list of
    // free blocks could no longer match the index.
    EXPECT_EQ(c->freeBlocks(), referenceFreeBlocks(readIndexFile(name)));
    c = nullptr;
    Ref<LXContainer> again = open();
    for (auto* list : {&a, &b})
        for (auto& m : *list) {
            Ref<LXManagedObject> back = again->objectWithId(m->uniqueId()->intValue());
            ASSERT_TRUE(back);
            EXPECT_TRUE(back->objectForKey(S("payload"))->isEqual(m->objectForKey(S("payload"))));
        }
}

TEST(Journal, ChecksumIsTheStandardCrc32AtEveryLengthAndAlignment) {
    // Works out the checksum one bit at a time, straight from the definition, as a slow but plain
    // measure for the library's version.
    auto byByte = [](const uint8_t* p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    const char* check = "123456789";
    // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits. It ties both
    // versions to the standard, not just to each other.
    EXPECT_EQ(LXJournal::crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
    // For no bytes the starting value and the final XOR cancel out, which gives 0, and the null
    // pointer must not be read.
    EXPECT_EQ(LXJournal::crc32(nullptr, 0), 0u);
    std::vector<uint8_t> bytes(80);
    // The values run 7, 158, 53 and so on, cut to eight bits. As 151 is odd, all 80 differ, so
    // bytes taken in the wrong order change the result.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 151 + 7);
    // Eight starting points cover every alignment to an eight-byte word, and every length up to
    // the end is tried for each, including 0. Starting at 7, the lengths run from 0 to 73.
    for (size_t start = 0; start < 8; ++start)
        for (size_t n = 0; start + n <= bytes.size(); ++n)
            ASSERT_EQ(LXJournal::crc32(bytes.data() + start, n), byByte(bytes.data() + start, n))
                << start << "+" << n;
}

} // namespace
