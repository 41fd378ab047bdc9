// Q3StartUp: the start-up steps that need no window, shared by the client
// and qel-admin: the single-instance lock "qel.lock", first-start seeding of
// "data/" from "data/init/", finding and reading the user key in
// "userkey/", and building the workspace.
//
// All paths are relative to the working directory. Holds the user info and
// the workspace once made, and the lock while this object holds it (which
// it then removes when destroyed). Main thread only.
#pragma once

#include "foundation/NSObject.h"
#include "workspace/Q3Workspace.h"

#include <functional>
#include <set>
#include <string>

class NSMutableArray;
class NSMutableDictionary;
class NSString;

class Q3StartUp : public NSObject {
    QEL_CLASS(Q3StartUp, NSObject)
public:
    Q3StartUp();
    ~Q3StartUp() override;

    static constexpr const char* kLockFile = "qel.lock";

    // Installs the table of localised texts (Q3Localization) for the
    // process.
    static void installLocalization();

    // ---- the lock ----

    // True when a running process holds "qel.lock" (another instance runs
    // here); a file left by a process that is gone does not count.
    static bool lockExists();
    // Creates "qel.lock" (holding this process's id) and holds it with an
    // exclusive flock until removeLock or the end of the process, so of two
    // starts at the same moment only one succeeds. A file left by a process
    // that is gone is taken over with one log line. True when this object
    // holds it now; false when another process does or it cannot be made.
    [[nodiscard]] bool createLock();
    // Removes the lock when this object holds it; true when it is gone.
    bool removeLock();
    bool holdsLock() const { return holdsLock_; }

    // ---- seeding ----

    // When "data/user.qci" is missing: copies every entry of "data/init"
    // whose name is longer than 5 characters and ends in ".qci" or ".qcd"
    // into "data/", never over an existing file. The number of files
    // copied; 0 when nothing was to do or "data/init" is missing.
    static int seedDataDirectory();

    // The container pairs that would not open as they are ("data/NAME",
    // "_seen_", "_deltas_", "_tombstones_", "_origin_", "_applied_",
    // "_parked_"): an index that is empty or does
    // not decode, one file of a pair missing, or a journal with a damaged
    // record followed by whole ones. Opening such a container moves it
    // aside, so tools that must change nothing check this first. Empty when
    // all are sound.
    static Ref<NSMutableArray> damagedContainers();
    // The same for a start that opens only the pairs for which opens(base)
    // is true ("data/contacts", "_seen_"): the others cannot be moved aside
    // by it, so their index is not read whole, only looked at (both files
    // there, an index file that starts as one does; a journal left beside
    // it is still read). With holdingObjects, the opened pairs whose index
    // holds at least one object are added to it. The pairs are looked at on
    // the shared worker threads. An opened pair's index is read as its open
    // reads it (an index without its "meta" counts as damaged too) and is
    // kept for that open (LXContainer::readIndexAhead).
    static Ref<NSMutableArray>
    damagedContainersOpenedBy(const std::function<bool(const std::string& base)>& opens,
                              std::set<std::string>* holdingObjects = nullptr);

    // ---- the user key ----

    // The first entry of "userkey" in listing order whose name has at
    // least 6 characters and ends in ".quk", as "userkey/NAME"; nothing
    // when there is none or the folder is missing.
    static Ref<NSString> userKeyPath();
    // The user info of a key file: the file deciphered with the file key
    // and decoded. Nothing when it cannot be read or does not decode to a
    // dictionary.
    static Ref<NSMutableDictionary> readUserKey(NSString* path);
    // userKeyPath + readUserKey; logs the text of "noquk" when the info
    // lacks "UniqueID" and goes on. Nothing when no key was found or it
    // does not decode. Keeps the result (userInfo()).
    Ref<NSMutableDictionary> findUserInfo();
    NSMutableDictionary* userInfo() const { return userInfo_.get(); }

    // ---- the workspace ----

    // Builds the workspace over "conf/cro.qel" with the user info found.
    Q3Workspace* openWorkspace();
    // The same with only the sheets work on those named needs (see
    // Q3Workspace::workspaceWithFile_userInfo_only), with what the start
    // has read already.
    Q3Workspace* openWorkspaceFor(const std::set<std::string>& sheetNames,
                                  Q3Workspace::Prepared prepared = {});
    // The same with every sheet, reading only the records start-up needs;
    // the client reads the others after its window shows (see
    // Q3Workspace::workspaceWithFile_userInfo_loadingLater).
    Q3Workspace* openWorkspaceLoadingLater();
    Q3Workspace* workspace() const { return workspace_.get(); }

private:
    Ref<NSMutableDictionary> userInfo_;
    Ref<Q3Workspace> workspace_;
    bool holdsLock_ = false;
    int lockFd_ = -1;
};
