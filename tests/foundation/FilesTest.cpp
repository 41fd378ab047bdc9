/*
 * Checks reading, writing, listing, copying, moving and removing files through NSData,
 * NSFileManager and NSFileHandle. The fixture gives each test an empty directory and plain C and
 * C++ helpers, so that the state on disk is prepared and inspected without the classes under test.
 * Tests often set up a conflict first, such as an occupied target or temporary name, then check
 * both the returned result and the bytes left behind. Failures are expected as false, null or
 * empty data, not as exceptions.
 */
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSFileHandle.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSString.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Each test works in a fresh directory of its own, removed afterwards.
class Files : public testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, since mkdtemp replaces the six X characters in place with a
        // name that is not yet taken.
        char tmpl[] = "/tmp/qel-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        // The overload with an error code does not throw on a file system error, so a failed
        // removal cannot turn a passed test into a failed one.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    Ref<NSString> path(const std::string& name) const {
        return NSString::stringWithStdString(root + "/" + name);
    }
    // A file that cannot be opened gives an empty string, the same as an empty file, so existence
    // has to be checked separately.
    std::string bytesOf(const std::string& name) const {
        std::ifstream in(root + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void writeFile(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary, flushed and closed at the end of the statement, so the bytes
        // are on hand for the next call. Opening empties an existing file but does not create
        // folders; the parent must exist.
        std::ofstream(root + "/" + name, std::ios::binary) << bytes;
    }
    // Byte i is (i * 7 + 3) modulo 256: 3, 10, 17 and so on. As 7 is odd, 256 bytes in a row
    // contain each value once, including 0 at index 219, so reading that stops at a NUL or shifts
    // by a few bytes is noticed.
    static std::string pattern(size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>(i * 7 + 3);
        return s;
    }
    // Names in the directory as the file system returns them, dot-files left out.
    std::vector<std::string> listing(const std::string& dir) const {
        // An empty dir lists root itself. The order is the one readdir gives, so callers sort
        // before comparing with fixed names.
        std::vector<std::string> names;
        DIR* d = opendir((root + "/" + dir).c_str());
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        return names;
    }

    std::string root;
    NSFileManager* fm = NSFileManager::defaultManager();
};

// The two readers differ here: NSData answers a missing file with a real object of length 0, the
// manager with null. Only the manager lets a caller tell a missing file from an empty one.
TEST_F(Files, ReadingAMissingFileGivesAnEmptyBuffer) {
    Ref<NSData> d = NSData::dataWithContentsOfFile(path("missing.bin"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->length(), 0u);
    EXPECT_FALSE(fm->contentsAtPath(path("missing.bin"))); // the manager gives nothing
}

TEST_F(Files, WholeFileReadsKeepEveryByte) {
    // Size 0 shows that an existing empty file gives the manager's caller a buffer and not null.
    // The larger sizes go from one 4096 byte block to many, with and without a partial block at
    // the end.
    for (size_t n : {size_t{0}, size_t{4096}, size_t{10000}, size_t{200000}}) {
        SCOPED_TRACE(n);
        std::string bytes = pattern(n);
        writeFile("f.bin", bytes);
        Ref<NSData> d = NSData::dataWithContentsOfFile(path("f.bin"));
        EXPECT_EQ(d->length(), n);
        EXPECT_EQ(d->view(), bytes);
        Ref<NSMutableData> m = fm->contentsAtPath(path("f.bin"));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->view(), bytes);
    }
}

// The new contents are shorter than the old, so leftover bytes of "old contents" would show. The
// listing also catches a temporary under some other name, unless it starts with a dot.
TEST_F(Files, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
    writeFile("a.bin", "old contents");
    Ref<NSData> d = NSData::dataWithBytes_length("new", 3);
    EXPECT_TRUE(d->writeToFile_atomically(path("a.bin"), true));
    EXPECT_EQ(bytesOf("a.bin"), "new");
    EXPECT_FALSE(fm->fileExistsAtPath(path("a.bin.tmp")));
    EXPECT_EQ(listing(""), std::vector<std::string>{"a.bin"});
}

TEST_F(Files, FailedAtomicWriteKeepsTheOldFile) {
    writeFile("a.bin", "old");
    // A folder occupies the temporary's name, and a folder cannot be opened for writing. This
    // blocks the write without relying on permissions, which would not stop a run as root.
    mkdir((root + "/a.bin.tmp").c_str(), 0755); // the temporary cannot be created
    Ref<NSData> d = NSData::dataWithBytes_length("new", 3);
    EXPECT_FALSE(d->writeToFile_atomically(path("a.bin"), true));
    EXPECT_EQ(bytesOf("a.bin"), "old");
}

TEST_F(Files, AWriteNeverGoesThroughAPlantedLink) {
    writeFile("victim", "precious");
    // Covers both ways of writing. The atomic one must replace the link at its temporary name and
    // still succeed; the plain one must refuse when its target is a link. In both cases the file
    // behind the link keeps its bytes.
    writeFile("a.bin", "old");
    // A link where the temporary goes, and one in a plain target's place.
    ASSERT_EQ(symlink((root + "/victim").c_str(), (root + "/a.bin.tmp").c_str()), 0);
    ASSERT_EQ(symlink((root + "/victim").c_str(), (root + "/plain.bin").c_str()), 0);
    Ref<NSData> d = NSData::dataWithBytes_length("new", 3);
    EXPECT_TRUE(d->writeToFile_atomically(path("a.bin"), true));
    EXPECT_EQ(bytesOf("a.bin"), "new");
    EXPECT_FALSE(d->writeToFile_atomically(path("plain.bin"), false));
    EXPECT_EQ(bytesOf("victim"), "precious");
    // The link's target still exists, so a false answer here means that the link itself is gone.
    EXPECT_FALSE(fm->fileExistsAtPath(path("a.bin.tmp")));
}

// Writing does not create parent folders in either mode. The last write, into the existing root,
// shows that the missing folder was the cause.
TEST_F(Files, WritingIntoAMissingFolderFails) {
    Ref<NSData> d = NSData::dataWithBytes_length("x", 1);
    EXPECT_FALSE(d->writeToFile_atomically(path("nofolder/a.bin"), false));
    EXPECT_FALSE(d->writeToFile_atomically(path("nofolder/a.bin"), true));
    EXPECT_TRUE(d->writeToFile_atomically(path("plain.bin"), false));
    EXPECT_EQ(bytesOf("plain.bin"), "x");
}

TEST_F(Files, ListingLeavesOutDotNamesInFileSystemOrder) {
    ASSERT_TRUE(fm->createDirectoryAtPath(path("userkey")));
    for (const char* name : {".hidden", "x.quk", "y"})
        writeFile(std::string("userkey/") + name, "");
    Ref<NSMutableArray> names = fm->directoryContentsAtPath(path("userkey"));
    ASSERT_TRUE(names);
    std::vector<std::string> got;
    for (const Ref<NSObject>& n : *names)
        got.push_back(as<NSString>(n.get())->stdString());
    // First compared unsorted with the order readdir gives, since the manager must not sort; then
    // sorted, because that order differs between file systems and cannot be spelled out.
    EXPECT_EQ(got, listing("userkey"));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"x.quk", "y"}));
}

