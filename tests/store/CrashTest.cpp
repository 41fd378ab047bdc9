// A writer killed at any moment leaves a container that opens and holds
// every store it had acknowledged.
#include "StoreTestSupport.h"

#include "foundation/NSMutableArray.h"
#include "store/LXContainer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace storetest;

namespace {

int versionOf(LXManagedObject* m) {
    auto* n = as<NSNumber>(m->objectForKeyPath(S("version")));
    return n ? n->intValue() : -1;
}

// The child: stores new objects, rewrites and removes old ones with lengths
// that vary, and reports each operation once it has returned.
[[noreturn]] void writer(const std::string& name, int out, unsigned seed) {
    std::mt19937 random(seed);
    Ref<LXContainer> c = LXContainer::containerWithName(S(name));
    auto report = [&](const std::string& line) {
        if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
    };
    for (;;) {
        Ref<NSMutableArray> ids = c->allIds();
        int action = static_cast<int>(random() % 10);
        Ref<LXManagedObject> m;
        if (ids->count() > 4 && action < 4) {
            int id = as<NSString>(ids->objectAtIndex(random() % ids->count()))->intValue();
            m = c->objectWithId(id);
            if (!m) _exit(3);
            if (action == 0) {
                // Announced first: a removal cut short may still have landed.
                report("r " + std::to_string(id) + "\n");
                if (c->remove(m)) report("R " + std::to_string(id) + "\n");
                continue;
            }
            m->setObject_forKeyPath(NSNumber::numberWithInt(versionOf(m) + 1), S("version"));
        } else {
            m = LXManagedObject::managedObject();
            m->setObject_forKeyPath(NSNumber::numberWithInt(0), S("version"));
        }
        m->setObject_forKeyPath(S(std::string(1 + random() % 300, 'a' + random() % 26)),
                                S("padding"));
        int id = c->store_type(m, S("Item"));
        if (id < 0) _exit(4);
        report("S " + std::to_string(id) + " " + std::to_string(versionOf(m)) + "\n");
    }
}

struct Known {
    int version = 0; // last acknowledged
    bool removed = false;
    bool removing = false; // announced, not acknowledged
};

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
    for (int round = 0; round < 12; ++round) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipeFds[0]);
            writer(name, pipeFds[1], 1000 + round);
        }
        ::close(pipeFds[1]);

        std::string reports;
        char buffer[4096];
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::microseconds(2000 + random() % 60000);
        bool open = true;
        while (open && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {pipeFds[0], POLLIN, 0};
            if (::poll(&p, 1, 1) <= 0) continue;
            ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0)
                open = false;
            else
                reports.append(buffer, static_cast<size_t>(n));
        }
        ASSERT_TRUE(open) << "the writer ended by itself";
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            reports.append(buffer, static_cast<size_t>(n));
        ::close(pipeFds[0]);
        // Only complete lines were acknowledged.
        reports.resize(reports.rfind('\n') == std::string::npos ? 0 : reports.rfind('\n') + 1);
        takeReports(reports, &known);

        testing::internal::CaptureStdout();
        Ref<LXContainer> c = LXContainer::containerWithName(S(name));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log, "") << "round " << round;
        for (auto& [id, k] : known) {
            Ref<LXManagedObject> m = c->objectWithId(id);
            if (k.removed) {
                EXPECT_FALSE(m) << "round " << round << ": object " << id << " came back";
                continue;
            }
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
            EXPECT_LE(versionOf(m), k.version + 1) << "object " << id;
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
        std::sort(extents.begin(), extents.end());
        for (size_t i = 1; i < extents.size(); ++i)
            EXPECT_LE(extents[i - 1].first + extents[i - 1].second, extents[i].first);
        if (!extents.empty()) {
            EXPECT_LE(extents.back().first + extents.back().second, c->size());
        }
        EXPECT_LE(c->size(), static_cast<int64_t>(std::filesystem::file_size(name + ".qcd")));
    }
    size_t acknowledged = 0;
    for (const auto& [id, k] : known)
        acknowledged += k.removed ? 0 : 1;
    EXPECT_GT(acknowledged, 0u);
}

} // namespace
