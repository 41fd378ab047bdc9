// The record matrix: identifiers, transactions and stamps, what a commit
// hands on, removal, finding rows, sorting, references, views sharing a
// source, seen marks.
#include "SheetsTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSDate.h"
#include "foundation/NSLock.h"
#include "foundation/NSNumber.h"
#include "tests/fixtures/WriteFailure.h"
#include "ui/NSTableColumn.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

// POSIX leaves the declaration of this variable to the program. It is read below to pass the
// environment on to child processes.
extern char** environ;

using namespace sheetstest;

namespace {

// The boss field shows two fields of the person it refers to, team holds several ids and shows one
// field for each, and customers is a view with contacts as its source. The first field of contacts
// is name, which decides how the sheet is sorted when it opens.
const char* kContacts = R"(
 ((name people) (field firstName as string) (field lastName as string))
 ((name contacts) (field name as string) (field city as string)
   (field boss as reference people (firstName lastName))
   (field team as multireference people (lastName)))
 ((source contacts) (name customers) (field city as string))
)";

// One call of the hand-off observer: a change carries fields and a record, a deletion carries
// deletedId. Null arguments leave their member empty.
struct Handed {
    std::vector<std::string> fields;
    std::string recordId;
    std::string deletedId;
};

// The tests change contacts_ in transactions and compare three things: the rows in memory, the
// entries in handed_, and the rows after another open(), which come from the files. Only contacts_
// has an observer, so changes to people do not show up in handed_. The matrix pointers belong to
// the workspace and are renewed by open().
class MatrixTest : public testing::Test {
protected:
    void SetUp() override { open(); }
    void open() {
        // The old workspace goes before the new one is built, so two of them do not work on the
        // same files at once.
        ws_ = nullptr;
        ws_ = openWorkspace(kContacts);
        contacts_ = sheetNamed(ws_, "contacts")->matrix();
        people_ = sheetNamed(ws_, "people")->matrix();
        customers_ = sheetNamed(ws_, "customers")->matrix();
        handed_.clear();
        contacts_->setHandOffObserver(
            [this](NSArray* fields, NSDictionary* record, NSString* deletedId) {
                Handed h;
                if (fields)
                    for (NSObject* f : *fields)
                        h.fields.push_back(text(f));
                if (record) h.recordId = text(record->objectForStringKey("__recordId"));
                if (deletedId) h.deletedId = text(deletedId);
                // Other threads' commits hand on outside the transaction lock.
                std::lock_guard<std::mutex> hold(handedMutex_);
                handed_.push_back(h);
            });
    }

    // Declared first and so destroyed last, after the workspace that uses the directory.
    Workdir dir_;
    Ref<Q3Workspace> ws_;
    Q3Matrix* contacts_ = nullptr;
    Q3Matrix* people_ = nullptr;
    Q3Matrix* customers_ = nullptr;
    // Guards additions to handed_ by committing threads. The tests read the list without it, which
    // is fine once those threads are joined.
    std::mutex handedMutex_;
    std::vector<Handed> handed_;
};

} // namespace

