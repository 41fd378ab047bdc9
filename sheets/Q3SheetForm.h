// Q3SheetForm: the form view and the record commands of one sheet: builds
// the buttons, the labels and one control per field next to the sheet's
// table (into a tab page or the sheet's own window), loads the selected
// record into the controls, and runs New, Save, Remove, the custom actions
// and the column sort.
//
// The form holds the record it shows by identifier, not by row: a sort, an
// incoming new record or an incoming deletion can move rows under it, and
// Save and Remove then still act on the record shown (or do nothing when it
// is gone). The sheet owns its form; the form refers to the sheet and owns
// its buttons, labels and controls (also entered in the sheet's guiObjects
// and fieldControls). Interface thread only.
#pragma once

#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "foundation/Status.h"
#include "sheets/Q3FieldDefinition.h"
#include "sheets/Q3FieldVersions.h"

#include <string>
#include <vector>

class NSButton;
class NSControl;
class NSMutableSet;
class NSScrollView;
class NSNotification;
class NSTableView;
class NSTextField;
class NSView;
class NSWindow;
class Q3Sheet;
class Q3SheetDelegate;
class Q3RecordEditor;
class Q3SheetHost;

class Q3SheetForm : public NSObject {
    QEL_CLASS(Q3SheetForm, NSObject)
public:
    Q3SheetForm();
    ~Q3SheetForm() override;

    static Ref<Q3SheetForm> formWithSheet(Q3Sheet* sheet) { return alloc()->initWithSheet(sheet); }
    Ref<Q3SheetForm> initWithSheet(Q3Sheet* sheet);

    // ---- views ----

    // prepare(true).
    void show();
    // Makes the sheet's own window (850 x 680 at 55, 55, titled with the
    // sheet's title, a Q3SheetDelegate for the sheet) and builds the form
    // into it the first time; shows, restores and focuses it when asked.
    void prepare(bool show);
    // Builds the buttons, the table and the field controls into host (once
    // per sheet: a second call logs and does nothing), then clears the form
    // for a new record. Nothing without a host or a matrix.
    void show(NSView* host);
    // Observer of the table's selection: loads the selected record, clears
    // its unseen mark and enables Save and Remove by rights. Nothing while
    // the sheet ignores row selection or the row is outside the table.
    void rowSelected(NSNotification* notification);
    // Filters and reloads the table, then selects again the table row of the
    // record shown (none when it is filtered out or gone), without loading
    // anything into the form. Nothing before show:.
    void refresh();

    // ---- record commands ----

    // True when the form holds values the user changed and could save.
    [[nodiscard]] bool hasUnsavedChanges();
    // Before the user leaves the record shown (another row, New, another
    // tab, Quit): with unsaved changes asks "Unsaved changes" with Save,
    // Discard and Cancel. Save saves (the answer is whether it stored),
    // Discard shows the record again as stored (or a fresh new record), and
    // Cancel answers false: the user stays. True without changes.
    bool mayLeaveRecord();
    // The New button: newAction once the user may leave the record.
    void newRecord();
    // newAction(true).
    void newAction();
    // Clears the form for a new record; refill fills the reference choice
    // lists again from the referenced sheets' shown records.
    void newAction(bool refill);
    // Validates the controls (the first empty "notempty" field gives the
    // validation alert and stops) and writes what the user changed: for a
    // new record every control, for the record shown only the controls
    // whose value differs from what the form loaded, so a field changed
    // meanwhile by another user keeps that value. Where the user changed a
    // field that also changed underneath since the record was loaded, an
    // alert names the fields with the values that arrived: OK keeps the
    // user's values, Cancel takes the arrived ones. Then willStoreRow:, a
    // commit with synchronisation and the refresh of the other sheets; the
    // record saved stays shown and selected. True when stored; false on a
    // validation failure, when
    // the user may not save, when the record shown no longer exists (one
    // log line) or when the store fails (an alert names the sheet and the
    // cause; the form keeps what was typed).
    bool save();
    // Asks "Removing" / "Are you sure?"; on OK removes the record shown,
    // commits with synchronisation, refreshes and clears the form. True
    // when removed; false for Cancel, a new record being entered, a missing
    // right, a record that no longer exists or a failed store (an alert).
    bool remove();
    // Runs the action of the button on the selected row (an instance of
    // the action class, sent the selector name + "::" with the row and the
    // matrix or (matrix, parameters)). Without a selected row only an
    // action that answers "actsOnWholeSheet" runs (with row -1); for any
    // other the hint line says to select a record. A class name that names
    // no class logs one line and does nothing.
    void customAction(NSObject* button);
    // Sorts the matrix by the column's identifier, reloads and refreshes
    // the other sheets; the form keeps its record and the selection follows
    // it.
    void columnAction(NSObject* column);

