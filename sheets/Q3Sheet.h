// Q3Sheet: one kind of record of the workspace with its table and form:
// its definition read from a sheet list (fields with kinds and labels,
// filters, rights, validation, defaults, tooltips, stamp columns, custom
// actions), its record matrix and its record table with the filtered data
// source. Applies incoming changes from other users and moves message
// records through sent, delivered and read.
//
// Owns its definition, matrix, table view and data source; refers to its
// host (the workspace, seen as Q3SheetHost) without owning it. The form
// (window, controls, commands) is built on the interface thread; incoming
// changes are applied there too.
#pragma once

#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/Status.h"
#include "sheets/Q3FieldDefinition.h"

#include <vector>

class NSButton;
class NSNotification;
class NSNumber;
class NSTableView;
class NSView;
class NSWindow;
class Q3KeyedArrays;
class Q3Matrix;
class Q3SheetForm;
class Q3TableDataSource;
class Q3SheetHost;

class Q3Sheet : public NSObject {
    QEL_CLASS(Q3Sheet, NSObject)
public:
    Q3Sheet();
    ~Q3Sheet() override;

    static Ref<Q3Sheet> sheetWithArray_workspace(NSArray* list, Q3SheetHost* workspace) {
        return alloc()->initWithArray_workspace(list, workspace);
    }
    // Reads the entries in order, then loads the matrix, makes the table
    // view and its data source, sorts by the first field and filters. An
    // entry shorter than its form, an unknown kind or a source naming no
    // sheet is a configuration error: one log line naming the sheet and the
    // entry (through the workspace), the entry skipped. Without a
    // name entry the sheet has no matrix and shows nothing.
    Ref<Q3Sheet> initWithArray_workspace(NSArray* list, Q3SheetHost* workspace);

    // ---- definition ----

    NSString* name() const { return name_.get(); }
    NSString* title() const { return title_.get(); }
    // The declared fields in declaration order (hidden ones included).
    const std::vector<Q3FieldDefinition>& fieldDefinitions() const { return definitions_; }
    // The definition of a declared field, or nothing.
    const Q3FieldDefinition* definitionOfField(NSString* field) const;
    // The same as positional lists (name, kind, arguments...), as the
    // stored formats write them.
    NSMutableArray* fields() const { return fields_.get(); }
    NSMutableDictionary* fieldLabels() const { return fieldLabels_.get(); }
    NSMutableDictionary* hiddenFields() const { return hiddenFields_.get(); }
    NSMutableSet* inView() const { return inView_.get(); }
    Q3KeyedArrays* filters() const { return filters_.get(); }
    Q3KeyedArrays* referenceFilters() const { return referenceFilters_.get(); }
    Q3KeyedArrays* dateFilters() const { return dateFilters_.get(); }
    Q3KeyedArrays* validation() const { return validation_.get(); }
    Q3KeyedArrays* accessRights() const { return accessRights_.get(); }
    Q3KeyedArrays* access() const { return access_.get(); }
    // Action descriptions: (label, class name, selector name, parameters
    // or the null marker).
    NSMutableArray* actions() const { return actions_.get(); }
    // The right each action needs, by label, from actionright entries.
    NSMutableDictionary* actionRights() const { return actionRights_.get(); }
    NSMutableDictionary* defaultValues() const { return defaultValues_.get(); }
    NSMutableDictionary* toolTips() const { return toolTips_.get(); }
    NSString* filterCurrentUser() const { return filterCurrentUser_.get(); }
    bool readOwn() const { return readOwn_; }
    bool createdInView() const { return createdInView_; }
    bool creatorInView() const { return creatorInView_; }
    bool modifiedInView() const { return modifiedInView_; }
    bool modifierInView() const { return modifierInView_; }
    [[nodiscard]] bool isAdminType() const { return adminType_; }
    [[nodiscard]] bool isFullyInitialized() const { return fullyInitialized_; }
    // The records (and the table below), read first when still waiting.
    Q3Matrix* matrix() const {
        ensureRecords();
        return matrix_.get();
    }
    // The matrix as it stands, its records perhaps still waiting: for the
    // host that reads them.
    Q3Matrix* waitingMatrix() const { return matrix_.get(); }
    // Reads the records, sorts them by the first field and filters the
    // table, as construction does unless the host asked for later; once.
    void loadRecords();
    // True while the records wait for loadRecords.
    [[nodiscard]] bool recordsPending() const { return recordsPending_; }
    Q3SheetHost* workspace() const { return workspace_; }

    // The positional list of a declared field, or nothing.
    NSArray* specificationOfField(NSString* field) const;
    // The kind's word of a declared field ("string", ...), or nothing.
    NSString* kindOfField(NSString* field) const;