TEST(MatrixIdentifiers, DifferWithinARunAndHaveNoBlanks) {
    std::set<std::string> seen;
    // Digits, an optional fraction of six digits, a dash and digits. A blank cannot match, which
    // matters because a multireference separates its ids by blanks.
    std::regex form(R"(^[0-9]+(\.[0-9]{6})?-[0-9]+$)");
    // Many within each clock tick: a counter and a random part can spell
    // the text of another pair, which must never come out twice.
    for (int i = 0; i < 20000; ++i) {
        std::string id = text(Q3Matrix::uniqueId());
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        // The insertion reports false for an id seen before. Counter and random part stand side by
        // side without a mark between them, so 1 with 23 and 12 with 3 would both spell 123.
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

// Helper run by the next test in child processes: prints the process's
// first identifier.
TEST(MatrixIdentifiers, PrintFirstIdentifier) {
    // In an ordinary run the variable is not set and the test is skipped. The parent test sets it
    // for its children.
    if (!getenv("QEL_PRINT_FIRST_ID")) GTEST_SKIP() << "run by RandomPartIsSeededPerProcess";
    // The prefix lets the parent find this line among the test framework's own output. No id may
    // be made earlier in the process, or the counter would not be 1.
    printf("ID=%s\n", Q3Matrix::uniqueId()->UTF8String());
}

// Starts this test program four times with a filter for the helper above, sends each output to a
// temporary file and compares the ids found there.
TEST(MatrixIdentifiers, RandomPartIsSeededPerProcess) {
    // Processes started together make identifiers that differ in their
    // random part (the text after the counter "-1" of a first identifier).
    std::set<std::string> randomParts;
    for (int i = 0; i < 4; ++i) {
        // A writable array made anew in each round, because mkstemp replaces the X characters with
        // the name it chose.
        char path[] = "/tmp/qel-id-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Makes the file the child's standard output, where the helper prints.
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        // On Linux this link leads to the running program, so the child is the same build wherever
        // it was started from.
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        std::string filter = "--gtest_filter=MatrixIdentifiers.PrintFirstIdentifier";
        char* argv[] = {self.data(), filter.data(), nullptr};
        // Starts with the variable that turns the helper on, followed by the parent's own
        // environment.
        std::vector<std::string> env = {"QEL_PRINT_FIRST_ID=1"};
        for (char** e = environ; *e; ++e)
            env.push_back(*e);
        // Filled only after env is complete. Growing env could move its strings, and short ones
        // hold their text inside the object, so pointers taken earlier could go stale.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        // The list has no length of its own; the null pointer marks its end.
        envp.push_back(nullptr);
        pid_t pid;
        // Returns the error number itself instead of setting errno, so 0 means the child was
        // started.
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
        int status = 0;
        // Waits for the child to end before the file is read, as its output may be incomplete
        // until then.
        waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fd);
        std::ifstream in(path);
        std::string line, id;
        while (std::getline(in, line))
            if (line.rfind("ID=", 0) == 0) id = line.substr(3);
        std::remove(path);
        // The part before the dash holds digits and a point, so the first "-1" is the dash
        // together with the counter. From "1700000000.123456-1987" the random part kept is "987".
        // A child that printed no id fails the assertion after this.
        size_t dash = id.find("-1");
        ASSERT_NE(dash, std::string::npos) << id;
        randomParts.insert(id.substr(dash + 2));
    }
    // Asks for two different values among four, not four different ones: chance may repeat a
    // number, while a shared seed would make all of them equal.
    EXPECT_GT(randomParts.size(), 1u);
}

// Follows one record through two commits. The id exists as soon as the record does, the creation
// stamps come with the first commit, and the modification stamps come with the first synchronised
// one.
TEST_F(MatrixTest, NewRecordIsStampedAtCommit) {
    ASSERT_EQ(contacts_->numberOfRows(), 0);
    contacts_->beginTransaction();
    // Row 0 of an empty sheet is one past its end, and setting a value there creates the record.
    contacts_->setValue_inRow_column(S("Eva"), 0, S("name"));
    EXPECT_EQ(contacts_->numberOfRows(), 1);
    std::string id = text(contacts_->valueInRow_column(0, S("__recordId")));
    EXPECT_EQ(id.find(' '), std::string::npos);
    EXPECT_EQ(contacts_->valueInRow_column(0, S("__creator")), nullptr);
    // With false the commit stores the record but hands nothing on and sets no modifier.
    EXPECT_TRUE(contacts_->commitTransaction_(false).ok());
    EXPECT_EQ(text(contacts_->valueInRow_column(0, S("__creator"))), "Anna Novak/Sales/Acme");
    EXPECT_TRUE(as<NSDate>(contacts_->valueInRow_column(0, S("__created"))));
    EXPECT_EQ(contacts_->valueInRow_column(0, S("__modifier")), nullptr);
    EXPECT_EQ(contacts_->valueInRow_column(0, S("__modified")), nullptr);
    EXPECT_TRUE(handed_.empty());

    contacts_->beginTransaction();
    contacts_->setValue_inRow_column(S("Brno"), 0, S("city"));
    EXPECT_TRUE(contacts_->commitTransaction().ok());
    EXPECT_EQ(text(contacts_->valueInRow_column(0, S("__modifier"))), "Anna Novak/Sales/Acme");
    EXPECT_TRUE(as<NSDate>(contacts_->valueInRow_column(0, S("__modified"))));
    // Later commits must leave the id alone, since references and other copies find the record by
    // it.
    EXPECT_EQ(text(contacts_->valueInRow_column(0, S("__recordId"))), id);

    // Stored: a fresh workspace over the same files reads it back.
    open();
    ASSERT_EQ(contacts_->numberOfRows(), 1);
    EXPECT_EQ(text(contacts_->valueInRow_column(0, S("city"))), "Brno");
    EXPECT_EQ(text(contacts_->valueInRow_column(0, S("__recordId"))), id);
}

// Nothing travels for a save that changes nothing, so its stamps would
// differ from every other copy: they stay. A new record is always stamped.
TEST_F(MatrixTest, ASynchronisedCommitStampsOnlyRecordsWithChangedFields) {
    Ref<NSString> id = addRecord(contacts_, {{"name", "Eva"}, {"__modifier", "Bob Other/X/Y"}});
    Ref<NSDate> earlier = NSDate::dateWithString(S("2020-01-02 03:04:05 +0100"));
    // Writes straight into the record, past the transaction, to plant a date that the commit can
    // either keep or replace.
    contacts_->objectInRow(0)->setObject_forKey(earlier, S("__modified"));
    // The order counts, as both cases use the same record: the changed one replaces the planted
    // stamps, so the unchanged one has to run first.
    struct Case {
        const char* what;
        const char* value;
        const char* modifier;
    } cases[] = {
        {"unchanged", "Eva", "Bob Other/X/Y"},
        {"changed", "Eva Nova", "Anna Novak/Sales/Acme"},
    };
    for (const Case& c : cases) {
        contacts_->beginTransaction();
        contacts_->setValue_inRow_column(S(c.value), 0, S("name"));
        // Puts the row into the transaction even when the value set before was the same, so the
        // unchanged case really stores a record.
        contacts_->storeRow(0);
        EXPECT_TRUE(contacts_->commitTransaction().ok());
        EXPECT_EQ(text(contacts_->valueInRow_column(0, S("__modifier"))), c.modifier) << c.what;
        bool kept = contacts_->valueInRow_column(0, S("__modified"))->isEqual(earlier);
        EXPECT_EQ(kept, std::string(c.what) == "unchanged") << c.what;
    }
    // A new record written without a value is still stamped.
    contacts_->beginTransaction();
    Ref<NSMutableDictionary> fresh = NSMutableDictionary::dictionary();
    fresh->setObject_forKey(Q3Matrix::uniqueId(), S("__recordId"));
    // Appends the record, as its id is not known here, and returns its new row. No field is set,
    // so the commit has no changed field to go by.
    int row = contacts_->rowForObject(fresh);
    contacts_->storeRow(row);
    EXPECT_TRUE(contacts_->commitTransaction().ok());
    EXPECT_EQ(text(contacts_->valueInRow_column(row, S("__modifier"))), "Anna Novak/Sales/Acme");
    EXPECT_TRUE(as<NSDate>(contacts_->valueInRow_column(row, S("__modified"))));
}

TEST_F(MatrixTest, CommitHandsOnChangedFieldsOnly) {
    Ref<NSString> id = addRecord(contacts_, {{"name", "Eva"}, {"city", "Brno"}});
    // The cases run on one record, each starting from the city the one before left: Brno for the
    // first two, then Praha, then Ostrava. Moving a case can turn a new value into an unchanged
    // one.
    struct Case {
        const char* what;
        const char* field;
        const char* value;
        bool onlyChanged;
        bool synchronise;
        std::vector<std::string> fields; // empty: nothing handed on
    } cases[] = {
        {"same value, only changed", "city", "Brno", true, true, {}},
        {"same value, counted anyway", "city", "Brno", false, true, {"city"}},
        {"new value", "city", "Praha", true, true, {"city"}},
        {"new field", "note", "x", true, true, {"note"}},
        {"not synchronised", "city", "Ostrava", true, false, {}},
    };
    for (const Case& c : cases) {
        handed_.clear();
        contacts_->beginTransaction();
        contacts_->setValue_inRow_column_onlyChangedFields(S(c.value), 0, S(c.field),
                                                           c.onlyChanged);
        EXPECT_TRUE(contacts_->commitTransaction_(c.synchronise).ok());
        if (c.fields.empty()) {
            EXPECT_TRUE(handed_.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(handed_.size(), 1u) << c.what;
        EXPECT_EQ(handed_[0].fields, c.fields) << c.what;
        EXPECT_EQ(handed_[0].recordId, text(id)) << c.what;
    }
    // Two fields in one commit travel together, each named once.
    handed_.clear();
    contacts_->beginTransaction();
    contacts_->setValue_inRow_column(S("Jana"), 0, S("name"));
    contacts_->setValue_inRow_column(S("Plzen"), 0, S("city"));
    // Sets city a second time in the same transaction. The hand-off names it once, at the place of
    // its first change, and the last value is the one stored.
    contacts_->setValue_inRow_column(S("Jihlava"), 0, S("city"));
    EXPECT_TRUE(contacts_->commitTransaction().ok());
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].fields, (std::vector<std::string>{"name", "city"}));

    // An unchanged synchronised commit still stores the record (stamps).
    open();
    EXPECT_EQ(text(contacts_->valueInRow_column(0, S("city"))), "Jihlava");
}

TEST_F(MatrixTest, DeltasAreHandedOnAfterTheTransactionLockIsReleased) {
    addRecord(contacts_, {{"name", "Eva"}});
    bool otherThreadCouldLock = false;
    // Replaces the fixture's observer, so handed_ is not filled in this test.
    contacts_->setHandOffObserver([&](NSArray*, NSDictionary*, NSString*) {
        // Another thread can begin its own transaction now, so a transceiver
        // waiting for this lock is never blocked by a queued delta.
        std::thread other([&] {
            // Tried from another thread because a thread may nest its own transactions, so the
            // committing thread could get the lock even while holding it. The attempt does not
            // wait, so a lock still held gives false instead of a hang.
            otherThreadCouldLock = contacts_->transactionLock()->tryLock();
            if (otherThreadCouldLock) contacts_->transactionLock()->unlock();
        });
        // Joined inside the callback, so the flag is written before the commit returns and the
        // test can read it without a lock.
        other.join();
    });
    contacts_->beginTransaction();
    contacts_->setValue_inRow_column(S("Jana"), 0, S("name"));
    EXPECT_TRUE(contacts_->commitTransaction().ok());
    EXPECT_TRUE(otherThreadCouldLock);
}

TEST_F(MatrixTest, NestedTransactionsJoinTheOpenOne) {
    addRecord(contacts_, {{"name", "Eva"}});
    contacts_->beginTransaction();
    contacts_->setValue_inRow_column(S("Outer"), 0, S("name"));
    contacts_->beginTransaction();
    contacts_->setValue_inRow_column(S("Inner"), 0, S("city"));
    // The inner commit reports success though nothing is stored or handed on yet. That happens
    // when the outermost transaction commits, and both fields then leave as one hand-off.
    EXPECT_TRUE(contacts_->commitTransaction().ok());
    EXPECT_TRUE(contacts_->inTransaction()) << "the outer transaction keeps its changes";
    EXPECT_TRUE(handed_.empty());
    EXPECT_TRUE(contacts_->commitTransaction().ok());
    EXPECT_FALSE(contacts_->inTransaction());
    ASSERT_EQ(handed_.size(), 1u);
    EXPECT_EQ(handed_[0].fields, (std::vector<std::string>{"name", "city"}));

    // A commit without a transaction says so and changes nothing.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(contacts_->commitTransaction().ok());
    contacts_->rollbackTransaction();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("commit without a transaction: contacts"), std::string::npos);
    EXPECT_NE(log.find("rollback without a transaction: contacts"), std::string::npos);
    EXPECT_EQ(handed_.size(), 1u);
}