TEST_F(Files, ListingAMissingFolderLogsAndGivesNothing) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(fm->directoryContentsAtPath(path("nothere")));
    // The message is compared in full, so changing its wording breaks this test. A missing folder
    // gives null, which differs from the empty array a caller might expect.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't open the directory\n");
}

TEST_F(Files, ExistenceTellsFoldersFromFiles) {
    ASSERT_TRUE(fm->createDirectoryAtPath(path("data")));
    writeFile("data/user.qci", "i");
    struct Case {
        const char* name;
        bool exists;
        bool directory;
    };
    for (Case c : {Case{"data", true, true}, Case{"data/user.qci", true, false},
                   Case{"missing", false, false}}) {
        SCOPED_TRACE(c.name);
        // Preset to the opposite of the expected value, so a call that leaves the flag untouched
        // fails. For the missing name it starts as true and must become false.
        bool dir = !c.directory; // must be overwritten
        EXPECT_EQ(fm->fileExistsAtPath_isDirectory(path(c.name), &dir), c.exists);
        EXPECT_EQ(dir, c.directory);
    }
    // The flag is optional: a null pointer just asks whether the path exists.
    EXPECT_TRUE(fm->fileExistsAtPath_isDirectory(path("data"), nullptr));
}

TEST_F(Files, CreateDirectoryMakesMissingParents) {
    EXPECT_TRUE(fm->createDirectoryAtPath(path("a/b/c")));
    bool dir = false;
    EXPECT_TRUE(fm->fileExistsAtPath_isDirectory(path("a/b/c"), &dir));
    EXPECT_TRUE(dir);
    // A folder that is already there counts as success, so callers need not check first. A plain
    // file of that name is a failure.
    EXPECT_TRUE(fm->createDirectoryAtPath(path("a/b/c"))); // already there
    writeFile("file", "");
    EXPECT_FALSE(fm->createDirectoryAtPath(path("file")));
}

TEST_F(Files, CopyNeverOverwritesAnExistingTarget) {
    ASSERT_TRUE(fm->createDirectoryAtPath(path("data/init")));
    // 70000 bytes is more than 64 KiB, so a copy done in pieces up to that size needs more than
    // one.
    std::string seed = pattern(70000);
    writeFile("data/init/ab.qci", seed);
    writeFile("data/kept.qci", "local");
    writeFile("data/init/kept.qci", "seed");

    EXPECT_TRUE(fm->copyPath_toPath(path("data/init/ab.qci"), path("data/ab.qci")));
    EXPECT_EQ(bytesOf("data/ab.qci"), seed);
    EXPECT_FALSE(fm->copyPath_toPath(path("data/init/kept.qci"), path("data/kept.qci")));
    EXPECT_EQ(bytesOf("data/kept.qci"), "local");
    // A missing source must fail before anything appears at the target, or an empty file would
    // later block a proper copy.
    EXPECT_FALSE(fm->copyPath_toPath(path("data/init/none.qci"), path("data/none.qci")));
    EXPECT_FALSE(fm->fileExistsAtPath(path("data/none.qci")));
    // No temporary files are left behind.
    std::vector<std::string> names = listing("data");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ab.qci", "init", "kept.qci"}));
}

