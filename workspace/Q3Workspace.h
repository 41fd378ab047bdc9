// Q3Workspace: the root object of an open database.
//
// Reads the workspace configuration ("conf/cro.qel", compiled at every start
// into the enciphered archive "conf/conf.qel"; an installation with only the
// compiled form reads that), builds one Q3Sheet per sheet list in file order
// and one per released form, creates the first user from the user key when
// the "user" sheet is empty, and then serves as the hub: sheets by name and
// in display order, the user info, the current user's rights, the seen
// marks and synchronisation.
//
// Owns its sheets, the user info, the seen-marks container and the
// synchronisation state. Built once on the main thread before other threads
// start (a command's sheets read their stored records on threads of their
// own meanwhile, and its seen marks may be read on one, each touching only
// its own matrix or container); afterwards sheets and listOfSheets are only
// read (main thread and transceiver thread). The rights read the "user", "group" and "role"
// sheets afresh on every call.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"
#include "sheets/Q3Rights.h"
#include "sheets/Q3SheetHost.h"

#include <future>
#include <set>
#include <string>
#include <vector>

class LXContainer;
class LXDelta;
class LXPool;
class LXUser;
class NSArray;
class NSData;
class NSDate;
class NSDictionary;
class NSMutableArray;
class NSMutableData;
class NSMutableDictionary;
class NSMutableSet;
class NSSet;
class NSString;
class Q3AppliedDeltas;
class Q3DeltaOrigin;
class Q3DeltaSealer;
class Q3ParkedDeltas;
class Q3Sheet;
class Q3Tombstones;

class Q3Workspace : public NSObject, public Q3SheetHost {
    QEL_CLASS(Q3Workspace, NSObject)
public:
    // Defined with the synchronisation operations, which know the pool.
    Q3Workspace();
    ~Q3Workspace() override;

    // ---- construction ----

    // A new workspace over the configuration text at path (start-up passes
    // "conf/cro.qel") and the user info of the user key (may be absent).
    static Ref<Q3Workspace> workspaceWithFile_userInfo(NSString* path, NSDictionary* userInfo);
    // What a start read already, or wants read beside the sheets' records.
    struct Prepared {
        // The configuration text at path as parsed (nothing: read here).
        Ref<NSArray> parsed;
        // "conf/conf.qel" holds the compiled form of parsed already.
        bool compiledIsCurrent = false;
        // The seen marks are read on a thread of their own while the sheets
        // load (setsForSeen waits for them).
        bool seenMarks = false;
    };
    // The same building only the sheets that work on the sheets named needs
    // (Q3SheetSelection: their sources, the sheets they refer to, the
    // users and their rights); the other sheets are not read at all. For
    // tools that touch a few sheets and apply no incoming changes.
    static Ref<Q3Workspace> workspaceWithFile_userInfo_only(NSString* path, NSDictionary* userInfo,
                                                            const std::set<std::string>& names);
    static Ref<Q3Workspace> workspaceWithFile_userInfo_only(NSString* path, NSDictionary* userInfo,
                                                            const std::set<std::string>& names,
                                                            Prepared prepared);
    // The same building every sheet but reading only the records start-up
    // needs (the users and their rights, the forms): the others wait for
    // loadSheetsFor or loadRemainingSheets. For the client, which shows its
    // first tab before the others are read.
    static Ref<Q3Workspace> workspaceWithFile_userInfo_loadingLater(NSString* path,
                                                                    NSDictionary* userInfo);
    // Always yields the workspace. A configuration that cannot be read or
    // parsed leaves it without sheets; every problem found is one log line
    // and one entry of configurationErrors().
    Ref<Q3Workspace> initWithFile_userInfo(NSString* path, NSDictionary* userInfo);
    // The bytes of the compiled form "conf/conf.qel" of a parsed
    // configuration text (nothing: a text that did not parse), as every
    // start writes them; nothing when they cannot be made.
    static Ref<NSMutableData> compiledConfiguration(NSArray* parsed);
    // Whether "conf/conf.qel" holds exactly these bytes, so that a start
    // over the same text leaves it alone.
    static bool compiledFileHolds(NSData* compiled);
    // Writes the compiled form of parsed unless "conf/conf.qel" holds it
    // already (one log line when that fails: the text still rules).
    static void writeCompiledFormOf(NSArray* parsed);