    // ---- conflicts of the record shown ----

    // Under the stamps the form lists, for the record shown, each value of
    // a field that lost against the one held (Q3FieldVersions), with its
    // writer and time, and two buttons: "Use this value" writes that value,
    // "Keep mine" writes the value the field shows. Either is a new edit of
    // the field, counted as changed even when equal, so its version settles
    // the conflict on every copy. Other fields the user is editing keep
    // what was typed. True when stored (a failed store gives the alert).
    bool useConflictValue(NSObject* button);
    bool keepShownValue(NSObject* button);
    static constexpr int kConflictRows = 3;
    // The line and the two buttons of conflict row i (hidden when unused).
    NSTextField* conflictText(int i) const;
    NSButton* useValueButton(int i) const;
    NSButton* keepMineButton(int i) const;

    // Writes values (field name -> value; absent fields untouched) into the
    // record with that identifier, or a new record when recordId is
    // nothing, through the sheet's editing path (Q3RecordEditor::store);
    // the identifier stored in *stored. Used by save and by the compose
    // window.
    [[nodiscard]] Status storeValues_recordId(NSDictionary* values, NSString* recordId,
                                              Ref<NSString>* stored);
    // The sheet's editing path, limited to the fields this form shows once
    // it is built.
    Q3RecordEditor* editor();

    // ---- state ----

    Q3Sheet* sheet() const { return sheet_; }
    bool isBuilt() const { return built_; }
    // The identifier of the record shown, or nothing for a new record.
    NSString* shownRecordId() const { return shownRecordId_.get(); }
    // The matrix row of the record shown, or -1 (new record, or gone).
    int shownRow() const;
    NSButton* newButton() const { return newButton_.get(); }
    NSButton* saveButton() const { return saveButton_.get(); }
    NSButton* removeButton() const { return removeButton_.get(); }
    // The control of a field (or of "__creator", "__created", "__modifier",
    // "__modified"), or nothing.
    NSControl* controlForField(NSString* field) const;
    NSTextField* labelForField(NSString* field) const;
    NSWindow* window() const { return window_.get(); }
    // The scrolling panel left of the table that holds the fields' labels
    // and controls, the stamps and the conflict rows.
    NSScrollView* fieldsView() const { return fieldsView_.get(); }
    static constexpr int kFieldsWidth = 330;
    // What the form last said in the hint line ("Saved.", ...), or nothing.
    NSString* lastMessage() const { return lastMessage_.get(); }
    // Says what happened in the hint line of the main window (and keeps it
    // as lastMessage).
    void tell(NSString* message);

    // The keys of New, Save and Remove (Remove while the table has the
    // keyboard focus), also named in the menus.
    static constexpr const char* kNewKeys = "Ctrl+N";
    static constexpr const char* kSaveKeys = "Ctrl+S";
    static constexpr const char* kRemoveKeys = "Del";

    // The running offset of the first field; each kind says its advance.
    static constexpr int kFirstOffset = 55;

    // ---- choice lists of the fields that refer to records ----