TEST_F(Files, CopyTakesWholeFolders) {
    ASSERT_TRUE(fm->createDirectoryAtPath(path("src/sub")));
    writeFile("src/one", "1");
    writeFile("src/sub/two", "22");
    EXPECT_TRUE(fm->copyPath_toPath(path("src"), path("dst")));
    EXPECT_EQ(bytesOf("dst/one"), "1");
    EXPECT_EQ(bytesOf("dst/sub/two"), "22");
    // The target folder now exists, so the same copy is refused; folders are not merged.
    EXPECT_FALSE(fm->copyPath_toPath(path("src"), path("dst")));
}

// A refused move leaves both files as they were. The final move fails because "a" was already
// renamed to "c".
TEST_F(Files, MoveRenamesButNeverOverwrites) {
    writeFile("a", "A");
    writeFile("b", "B");
    EXPECT_FALSE(fm->movePath_toPath(path("a"), path("b")));
    EXPECT_EQ(bytesOf("a"), "A");
    EXPECT_EQ(bytesOf("b"), "B");
    EXPECT_TRUE(fm->movePath_toPath(path("a"), path("c")));
    EXPECT_FALSE(fm->fileExistsAtPath(path("a")));
    EXPECT_EQ(bytesOf("c"), "A");
    EXPECT_FALSE(fm->movePath_toPath(path("a"), path("d")));
}

// Removing something that is not there is reported as false, and a folder goes together with
// everything inside it.
TEST_F(Files, RemoveTakesFilesAndFolders) {
    writeFile("qel.lock", "");
    EXPECT_TRUE(fm->removeFileAtPath(path("qel.lock")));
    EXPECT_FALSE(fm->fileExistsAtPath(path("qel.lock")));
    EXPECT_FALSE(fm->removeFileAtPath(path("qel.lock")));
    ASSERT_TRUE(fm->createDirectoryAtPath(path("tmp/deep")));
    writeFile("tmp/deep/report.pdf", "pdf");
    EXPECT_TRUE(fm->removeFileAtPath(path("tmp")));
    EXPECT_FALSE(fm->fileExistsAtPath(path("tmp")));
}

TEST_F(Files, FileHandlesWriteAndReadSequentially) {
    {
        // The block ends the handle's life before the file is read back, since the Ref is its only
        // owner shown here.
        Ref<NSFileHandle> out = NSFileHandle::fileHandleForWritingAtPath(path("h.csv"));
        ASSERT_TRUE(out->isOpen());
        EXPECT_TRUE(out->writeData(NSData::dataWithBytes_length("abc", 3)));
        EXPECT_TRUE(out->writeData(NSData::dataWithBytes_length("defg", 4)));
        // Destroyed without closeFile: the destructor closes and flushes.
    }
    EXPECT_EQ(bytesOf("h.csv"), "abcdefg");

    Ref<NSFileHandle> in = NSFileHandle::fileHandleForReadingAtPath(path("h.csv"));
    ASSERT_TRUE(in->isOpen());
    // Reads continue where the last one ended: two bytes, then the remaining five. At the end of
    // the file, and also after closeFile, the result is an object of length 0 and not null, so it
    // can be used without a check.
    EXPECT_EQ(in->readDataOfLength(2)->view(), "ab");
    EXPECT_EQ(in->readDataToEndOfFile()->view(), "cdefg");
    EXPECT_EQ(in->readDataOfLength(5)->length(), 0u);
    EXPECT_TRUE(in->closeFile());
    EXPECT_EQ(in->readDataToEndOfFile()->length(), 0u);

    // Opening for writing empties an existing file.
    NSFileHandle::fileHandleForWritingAtPath(path("h.csv"))->closeFile();
    EXPECT_EQ(bytesOf("h.csv"), "");
}

// The factories return a handle even when opening fails, so a null test does not detect the
// failure; isOpen does. Reading from such a handle gives no bytes and writing returns false.
TEST_F(Files, HandlesThatCouldNotOpenFailQuietly) {
    Ref<NSFileHandle> in = NSFileHandle::fileHandleForReadingAtPath(path("missing"));
    ASSERT_TRUE(in);
    EXPECT_FALSE(in->isOpen());
    EXPECT_EQ(in->readDataToEndOfFile()->length(), 0u);
    Ref<NSFileHandle> out = NSFileHandle::fileHandleForWritingAtPath(path("nofolder/x.csv"));
    EXPECT_FALSE(out->isOpen());
    EXPECT_FALSE(out->writeData(NSData::dataWithBytes_length("x", 1)));
}

} // namespace
