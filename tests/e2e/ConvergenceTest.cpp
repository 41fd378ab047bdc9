// Convergence as a property: three installations and a relay, a seeded
// random mix of concurrent edits of the same and of different fields,
// deletions and syncs in random orders, driven through qel-admin. After
// everyone has synced, every installation shows the same rows of every
// sheet, and `conflicts` lists exactly the concurrent edits that lost (to
// another edit or to a deletion), the same everywhere. The expected list
// comes from a model of who had seen which edit when writing it; it knows
// nothing of versions. QEL_CONVERGENCE_SEED picks another seed.
#include "E2eSupport.h"

#include <cstdlib>
#include <map>
#include <random>
#include <set>

using namespace e2e;
using qelfixture::record;

namespace {

const Person kPeople[] = {{"Jan", "Novak", "Sales", "u-jan"},
                          {"Eva", "Dvorak", "IT", "u-eva"},
                          {"Ota", "Kral", "IT", "u-ota"}};
const char* const kSheets[] = {"role",          "group",   "user", "contacts",
                               "contacts_view", "message", "form", "formfield"};
const char* const kFields[] = {"name", "notes"};

// One user's installation, driven through qel-admin.
class Site {
public:
    Site(const Person& me, uint16_t relayPort)
        : installation_(qelfixture::Installation::Options{false, true}) {
        std::vector<Ref<NSMutableDictionary>> users;
        installation_.addRecords("data/init/user", {userRecord(kPeople[0]), userRecord(kPeople[1]),
                                                    userRecord(kPeople[2])});
        installation_.writeKey(me.userId(), me.uniqueId, "secret");
        writeFile(installation_ / "transceiver.txt", "127.0.0.1\n");
        env_ = {{"QEL_RELAY_PORT", std::to_string(relayPort)}, {"QEL_PASSWORD", "secret"}};
    }
    Result admin(std::vector<std::string> args) {
        args.insert(args.begin() + 1, installation_.path().string());
        return runProgram(QEL_ADMIN_PROGRAM, args, installation_.path().string(), env_);
    }

private:
    static Ref<NSMutableDictionary> userRecord(const Person& p) {
        return record({{"__recordId", p.uniqueId},
                       {"firstName", p.first},
                       {"lastName", p.last},
                       {"orgUnit", p.unit},
                       {"company", "Acme"},
                       {"role", "manager"},
                       {"groups", "group-admins"}});
    }
    qelfixture::Installation installation_;
    Environment env_;
};

// What happened, as the users did it: every edit with the edits its writer
// had seen, every deletion with what its deleter had seen.
struct Model {
    struct Edit {
        int record;
        std::string field, value;
        std::set<int> saw; // edit ids known to the writer
    };
    struct Deletion {
        int record;
        std::set<int> saw;
    };
    std::vector<Edit> edits;
    std::vector<Deletion> deletions;
    // Per site: the edits and deletions it knows (ids), and what it has
    // sent to the relay for each other site and not yet received.
    std::vector<std::set<int>> knownEdits, knownDeletions;
    std::vector<std::vector<std::pair<bool, int>>> outbox, mailbox; // (deletion?, id)

    explicit Model(size_t sites)
        : knownEdits(sites), knownDeletions(sites), outbox(sites), mailbox(sites) {}