    // Fills the field's pop-up or list with the display texts of the
    // records the referenced sheet shows, sorted, and keeps each record
    // under its item's index. Empty when there is no such sheet.
    void fillChoiceList(const Q3FieldDefinition& field);
    // The record behind item index of the field's choice list, or nothing.
    NSDictionary* choiceRecord(NSString* field, int index) const;

private:
    Q3SheetHost* workspace() const;
    NSTableView* table() const;
    struct Shortcut {
        const char* keys;
        NSView* whileFocusIn;
        const char* tipKey; // the tooltip's text, "%s" the keys
    };
    void addButton(NSView* host, float x, float y, NSString* title, SEL action, Ref<NSButton>* out,
                   const Shortcut* shortcut = nullptr);
    void buildField(NSView* host, const Q3FieldDefinition& field, float height, int* offset,
                    NSMutableSet* roles, NSControl** lastText, NSControl** firstText);
    void addStampColumns();
    void addStampRows(NSView* host, float height, int offset);
    void loadRecord(NSDictionary* record);
    void showFieldValue(const Q3FieldDefinition& field, NSControl* control, NSObject* value);
    void addConflictRows(NSView* host, float height, int offset);
    // Fills the conflict rows from the record (none: all hidden).
    void showConflicts(NSDictionary* record);
    // Writes value (none: removes it) into the field of the record shown,
    // counted as changed, and shows it in the form.
    bool settleField(NSString* field, NSObject* value);
    int conflictRowOf(NSObject* button, NSMutableArray* buttons) const;
    // The name of the user with that unique id, else the id.
    Ref<NSString> writerName(const std::string& uniqueId) const;
    void showStamp(NSString* key, NSObject* value);
    bool validate(NSDictionary* values);
    // The fields the user changed since the record was loaded (the null
    // marker for a value cleared).
    Ref<NSMutableDictionary> changedValues(NSDictionary* current);
    // Asks about the fields of changes that also changed underneath; drops
    // those the user gives up.
    void settleChangesMadeMeanwhile(NSMutableDictionary* changes, NSDictionary* record);
    void alertFailure(const Status& failure);
    // What the controls and the record held when the form was filled.
    void rememberLoaded(NSDictionary* record);
    Ref<NSMutableDictionary> valuesFromControls();
    Ref<NSObject> valueOfControl(const Q3FieldDefinition& field);
    void updateButtonsForRow(int row);
    // Enables each action button whose right the current user holds; the
    // others are disabled with a tooltip saying who may use them.
    void updateActionButtons();
    void reloadTable();
    void selectShownRow();
    void finishChange();
    // Shows the stored record with that identifier, selected in the table.
    void showStoredRecord(NSString* recordId);

    Q3Sheet* sheet_ = nullptr; // not owned: the sheet owns the form
    Ref<NSWindow> window_;
    Ref<Q3SheetDelegate> delegate_;
    Ref<NSScrollView> fieldsView_;
    Ref<NSButton> newButton_;
    Ref<NSButton> saveButton_;
    Ref<NSButton> removeButton_;
    Ref<NSMutableDictionary> labels_;
    Ref<NSString> shownRecordId_;
    Ref<Q3RecordEditor> editor_;
    // The controls' values and the record's fields when it was loaded.
    Ref<NSMutableDictionary> loadedValues_;
    Ref<NSMutableDictionary> loadedRecord_;
    // The conflict rows and the conflicts they show, in row order.
    Ref<NSMutableArray> conflictTexts_;
    Ref<NSMutableArray> useButtons_;
    Ref<NSMutableArray> keepButtons_;
    std::vector<Q3FieldVersions::Conflict> shownConflicts_;
    // Actions run on a button stay alive as targets of their own windows.
    Ref<NSMutableArray> actionInstances_;
    Ref<NSString> lastMessage_;
    bool built_ = false;
    // True while the form moves the table's selection itself.
    bool selecting_ = false;
};