    // ---- sheets ----

    // Every sheet by name (a later sheet of the same name replaces the
    // earlier one here).
    NSMutableDictionary* sheets() const override { return sheets_.get(); }
    // Every sheet in display order: configured sheets, then released forms.
    NSMutableArray* listOfSheets() const { return listOfSheets_.get(); }
    // The sheet registered under name, or nullptr.
    Q3Sheet* sheetNamed(const char* name) const override;
    // The workspace that hosts sheets (they hold it as their host), or
    // nullptr for another host.
    static Q3Workspace* ofHost(Q3SheetHost* host) { return dynamic_cast<Q3Workspace*>(host); }
    // The user info (the bootstrap of a demonstration key stores the new
    // record id as its "UniqueID").
    NSMutableDictionary* userInfo() const override { return userInfo_.get(); }
    // The configuration text's path as given at construction.
    NSString* configurationPath() const { return path_.get(); }

    // Reads the records of the sheets that work on the sheets named needs
    // (Q3SheetSelection, and every sheet sharing records with those), in
    // display order, so each ends up as a full start leaves it.
    void loadSheetsFor(const std::set<std::string>& names);
    // Reads the records of every sheet still waiting, in display order;
    // the number read.
    uint32_t loadRemainingSheets();
    // True while some sheet waits for its records.
    [[nodiscard]] bool hasSheetsToLoad() const;
    bool loadsRecordsLater() const override { return loadingLater_ || loadingTogether_; }
    // A waiting sheet in use reads its records at once (loadSheetsFor).
    void loadRecordsForSheetNamed(NSString* name) override;

    // Sends refresh to every sheet in sheets() except sheet.
    void refreshSheetsExceptThisOne(Q3Sheet* sheet) override;
    // Asks the application to terminate (the client's Quit item).
    void menuFileQuit(NSObject* sender);
    // Opens the empty "New instant message" window.
    void menuIMCompose(NSObject* sender);

    // ---- configuration errors ----

    // Records one configuration problem and logs it as one line naming the
    // configuration file, the sheet (when known) and the entry (when
    // given), e.g. conf/cro.qel: sheet 'orders': entry (datefilter due 1):
    // needs 3 elements. Sheets report their bad entries here and skip them.
    void configurationError_entry_problem(NSString* sheetName, NSObject* entry,
                                          const char* problem) override;
    // Every problem recorded, one text per line as logged, in the order
    // found. Empty for a sound configuration.
    const std::vector<std::string>& configurationErrors() const { return configurationErrors_; }
    // False when neither the text nor the compiled form gave a top-level
    // list (missing, unreadable or unbalanced).
    bool hasConfiguration() const { return hasConfiguration_; }

    // ---- first-user bootstrap ----

    // What the bootstrap did at construction: 0 nothing (a user sheet with
    // records, or none), 1 the demonstration administrator's key (the record
    // takes a new id, "userkey/admin.quk" is rewritten), 2 any other key
    // (the record takes the key's "UniqueID").
    int bootstrapKind() const { return bootstrapKind_; }

    // ---- users and rights ----