    // True when the sheet keeps its own records (no source).
    [[nodiscard]] bool isPrimary() const;
    // The own name when primary, else the name of the sheet owning the
    // source matrix (one step).
    NSString* primarySourceName() const;

    // ---- rights ----

    // The role names of the restrict entries for the right; empty when none.
    Ref<NSMutableSet> rolesForAction(NSString* right) const;
    [[nodiscard]] bool isRestrictedForAction(NSString* right) const;
    // The right an action needs on this sheet: the actionright entry of its
    // label, else "update". Without a description (no such action
    // configured) "update" too.
    NSString* rightForAction(NSArray* description) const;
    // The first action description of that class, or nothing.
    NSArray* actionOfClass(const char* className) const;
    // True when the current user holds the action's right on this sheet
    // (by the ladder of rights); false without a workspace.
    [[nodiscard]] bool currentUserMayRunAction(NSArray* description) const;
    // Who may use the action, for its disabled button's tooltip and for
    // messages: the right, the sheet's title and the roles giving it.
    Ref<NSString> whoMayRunAction(NSArray* description) const;
    // The current user's role word as a level: manager 4, editor 3, author
    // 2, depositor 1, else 0 (0 without a workspace).
    int currentUserRole() const;

    // ---- table ----

    // The record table; logs "sheet table view is nil!" and yields nothing
    // when there is none.
    NSTableView* sheetTableView() const;
    NSTableView* tableView() const {
        ensureRecords();
        return tableView_.get();
    }
    Q3TableDataSource* tableDataSource() const {
        ensureRecords();
        return dataSource_.get();
    }
    // Replaces the table's data source (the form makes a fresh one).
    void setTableDataSource(Q3TableDataSource* dataSource);
    // A new data source with the sheet's filters, not yet filtered.
    Ref<Q3TableDataSource> makeTableDataSource() const;
    // When the form has been built: filters again and reloads the table
    // (the form then selects again the record it shows).
    void refresh();
    // How many records the table shows that the user has not seen yet.
    [[nodiscard]] int numberOfUnseenShownRecords() const;
    // Posts "Q3SheetSeenNotification" (object: the sheet) after a refresh
    // or a record marked seen, for counts of unseen records.
    void postSeenMayHaveChanged();
    // refresh, then every other sheet of the workspace: after a change of
    // records that other sheets may show.
    void refreshWithTheOthers();

    // ---- form view and commands (Q3SheetForm does the work) ----

    // The sheet's form, made on first use.
    Q3SheetForm* form();
    // The form when one was made, else nothing.
    Q3SheetForm* currentForm() const { return form_.get(); }
    void show();
    void prepare(NSNumber* show);
    void show(NSView* host);
    void rowSelected(NSNotification* notification);
    void newAction();
    void newAction(NSNumber* refill);
    void save();
    void remove();
    void customAction(NSObject* button);
    void columnAction(NSObject* column);
    void setFullyInitialized(bool built) { fullyInitialized_ = built; }
    void setWindow(NSWindow* window);

    // Whether the current user may save the row (-1: deposit a new record;
    // else update, or update own when the user created the record) or
    // remove it (remove, or remove own for the creator), as the form
    // enables Save and Remove. False without a workspace.
    [[nodiscard]] bool currentUserCanSaveRow(int row) const;
    [[nodiscard]] bool currentUserCanRemoveRow(int row) const;
    // False when the field's access entries name roles and the current user
    // has none of them (the form disables such a control).
    [[nodiscard]] bool currentUserMayChangeField(NSString* field) const;

    // ---- incoming changes ----

    void updateFields_ofObject(NSArray* fieldNames, NSMutableDictionary* record) {
        (void)updateFields_ofObject_remote(fieldNames, record, false);
    }
    // Applies an incoming "set": the named fields are merged into the local
    // copy by their versions (Q3FieldVersions; fields without a version are
    // written when the incoming record has a value), or the record itself
    // is appended when the sheet holds none; committed without
    // synchronisation; the record becomes unseen and the tables refresh. A
    // change for a record deleted here is not applied: its edits join the
    // record's tombstone. When a store fails the sheet is as before and the
    // failure returned (the change is not applied).
    [[nodiscard]] Status updateFields_ofObject_remote(NSArray* fieldNames,
                                                      NSMutableDictionary* record, bool remote);
    // Applies an incoming "delete" as from a peer without versions.
    [[nodiscard]] Status updateDeletionOfObjectWithId(NSString* recordId) {
        return updateDeletionOfObjectWithId_contents(recordId, nullptr);
    }
    // Applies an incoming "delete" with its contents ("version", "base",
    // "modifier", "modified"; all may be absent): the tombstone is kept
    // first, then the record removed; an unknown identifier changes nothing
    // but the tombstone and the refresh. Fails, removing nothing, when the
    // tombstone cannot be stored; a failed store is returned as above.
    [[nodiscard]] Status updateDeletionOfObjectWithId_contents(NSString* recordId,
                                                               NSDictionary* contents);

