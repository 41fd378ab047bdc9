// Helpers of the end-to-end tests: child processes started with their own
// working directory and environment and ended by their own id, a relay
// process on a free 127.0.0.1 port, and installations (copies of the
// fixture) that know each other's users. Every wait is bounded.
#pragma once

#include "fixtures/FixtureInstallation.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDictionary.h"
#include "foundation/NSMutableArray.h"
#include "sync/LXDelta.h"
#include "sync/LXPool.h"
#include "sync/LXPoolAuthority.h"
#include "sync/LXRelayFiles.h"
#include "sync/LXSocket.h"
#include "sync/LXUser.h"
#include "sync/PoolCertificates.h"
#include "sync/SyncTestSupport.h"
#include "tests/LoopbackPort.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using Environment = std::map<std::string, std::string>;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A child process: program and arguments, in directory, with the extra
// environment, standard output and error into files.
class Child {
public:
    Child() = default;
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::string& directory, const Environment& env, const std::string& outPath,
          const std::string& errPath) {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(directory.c_str()) != 0) _exit(126);
            for (const auto& [k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            int none = open("/dev/null", O_RDONLY);
            dup2(none, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept {
        std::swap(pid_, o.pid_);
        return *this;
    }
    ~Child() { end(SIGKILL); }

    pid_t pid() const { return pid_; }
    // The exit status once it ended within the seconds; -1 otherwise.
    int wait(double seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (pid_ > 0) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Sends the signal to this child only and reaps it.
    int end(int signal) {
        if (pid_ <= 0) return -1;
        kill(pid_, signal);
        int rc = wait(10);
        if (rc < 0 && pid_ > 0) {
            kill(pid_, SIGKILL);
            rc = wait(10);
        }
        return rc;
    }

private:
    pid_t pid_ = -1;
};

// A member of a test pool: the parts of a user id and the unique id.
struct Person {
    const char* first;
    const char* last;
    const char* unit;
    const char* uniqueId;
    std::string userId() const { return std::string(first) + " " + last + "/" + unit + "/Acme"; }
};

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end (at most the seconds, then it is killed).
inline Result runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& directory, const Environment& env,
                         double seconds = 60) {
    char pattern[] = "/tmp/qel-e2e-run-XXXXXX";
    std::string scratch = mkdtemp(pattern);
    Result r;
    {
        Child child(program, args, directory, env, scratch + "/out", scratch + "/err");
        r.status = child.wait(seconds);
        if (r.status < 0) child.end(SIGKILL);
    }
    r.out = readFile(scratch + "/out");
    r.err = readFile(scratch + "/err");
    std::filesystem::remove_all(scratch);
    return r;
}

// The relay program in a directory of its own, on a free loopback port
// kept across restarts.
class RelayProcess {
public:
    // The written protocol alone (on port()).
    explicit RelayProcess(Environment env = {}) : env_(std::move(env)) {
        char pattern[] = "/tmp/qel-e2e-relay-XXXXXX";
        dir_ = mkdtemp(pattern);
        port_ = freeLoopbackPort();
        args_ = {"--legacy-port", std::to_string(port_)};
        start();
    }
    // The secure protocol on port(), with the relay's files in its folder:
    // a certificate of the authority for 127.0.0.1; and the written protocol
    // on legacyPort() when legacy is true.
    RelayProcess(const LXPoolAuthority& authority, bool legacy, Environment env = {})
        : env_(std::move(env)) {
        char pattern[] = "/tmp/qel-e2e-relay-XXXXXX";
        dir_ = mkdtemp(pattern);
        port_ = freeLoopbackPort();
        writeRelayFiles(authority, dir_);
        args_ = {"--port", std::to_string(port_)};
        if (legacy) {
            legacyPort_ = freeLoopbackPort();
            args_.insert(args_.end(), {"--legacy-port", std::to_string(legacyPort_)});
        }
        start();
    }
    // The files a relay of the authority serves with, in dir.
    static void writeRelayFiles(const LXPoolAuthority& authority, const std::string& dir) {
        LXPrivateKey key;
        LXCertificate certificate;
        EXPECT_TRUE(LXPrivateKey::generate(&key).ok());
        EXPECT_TRUE(authority.issueRelayCertificate("127.0.0.1", key, 30, &certificate).ok());
        writeFile(dir + "/" + LXRelayFiles::kCertificate, certificate.pem());
        writeFile(dir + "/" + LXRelayFiles::kPrivateKey, key.pem());
        std::filesystem::permissions(dir + "/" + LXRelayFiles::kPrivateKey,
                                     std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
        std::filesystem::create_directories(dir + "/" + LXRelayFiles::kAuthorities);
        writeFile(dir + "/" + LXRelayFiles::kAuthorities + "/pool.pem",
                  authority.certificate().pem());
    }
    ~RelayProcess() {
        child_.end(SIGTERM);
        std::filesystem::remove_all(dir_);
    }
    void start() {
        child_ =
            Child(QEL_RELAY_PROGRAM, args_, dir_, env_, dir_ + "/relay.log", dir_ + "/relay.log");
        // Bounded wait until it accepts connections.
        for (int i = 0; i < 500 && !accepting(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int stop(int signal = SIGTERM) { return child_.end(signal); }
    bool accepting() const {
        auto connects = [](uint16_t port) {
            Ref<LXSocket> s = LXSocket::socket();
            return s->connect_port(NSSTR("127.0.0.1"), port);
        };
        return connects(port_) && (!legacyPort_ || connects(legacyPort_));
    }
    bool running() { return child_.pid() > 0 && child_.wait(0) < 0; }
    uint16_t port() const { return port_; }
    uint16_t legacyPort() const { return legacyPort_; }
    const std::string& dir() const { return dir_; }
    std::string log() const { return readFile(dir_ + "/relay.log"); }

private:
    Environment env_;
    std::string dir_;
    uint16_t port_ = 0;
    uint16_t legacyPort_ = 0;
    std::vector<std::string> args_;
    Child child_;
};

// Clients of the exchange written out by hand, as the transceiver speaks it.
inline Ref<LXDelta> labelledDelta(const std::string& label, const std::string& toUniqueId) {
    return synctest::delta(label, synctest::user("A B/C/D-sender"),
                           synctest::user("E F/G/H-" + toUniqueId));
}

inline bool post(uint16_t port, LXDelta* d) {
    return synctest::post(port, d) == 1;
}

inline std::vector<std::string> fetchLabels(uint16_t port, const std::string& uniqueId) {
    return synctest::fetchAll(port, uniqueId);
}

} // namespace e2e