    // The user info's "UserID", or nothing without user info.
    Ref<NSString> currentUserId() override;
    // "UserID" + "-" + "UniqueID": the text form of the current LXUser.
    Ref<NSString> currentUserUniqueId();
    // The user ids ("First Last/Unit/Company") of every "user" record, in
    // row order; empty without a "user" sheet.
    Ref<NSMutableArray> allUsers();
    // The user strings (user id + "-" + "__recordId") of every "user"
    // record, in row order.
    Ref<NSMutableArray> allUsersWithUniqueID();
    // allUsers without the first entry equal to currentUserId.
    Ref<NSMutableArray> allOtherUsers();
    // allUsersWithUniqueID without the first entry equal to
    // currentUserUniqueId.
    Ref<NSMutableArray> allOtherUsersWithUniqueID();
    // The row of the current user in the "user" sheet, matched by first
    // name, last name, org unit and company; -1 when no row matches, after
    // the line "No match between user key and database." (and, once the
    // client has asked for it with setEndsWithoutUserRow, its alert and the
    // end of the application).
    [[nodiscard]] int32_t currentUserRow();
    // The client's choice: a missing user row shows the alert "Error" /
    // "No match between user key and database." once and asks the
    // application to terminate. Off by default (tools and tests).
    void setEndsWithoutUserRow(bool ends) { endsWithoutUserRow_ = ends; }
    // The "role" field of the current user's row, or nothing.
    Ref<NSString> currentUserRole() override;
    // The names of the groups of the current user's "groups" field, in
    // order; ids naming no group record are skipped.
    Ref<NSMutableArray> currentUserGroups();
    // The names of the roles granted by those groups (every group record of
    // such a name contributes).
    Ref<NSMutableSet> rolesForCurrentUser() override;
    // True when the sheet grants the action to one of the current user's
    // roles; false for an absent sheet.
    bool currentUserCanDoAction_inSheet(NSString* action, Q3Sheet* sheet);
    bool currentUserCanDoAction_inSheet(const char* action, Q3Sheet* sheet);
    // The ladder: deposit follows from update / update own, read from
    // deposit / remove / remove own, see from read.
    bool currentUserCanUpdate(Q3Sheet* sheet) override;
    bool currentUserCanUpdateOwn(Q3Sheet* sheet) override;
    bool currentUserCanRemove(Q3Sheet* sheet) override;
    bool currentUserCanRemoveOwn(Q3Sheet* sheet) override;
    bool currentUserCanDeposit(Q3Sheet* sheet) override;
    bool currentUserCanRead(Q3Sheet* sheet);
    bool currentUserCanSee(Q3Sheet* sheet);
    // The right of that name ("see", "read", "deposit", "update",
    // "updateown", "remove", "removeown") by the ladder above; false for
    // any other word or an absent sheet.
    bool currentUserHasRight_inSheet(NSString* right, Q3Sheet* sheet) override;
    // The role names that give the right on the sheet by the ladder (those
    // granted the right itself or one that implies it), sorted; empty for
    // an unknown right.
    Ref<NSMutableArray> rolesGivingRight_inSheet(NSString* right, Q3Sheet* sheet) override;

    // ---- rights of any user (incoming changes are checked by them) ----

    // The row of the "user" record with that record id (a user's unique
    // id), or -1.
    [[nodiscard]] int32_t rowOfUserWithUniqueId(NSString* uniqueId);
    // The group names and roles of the user in that row, read as for the
    // current user; empty for a row below 0.
    Ref<NSMutableArray> groupsOfUserRow(int32_t row);
    Ref<NSMutableSet> rolesForUserRow(int32_t row);
    // True when the roles hold the right on the sheet by the ladder.
    static bool roles_haveRight_inSheet(NSSet* roles, NSString* right, Q3Sheet* sheet);
    // The sheets of listOfSheets the current user may see, in order.
    Ref<NSMutableArray> visibleSheets();
    // "manager" 4, "editor" 3, "author" 2, "depositor" 1, anything else 0;
    // the words of rights and roles live with the sheets (Q3Rights).
    static int roleWithString(NSString* name) { return Q3Rights::roleWithString(name); }

    // ---- seen marks ("_seen_" container) ----

    // Matrix name -> set of seen record ids, loaded on first use.
    NSMutableDictionary* setsForSeen();
    // The set of seen ids of that matrix name, made empty when absent.
    NSMutableSet* setForSeenForKey(NSString* matrixName) override;
    // Writes the whole dictionary to the container; false when the
    // container did not record it.
    bool saveSetsForSeen() override;
    // Waits for the seen marks when they are being read on their own
    // thread (Prepared::seenMarks), so the container may close.
    void finishReadingSeenMarks() {
        if (seenAhead_.valid()) (void)setsForSeen();
    }

    // ---- deleted records ("_tombstones_" container) ----

    // The tombstones of the records deleted here or by others, loaded at
    // construction.
    Q3Tombstones* tombstones() const override { return tombstones_.get(); }

    // ---- applying incoming changes ----

