// qel-admin backup DIR DEST: a consistent copy of an installation, also
// while its client runs.
//
// Every file is copied; every container pair is copied as one state of it
// and left closed in the copy (its journal folded into the index by the
// store itself), so the copy is exactly the written format. Without a
// running client the tool holds "qel.lock" (no client starts meanwhile) and
// a shared lock on each data file while it reads the pair. A running client
// holds its pairs' data files exclusively; then a pair is read as index,
// journal, data, and taken when index and journal read again are the same
// bytes: a container writes an entry only into space that state leaves
// free and records every change in the journal (or a new index) before it
// writes again, so the entries the state names were not touched meanwhile.
#include "admin/AdminArguments.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "app/Q3StartUp.h"
#include "foundation/FileIO.h"
#include "foundation/NSString.h"
#include "store/LXContainer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Rounds of reading a pair that a running client keeps changing before the
// copy gives up.
constexpr int kAttempts = 200;
constexpr auto kPause = std::chrono::milliseconds(25);

bool endsWith(const std::string& text, const char* end) {
    size_t n = std::strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// The whole file; a missing one reads as empty with *present false.
bool readIfThere(const std::string& path, Bytes* bytes, bool* present) {
    bytes->clear();
    if (FileIO::readFile(path, *bytes)) {
        *present = true;
        return true;
    }
    *present = false;
    return errno == ENOENT;
}

bool readDescriptor(int fd, Bytes* bytes) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return false;
    bytes->resize(static_cast<size_t>(info.st_size));
    size_t got = bytes->empty() ? 0 : FileIO::readAt(fd, bytes->data(), bytes->size(), 0);
    bytes->resize(got);
    return got == static_cast<size_t>(info.st_size);
}

// A new file of the copy, synced; false with errno set.
bool writeNew(const fs::path& path, const Bytes& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = FileIO::writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    int cause = errno;
    ::close(fd);
    errno = cause;
    return ok;
}

// One state of a pair: its index, journal (when there is one) and data.
struct PairState {
    Bytes index, journal, data;
    bool hasJournal = false;
};

class Copier {
public:
    // mayBeWritten: another process may write the pairs meanwhile.
    Copier(fs::path destination, bool mayBeWritten)
        : destination_(std::move(destination)), mayBeWritten_(mayBeWritten) {}

    int pairs = 0, folded = 0, files = 0;

    // Copies the tree of the working directory into the destination.
    bool copyTree() {
        std::error_code failed;
        fs::recursive_directory_iterator walk(".", failed), end;
        if (failed) return complain(".", failed.message());
        for (; walk != end; walk.increment(failed)) {
            if (failed) return complain(walk->path().string(), failed.message());
            fs::path relative = walk->path().lexically_normal();
            std::string name = relative.filename().string();
            // Scratch files of reports, not data.
            if (relative.begin()->string() == "tmp" && walk.depth() > 0) continue;
            if (walk->is_symlink(failed)) {
                // Never a path outside the installation.
                AdminSession::error("warning: %s is a symbolic link; not copied", relative.c_str());
                continue;
            }
            if (walk->is_directory(failed)) {
                fs::create_directory(destination_ / relative, failed);
                if (failed) return complain((destination_ / relative).string(), failed.message());
                continue;
            }
            if (!walk->is_regular_file(failed)) continue;
            if (relative == Q3StartUp::kLockFile || endsWith(name, ".tmp") ||
                endsWith(name, ".qcj"))
                continue;
            std::string path = relative.string();
            std::string base = path.substr(0, path.size() - 4);
            if (endsWith(name, ".qcd") && fs::exists(base + ".qci", failed)) continue;
            if (endsWith(name, ".qci") && fs::exists(base + ".qcd", failed)) {
                if (!copyPair(base)) return false;
                continue;
            }
            if (!copyFile(path)) return false;
        }
        return true;
    }

private:
    bool complain(const std::string& path, const std::string& cause) {
        AdminSession::error("%s: %s", path.c_str(), cause.c_str());
        return false;
    }

    bool copyFile(const std::string& path) {
        Bytes bytes;
        if (!FileIO::readFile(path, bytes)) return complain(path, std::strerror(errno));
        if (!writeNew(destination_ / path, bytes))
            return complain((destination_ / path).string(), std::strerror(errno));
        ++files;
        return true;
    }

    bool readState(const std::string& base, int dataFd, PairState* state) {
        bool present = false;
        if (!readIfThere(base + ".qci", &state->index, &present) || !present)
            return complain(base + ".qci", present ? std::strerror(errno) : "missing");
        if (!readIfThere(base + ".qcj", &state->journal, &state->hasJournal))
            return complain(base + ".qcj", std::strerror(errno));
        if (!readDescriptor(dataFd, &state->data))
            return complain(base + ".qcd", std::strerror(errno));
        return true;
    }

    // Index and journal as they are now equal those of state.
    bool unchanged(const std::string& base, const PairState& state) {
        Bytes index, journal;
        bool present = false, hasJournal = false;
        if (!readIfThere(base + ".qci", &index, &present) || !present) return false;
        if (!readIfThere(base + ".qcj", &journal, &hasJournal)) return false;
        return index == state.index && hasJournal == state.hasJournal && journal == state.journal;
    }