    // ---- message hooks: act only when primarySourceName is "message" ----

    void didSelectRow(NSNumber* row);
    void willStoreRow(NSNumber* row);
    void didReceiveDelta(NSMutableDictionary* record);
    // A message that arrived for the current user is marked delivered (the
    // receipt goes back), then "Q3MessageArrivedNotification" is posted
    // with the record as its object.
    void didProcessDelta(NSMutableDictionary* record);

    // ---- form state (the form view builds on these) ----

    int activeRow() const { return activeRow_; }
    void setActiveRow(int row) { activeRow_ = row; }
    bool ignoreRowSelection() const { return ignoreRowSelection_; }
    NSWindow* window() const { return window_.get(); }
    NSMutableArray* guiObjects() const { return guiObjects_.get(); }
    NSMutableDictionary* fieldControls() const { return fieldControls_.get(); }
    NSMutableDictionary* referenceObjects() const { return referenceObjects_.get(); }
    NSMutableDictionary* actionInfos() const { return actionInfos_.get(); }
    Q3Matrix* source() const { return source_.get(); }

    // A failure of a command of this sheet (a receipt that could not be
    // stored, a push the queue refused): the user sees it in an alert.
    // Nothing for success.
    void reportFailure(const Status& failure) const;

private:
    void readEntry(NSArray* entry);
    void readName(NSArray* entry);
    void readField(NSArray* entry);
    // Reports the entry to the workspace (or the log without one); the
    // caller skips it.
    void configurationError(NSArray* entry, const char* problem);
    // Reports actionright entries whose label names no action.
    void checkActionRights();
    // Element i of the entry as a word, or nothing.
    static NSString* wordAt(NSArray* entry, uint32_t i);
    static NSArray* listAt(NSArray* entry, uint32_t i);
    void refreshAfterIncoming();
    bool isMessageSheet() const;
    bool isAddressedToCurrentUser(NSDictionary* record) const;
    Ref<NSString> currentUserId() const;

    Ref<NSString> name_;
    Ref<NSString> title_;
    Ref<NSMutableArray> fields_;
    std::vector<Q3FieldDefinition> definitions_;
    Ref<NSWindow> window_;
    Ref<NSTableView> tableView_;
    Ref<NSMutableArray> guiObjects_;
    Ref<NSMutableDictionary> fieldControls_;
    Ref<NSMutableDictionary> referenceObjects_;
    Ref<NSMutableDictionary> fieldLabels_;
    Ref<NSMutableDictionary> hiddenFields_;
    Ref<NSMutableDictionary> actionInfos_;
    Ref<NSMutableSet> inView_;
    Ref<Q3Matrix> matrix_;
    int32_t activeRow_ = -1;
    Q3SheetHost* workspace_ = nullptr; // not owned
    Ref<Q3KeyedArrays> validation_;
    Ref<Q3KeyedArrays> accessRights_;
    Ref<Q3KeyedArrays> filters_;
    Ref<Q3KeyedArrays> referenceFilters_;
    Ref<Q3KeyedArrays> dateFilters_;
    Ref<Q3KeyedArrays> access_;
    Ref<NSMutableArray> actions_;
    bool adminType_ = false;
    Ref<NSButton> newButton_;
    Ref<NSButton> saveButton_;
    Ref<NSButton> removeButton_;
    bool ignoreRowSelection_ = false;
    bool createdInView_ = false;
    bool creatorInView_ = false;
    bool modifiedInView_ = false;
    bool modifierInView_ = false;
    Ref<NSString> filterCurrentUser_;
    Ref<NSMutableDictionary> defaultValues_;
    bool readOwn_ = false;
    bool fullyInitialized_ = false;
    bool recordsPending_ = false;
    // Reading the records on first use does not change what the sheet is.
    void ensureRecords() const {
        if (recordsPending_) const_cast<Q3Sheet*>(this)->loadWaitingRecords();
    }
    void loadWaitingRecords();
    Ref<NSMutableDictionary> toolTips_;
    Ref<Q3Matrix> source_;
    Ref<NSMutableDictionary> actionRights_;

    Ref<Q3TableDataSource> dataSource_;
    Ref<NSString> sourceName_; // from a source entry, until name is read
    Ref<Q3SheetForm> form_;
};