TEST_F(MatrixTest, TransactionsOfTwoThreadsTakeTurns) {
    // Each thread appends records in transactions of its own; none may land
    // in the other's transaction or be lost.
    constexpr int kEach = 150;
    auto append = [this](const char* who) {
        for (int i = 0; i < kEach; ++i) {
            contacts_->beginTransaction();
            // Must come after beginTransaction, which holds the other thread back. Read earlier,
            // the count could be the same for both threads, and both would write to one row.
            int row = contacts_->numberOfRows();
            contacts_->setValue_inRow_column(S(who), row, S("name"));
            contacts_->setValue_inRow_column(S(std::to_string(i)), row, S("city"));
            EXPECT_TRUE(contacts_->commitTransaction().ok());
        }
    };
    std::thread a(append, "a"), b(append, "b");
    a.join();
    b.join();
    ASSERT_EQ(contacts_->numberOfRows(), 2 * kEach);
    // Each commit hands on one entry, 2 times 150 in all. A record that slipped into the other
    // thread's transaction would change this count or the field lists below.
    EXPECT_EQ(handed_.size(), 2u * kEach);
    for (const Handed& h : handed_)
        EXPECT_EQ(h.fields, (std::vector<std::string>{"name", "city"}));
    open();
    EXPECT_EQ(contacts_->numberOfRows(), 2 * kEach);
    std::set<std::string> ids;
    for (int row = 0; row < contacts_->numberOfRows(); ++row)
        ids.insert(text(contacts_->valueInRow_column(row, S("__recordId"))));
    // The set drops repeats, so the full count shows that no two records share an id.
    EXPECT_EQ(ids.size(), 2u * kEach);
}