    // Takes the contents of an incoming delta: true when the relay may
    // forget it (applied, parked, or a repeat), false when it must stay
    // there (it could not even be parked). A delta carrying "origin" and
    // "sequence" whose sequence is not above the highest taken from that
    // origin is a repeat: acknowledged, not applied again. Otherwise it is
    // applied ("set" or "delete" to the sheet named by "sheet", or to the
    // source of that sheet when it is a view); what cannot be applied now
    // (a sheet this configuration lacks: "could not find sheet '%s'", an
    // unknown action: "unknown action for incoming delta: %s", contents
    // without their record, a sheet name that is no plain word) is parked,
    // with the reason, and the hint line says so. Applied as this
    // installation's own (tools, tests): no sender's rights are checked.
    [[nodiscard]] bool processDeltaContents(NSDictionary* contents);
    // The incoming deltas kept aside, and the reasons.
    Q3ParkedDeltas* parkedDeltas();
    // Deltas parked since this workspace was made.
    uint32_t parkedSinceStart() const { return parkedSinceStart_; }
    // Tries every parked delta again (the configuration may now have its
    // sheet); those applied leave the parked store. The number applied; a
    // store that cannot be written is an error.
    Status retryParkedDeltas(uint32_t* applied);
    // Keeps an incoming unit aside: contents (decoded) or raw bytes (when
    // they did not decode), with the reason. True once stored durably; the
    // hint line then says how many wait.
    bool parkDelta(NSString* sender, NSDictionary* contents, NSData* raw,
                   const std::string& reason);

    // ---- Synchronisation ----
    // Connects the workspace to the transceiver (at login): pool "TRBk9d",
    // the current user, the relay host of "transceiver.txt", the parked
    // deltas tried again (the hint line says how many still wait), the
    // thread, and "Q3RelayStatusNotification" (object: the line to show)
    // posted on the interface thread when the relay stops or starts
    // taking this user's cycles (Q3RelayStatus). A second call does
    // nothing.
    void startTransceiver();
    // The same without the retry and the thread (tools that run cycles
    // themselves): makes the pool (delegate: this workspace), registers it
    // and the keeper of undeliverable units (parkDelta) with the default
    // transceiver, sets the transceiver's user (and, from a key file with
    // the pool's certificate, its credentials: the secure protocol) and
    // reads the relay host, once; returns the host (empty: this machine).
    Ref<NSString> prepareTransceiver();
    // The pool delegate operation for every incoming delta: true when it
    // was processed (the transceiver confirms it), false when refused. A
    // change is applied only when its sender holds the right for it here
    // (Q3IncomingRights); otherwise it is parked with the reason, and one
    // from a sender whose user record has not arrived is tried again when
    // users, groups or roles change.
    bool processDelta(LXDelta* delta);
    // The start of every outgoing delta's contents: "action", "sheet" (the
    // primary source's name, so a view's change reaches peers without that
    // view) and this installation's identity "origin" and "sequence" (the
    // next in queue order), into *contents. Fails when the sequence could
    // not be reserved durably: the delta must not go out then.
    [[nodiscard]] Status newDeltaContents(NSString* action, Q3Sheet* sheet,
                                          Ref<NSMutableDictionary>* contents);
    // Queues a "set" delta with the field names and the record for every
    // other user; does nothing (and succeeds) while the workspace has no
    // pool. A delta the queue cannot store is the failure returned (the
    // others are still queued).
    [[nodiscard]] Status synchronizeFields_ofObject_inSheet(NSArray* fields, NSDictionary* object,
                                                            Q3Sheet* sheet) override;
    // The same for the given user strings.
    [[nodiscard]] Status synchronizeFields_ofObject_inSheet_toUsers(NSArray* fields,
                                                                    NSDictionary* object,
                                                                    Q3Sheet* sheet, NSArray* users);
    // Queues a "delete" delta for the record id for every other user, as
    // above.
    [[nodiscard]] Status synchronizeDeletionOfObjectWithId_inSheet(NSString* recordId,
                                                                   Q3Sheet* sheet) override;
    // A commit's deltas, when there are two or more, go into the queue in
    // one store batch (one sync for all, at the end) while the
    // transceiver's queue is held, so none leaves before all of them and
    // the sequences they carry are on disk. A single delta is stored alone
    // (one sync; a batch would take two).
    void willHandOffChanges(size_t count) override;
    [[nodiscard]] Status didHandOffChanges() override;
    // Starts the data-server thread (port Settings::dataPort()).
    void startDataServer();
    // The data server's loop; runs on its own thread.
    void runDataServer();
    LXPool* pool() const { return pool_.get(); }

private:
    // The other users and this user as sender, for the changes being handed
    // off (asked once per commit), else asked now.
    Ref<NSMutableArray> addresseesOfChanges();
    Ref<LXUser> senderOfChanges();
    // What applying an incoming change came to: applied, or why not.
    // What applying a delta came to: applied; kept aside (parked) for a
    // reason that a later configuration may lift; or refused for now (a
    // store that failed), so the relay offers it again.
    struct Applying {
        bool applied = true;
        bool refused = false;
        std::string reason;
        static Applying done() { return {}; }
        static Applying park(std::string why) { return {false, false, std::move(why)}; }
        static Applying refuse(std::string why) { return {false, true, std::move(why)}; }
    };
    // The frame around applyDeltaContents: repeats, then parking.
    bool receiveDeltaContents(NSDictionary* contents, NSString* sender, bool checkRights);
    // Applies the contents to their sheet; with checkRights only when the
    // sender (a user string) holds the right for it here.
    Applying applyDeltaContents(NSDictionary* contents, NSString* sender, bool checkRights);
    // After a change of users, groups or roles: the parked changes of
    // senders that may now hold the right are tried again.
    void retryAfterRightsChanged();
    // Applies a "set" or "delete" to the data sheet.
    Applying applyToSheet(NSDictionary* contents, NSString* action, Q3Sheet* sheet);
    Q3DeltaOrigin* deltaOrigin();
    // Seals outgoing and opens incoming contents with the key file's
    // certificate (made on first use).
    Q3DeltaSealer* sealer();
    // Queues the contents for the user string, sealed when both have
    // certificates. Within a hand-off of many changes the delta is gathered
    // and queued with the others at its end (didHandOffChanges), in order;
    // shared: parts of the contents the next deltas hold too.
    [[nodiscard]] Status post(NSDictionary* contents, LXUser* sender, NSString* userString,
                              std::vector<NSObject*> shared = {});
    Q3AppliedDeltas* appliedDeltas();