    bool alive(size_t site, int rec) const {
        bool created = false;
        for (int e : knownEdits[site])
            created = created || edits[e].record == rec;
        for (int d : knownDeletions[site])
            if (deletions[d].record == rec) return false;
        return created;
    }
    void edit(size_t site, int rec, const std::string& field, const std::string& value) {
        edits.push_back({rec, field, value, knownEdits[site]});
        int id = static_cast<int>(edits.size()) - 1;
        knownEdits[site].insert(id);
        outbox[site].push_back({false, id});
    }
    void remove(size_t site, int rec) {
        deletions.push_back({rec, knownEdits[site]});
        int id = static_cast<int>(deletions.size()) - 1;
        knownDeletions[site].insert(id);
        outbox[site].push_back({true, id});
    }
    void sync(size_t site) {
        for (size_t other = 0; other < mailbox.size(); ++other)
            if (other != site)
                mailbox[other].insert(mailbox[other].end(), outbox[site].begin(),
                                      outbox[site].end());
        outbox[site].clear();
        for (auto [isDeletion, id] : mailbox[site])
            (isDeletion ? knownDeletions : knownEdits)[site].insert(id);
        mailbox[site].clear();
    }
    // The edits of a record's field no later edit of it had seen.
    std::vector<int> heads(int rec, const std::string& field) const {
        std::vector<int> out;
        for (int e = 0; e < static_cast<int>(edits.size()); ++e) {
            if (edits[e].record != rec || edits[e].field != field) continue;
            bool seen = false;
            for (const Edit& later : edits)
                seen = seen || (later.record == rec && later.field == field && later.saw.count(e));
            if (!seen) out.push_back(e);
        }
        return out;
    }
    bool deleted(int rec) const {
        for (const Deletion& d : deletions)
            if (d.record == rec) return true;
        return false;
    }
    bool knownToADeleter(int rec, int e) const {
        for (const Deletion& d : deletions)
            if (d.record == rec && d.saw.count(e)) return true;
        return false;
    }
};

// The cells of a CSV line whose values hold no quotes.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::string body = line.substr(1, line.size() - 2);
    size_t start = 0;
    for (;;) {
        size_t next = body.find("\",\"", start);
        out.push_back(
            body.substr(start, next == std::string::npos ? std::string::npos : next - start));
        if (next == std::string::npos) break;
        start = next + 3;
    }
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// The rows without the unseen mark, which is each user's own.
std::string withoutSeenMarks(const std::string& rows) {
    std::string out;
    for (const std::string& line : lines(rows))
        out += line.substr(line.find(',') + 1) + "\n";
    return out;
}

class Convergence : public ::testing::Test {
protected:
    RelayProcess relay_;
};

TEST_F(Convergence, EveryOrderOfConcurrentChangesEndsAlikeWithEveryLossListed) {
    // The default gives same-field conflicts and edits lost to deletions.
    unsigned seed = 4;
    if (const char* chosen = std::getenv("QEL_CONVERGENCE_SEED"))
        seed = std::strtoul(chosen, nullptr, 10);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (QEL_CONVERGENCE_SEED)");
    std::mt19937 random(seed);
    auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };

    std::vector<std::unique_ptr<Site>> sites;
    for (const Person& p : kPeople)
        sites.push_back(std::make_unique<Site>(p, relay_.port()));
    Model model(sites.size());
    std::vector<std::string> ids;
    int values = 0;
    std::string log;

    auto edit = [&](size_t s, int rec, const char* field) {
        std::string value = "v" + std::to_string(++values);
        log += "site " + std::to_string(s) + " sets record " + std::to_string(rec) + " " + field +
               "=" + value + "\n";
        Result r = sites[s]->admin(
            {"set", "contacts", "--id", ids[rec], std::string(field) + "=" + value});
        ASSERT_EQ(r.status, 0) << log << r.err;
        model.edit(s, rec, field, value);
    };
    auto remove = [&](size_t s, int rec) {
        log += "site " + std::to_string(s) + " removes record " + std::to_string(rec) + "\n";
        Result r = sites[s]->admin({"remove", "contacts", ids[rec]});
        ASSERT_EQ(r.status, 0) << log << r.err;
        model.remove(s, rec);
    };
    auto sync = [&](size_t s) {
        log += "site " + std::to_string(s) + " syncs\n";
        Result r = sites[s]->admin({"sync", "--timeout", "30"});
        ASSERT_EQ(r.status, 0) << log << r.err;
        model.sync(s);
    };