// A rollback gives up storing and handing on but does not restore the values. Memory and files
// differ from then on, until the sheet is stored again or reopened.
TEST_F(MatrixTest, RollbackKeepsMemoryButStoresNothing) {
    addRecord(contacts_, {{"name", "Eva"}});
    contacts_->beginTransaction();
    contacts_->setValue_inRow_column(S("Changed"), 0, S("name"));
    contacts_->setValue_inRow_column(S("New"), 1, S("name"));
    contacts_->rollbackTransaction();
    EXPECT_FALSE(contacts_->inTransaction());
    EXPECT_EQ(column(contacts_, "name"), (std::vector<std::string>{"Changed", "New"}));
    EXPECT_TRUE(handed_.empty());
    open();
    EXPECT_EQ(column(contacts_, "name"), (std::vector<std::string>{"Eva"}));
}

TEST_F(MatrixTest, RemovingRecords) {
    Ref<NSString> eva = addRecord(contacts_, {{"name", "Eva"}});
    Ref<NSString> jan = addRecord(contacts_, {{"name", "Jan"}});
    Ref<NSString> ota = addRecord(contacts_, {{"name", "Ota"}});

    // Unknown identifiers and rows outside the list change nothing.
    contacts_->beginTransaction();
    // None of these calls finds a record, so the commit has nothing to store and succeeds.
    contacts_->removeRecord(S("no-such-id"));
    contacts_->removeRow(7);
    contacts_->removeRow(-1);
    EXPECT_TRUE(contacts_->commitTransaction().ok());
    EXPECT_TRUE(handed_.empty());
    EXPECT_EQ(contacts_->numberOfRows(), 3);

    contacts_->beginTransaction();
    contacts_->removeRecord(jan);
    // Rows move up at once within the transaction. Jan is gone already, and row 0 is still Eva.
    contacts_->removeRow(0);
    EXPECT_TRUE(contacts_->commitTransaction().ok());
    EXPECT_EQ(column(contacts_, "name"), (std::vector<std::string>{"Ota"}));
    EXPECT_EQ(contacts_->objectWithRecordId(jan), nullptr);
    ASSERT_EQ(handed_.size(), 2u);
    // One hand-off for each removal, in the order of the calls and not of the rows.
    EXPECT_EQ(handed_[0].deletedId, text(jan));
    EXPECT_EQ(handed_[1].deletedId, text(eva));

    open();
    EXPECT_EQ(column(contacts_, "name"), (std::vector<std::string>{"Ota"}));
    EXPECT_NE(contacts_->objectWithRecordId(ota), nullptr);
}

TEST_F(MatrixTest, RowForObjectFindsOrAppends) {
    Ref<NSString> eva = addRecord(contacts_, {{"name", "Eva"}});
    addRecord(contacts_, {{"name", "Jan"}});
    // A separate dictionary that shares just the id with Eva's record, so finding row 0 proves the
    // match is made by id and not by address.
    Ref<NSMutableDictionary> copy = NSMutableDictionary::dictionary();
    copy->setObject_forKey(eva, NSSTR("__recordId"));
    EXPECT_EQ(contacts_->rowForObjectUnlocked(copy), 0);
    EXPECT_EQ(contacts_->rowForObject(copy), 0);
    EXPECT_EQ(contacts_->numberOfRows(), 2);

    Ref<NSMutableDictionary> foreign = NSMutableDictionary::dictionary();
    foreign->setObject_forKey(S("elsewhere-1"), NSSTR("__recordId"));
    foreign->setObject_forKey(S("Zoe"), NSSTR("name"));
    // This variant looks but does not append; -1 says the record is not here. The next call adds
    // the same record as row 2.
    EXPECT_EQ(contacts_->rowForObjectUnlocked(foreign), -1);
    EXPECT_EQ(contacts_->rowForObject(foreign), 2);
    EXPECT_EQ(contacts_->objectWithRecordId(S("elsewhere-1")), foreign.get());

    Ref<NSMutableDictionary> anonymous = NSMutableDictionary::dictionary();
    // Without an id the record could not be found again, so it is refused with -1 and the row
    // count stays at 3.
    EXPECT_EQ(contacts_->rowForObject(anonymous), -1);
    EXPECT_EQ(contacts_->numberOfRows(), 3);
}

TEST_F(MatrixTest, SortingAscendingDescendingAscending) {
    for (const char* name : {"beta", "Zeta", "alpha", "beta", "Alpha"})
        addRecord(contacts_, {{"name", name}});
    // Equal values keep their order: mark the two "beta" records.
    contacts_->objectInRow(0)->setObject_forKey(S("first"), S("mark"));
    contacts_->objectInRow(3)->setObject_forKey(S("second"), S("mark"));
    addRecord(contacts_, {{"city", "no name"}});

    // Construction sorted by the first field, so a request for it would
    // reverse; start from another field.
    EXPECT_EQ(text(contacts_->lastSortedBy()), "name");
    // Sorting by another field first makes the next request for name a new one, which sorts
    // ascending.
    contacts_->sortByField(S("city"));
    contacts_->sortByField(S("name"));
    // Byte order puts capitals before small letters, so "Zeta" precedes "alpha". The record
    // without a name comes first.
    std::vector<std::string> ascending = {"<none>", "Alpha", "Zeta", "alpha", "beta", "beta"};
    EXPECT_EQ(column(contacts_, "name"), ascending);
    // Index 4 is the first of the two "beta" rows, and it must be the one that was added first.
    EXPECT_EQ(column(contacts_, "mark")[4], "first");
    EXPECT_EQ(text(contacts_->lastSortedBy()), "name");

    contacts_->sortByField(S("name"));
    // Descending is the exact reverse of the ascending list, so records with equal names change
    // places too.
    EXPECT_EQ(column(contacts_, "name"),
              std::vector<std::string>(ascending.rbegin(), ascending.rend()));
    // Cleared after a descending sort. The third request for the field is therefore taken as new
    // and gives ascending order again.
    EXPECT_EQ(contacts_->lastSortedBy(), nullptr);

    contacts_->sortByField(S("name"));
    EXPECT_EQ(column(contacts_, "name"), ascending);
}