    bool copyPair(const std::string& base) {
        int fd = ::open((base + ".qcd").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return complain(base + ".qcd", std::strerror(errno));
        // A running client may open a pair it has not opened yet at any
        // moment; a lock of ours would make it refuse to write.
        bool locked = !mayBeWritten_ && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        PairState state;
        bool taken = false;
        for (int attempt = 0; attempt < kAttempts && !taken; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(kPause);
            if (!readState(base, fd, &state)) break;
            taken = locked || unchanged(base, state);
        }
        ::close(fd); // and the shared lock with it
        if (!taken) {
            AdminSession::error("container %s changed throughout %d readings; try again",
                                base.c_str(), kAttempts);
            return false;
        }
        return writePair(base, state);
    }

    bool writePair(const std::string& base, const PairState& state) {
        fs::path target = destination_ / base;
        std::string stem = target.string();
        if (!writeNew(stem + ".qcd", state.data))
            return complain(stem + ".qcd", std::strerror(errno));
        if (!writeNew(stem + ".qci", state.index))
            return complain(stem + ".qci", std::strerror(errno));
        ++pairs;
        if (!state.hasJournal) return true;
        if (!writeNew(stem + ".qcj", state.journal))
            return complain(stem + ".qcj", std::strerror(errno));
        // The store applies the journal as a crash would have left it, and
        // closing folds it and removes it.
        Ref<LXContainer> container =
            LXContainer::containerWithName(NSString::stringWithStdString(stem));
        if (!container || !container->openStatus().ok())
            return complain(stem, container ? container->openStatus().message() : "cannot open");
        Status closed = container->close();
        if (!closed.ok()) return complain(stem, closed.message());
        std::error_code failed;
        if (fs::exists(stem + ".qcj", failed)) return complain(stem + ".qcj", "not folded");
        ++folded;
        return true;
    }

    fs::path destination_;
    bool mayBeWritten_;
};

class BackupCommand : public AdminCommand {
public:
    const char* name() const override { return "backup"; }
    const char* summary() const override {
        return "copy an installation consistently, also while its client runs";
    }
    const char* usage() const override {
        return "Usage: qel-admin backup DIR DEST\n"
               "Copies the installation DIR into DEST, which must not exist or be empty:\n"
               "the configuration, every container, keys, layouts, fonts, exports and\n"
               "every other file (not qel.lock, tmp/ or symbolic links). Each container is\n"
               "copied as one state of it and written as a closed pair: changes its\n"
               "journal held are folded into the copy's index, and no journal is left.\n"
               "Without a running client, DIR's qel.lock is held meanwhile (a client\n"
               "started then says it is already running) and each container is read\n"
               "under a shared lock. While a client runs in DIR each container is read\n"
               "until two readings agree, so the copy holds every change the client has\n"
               "stored before it was read. No password is needed. Prints what it copied.\n"
               "A restore is copying DEST back (with no client running in the target).\n"
               "Exit status 1 when anything could not be copied; DEST is then removed\n"
               "again (emptied when it existed).\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {});
        if (!a.error().empty()) return usageError(a.error());
        if (a.operands().size() != 2) return usageError("expects DIR and DEST");
        const std::string& dir = a.operands()[0];
        const std::string& dest = a.operands()[1];
        std::error_code failed;
        if (!fs::is_directory(fs::path(dir) / "conf", failed)) {
            AdminSession::error("'%s' is no installation (it holds no conf folder)", dir.c_str());
            return kExitFailure;
        }
        fs::path source = fs::weakly_canonical(fs::absolute(dir), failed);
        fs::path target = fs::weakly_canonical(fs::absolute(dest), failed);
        const bool existed = fs::exists(target, failed);
        if (existed && !(fs::is_directory(target, failed) && fs::is_empty(target, failed))) {
            AdminSession::error("'%s' exists and is not an empty folder; nothing was copied",
                                dest.c_str());
            return kExitFailure;
        }
        if (within(target, source)) {
            AdminSession::error("'%s' lies inside the installation; nothing was copied",
                                dest.c_str());
            return kExitFailure;
        }
        fs::create_directories(target, failed);
        if (failed) {
            AdminSession::error("cannot make '%s': %s", dest.c_str(), failed.message().c_str());
            return kExitFailure;
        }
        int status = copy(source, target, dir, dest);
        if (status != kExitOk) {
            if (existed) {
                for (const auto& entry : fs::directory_iterator(target, failed))
                    fs::remove_all(entry.path(), failed);
            } else {
                fs::remove_all(target, failed);
            }
        }
        return status;
    }

private:
    static bool within(const fs::path& inner, const fs::path& outer) {
        auto o = outer.begin(), i = inner.begin();
        for (; o != outer.end(); ++o, ++i)
            if (i == inner.end() || *i != *o) return false;
        return true;
    }

    static int copy(const fs::path& source, const fs::path& target, const std::string& dir,
                    const std::string& dest) {
        std::error_code failed;
        fs::path previous = fs::current_path(failed);
        fs::current_path(source, failed);
        if (failed) {
            AdminSession::error("cannot enter '%s': %s", dir.c_str(), failed.message().c_str());
            return kExitFailure;
        }
        bool clientRuns = false;
        Copier copier(target, true);
        bool ok = false;
        {
            Ref<Q3StartUp> startUp = Q3StartUp::alloc();
            // Without the lock (a client holds it, or the folder is read
            // only) nothing keeps a writer out: every pair is read until two
            // readings agree.
            const bool held = startUp->createLock();
            clientRuns = !held && Q3StartUp::lockExists();
            copier = Copier(target, !held);
            ok = copier.copyTree();
            // The lock goes with startUp.
        }
        fs::current_path(previous, failed);
        if (!ok) {
            AdminSession::error("no backup was made in '%s'", dest.c_str());
            return kExitFailure;
        }
        std::fprintf(AdminSession::out(),
                     "%s: %d container(s) (%d with their journal folded), %d other file(s)%s\n",
                     dest.c_str(), copier.pairs, copier.folded, copier.files,
                     clientRuns ? ", taken while a client runs" : "");
        return kExitOk;
    }
};

} // namespace

QEL_ADMIN_COMMAND(BackupCommand);