    // Records made by the first user and known to all.
    for (int rec = 0; rec < 3; ++rec) {
        std::string name = "v" + std::to_string(++values), notes = "v" + std::to_string(++values);
        Result r = sites[0]->admin({"set", "contacts", "name=" + name, "notes=" + notes});
        ASSERT_EQ(r.status, 0) << r.err;
        ids.push_back(lines(r.out).at(0));
        model.edit(0, rec, "name", name);
        model.edit(0, rec, "notes", notes);
    }
    for (size_t s = 0; s < sites.size(); ++s)
        sync(s);
    // Every run has a same-field conflict and an edit lost to a deletion.
    edit(1, 0, "name");
    edit(2, 0, "name");
    remove(0, 1);
    edit(2, 1, "notes");

    for (int round = 0; round < 3; ++round) {
        for (int step = 0; step < 5; ++step) {
            size_t s = below(sites.size());
            std::vector<int> alive;
            for (int rec = 0; rec < static_cast<int>(ids.size()); ++rec)
                if (model.alive(s, rec)) alive.push_back(rec);
            size_t kind = below(10);
            if (kind < 3 || alive.empty()) {
                sync(s);
            } else if (kind == 3 && alive.size() > 1) {
                remove(s, alive[below(alive.size())]);
            } else {
                edit(s, alive[below(alive.size())], kFields[below(2)]);
            }
            if (HasFatalFailure()) return;
        }
    }
    for (int pass = 0; pass < 2; ++pass)
        for (size_t s = 0; s < sites.size(); ++s)
            sync(s);
    if (HasFatalFailure()) return;
    SCOPED_TRACE(log);

    for (const char* sheet : kSheets) {
        Result first = sites[0]->admin({"rows", sheet});
        for (size_t s = 1; s < sites.size(); ++s) {
            Result other = sites[s]->admin({"rows", sheet});
            EXPECT_EQ(other.status, first.status) << sheet;
            EXPECT_EQ(withoutSeenMarks(other.out), withoutSeenMarks(first.out))
                << sheet << " differs at site " << s;
        }
    }
    std::string listed = sites[0]->admin({"conflicts", "contacts"}).out;
    for (size_t s = 1; s < sites.size(); ++s) {
        Result other = sites[s]->admin({"conflicts", "contacts"});
        EXPECT_EQ(other.status, 0);
        EXPECT_EQ(other.out, listed) << "site " << s;
    }

    // What conflicts lists: (record, field, kind, other value) and the kept
    // values of conflicts.
    std::set<std::string> actual, expected;
    std::map<std::string, std::string> kept;
    std::vector<std::string> table = lines(listed);
    ASSERT_FALSE(table.empty());
    for (size_t i = 1; i < table.size(); ++i) {
        std::vector<std::string> c = cells(table[i]);
        ASSERT_EQ(c.size(), 10u) << table[i];
        actual.insert(c[1] + " " + c[2] + " " + c[3] + " " + c[7]);
        if (c[3] == "conflict") kept[c[1] + " " + c[2]] = c[4];
    }
    for (int rec = 0; rec < static_cast<int>(ids.size()); ++rec)
        for (const char* field : kFields) {
            std::vector<int> heads = model.heads(rec, field);
            std::string at = ids[rec] + " " + field;
            if (model.deleted(rec)) {
                for (int e : heads)
                    if (!model.knownToADeleter(rec, e))
                        expected.insert(at + " deleted " + model.edits[e].value);
                continue;
            }
            if (heads.size() < 2) continue;
            // One of the heads is kept, the others are listed.
            auto winner = kept.find(at);
            ASSERT_NE(winner, kept.end()) << at << " has concurrent edits";
            bool keptIsAHead = false;
            for (int e : heads) {
                if (model.edits[e].value == winner->second)
                    keptIsAHead = true;
                else
                    expected.insert(at + " conflict " + model.edits[e].value);
            }
            EXPECT_TRUE(keptIsAHead) << at << " keeps " << winner->second;
        }
    EXPECT_EQ(actual, expected) << listed;
}

} // namespace