// Sorts the same records with std::stable_sort and expects the same rows, ties included.
TEST_F(MatrixTest, SortingMatchesAPlainStableSortOfTheBytes) {
    // Shared prefixes, keys shorter and longer than the prefix, ties beyond
    // eight bytes, bytes above 0x7f and empty texts.
    std::vector<std::string> values;
    // A fixed seed gives the same values in every run, so a failure can be repeated.
    std::mt19937 random(7);
    const char* pieces[] = {"", "a", "B", "zz", "\xC5\xBD", "12345678", "9", " "};
    for (int i = 0; i < 600; ++i) {
        // "Customer" is exactly eight bytes and every generated value begins with it, so a
        // comparison that stops after eight bytes decides nothing among them.
        std::string v = i % 5 == 0 ? "Customer" : "Customer number ";
        int parts = static_cast<int>(random() % 4);
        for (int p = 0; p < parts; ++p)
            v += pieces[random() % 8];
        values.push_back(v);
    }
    values.push_back("");
    contacts_->beginTransaction();
    for (size_t i = 0; i < values.size(); ++i) {
        contacts_->setValue_inRow_column(S(values[i]), static_cast<int>(i), S("name"));
        // The number tells records with the same name apart; without it a wrong order among equal
        // names would go unnoticed.
        contacts_->setValue_inRow_column(S(std::to_string(i)), static_cast<int>(i), S("city"));
    }
    EXPECT_TRUE(contacts_->commitTransaction_(false).ok());
    // Any order to start from; equal names must keep it.
    contacts_->sortByField(S("city"));
    std::vector<std::pair<std::string, std::string>> before;
    for (int row = 0; row < contacts_->numberOfRows(); ++row)
        before.push_back({text(contacts_->valueInRow_column(row, S("name"))),
                          text(contacts_->valueInRow_column(row, S("city")))});
    // std::string compares bytes as unsigned values, so those above 0x7f come after the plain
    // letters.
    std::stable_sort(before.begin(), before.end(),
                     [](auto& a, auto& b) { return a.first < b.first; });
    ASSERT_EQ(text(contacts_->lastSortedBy()), "city");
    contacts_->sortByField(S("name"));
    std::vector<std::pair<std::string, std::string>> got;
    for (int row = 0; row < contacts_->numberOfRows(); ++row)
        got.push_back({text(contacts_->valueInRow_column(row, S("name"))),
                       text(contacts_->valueInRow_column(row, S("city")))});
    EXPECT_EQ(got, before);
}

// A column that mixes classes is compared by text, while one of numbers alone is compared by
// value. The second half checks the latter on the same records.
TEST_F(MatrixTest, MixedClassesSortByTextForms) {
    Ref<NSDate> date = NSDate::dateWithString(S("2008-05-05 09:07:03 +0100"));
    std::vector<Ref<NSObject>> values = {
        Ref<NSObject>(S("3 apples")), Ref<NSObject>(NSNumber::numberWithInt(10)), date,
        Ref<NSObject>(S("Banana")), Ref<NSObject>(NSNumber::numberWithInt(9))};
    for (size_t i = 0; i < values.size(); ++i) {
        contacts_->beginTransaction();
        contacts_->setValue_inRow_column(values[i], static_cast<int>(i), S("name"));
        EXPECT_TRUE(contacts_->commitTransaction_(false).ok());
    }
    contacts_->sortByField(S("city"));
    contacts_->sortByField(S("name"));
    // As texts, 10 comes before 9 because "1" is less than "9", and the date falls between "10"
    // and "3 apples" by its first digit.
    EXPECT_EQ(
        column(contacts_, "name"),
        (std::vector<std::string>{"10", "2008-05-05 09:07:03 +0100", "3 apples", "9", "Banana"}));

    // A column of numbers alone sorts by value.
    for (int row = 0; row < contacts_->numberOfRows(); ++row)
        contacts_->objectInRow(row)->setObject_forKey(NSNumber::numberWithInt(10 - 3 * row),
                                                      S("rank"));
    contacts_->sortByField(S("rank"));
    EXPECT_EQ(column(contacts_, "rank"), (std::vector<std::string>{"-2", "1", "4", "7", "10"}));
}