    Ref<LXPool> pool_;
    Ref<NSDate> lastSyncBeep_;
    Ref<NSString> relayHost_;
    bool transceiverStarted_ = false;
    bool dataServerStarted_ = false;
    Ref<Q3DeltaOrigin> deltaOrigin_;
    Ref<Q3AppliedDeltas> appliedDeltas_;
    Ref<Q3ParkedDeltas> parkedDeltas_;
    Ref<Q3DeltaSealer> sealer_;
    uint32_t parkedSinceStart_ = 0;
    bool retryingParked_ = false;
    // ---- end of Synchronisation ----

    bool readConfiguration(Ref<NSArray>* topLevel);
    void buildSheets(NSArray* topLevel);
    // Reads the stored records of every waiting sheet that keeps its own,
    // side by side; the sheets take them in display order afterwards.
    void readStoredRecords();
    void renderReleasedForms();
    void collectGroupIds();
    void bootstrapFirstUser();
    bool rewriteAdminKey();
    void checkReferences();
    void addSheet(Q3Sheet* sheet);

    Ref<NSString> path_;
    Ref<NSMutableDictionary> sheets_;
    Ref<NSMutableArray> listOfSheets_;
    Ref<NSMutableDictionary> userInfo_;
    Ref<LXContainer> containerForSeen_;
    Ref<Q3Tombstones> tombstones_;
    Ref<NSMutableDictionary> setsForSeen_;
    std::future<Ref<NSMutableArray>> seenAhead_; // the stored marks, being read
    Prepared prepared_;
    Ref<NSMutableArray> adminGroupIds_;
    Ref<NSMutableArray> allGroupIds_;
    Ref<NSMutableArray> composeWindows_; // kept open until the process ends
    std::vector<std::string> configurationErrors_;
    bool hasConfiguration_ = false;
    bool onlySome_ = false; // build only the sheets onlyNames_ needs
    std::set<std::string> onlyNames_;
    bool loadingLater_ = false; // sheets built now wait for loadRecords
    bool loadingTogether_ = false; // the same, until all are built (readStoredRecords)
    Ref<NSArray> topLevel_;     // the configuration read, for loadSheetsFor
    int bootstrapKind_ = 0;
    bool endsWithoutUserRow_ = false;
    bool endingWithoutUserRow_ = false;
};