// The expected order is built beside the records as pairs of sort text and cell text, then sorted
// with std::stable_sort.
TEST_F(MatrixTest, ALargeMixedColumnSortsAsASmallOneDoes) {
    // Enough records for the values to be taken in pieces side by side.
    constexpr int kRecords = 3000;
    contacts_->beginTransaction();
    for (int i = 0; i < kRecords; ++i)
        contacts_->setValue_inRow_column(S("n" + std::to_string(i)), i, S("name"));
    ASSERT_TRUE(contacts_->commitTransaction_(false).ok());
    std::vector<std::pair<std::string, std::string>> expected; // sort text, cell
    for (int row = 0; row < kRecords; ++row) {
        Ref<NSObject> value;
        if (row % 7 == 0) {
            expected.emplace_back("", "<none>");
            continue;
        }
        // Numbers and texts alternate irregularly: row 1 gets "r919", row 3 the number 3. Both
        // kinds repeat, so there are many ties.
        if (row % 3 == 0)
            value = Ref<NSObject>(NSNumber::numberWithInt(row % 50));
        else
            value = Ref<NSObject>(S("r" + std::to_string(row * 7919 % 1000)));
        contacts_->objectInRow(row)->setObject_forKey(value, S("rank"));
        expected.emplace_back(text(value), text(value));
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> cells;
    for (const auto& e : expected)
        cells.push_back(e.second);
    contacts_->sortByField(S("rank"));
    EXPECT_EQ(column(contacts_, "rank"), cells);
}

TEST_F(MatrixTest, ColumnsOfNumberTextsSortByValue) {
    // Lists the values in the order they are added, then the expected ascending column. The
    // descending order is not listed, as it is the same list reversed.
    struct Case {
        std::vector<const char*> values; // nullptr: no value
        std::vector<std::string> ascending;
    } cases[] = {
        // Numbers after trimming blanks, by value; equal values keep their
        // order (" 2" before "2.0").
        {{"10", " 9 ", "-3.5", "100", " 2", "2.0", "+7"},
         {"-3.5", " 2", "2.0", "+7", " 9 ", "10", "100"}},
        // Empty cells and cells without a value come first.
        {{"10", "", nullptr, "9", "  "}, {"", "<none>", "  ", "9", "10"}},
        // One text that is no number keeps the whole column in byte order.
        {{"10", "9", "2 apples", "1e2"}, {"10", "1e2", "2 apples", "9"}},
        {{"0x10", "9"}, {"0x10", "9"}},
        {{"1,5", "10"}, {"1,5", "10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ascending.back());
        // A Workdir for each case, so the sheet starts empty and rows of an earlier case cannot
        // mix in.
        Workdir other;
        Ref<Q3Workspace> ws = openWorkspace(kContacts);
        Q3Matrix* m = sheetNamed(ws, "contacts")->matrix();
        m->beginTransaction();
        for (size_t i = 0; i < c.values.size(); ++i) {
            // Name is set for every record, so a case without a city value still gets a row.
            m->setValue_inRow_column(S(std::to_string(i)), static_cast<int>(i), S("name"));
            if (c.values[i])
                m->setValue_inRow_column(S(c.values[i]), static_cast<int>(i), S("city"));
        }
        EXPECT_TRUE(m->commitTransaction_(false).ok());
        // The sheet was sorted by name when it opened, so this first request for city sorts
        // ascending. The second reverses it and the third is ascending again.
        m->sortByField(S("city"));
        EXPECT_EQ(column(m, "city"), c.ascending);
        EXPECT_EQ(text(m->sortedField()), "city");
        EXPECT_FALSE(m->sortedDescending());
        m->sortByField(S("city"));
        EXPECT_EQ(column(m, "city"),
                  std::vector<std::string>(c.ascending.rbegin(), c.ascending.rend()));
        EXPECT_TRUE(m->sortedDescending());
        m->sortByField(S("city"));
        EXPECT_FALSE(m->sortedDescending());
    }
}

TEST_F(MatrixTest, SheetWithoutFieldsKeepsStoredOrder) {
    Workdir other;
    Ref<Q3Workspace> ws = openWorkspace("((name bare))");
    Q3Matrix* m = sheetNamed(ws, "bare")->matrix();
    for (const char* v : {"c", "a", "b"})
        addRecord(m, {{"v", v}});
    ws = nullptr;
    ws = openWorkspace("((name bare))");
    m = sheetNamed(ws, "bare")->matrix();
    // Takes the order the reopened sheet has instead of assuming the order of adding. With no
    // field to sort by, sortByFirstField must leave it as it is.
    std::vector<std::string> stored = column(m, "v");
    m->sortByFirstField();
    EXPECT_EQ(column(m, "v"), stored);
    EXPECT_EQ(m->lastSortedBy(), nullptr);
}

// Looks at three things for each reference: the text shown, whether a line is logged, and which
// kind that line names.
TEST_F(MatrixTest, ReferencesResolveToDisplayTexts) {
    Ref<NSString> eva = addRecord(people_, {{"firstName", "Eva"}, {"lastName", "Zelena"}});
    Ref<NSString> jan = addRecord(people_, {{"firstName", "Jan"}});
    Ref<NSString> gone = addRecord(people_, {{"firstName", "Gone"}, {"lastName", "Away"}});
    people_->beginTransaction();
    // Removes the person after noting the id, which gives a well-formed id that leads to no
    // record.
    people_->removeRecord(gone);
    EXPECT_TRUE(people_->commitTransaction_(false).ok());

    struct Case {
        const char* field;
        std::string value;
        const char* resolved;
        bool logs;
    } cases[] = {
        {"boss", text(eva), "Eva Zelena", false},
        // A display field the record lacks shows its own name.
        {"boss", text(jan), "Jan lastName", false},
        {"boss", text(gone), "???", true},
        {"boss", "", "???", true},
        {"team", text(jan) + " " + text(eva), "lastName Zelena", false},
        {"team", text(gone) + " " + text(eva), "???", true},
        {"team", text(eva) + "  " + text(jan), "???", true}, // two blanks: an empty id
        {"name", text(gone), nullptr, false},                // not a reference: unchanged
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Ref<NSObject> r = contacts_->resolveValue_forField(S(c.value), S(c.field));
        std::string log = testing::internal::GetCapturedStdout();
        // A null resolved marks a field that is no reference, where the value itself must come
        // back.
        EXPECT_EQ(text(r), c.resolved ? c.resolved : c.value) << c.field << " " << c.value;
        EXPECT_EQ(log.find("##### ") != std::string::npos, c.logs) << log;
        const char* kind = std::string(c.field) == "team" ? "multireference" : "reference";
        if (c.logs) {
            EXPECT_NE(log.find(std::string("##### ") + kind + " "), std::string::npos);
        }
    }

    // Sorting by a reference sorts by the display texts; missing ones as ???.
    addRecord(contacts_, {{"name", "1"}, {"boss", text(jan)}});
    addRecord(contacts_, {{"name", "2"}, {"boss", text(gone)}});
    addRecord(contacts_, {{"name", "3"}, {"boss", text(eva)}});
    addRecord(contacts_, {{"name", "4"}});
    testing::internal::CaptureStdout();
    contacts_->sortByField(S("boss"));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(column(contacts_, "name"), (std::vector<std::string>{"4", "2", "3", "1"}));
    EXPECT_NE(log.find("##### reference " + text(gone)), std::string::npos);
}

TEST_F(MatrixTest, ViewsShareTheSourceRecords) {
    // A view's matrix goes by the name of its source, not by the sheet's own name "customers".
    EXPECT_EQ(text(customers_->name()), "contacts");
    EXPECT_EQ(customers_->source(), contacts_);
    EXPECT_EQ(customers_->container(), contacts_->container());
    EXPECT_EQ(customers_->allObjectsSorted(), contacts_->allObjectsSorted());
    // One view is declared, so the count of two takes in contacts itself along with customers.
    EXPECT_EQ(contacts_->colleagues().size(), 2u);

    addRecord(customers_, {{"name", "Via view"}, {"city", "Brno"}});
    addRecord(contacts_, {{"name", "Direct"}, {"city", "Aš"}});
    EXPECT_EQ(customers_->numberOfRows(), 2);
    EXPECT_EQ(column(contacts_, "name"), (std::vector<std::string>{"Via view", "Direct"}));

    // A sort through one is the order of both.
    contacts_->sortByField(S("city"));
    // "Aš" comes before "Brno", so the sort on contacts swaps the rows, and the view shows the new
    // order without being sorted itself.
    EXPECT_EQ(column(customers_, "name"), (std::vector<std::string>{"Direct", "Via view"}));

    // Both write to the one container.
    open();
    // Two rows and not four: the records are read once although two matrices use the container.
    EXPECT_EQ(customers_->numberOfRows(), 2);

    // The message is written at debug level, so the threshold is lowered for this call and set
    // back to info afterwards.
    SetLogThreshold(LogLevel::debug);
    testing::internal::CaptureStdout();
    customers_->load();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("matrix loaded already: contacts"),
              std::string::npos);
    SetLogThreshold(LogLevel::info);
    // A second load must not append the stored records again.
    EXPECT_EQ(customers_->numberOfRows(), 2);
}

TEST_F(MatrixTest, SeenMarksAreKeptPerMatrixName) {
    Ref<NSString> eva = addRecord(contacts_, {{"name", "Eva"}});
    addRecord(contacts_, {{"name", "Jan"}});
    auto mark = [](Q3Matrix* m, int row) { return text(m->cellValue_row(S("_seen_"), row)); };
    // A fresh installation shows every record as unseen.
    EXPECT_EQ(mark(contacts_, 0), "*");
    EXPECT_EQ(mark(contacts_, 1), "*");
    // Marks by row here and by record id further down; both work on the same set of ids, which is
    // what lets a mark follow its record.
    contacts_->markAsSeen_rowIndex(true, 0);
    EXPECT_EQ(mark(contacts_, 0), "");
    EXPECT_EQ(mark(contacts_, 1), "*");
    // The view shares the name, so it shares the marks.
    EXPECT_EQ(mark(customers_, 0), "");
    EXPECT_TRUE(customers_->seenRecords()->member(eva));

    // The mark survives a reopen, so it is stored along with the workspace's data. The later
    // reopen shows the same for taking a mark away.
    open();
    EXPECT_EQ(mark(contacts_, 0), "");
    EXPECT_EQ(mark(contacts_, 1), "*");
    contacts_->markAsSeen_recordId(false, eva);
    EXPECT_EQ(mark(contacts_, 0), "*");
    open();
    EXPECT_EQ(mark(contacts_, 0), "*");

    // The table column asks the matrix through its identifier.
    Ref<NSTableColumn> seenColumn = NSTableColumn::alloc()->initWithIdentifier(S("_seen_"));
    EXPECT_EQ(text(contacts_->tableView_objectValueForTableColumn_row(nullptr, seenColumn, 1)),
              "*");
}

// The first field of formfield is a reference, and a sheet is sorted by its first field as it
// opens. Its display texts are therefore needed during start-up, when the form records must be
// there already.
TEST(MatrixStartUp, ReferencesToSheetsAboveResolveWhileOpening) {
    Workdir dir;
    const char* sheets = "((name form) (field name as string) (field status as string))"
                         "((name formfield) (field form as reference form (name))"
                         " (field name as string))";
    {
        // The inner block closes this workspace before the second one opens, so the capture below
        // covers a start that reads existing records.
        Ref<Q3Workspace> ws = openWorkspace(sheets);
        Ref<NSString> visits = addRecord(sheetNamed(ws, "form")->matrix(), {{"name", "visits"}});
        addRecord(sheetNamed(ws, "formfield")->matrix(), {{"form", text(visits)}, {"name", "a"}});
    }
    testing::internal::CaptureStdout();
    Ref<Q3Workspace> ws = openWorkspace(sheets);
    std::string log = testing::internal::GetCapturedStdout();
    // A reference that cannot be found is logged with this mark, so its absence shows that every
    // lookup made during opening succeeded.
    EXPECT_EQ(log.find("#####"), std::string::npos) << log;
    Q3Matrix* fields = sheetNamed(ws, "formfield")->matrix();
    EXPECT_EQ(
        text(fields->resolveValue_forField(fields->valueInRow_column(0, S("form")), S("form"))),
        "visits");
}

// A store that fails leaves the matrix exactly as it was and hands nothing
// on; once the files take writes again the same change goes through.
TEST_F(MatrixTest, FailedStoreLeavesTheMatrixAsItWas) {
    Ref<NSString> eva = addRecord(contacts_, {{"name", "Eva"}, {"city", "Brno"}});
    Ref<NSString> jan = addRecord(contacts_, {{"name", "Jan"}, {"city", "Praha"}});
    // Every case begins with the same two records, which holds because each failed commit puts
    // back what the one before it found.
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* cause; // the start of the message
    } cases[] = {
        {"a change", [&] { contacts_->setValue_inRow_column(S("Olomouc"), 0, S("city")); },
         "sheet contacts: cannot store record "},
        {"a new record", [&] { contacts_->setValue_inRow_column(S("Ida"), 2, S("name")); },
         "sheet contacts: cannot store record "},
        {"a removal and a change",
         [&] {
             // After the removal row 0 is Jan, so one transaction holds a deletion and a change.
             // The message names the deletion, and Eva must return to the first row.
             contacts_->removeRow(0);
             contacts_->setValue_inRow_column(S("Jana"), 0, S("name"));
         },
         "sheet contacts: cannot delete record "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        handed_.clear();
        Status result;
        {
            // Writes fail while this object lives. The commit has to run inside the block; the
            // checks come after it, when writing works again.
            qelfixture::WriteFailure full;
            contacts_->beginTransaction();
            c.change();
            result = contacts_->commitTransaction();
        }
        ASSERT_FALSE(result.ok());
        // Searching backwards from position 0 can match only at the start, so this tests the
        // beginning of the message. The id after it varies.
        EXPECT_EQ(result.message().rfind(c.cause, 0), 0u) << result.message();
        EXPECT_NE(result.message().find("File too large"), std::string::npos) << result.message();
        EXPECT_TRUE(handed_.empty());
        // Unlike rollbackTransaction, which keeps the changed values in memory, a commit that
        // fails restores them.
        EXPECT_EQ(column(contacts_, "name"), (std::vector<std::string>{"Eva", "Jan"}));
        EXPECT_EQ(column(contacts_, "city"), (std::vector<std::string>{"Brno", "Praha"}));
        EXPECT_EQ(contacts_->valueInRow_column(0, S("__modifier")), nullptr);
        // The lookup by id and the row list must lead to the same dictionary again; a restored
        // list beside a stale lookup would fail here.
        EXPECT_EQ(contacts_->objectWithRecordId(eva), contacts_->objectInRow(0));
        EXPECT_EQ(contacts_->objectWithRecordId(jan), contacts_->objectInRow(1));
        EXPECT_FALSE(contacts_->inTransaction());
        // The view sees the same records.
        EXPECT_EQ(column(customers_, "city"), (std::vector<std::string>{"Brno", "Praha"}));
    }
    // Nothing of the failed attempts reached the files.
    open();
    EXPECT_EQ(column(contacts_, "name"), (std::vector<std::string>{"Eva", "Jan"}));
    contacts_->beginTransaction();
    contacts_->setValue_inRow_column(S("Olomouc"), 0, S("city"));
    EXPECT_TRUE(contacts_->commitTransaction().ok());
    // The reopen cleared handed_, so the one entry belongs to the commit that went through.
    EXPECT_EQ(handed_.size(), 1u);
    open();
    EXPECT_EQ(column(contacts_, "city"), (std::vector<std::string>{"Olomouc", "Praha"}));
}

// An incoming change that cannot be stored is not applied: a record new
// here does not stay in the sheet, a known one keeps its values.
TEST_F(MatrixTest, IncomingChangeThatCannotBeStoredIsNotApplied) {
    Ref<NSString> eva = addRecord(contacts_, {{"name", "Eva"}});
    Q3Sheet* sheet = sheetNamed(ws_, "contacts");
    Ref<NSArray> fields = NSArray::arrayWithObjects({NSSTR("name")});
    // Known addresses Eva's record and fresh an id not held here, which covers both ways an update
    // can go: changing a record and appending one.
    Ref<NSMutableDictionary> known = NSMutableDictionary::dictionary();
    known->setObject_forKey(eva, NSSTR("__recordId"));
    known->setObject_forKey(S("Eva remote"), NSSTR("name"));
    Ref<NSMutableDictionary> fresh = NSMutableDictionary::dictionary();
    fresh->setObject_forKey(S("from-elsewhere"), NSSTR("__recordId"));
    fresh->setObject_forKey(S("Olga"), NSSTR("name"));
    {
        // Covers all four calls below, the two updates, the deletion and the way through the
        // workspace, so each must report the failure to its caller.
        qelfixture::WriteFailure full;
        EXPECT_FALSE(sheet->updateFields_ofObject_remote(fields, known, true).ok());
        EXPECT_FALSE(sheet->updateFields_ofObject_remote(fields, fresh, true).ok());
        EXPECT_FALSE(sheet->updateDeletionOfObjectWithId(eva).ok());
        // The workspace answers "not applied", so the relay keeps the delta.
        Ref<NSMutableDictionary> contents = NSMutableDictionary::dictionary();
        contents->setObject_forKey(NSSTR("set"), NSSTR("action"));
        contents->setObject_forKey(NSSTR("contacts"), NSSTR("sheet"));
        contents->setObject_forKey(fields, NSSTR("fields"));
        contents->setObject_forKey(fresh, NSSTR("object"));
        EXPECT_FALSE(ws_->processDeltaContents(contents));
    }
    EXPECT_EQ(column(contacts_, "name"), (std::vector<std::string>{"Eva"}));
    // An appended record has to leave the lookup by id as well as the rows. Otherwise the next
    // delivery would take it for a known record.
    EXPECT_EQ(contacts_->objectWithRecordId(S("from-elsewhere")), nullptr);
    // Sends the same dictionary again, as a repeated delivery would, and it is now appended as the
    // second row.
    EXPECT_TRUE(sheet->updateFields_ofObject_remote(fields, fresh, true).ok());
    EXPECT_EQ(contacts_->numberOfRows(), 2);
}
