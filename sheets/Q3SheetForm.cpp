/*
 * Builds a sheet's form and carries out its commands. show makes the controls once and registers
 * them in the sheet's maps, where the other methods find them by field name. The record shown is
 * held by id, no id standing for a new record, and its row is looked up afresh because rows move.
 * Loading a record remembers both the control values and the stored values; from these save tells
 * the user's changes from those that arrived meanwhile. While selecting_ is set, rowSelected
 * ignores selection changes, since the form is making them itself.
 */
#include "sheets/Q3SheetForm.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNotification.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "foundation/TextValues.h"
#include "sheets/Q3FieldKind.h"
#include "sheets/Q3KeyedArrays.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3RecordEditor.h"
#include "sheets/Q3ReferenceKind.h"
#include "sheets/Q3SearchBar.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetDelegate.h"
#include "sheets/Q3SheetHost.h"
#include "sheets/Q3SimpleDataSource.h"
#include "sheets/Q3TableDataSource.h"
#include "sheets/Q3Wrapper.h"
#include "ui/NSAlert.h"
#include "ui/NSApplication.h"
#include "ui/NSButton.h"
#include "ui/NSPopUpButton.h"
#include "ui/NSScrollView.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableHeaderCell.h"
#include "ui/NSTableView.h"
#include "ui/NSTextField.h"
#include "ui/NSView.h"
#include "ui/NSWindow.h"

#include <algorithm>
#include <string>
#include <string_view>

// The strings are the selector names that buttons, column headers and the notification center
// send, so they must match the SELNAME texts used below. show and newAction are overloaded; each
// cast picks the overload that fits the selector's argument count.
QEL_DEFINE_CLASS(
    Q3SheetForm,
    QEL_METHOD("show", static_cast<void (Q3SheetForm::*)()>(&Q3SheetForm::show))
        QEL_METHOD("show:", static_cast<void (Q3SheetForm::*)(NSView*)>(&Q3SheetForm::show))
            QEL_METHOD("rowSelected:", &Q3SheetForm::rowSelected)
                QEL_METHOD("newAction",
                           static_cast<void (Q3SheetForm::*)()>(&Q3SheetForm::newAction))
                    QEL_METHOD("save", &Q3SheetForm::save)
                        QEL_METHOD("remove", &Q3SheetForm::remove)
                            QEL_METHOD("customAction:", &Q3SheetForm::customAction)
                                QEL_METHOD("columnAction:", &Q3SheetForm::columnAction)
                                    QEL_METHOD("useConflictValue:", &Q3SheetForm::useConflictValue)
                                        QEL_METHOD("keepShownValue:", &Q3SheetForm::keepShownValue))

namespace {

// Action descriptions may be shorter than four entries, or no array at all; both give nullptr here
// instead of an access past the end.
NSObject* elementAt(NSArray* list, uint32_t i) {
    return list && i < list->count() ? list->objectAtIndex(i) : nullptr;
}

// A configuration word, or the words of a sub-list joined with blanks.
Ref<NSString> textOfWord(NSObject* word) {
    Ref<NSString> text = TextValues::wordsOf(word);
    return text ? text : NSString::string();
}

// Keys look like "owner-0", "owner-1" and so on. fillChoiceList numbers them from 0 without gaps
// and relies on that when it clears them.
Ref<NSString> referenceKey(NSString* field, int index) {
    return NSString::stringWithFormat("%s-%d", field->UTF8String(), index);
}

NSString* recordIdOf(NSDictionary* record) {
    return TextValues::textIn(record, "__recordId");
}

// Two absent values count as equal, an absent and a present one as different. The change and clash
// checks depend on this for empty fields.
bool sameValue(NSObject* a, NSObject* b) {
    if (!a || !b) return a == b;
    return a->isEqual(b);
}

// Unlike sameValue, two absent texts are not the same. An absent id therefore does not match the
// absent id of a new record.
bool sameText(NSString* a, NSString* b) {
    return a && b && a->isEqualToString(b);
}

// The localised text with its "%s" replaced by the argument, without
// handing a table text to printf as a format.
Ref<NSString> replacePlaceholder(NSString* text, NSString* argument) {
    // Replaces the first "%s" and leaves later ones alone: "Save %s?" with "Members" becomes "Save
    // Members?". A text without the placeholder comes back unchanged, and an absent argument
    // leaves a gap.
    std::string out = text ? text->UTF8String() : "";
    size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, argument ? argument->UTF8String() : "");
    return NSString::stringWithStdString(std::move(out));
}

Ref<NSString> stampText(NSObject* value) {
    // A record without the stamp (one written elsewhere) shows nothing.
    if (!value || value == NSNull::null()) return NSString::string();
    // Dates use qelDescription, the same form newAction uses for the stamps of a new record, so
    // both look alike in the form.
    if (auto* date = as<NSDate>(value)) return date->qelDescription();
    return value->description();
}

// A time to the minute, as the short conflict line shows it.
std::string minuteText(NSDate* date) {
    // Cuts the last three characters when they begin with a colon. An absent date gives an empty
    // text.
    std::string text = date ? date->qelDescription()->stdString() : std::string();
    // "21.12.2026 08:25:01" -> "21.12.2026 08:25"
    if (text.size() > 3 && text[text.size() - 3] == ':') text.resize(text.size() - 3);
    return text;
}

// A field's value as the conflict line shows it.
std::string valueText(NSObject* value) {
    // An absent value and a stored null read the same to the user, as the localised word for
    // empty.
    if (!value || value == NSNull::null()) return LocalizedString("conflict_empty")->stdString();
    if (auto* date = as<NSDate>(value)) return date->qelDescription()->stdString();
    return value->description()->stdString();
}

// Calls visit(field, control) for every declared field that has a control
// in the form, in declaration order.
template <class Visit> void forEachControlledField(Q3Sheet* sheet, Visit&& visit) {
    // The control is looked up in the sheet's map at each visit, so before the form is built
    // nothing is visited. Hidden fields are passed over too, because buildField registers no
    // control for them.
    for (const Q3FieldDefinition& field : sheet->fieldDefinitions())
        if (auto* control = as<NSControl>(sheet->fieldControls()->objectForKey(field.name())))
            visit(field, control);
}

Ref<NSString> emptyText() {
    return NSString::string();
}

} // namespace

Q3SheetForm::Q3SheetForm() = default;
Q3SheetForm::~Q3SheetForm() = default;

// The sheet is set before anything else can be asked of the form; labels_ and actionInstances_ are
// created here so that later code can use them without a null check.
Ref<Q3SheetForm> Q3SheetForm::initWithSheet(Q3Sheet* sheet) {
    sheet_ = sheet;
    labels_ = NSMutableDictionary::dictionary();
    actionInstances_ = NSMutableArray::array();
    return Ref<Q3SheetForm>(this);
}

Q3SheetHost* Q3SheetForm::workspace() const {
    return sheet_ ? sheet_->workspace() : nullptr;
}

NSTableView* Q3SheetForm::table() const {
    return sheet_ ? sheet_->tableView() : nullptr;
}

NSControl* Q3SheetForm::controlForField(NSString* field) const {
    return sheet_ && field ? as<NSControl>(sheet_->fieldControls()->objectForKey(field)) : nullptr;
}

NSTextField* Q3SheetForm::labelForField(NSString* field) const {
    return field ? as<NSTextField>(labels_->objectForKey(field)) : nullptr;
}

// Turns the remembered id into the present matrix row. Sorting, removals and arriving changes can
// move a record, so a row number must not be kept across them. Returns -1 for a new record and
// when there is no matrix.
int Q3SheetForm::shownRow() const {
    if (!shownRecordId_ || !sheet_ || !sheet_->matrix()) return -1;
    return sheet_->matrix()->rowForRecordId(shownRecordId_);
}

// ---- views ----

void Q3SheetForm::show() {
    prepare(true);
}

// Builds the window at the first call; later calls just bring it to the front if asked. With show
// false the window and its form are made but stay off the screen.
void Q3SheetForm::prepare(bool show) {
    if (!sheet_) return;
    if (!window_) {
        // The list is emptied before the form is built because addButton and the row builders
        // append their controls to it.
        sheet_->guiObjects()->removeAllObjects();
        window_ = NSWindow::alloc()->initWithContentRect_styleMask_backing_defer(
            MakeRect(55, 55, 850, 680), 1, 2, true);
        window_->setTitle(sheet_->title());
        delegate_ = Q3SheetDelegate::alloc()->initWithSheet(sheet_);
        window_->setDelegate(delegate_);
        sheet_->setWindow(window_);
        this->show(window_->contentView());
        // Runs after the form has put the table into the window, so the table gets its place from
        // the window's size before it is first shown.
        delegate_->layoutWindow(window_);
        if (show) window_->orderFront(nullptr);
        return;
    }
    if (show) window_->makeKeyAndOrderFront(nullptr);
}

// Makes a 100 by 25 button, adds it to the host and to the sheet's list of controls. A null
// shortcut leaves out both keys and tooltip; out, when given, receives the button.
void Q3SheetForm::addButton(NSView* host, float x, float y, NSString* title, SEL action,
                            Ref<NSButton>* out, const Shortcut* shortcut) {
    Ref<NSButton> button = NSButton::alloc()->initWithFrame(MakeRect(x, y, 100, 25));
    button->setTitle(title);
    if (shortcut) {
        Ref<NSString> keys = NSString::stringWithUTF8String(shortcut->keys);
        button->setShortcut(keys, shortcut->whileFocusIn);
        // The tooltip names the keys: "Saves the record shown (Ctrl+S)".
        button->setToolTip(
            LocalizedStringWith(shortcut->tipKey, {keys->stdString()}));
    }
    button->setBezelStyle(1);
    // The toolkit calls the sheet by name; the sheet hands the command here.
    button->setTarget(sheet_);
    button->setAction(action);
    host->addSubview(button);
    sheet_->guiObjects()->addObject(button);
    if (out) *out = button;
}

void Q3SheetForm::show(NSView* host) {
    // The form needs a host, a matrix and a table before it can start. Returning before built_ is
    // set lets a later call try again.
    if (!host || !sheet_ || !sheet_->matrix() || !table()) return;
    if (built_) {
        LogMessage("form of sheet '%s' is built already", sheet_->name()->UTF8String());
        return;
    }
    // Set before the controls are made: editor() and reloadTable consult the form while it is
    // still being filled further down.
    built_ = true;
    // fillChoiceList reads this flag on a referenced sheet and filters that sheet's records itself
    // as long as the flag is not set.
    sheet_->setFullyInitialized(true);
    float height = host->bounds().size.height;

    const Shortcut keys[] = {{kNewKeys, nullptr, "tip_new"},
                             {kSaveKeys, nullptr, "tip_save"},
                             // Delete belongs to the text being edited, but in the table.
                             {kRemoveKeys, table(), "tip_remove"}};
    addButton(host, 10, height - 30, LocalizedString("bt_new"), SELNAME("newAction"), &newButton_,
              &keys[0]);
    addButton(host, 115, height - 30, LocalizedString("bt_save"), SELNAME("save"), &saveButton_,
              &keys[1]);
    addButton(host, 220, height - 30, LocalizedString("bt_remove"), SELNAME("remove"),
              &removeButton_, &keys[2]);
    NSMutableArray* actions = sheet_->actions();
    // A description holds the title at 0, the class name at 1, the selector name at 2 and the
    // parameters at 3. Buttons stand 105 apart starting at x 330, so the third one is at 330 + 210
    // = 540.
    for (uint32_t i = 0; actions && i < actions->count(); ++i) {
        auto* description = as<NSArray>(actions->objectAtIndex(i));
        Ref<NSButton> button;
        addButton(host, 330 + 105 * static_cast<float>(i), height - 30,
                  textOfWord(elementAt(description, 0)), SELNAME("customAction:"), &button);
        // The button is the key. customAction and updateActionButtons get from a button to its
        // description through this map, so a button without a description does nothing when
        // clicked.
        if (description) sheet_->actionInfos()->setObject_forKey(description, button);
    }
    updateActionButtons();

    NSTableView* tableView = table();
    host->addSubview(tableView);
    // This must stay the first column: rowSelected clears the seen mark by writing to column 0.
    Ref<NSTableColumn> seen = NSTableColumn::alloc()->initWithIdentifier(NSSTR("_seen_"));
    seen->headerCell()->setStringValue(emptyText());
    seen->setWidth(20);
    tableView->addTableColumn(seen);
    // "!" marks a record holding concurrent edits that lost.
    Ref<NSTableColumn> conflict = NSTableColumn::alloc()->initWithIdentifier(NSSTR("_conflict_"));
    conflict->headerCell()->setStringValue(emptyText());
    conflict->setWidth(20);
    tableView->addTableColumn(conflict);

    // The fields, stamps and conflict rows scroll below the buttons when
    // the window is too small for them; they keep the host's coordinates.
    fieldsView_ = NSScrollView::alloc()->initWithFrame(MakeRect(0, 0, kFieldsWidth, height - 30));
    host->addSubview(fieldsView_);
    NSView* fieldsHost = fieldsView_.get();

    Ref<NSMutableSet> roles;
    // Without a workspace roles stays null, and fields restricted to certain roles are then
    // disabled.
    if (workspace()) roles = workspace()->rolesForCurrentUser();
    // buildField moves offset down by the height each kind of field asks for, so afterwards it
    // tells where the stamp rows begin.
    int offset = kFirstOffset;
    NSControl* firstText = nullptr;
    NSControl* lastText = nullptr;
    for (const Q3FieldDefinition& field : sheet_->fieldDefinitions())
        buildField(fieldsHost, field, height, &offset, roles, &lastText, &firstText);
    // Closes the chain that buildField made, so that moving on from the last typed field leads
    // back to the first.
    if (lastText && firstText) lastText->setNextResponder(firstText);

    addStampColumns();
    addStampRows(fieldsHost, height, offset);
    // The four stamp rows stand 20 apart, the last at offset + 60, so the first conflict row
    // starts 18 below it.
    addConflictRows(fieldsHost, height, offset + 78);

    // The sheet is the observer, not the form, and the last argument limits the notifications to
    // this table.
    NSNotificationCenter::defaultCenter()->addObserver_selector_name_object(
        sheet_, SELNAME("rowSelected:"), NSSTR("NSTableViewSelectionDidChangeNotification"),
        tableView);

    Ref<Q3TableDataSource> dataSource = sheet_->makeTableDataSource();
    // The data source must be in place before reloadTable, which returns without doing anything
    // when the sheet has none.
    sheet_->setTableDataSource(dataSource);
    reloadTable();
    // The search strip above the table, and the table's column widths.
    Q3SearchBar::attachToSheet_host(sheet_, host);

    // Fills the form as a new record, with refill false because prepareControl has just set the
    // controls up. It also records the baselines that changedValues compares against.
    newAction(false);
    // newAction enables Save for a user who may deposit. It is switched off again until the user
    // picks a record or asks for a new one, which also makes hasUnsavedChanges answer false until
    // then.
    saveButton_->setEnabled(false);
    removeButton_->setEnabled(false);
    // updateButtonsForRow does not touch the New button, so this decision stays when another
    // record is selected.
    if (!workspace() || !workspace()->currentUserCanDeposit(sheet_)) newButton_->setEnabled(false);
}

// Makes the table column, the label and the control of one field, and moves offset down for the
// next. lastText and firstText carry the chain of typed fields from call to call.
void Q3SheetForm::buildField(NSView* host, const Q3FieldDefinition& definition, float height,
                             int* offset, NSMutableSet* roles, NSControl** lastText,
                             NSControl** firstText) {
    NSString* field = definition.name();
    // A hidden field gets no column, label or control. The form therefore neither reads a value
    // for it on saving nor offers its conflicts.
    if (sheet_->hiddenFields()->objectForKey(field)) return;
    const Q3FieldKind& kind = definition.behaviour();
    auto* label = as<NSString>(sheet_->fieldLabels()->objectForKey(field));
    if (!label) label = field;

    if (sheet_->inView()->member(field)) {
        // The column's identifier is the field name; columnAction takes it from there to sort by.
        Ref<NSTableColumn> column = NSTableColumn::alloc()->initWithIdentifier(field);
        column->headerCell()->setStringValue(label);
        column->headerCell()->setTarget(sheet_);
        column->headerCell()->setAction(SELNAME("columnAction:"));
        table()->addTableColumn(column);
    }

    // Offsets count down from the top while y counts up from the bottom: height 650 and offset 100
    // give y 550.
    float y = height - static_cast<float>(*offset);
    Ref<NSTextField> labelField = NSTextField::alloc()->initWithFrame(MakeRect(10, y, 100, 20));
    labelField->setStringValue(label);
    labelField->setEditable(false);
    labelField->setBordered(false);
    host->addSubview(labelField);
    sheet_->guiObjects()->addObject(labelField);
    labels_->setObject_forKey(labelField, field);

    // The kind gets a one-line frame and a tall one. Both have the same upper edge, since y + 20
    // equals y - 100 + 120, so either lines up with the label.
    Ref<NSControl> control =
        kind.makeControl(MakeRect(120, y, 200, 20), MakeRect(120, y - 100, 200, 120));
    if (!control) return;

    auto* tip = as<NSString>(sheet_->toolTips()->objectForKey(field));
    control->setToolTip(tip);
    NSArray* allowed = definition.access();
    // No list of roles, or an empty one, leaves the field open to everybody. Otherwise one
    // matching role is enough.
    if (allowed && allowed->count() > 0) {
        bool granted = false;
        for (NSObject* role : *allowed)
            granted = granted || (roles && roles->member(role));
        if (!granted) {
            control->setEnabled(false);
            // A disabled field says why, after its own tooltip.
            std::string why =
                LocalizedStringWith("field_roles_tooltip",
                                 {allowed->componentsJoinedByString(NSSTR(", "))->stdString()})
                    ->stdString();
            control->setToolTip(NSString::stringWithStdString(
                tip && tip->byteLength() > 0 ? tip->stdString() + " - " + why : why));
        }
    }
    // Registered before prepareControl is called, because that call gets the form and
    // controlForField finds controls through this map.
    sheet_->fieldControls()->setObject_forKey(control, field);
    host->addSubview(control);
    *offset += kind.advance();

    kind.prepareControl(*this, definition, control);
    // Typed controls are linked in declaration order. Others, for which isTyped is false, are
    // skipped by the chain.
    if (kind.isTyped()) {
        if (*lastText) (*lastText)->setNextResponder(control);
        if (!*firstText) *firstText = control;
        *lastText = control;
    }
}

// Adds a column for each stamp the sheet wants in its table. Since this runs after the fields have
// been built, the stamp columns come behind the field columns.
void Q3SheetForm::addStampColumns() {
    struct Stamp {
        bool shown;
        NSString* identifier;
        const char* key;
    };
    const Stamp stamps[] = {{sheet_->createdInView(), NSSTR("__created"), "created"},
                            {sheet_->modifiedInView(), NSSTR("__modified"), "modified"},
                            {sheet_->creatorInView(), NSSTR("__creator"), "creator"},
                            {sheet_->modifierInView(), NSSTR("__modifier"), "modifier"}};
    for (const Stamp& stamp : stamps) {
        if (!stamp.shown) continue;
        Ref<NSTableColumn> column = NSTableColumn::alloc()->initWithIdentifier(stamp.identifier);
        column->headerCell()->setStringValue(LocalizedString(stamp.key));
        // Stamp columns sort like field columns: columnAction receives the header's column and
        // uses its identifier, such as "__created", as the field name.
        column->headerCell()->setTarget(sheet_);
        column->headerCell()->setAction(SELNAME("columnAction:"));
        table()->addTableColumn(column);
    }
}

// Places four read-only rows of label and value below the last field, 20 apart. With height 650
// and offset 400 they are at y 250, 230, 210 and 190.
void Q3SheetForm::addStampRows(NSView* host, float height, int offset) {
    struct Row {
        const char* key;
        NSString* field;
    };
    const Row rows[] = {{"creator", NSSTR("__creator")},
                        {"created", NSSTR("__created")},
                        {"modifier", NSSTR("__modifier")},
                        {"modified", NSSTR("__modified")}};
    for (int i = 0; i < 4; ++i) {
        float y = height - static_cast<float>(offset + 20 * i);
        Ref<NSTextField> label = NSTextField::alloc()->initWithFrame(MakeRect(10, y, 100, 20));
        label->setStringValue(LocalizedString(rows[i].key));
        Ref<NSTextField> value = NSTextField::alloc()->initWithFrame(MakeRect(120, y, 200, 20));
        for (NSTextField* made : {label.get(), value.get()}) {
            made->setEditable(false);
            made->setBordered(false);
            host->addSubview(made);
            sheet_->guiObjects()->addObject(made);
        }
        labels_->setObject_forKey(label, rows[i].field);
        // The value is registered under the stamp's key, so showStamp can find it through
        // controlForField like any field control.
        sheet_->fieldControls()->setObject_forKey(value, rows[i].field);
    }
}

// Makes a fixed number of hidden rows once; showConflicts fills and reveals as many as it needs.
// The same index in the three lists belongs to the same row.
void Q3SheetForm::addConflictRows(NSView* host, float height, int offset) {
    conflictTexts_ = NSMutableArray::array();
    useButtons_ = NSMutableArray::array();
    keepButtons_ = NSMutableArray::array();
    for (int i = 0; i < kConflictRows; ++i) {
        // A row takes a text 20 high with buttons 23 high under it, together 43, so a spacing of
        // 50 leaves 7 between rows.
        float y = height - static_cast<float>(offset + 50 * i);
        Ref<NSTextField> text = NSTextField::alloc()->initWithFrame(MakeRect(10, y, 310, 20));
        text->setHidden(true);
        host->addSubview(text);
        text->setEditable(false);
        text->setBordered(false);
        sheet_->guiObjects()->addObject(text);
        conflictTexts_->addObject(text);
        struct Button {
            float x;
            const char* key;
            SEL action;
            NSMutableArray* into;
        };
        const Button buttons[] = {
            {10, "bt_usevalue", SELNAME("useConflictValue:"), useButtons_.get()},
            {165, "bt_keepmine", SELNAME("keepShownValue:"), keepButtons_.get()}};
        for (const Button& b : buttons) {
            Ref<NSButton> button = NSButton::alloc()->initWithFrame(MakeRect(b.x, y - 23, 150, 23));
            button->setTitle(LocalizedString(b.key));
            button->setBezelStyle(1);
            // These buttons call the form itself, unlike those made by addButton, which go through
            // the sheet.
            button->setTarget(this);
            button->setAction(b.action);
            button->setHidden(true);
            host->addSubview(button);
            sheet_->guiObjects()->addObject(button);
            b.into->addObject(button);
        }
    }
}

// Answers nullptr before the rows are made and for an index outside them; the two button getters
// below do the same, and showConflicts leaves out a row that has no text.
NSTextField* Q3SheetForm::conflictText(int i) const {
    return conflictTexts_ && i >= 0 && uint32_t(i) < conflictTexts_->count()
               ? as<NSTextField>(conflictTexts_->objectAtIndex(uint32_t(i)))
               : nullptr;
}

NSButton* Q3SheetForm::useValueButton(int i) const {
    return useButtons_ && i >= 0 && uint32_t(i) < useButtons_->count()
               ? as<NSButton>(useButtons_->objectAtIndex(uint32_t(i)))
               : nullptr;
}

NSButton* Q3SheetForm::keepMineButton(int i) const {
    return keepButtons_ && i >= 0 && uint32_t(i) < keepButtons_->count()
               ? as<NSButton>(keepButtons_->objectAtIndex(uint32_t(i)))
               : nullptr;
}

// Looks the writer up in the sheet named "user". Without that sheet or the record the id itself is
// shown, so the conflict line still names a writer.
Ref<NSString> Q3SheetForm::writerName(const std::string& uniqueId) const {
    Q3Sheet* users = workspace() ? workspace()->sheetNamed("user") : nullptr;
    NSDictionary* user = users && users->matrix()
                             ? users->matrix()->objectWithRecordId(std::string_view(uniqueId))
                             : nullptr;
    if (!user) return NSString::stringWithStdString(uniqueId);
    auto part = [&](const char* key) {
        NSObject* value = user->objectForStringKey(key);
        return value ? value->description()->stdString() : std::string();
    };
    // A missing first or last name leaves a blank at one end, which trim removes: "" and "Lee"
    // give "Lee".
    return NSString::stringWithStdString(part("firstName") + " " + part("lastName"))->trim();
}

// Fills the conflict rows from the record; a null record hides them all. shownConflicts_ is
// rebuilt here, so references into it do not survive this call.
void Q3SheetForm::showConflicts(NSDictionary* record) {
    shownConflicts_.clear();
    if (record) {
        for (Q3FieldVersions::Conflict& c : Q3FieldVersions::conflictsOfRecord(record))
            // Only fields the user sees here can be settled here.
            if (controlForField(c.field)) shownConflicts_.push_back(std::move(c));
    }
    // Conflicts beyond the available rows wait. Once one is settled the list is built again, and
    // the next can take the free row.
    if (shownConflicts_.size() > size_t(kConflictRows)) shownConflicts_.resize(kConflictRows);
    // The right to save the row is asked once for the record, the right to change a field
    // separately for each conflict below. Without both the conflict can be read but its buttons
    // are disabled.
    bool mayChange = record && sheet_->currentUserCanSaveRow(shownRow());
    for (int i = 0; i < kConflictRows; ++i) {
        bool used = size_t(i) < shownConflicts_.size();
        NSTextField* text = conflictText(i);
        if (!text) continue;
        if (used) {
            const Q3FieldVersions::Conflict& c = shownConflicts_[size_t(i)];
            auto* label = as<NSString>(sheet_->fieldLabels()->objectForKey(c.field));
            text->setStringValue(
                LocalizedStringWith("conflict_other",
                                 {(label ? label : c.field.get())->stdString(), valueText(c.value),
                                  writerName(c.writer)->stdString(), minuteText(c.modified)}));
        }
        text->setHidden(!used);
        bool settable = used && mayChange &&
                        sheet_->currentUserMayChangeField(shownConflicts_[size_t(i)].field);
        for (NSButton* button : {useValueButton(i), keepMineButton(i)}) {
            button->setHidden(!used);
            button->setEnabled(settable);
        }
    }
}

// Finds the row by the button's identity. A button whose row holds no conflict at the moment gives
// -1, so callers may index shownConflicts_ with any other result.
int Q3SheetForm::conflictRowOf(NSObject* button, NSMutableArray* buttons) const {
    for (uint32_t i = 0; buttons && i < buttons->count(); ++i)
        if (buttons->objectAtIndex(i) == button)
            return size_t(i) < shownConflicts_.size() ? int(i) : -1;
    return -1;
}

bool Q3SheetForm::useConflictValue(NSObject* button) {
    int i = conflictRowOf(button, useButtons_);
    if (i < 0) return false;
    // Copied: settling the field fills the rows afresh.
    Q3FieldVersions::Conflict taken = shownConflicts_[size_t(i)];
    return settleField(taken.field, taken.value);
}

// Settles with what the control holds now, including text typed but not yet saved. An emptied
// control gives no value, which settleField stores as a null.
bool Q3SheetForm::keepShownValue(NSObject* button) {
    int i = conflictRowOf(button, keepButtons_);
    if (i < 0) return false;
    Ref<NSString> field = shownConflicts_[size_t(i)].field;
    const Q3FieldDefinition* definition = sheet_->definitionOfField(field);
    if (!definition) return false;
    Ref<NSObject> shown = valueOfControl(*definition);
    return settleField(field, shown);
}

// Stores one field of the shown record at once, without saving what was typed in other fields.
// Returns false when the record is gone, the user lacks the right or the store reports a failure.
bool Q3SheetForm::settleField(NSString* field, NSObject* value) {
    // Holds its own reference, because showConflicts below empties the list the field name may
    // have come from.
    Ref<NSString> keep(field);
    int row = shownRow();
    if (row < 0 || !sheet_->currentUserCanSaveRow(row) || !sheet_->currentUserMayChangeField(keep))
        return false;
    Ref<NSMutableDictionary> change = NSMutableDictionary::dictionary();
    change->setObject_forKey(value ? value : static_cast<NSObject*>(NSNull::null()), keep);
    Ref<NSString> stored;
    Status result = editor()->store(shownRecordId_, change, &stored, true);
    if (!result.ok()) alertFailure(result);
    NSMutableDictionary* record = sheet_->matrix()->objectWithRecordId(shownRecordId_);
    // An id in stored means the record was written even if result is a failure, so the form must
    // still catch up with it. Without an id nothing changed and the form stays as it is.
    if (!stored || !record) return false;
    // The field shows what it holds now; what the user typed elsewhere stays.
    const Q3FieldDefinition* definition = sheet_->definitionOfField(keep);
    NSObject* held = record->objectForKey(keep);
    Ref<NSObject> showing;
    if (definition) {
        showFieldValue(*definition, controlForField(keep), held);
        showing = valueOfControl(*definition);
    }
    // Both baselines move on for this field alone. It no longer counts as changed by the user,
    // while unsaved text in other fields still does.
    if (showing)
        loadedValues_->setObject_forKey(showing, keep);
    else
        loadedValues_->removeObjectForKey(keep);
    if (held)
        loadedRecord_->setObject_forKey(held, keep);
    else
        loadedRecord_->removeObjectForKey(keep);
    // A change to a field touches who modified the record and when; the creation stamps stay as
    // shown.
    for (NSString* stamp : {NSSTR("__modifier"), NSSTR("__modified")})
        showStamp(stamp, record->objectForKey(stamp));
    showConflicts(record);
    if (result.ok()) {
        auto* label = as<NSString>(sheet_->fieldLabels()->objectForKey(keep));
        tell(LocalizedStringWith("conflict_settled",
                              {(label ? label : keep.get())->stdString(), valueText(held)}));
    }
    return result.ok();
}

// Gives the record behind one choice of a reference field. The index is the item's position in the
// pop-up or list, so it holds until fillChoiceList runs again.
NSDictionary* Q3SheetForm::choiceRecord(NSString* field, int index) const {
    if (!sheet_ || !field || index < 0) return nullptr;
    return as<NSDictionary>(sheet_->referenceObjects()->objectForKey(referenceKey(field, index)));
}

// Rebuilds the items of a pop-up or list and, in step with them, the records they stand for. When
// the referenced sheet is not found the choices end up empty.
void Q3SheetForm::fillChoiceList(const Q3FieldDefinition& definition) {
    NSString* field = definition.name();
    NSControl* control = controlForField(field);
    if (!control) return;
    auto* popUp = as<NSPopUpButton>(control);
    auto* list = as<NSTableView>(control);
    auto* items = list ? as<Q3SimpleDataSource>(list->dataSource()) : nullptr;
    if (popUp) popUp->removeAllItems();
    if (items) items->removeAllItems();
    NSMutableDictionary* references = sheet_->referenceObjects();
    // Removes the old records by counting up to the first absent key, which works because the keys
    // have no gaps. Otherwise a shorter new list would leave old records behind its end.
    for (int i = 0;; ++i) {
        Ref<NSString> key = referenceKey(field, i);
        if (!references->objectForKey(key)) break;
        references->removeObjectForKey(key);
    }

    NSString* sheetName = definition.referencedSheet();
    Q3SheetHost* space = workspace();
    auto* referenced =
        space && sheetName ? as<Q3Sheet>(space->sheets()->objectForKey(sheetName)) : nullptr;
    Q3TableDataSource* source = referenced ? referenced->tableDataSource() : nullptr;
    // A sheet without a form never filters again by itself; its shown
    // records would be those of the start.
    if (source && !referenced->isFullyInitialized()) source->filter();
    if (source) {
        NSArray* displayFields = definition.displayFields();
        Ref<NSMutableArray> records = source->allObjectsFiltered();
        std::vector<Ref<Q3Wrapper>> wrapped;
        wrapped.reserve(records ? records->count() : 0);
        for (NSObject* record : *records)
            wrapped.push_back(Q3Wrapper::wrapperWithObject_value(
                record, Q3ReferenceKind::displayTextOfRecord_displayFields(as<NSDictionary>(record),
                                                                           displayFields)));
        // Orders the choices by their display text. Records with equal texts keep the order in
        // which the data source gave them.
        std::stable_sort(wrapped.begin(), wrapped.end(), [](const auto& a, const auto& b) {
            return b->compareWithWrapper(a.get()) == 1;
        });
        int index = 0;
        for (const Ref<Q3Wrapper>& item : wrapped) {
            auto* title = as<NSString>(item->value());
            if (popUp) popUp->addItemWithTitle(title);
            if (items) items->addAnItem(title);
            // The index grows with each item added, so the item at position 2 belongs to the key
            // ending in "-2". choiceRecord depends on this match.
            references->setObject_forKey(item->object(), referenceKey(field, index++));
        }
    }
    if (list) {
        // A reload brings back the row last clicked, even when the chosen
        // items were replaced since; a list filled afresh has none chosen.
        list->setSelectedRow(-1);
        list->reloadData();
    }
}

// ---- selection ----

void Q3SheetForm::rowSelected(NSNotification*) {
    // Selection changes made by the form, or while the sheet asks to ignore them, must not load a
    // record: that would overwrite what the user is typing.
    if (!built_ || selecting_ || sheet_->ignoreRowSelection()) return;
    Q3TableDataSource* source = sheet_->tableDataSource();
    Q3Matrix* matrix = sheet_->matrix();
    if (!source || !matrix) return;
    int tableRow = table()->selectedRow();
    // The table shows a filtered view, so its row numbers differ from those of the matrix.
    // translateIndex goes from table to matrix, translateIndexReversely the other way.
    int row = source->translateIndex(tableRow);
    NSMutableDictionary* record = matrix->objectInRow(row);
    if (!record) return;
    // Keeps the id beyond the question below, as saving can move rows and leave both row and
    // record out of date.
    Ref<NSString> chosen(recordIdOf(record));
    // Clicking the record already shown asks nothing. For another one the user first decides about
    // unsaved changes.
    if (!sameText(chosen, shownRecordId_) && hasUnsavedChanges()) {
        if (!mayLeaveRecord()) {
            // The user stays on the record being edited.
            selecting_ = true;
            selectShownRow();
            selecting_ = false;
            return;
        }
        // Saving reloads and selects the record saved: go where the user
        // clicked.
        row = chosen ? matrix->rowForRecordId(chosen) : -1;
        record = matrix->objectInRow(row);
        if (!record) return;
        int wanted = source->translateIndexReversely(row);
        selecting_ = true;
        if (table()->selectedRow() != wanted) table()->setSelectedRow(wanted);
        selecting_ = false;
    }
    sheet_->setActiveRow(row);
    shownRecordId_ = recordIdOf(record);
    // The hook may commit (a message becomes read); keep the record alive.
    Ref<NSMutableDictionary> held(record);
    // Holds the old stamp object so that the comparison after the hook is against an object that
    // still exists.
    Ref<NSObject> modified(record->objectForKey(NSSTR("__modified")));
    sheet_->didSelectRow(NSNumber::numberWithInt(row));
    NSObject* modifiedNow = record->objectForKey(NSSTR("__modified"));
    // Compares the objects themselves, not their values: a different object means the stamp was
    // set anew, even if it reads the same.
    if (modifiedNow != modified.get()) {
        // The hook stored the record: show its new values everywhere.
        reloadTable();
        if (workspace()) workspace()->refreshSheetsExceptThisOne(sheet_);
    }
    // The hook and the reload can both move the record or remove it, so the row is looked up again
    // by id.
    row = shownRow();
    if (row < 0) return;
    matrix->markAsSeen_rowIndex(true, row);
    int shownTableRow = source->translateIndexReversely(row);
    // Empties the one cell directly, which spares a reload of the table. A record that the filter
    // hides has no table row, and the cell is left alone.
    if (shownTableRow >= 0) table()->setCellText_row_column(emptyText(), shownTableRow, 0);
    sheet_->postSeenMayHaveChanged();
    updateButtonsForRow(row);
    // Loading comes last, so the controls and the baselines take the record's values after the
    // hook has run.
    loadRecord(matrix->objectInRow(row));
}

// Row -1 stands for a new record: the sheet is still asked whether it may be saved, but there is
// nothing to remove.
void Q3SheetForm::updateButtonsForRow(int row) {
    if (saveButton_) saveButton_->setEnabled(sheet_->currentUserCanSaveRow(row));
    if (removeButton_) removeButton_->setEnabled(row >= 0 && sheet_->currentUserCanRemoveRow(row));
    updateActionButtons();
}

// Asks afresh for each action whether the user may run it. A disabled button explains in its
// tooltip who may; an allowed one has its tooltip cleared.
void Q3SheetForm::updateActionButtons() {
    for (Ref<NSMutableArray> buttons = sheet_->actionInfos()->allKeys(); NSObject * o : *buttons) {
        auto* button = as<NSButton>(o);
        auto* description = as<NSArray>(sheet_->actionInfos()->objectForKey(o));
        if (!button || !description) continue;
        bool allowed = sheet_->currentUserMayRunAction(description);
        button->setEnabled(allowed);
        button->setToolTip(allowed ? nullptr : sheet_->whoMayRunAction(description).get());
    }
}

void Q3SheetForm::showStamp(NSString* key, NSObject* value) {
    // Before the form is built there is no display for the stamp, and nothing happens.
    if (auto* display = controlForField(key)) display->setStringValue(stampText(value));
}

// Shows the record in all controls and starts a new comparison for unsaved changes. What was typed
// before is lost, so callers settle that first.
void Q3SheetForm::loadRecord(NSDictionary* record) {
    if (!record) return;
    for (NSString* stamp :
         {NSSTR("__creator"), NSSTR("__created"), NSSTR("__modifier"), NSSTR("__modified")})
        showStamp(stamp, record->objectForKey(stamp));
    forEachControlledField(sheet_, [&](const Q3FieldDefinition& field, NSControl* control) {
        showFieldValue(field, control, record->objectForKey(field.name()));
    });
    // Must follow the filling of the controls, since it reads their values back as the baseline.
    // Done earlier, the previous record's values would count as the baseline and every difference
    // as a change by the user.
    rememberLoaded(record);
    showConflicts(record);
}

void Q3SheetForm::showFieldValue(const Q3FieldDefinition& field, NSControl* control,
                                 NSObject* value) {
    if (control) field.behaviour().showValue(*this, field, control, value);
}

// Filters again, redraws and puts the selection back on the record shown. selecting_ keeps
// rowSelected from loading that record over unsaved text; it is a plain flag and is false on
// return, whatever it was before.
void Q3SheetForm::reloadTable() {
    Q3TableDataSource* source = sheet_->tableDataSource();
    if (!source || !table()) return;
    selecting_ = true;
    source->filter();
    table()->reloadData();
    selectShownRow();
    selecting_ = false;
}

// Callers set selecting_ around this, as it changes the table's selection. When the filter hides
// the record, the table has no selection but the form goes on showing it.
void Q3SheetForm::selectShownRow() {
    Q3TableDataSource* source = sheet_->tableDataSource();
    int row = shownRow();
    int wanted = row >= 0 ? source->translateIndexReversely(row) : -1;
    // A new record has no id, so a reload leaves the active row and the buttons as newAction set
    // them.
    if (shownRecordId_) {
        sheet_->setActiveRow(row);
        if (row < 0) {
            // The record shown was removed elsewhere: nothing left to save.
            if (saveButton_) saveButton_->setEnabled(false);
            if (removeButton_) removeButton_->setEnabled(false);
        }
    }
    NSTableView* tableView = table();
    if (tableView->selectedRow() == wanted) return;
    tableView->setSelectedRow(-1);
    if (wanted >= 0) tableView->setSelectedRow(wanted);
}

// Updates the table and the conflict rows but not the field controls, so typed text survives. The
// baselines stay too, and save can later notice values that arrived in the meantime.
void Q3SheetForm::refresh() {
    if (!built_) return;
    reloadTable();
    // A change that arrived may have brought or settled a conflict.
    int row = shownRow();
    showConflicts(row >= 0 ? sheet_->matrix()->objectInRow(row) : nullptr);
}

// ---- record commands ----

void Q3SheetForm::newAction() {
    newAction(true);
}

// Turns the form to a new, unsaved record. refill is passed on to each kind of field with its
// starting value. Unsaved text is replaced without a question; newRecord is the way that asks
// first.
void Q3SheetForm::newAction(bool refill) {
    if (!sheet_) return;
    sheet_->setActiveRow(-1);
    // From here on save takes the absent id as the sign to store a new record with all its values.
    shownRecordId_ = nullptr;
    Q3SheetHost* space = workspace();
    if (removeButton_) removeButton_->setEnabled(false);
    if (saveButton_) saveButton_->setEnabled(space && space->currentUserCanDeposit(sheet_));

    Ref<NSString> user = space ? space->currentUserId() : Ref<NSString>();
    Ref<NSString> now = NSDate::date()->qelDescription();
    showStamp(NSSTR("__creator"), user);
    showStamp(NSSTR("__modifier"), user);
    showStamp(NSSTR("__created"), now);
    showStamp(NSSTR("__modified"), now);

    Ref<NSMutableDictionary> fresh = editor()->newRecordValues();
    auto showStart = [&](const Q3FieldDefinition& field, NSControl* control) {
        field.behaviour().showNewValue(*this, field, control, fresh->objectForKey(field.name()),
                                       refill);
    };
    forEachControlledField(sheet_, showStart);
    // The starting values become the baseline, so a new record the user has not touched has no
    // unsaved changes.
    rememberLoaded(nullptr);
    showConflicts(nullptr);
    if (table()) {
        selecting_ = true;
        table()->setSelectedRow(-1);
        selecting_ = false;
    }
}

// Made at the first use and then kept. The fillable fields are set again at each call once the
// form is built; before that the editor is left without such a limit from here.
Q3RecordEditor* Q3SheetForm::editor() {
    if (!editor_) editor_ = Q3RecordEditor::editorWithSheet(sheet_);
    if (built_) {
        // The user can fill exactly the fields that have a control here.
        Ref<NSMutableSet> shown = NSMutableSet::set();
        forEachControlledField(sheet_, [&](const Q3FieldDefinition& field, NSControl*) {
            shown->addObject(field.name());
        });
        editor_->setFillableFields(shown);
    }
    return editor_.get();
}

// Returns false after telling the user what is wrong. save passes the values of all controls, not
// just the changed ones, so unchanged fields are checked as well.
bool Q3SheetForm::validate(NSDictionary* values) {
    Ref<NSString> invalid = editor()->validationError(values);
    if (!invalid) return true;
    Ref<NSAlert> alert = NSAlert::
        alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
            LocalizedString("validation_error"), nullptr, nullptr, nullptr, invalid);
    alert->runModal();
    return false;
}

void Q3SheetForm::alertFailure(const Status& failure) {
    NSAlert::
        alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
            LocalizedString("error"), nullptr, nullptr, nullptr,
            NSString::stringWithStdString(failure.message()))
            ->runModal();
}

// Keeps two baselines. loadedValues_ is read back from the controls, so that changedValues
// compares like with like; loadedRecord_ keeps the stored values, against which arrived changes
// are recognised. It is a dictionary of its own, so entries replaced in the record later do not
// alter it.
void Q3SheetForm::rememberLoaded(NSDictionary* record) {
    loadedValues_ = valuesFromControls();
    loadedRecord_ = NSMutableDictionary::dictionary();
    if (record) loadedRecord_->addEntriesFromDictionary(record);
}

// Compares the controls' values with those read just after loading. A field loaded as "A" that now
// reads "B" gives an entry "B"; an emptied one gives a null, which tells the store to clear it; an
// untouched one gives no entry.
Ref<NSMutableDictionary> Q3SheetForm::changedValues(NSDictionary* current) {
    Ref<NSMutableDictionary> changes = NSMutableDictionary::dictionary();
    forEachControlledField(sheet_, [&](const Q3FieldDefinition& definition, NSControl*) {
        NSString* field = definition.name();
        // A field the user may not change is no change of his, whatever its
        // control holds: every other copy would refuse it.
        if (!sheet_->currentUserMayChangeField(field)) return;
        NSObject* now = current->objectForKey(field);
        NSObject* before = loadedValues_ ? loadedValues_->objectForKey(field) : nullptr;
        if (sameValue(now, before)) return;
        changes->setObject_forKey(now ? now : static_cast<NSObject*>(NSNull::null()), field);
    });
    return changes;
}

// Looks for fields that both the user and somebody else changed since loading. Loaded "A", typed
// "B" and arrived "C" is a clash; an arrived "A" or "B" is not. The first button keeps the user's
// values, any other answer takes the clashing fields out of changes.
void Q3SheetForm::settleChangesMadeMeanwhile(NSMutableDictionary* changes, NSDictionary* record) {
    if (!record || !loadedRecord_) return;
    Ref<NSMutableArray> clashing = NSMutableArray::array();
    std::string listed;
    forEachControlledField(sheet_, [&](const Q3FieldDefinition& definition, NSControl*) {
        NSString* field = definition.name();
        NSObject* mine = changes->objectForKey(field);
        if (!mine) return;
        // The null that marks an emptied field is turned back into an absent value, so it equals a
        // field the record no longer holds.
        if (mine == NSNull::null()) mine = nullptr;
        NSObject* arrived = record->objectForKey(field);
        if (sameValue(arrived, loadedRecord_->objectForKey(field)) || sameValue(arrived, mine))
            return;
        clashing->addObject(field);
        auto* label = as<NSString>(sheet_->fieldLabels()->objectForKey(field));
        if (!listed.empty()) listed += ", ";
        listed +=
            (label ? label : field)->stdString() + " (" + stampText(arrived)->stdString() + ")";
    });
    if (clashing->count() == 0) return;
    Ref<NSAlert> alert = NSAlert::
        alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
            LocalizedString("changedmeanwhile"), NSSTR("OK"), NSSTR("Cancel"), nullptr,
            replacePlaceholder(LocalizedString("changedmeanwhile_text"),
                               NSString::stringWithStdString(listed)));
    if (alert->runModal() == 1) return;
    // The arrived values stay as they are.
    for (NSObject* field : *clashing)
        changes->removeObjectForKey(field);
}

// Reads the value through the field's kind. No control and an empty control both can end in no
// value, which callers treat alike.
Ref<NSObject> Q3SheetForm::valueOfControl(const Q3FieldDefinition& field) {
    NSControl* control = controlForField(field.name());
    return control ? field.behaviour().valueOfControl(*this, field, control) : Ref<NSObject>();
}

Ref<NSMutableDictionary> Q3SheetForm::valuesFromControls() {
    Ref<NSMutableDictionary> values = NSMutableDictionary::dictionary();
    forEachControlledField(sheet_, [&](const Q3FieldDefinition& field, NSControl*) {
        Ref<NSObject> value = valueOfControl(field);
        // Empty fields get no entry at all, so an absent key means empty to validation and
        // comparison.
        if (value) values->setObject_forKey(value, field.name());
    });
    return values;
}

// Hands the values to the editor; a null recordId means a new record. stored receives the record's
// id even when the result is a failure, if the record itself was written. save relies on that
// difference.
Status Q3SheetForm::storeValues_recordId(NSDictionary* values, NSString* recordId,
                                         Ref<NSString>* stored) {
    if (!sheet_ || !sheet_->matrix() || !values) return Status::Error("the sheet keeps no records");
    Ref<NSString> id;
    Status result = editor()->store(recordId, values, &id);
    // The row is looked up after storing, since a new record has no row before and a changed one
    // may have moved.
    if (id) sheet_->setActiveRow(sheet_->matrix()->rowForRecordId(id));
    if (stored) *stored = id;
    return result;
}

// Brings the sheet's own table up to date when there is a form, then the other sheets, whose
// reference choices or tables may show the same records.
void Q3SheetForm::finishChange() {
    if (built_) reloadTable();
    if (workspace()) workspace()->refreshSheetsExceptThisOne(sheet_);
}

// Checks the record and the rights, validates, stores and shows the result, in that order. Returns
// true only when everything succeeded; mayLeaveRecord uses this to decide whether the user may go
// on.
bool Q3SheetForm::save() {
    if (!sheet_ || !sheet_->matrix()) return false;
    int row = -1;
    if (shownRecordId_) {
        row = shownRow();
        if (row < 0) {
            LogMessage("record %s of sheet '%s' no longer exists; nothing saved",
                       shownRecordId_->UTF8String(), sheet_->name()->UTF8String());
            return false;
        }
    }
    // For a new record row is still -1, and the sheet answers for that case too.
    if (!sheet_->currentUserCanSaveRow(row)) return false;
    Ref<NSMutableDictionary> current = valuesFromControls();
    if (!validate(current)) return false;
    Ref<NSMutableDictionary> changes = current;
    // An existing record gets only the fields the user changed, so values that arrived for other
    // fields are not overwritten. A new one is stored with everything the controls hold.
    if (shownRecordId_) {
        changes = changedValues(current);
        // The question may take a while: the record may change again.
        settleChangesMadeMeanwhile(changes, sheet_->matrix()->objectInRow(row));
        // If the record was removed while the question was open, storing is given up and the typed
        // text stays in the form.
        if (shownRow() < 0) return false;
    }
    Ref<NSString> stored;
    Status result = storeValues_recordId(changes, shownRecordId_, &stored);
    if (!result.ok()) {
        alertFailure(result);
        // Not stored: the form keeps what the user typed. Stored but not
        // queued: the record is saved here, the form moves on.
        if (!stored) return false;
    }
    // The user sees what was saved.
    showStoredRecord(stored);
    if (result.ok()) tell(LocalizedString("saved"));
    return result.ok();
}

// Remembers the message even when there is no application or hint field to show it.
void Q3SheetForm::tell(NSString* message) {
    lastMessage_ = message;
    NSApplication* app = NSApplication::shared();
    if (NSTextField* hint = app ? app->hintField() : nullptr) hint->setStringValue(message);
}

// Makes the stored record the one shown and reloads its values, which resets the baselines so that
// nothing counts as unsaved. Without an id, or when the record is not in the matrix, the form
// turns to a new record.
void Q3SheetForm::showStoredRecord(NSString* recordId) {
    Ref<NSString> id(recordId);
    Q3Matrix* matrix = sheet_->matrix();
    int row = id && matrix ? matrix->rowForRecordId(id) : -1;
    if (row < 0) {
        newAction();
        return;
    }
    shownRecordId_ = id;
    sheet_->setActiveRow(row);
    if (built_ && table()) {
        // The form moves the selection itself here; loading follows below, so rowSelected must not
        // start it a second time.
        selecting_ = true;
        selectShownRow();
        selecting_ = false;
    }
    updateButtonsForRow(row);
    loadRecord(matrix->objectInRow(row));
}

// Save being disabled means there is nothing the user could store, so no question is asked about
// it. The same holds for a record that was removed while it was shown.
bool Q3SheetForm::hasUnsavedChanges() {
    if (!built_ || !saveButton_ || !saveButton_->isEnabled()) return false;
    if (shownRecordId_ && shownRow() < 0) return false;
    return changedValues(valuesFromControls())->count() > 0;
}

// Asks what to do with unsaved changes and tells whether the form may turn to something else. An
// answer of 1 saves, -1 discards, and any other keeps the user where he is.
bool Q3SheetForm::mayLeaveRecord() {
    if (!hasUnsavedChanges()) return true;
    Ref<NSAlert> alert =
        NSAlert::alertWithMessageText_firstButton_secondButton_thirdButton_informativeText(
            LocalizedString("unsaved"), LocalizedString("bt_save"), LocalizedString("bt_discard"),
            LocalizedString("bt_cancel"),
            replacePlaceholder(LocalizedString("unsaved_text"), sheet_->title()));
    switch (alert->runModal()) {
    case 1:
        // A failed save answers false, so the typed text is not lost by moving on.
        return save();
    case -1: {
        // What was typed goes; the form shows what is stored.
        int row = shownRow();
        if (shownRecordId_ && row >= 0)
            loadRecord(sheet_->matrix()->objectInRow(row));
        else
            newAction();
        return true;
    }
    default:
        return false;
    }
}

void Q3SheetForm::newRecord() {
    if (mayLeaveRecord()) newAction();
}

// Removes the record shown after a question. Row and rights are checked both before and after it,
// because either can change while it is open.
bool Q3SheetForm::remove() {
    Q3Matrix* matrix = sheet_ ? sheet_->matrix() : nullptr;
    if (!matrix || !shownRecordId_) return false;
    // The question is about this record, whatever the user selects while
    // it is open.
    Ref<NSString> asked(shownRecordId_);
    int row = matrix->rowForRecordId(asked);
    if (row < 0 || !sheet_->currentUserCanRemoveRow(row)) return false;
    Ref<NSAlert> alert = NSAlert::
        alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
            LocalizedString("removing"), NSSTR("OK"), NSSTR("Cancel"), nullptr,
            LocalizedString("areyousure"));
    if (alert->runModal() != 1) return false;
    // Changes from others may have arrived while the question was open.
    row = matrix->rowForRecordId(asked);
    if (row < 0 || !sheet_->currentUserCanRemoveRow(row)) return false;
    // The editor refreshes the tables; the form follows what it shows.
    Status result = editor()->removeRecord(asked);
    if (!result.ok()) alertFailure(result);
    // The matrix decides, not the status: if the record is still there nothing was removed. If it
    // is gone despite a failure, the form must still let go of it.
    if (matrix->rowForRecordId(asked) >= 0) return false;
    // The user may have selected another record during the question; in that case the form keeps
    // showing that one.
    bool stillShown = sameText(shownRecordId_, asked);
    if (stillShown) shownRecordId_ = nullptr;
    if (stillShown) newAction();
    if (result.ok()) tell(LocalizedString("removed"));
    return result.ok();
}

// Runs the action belonging to the button: an object of the configured class is made and called
// with a row number and the matrix. Each obstacle on the way is logged or told to the user, and
// nothing is run.
void Q3SheetForm::customAction(NSObject* button) {
    if (!sheet_ || !button) return;
    auto* description = as<NSArray>(sheet_->actionInfos()->objectForKey(button));
    Q3TableDataSource* source = sheet_->tableDataSource();
    if (!description || !source) return;
    // Rights are read afresh: they may have changed since the form was built.
    if (!sheet_->currentUserMayRunAction(description)) {
        LogMessage("action '%s' of sheet '%s' refused: %s",
                   textOfWord(elementAt(description, 0))->UTF8String(),
                   sheet_->name()->UTF8String(),
                   sheet_->whoMayRunAction(description)->UTF8String());
        return;
    }
    NSObject* parameters = elementAt(description, 3);
    // A configured null counts as no parameters, the same as an entry that is not there.
    if (parameters == NSNull::null()) parameters = nullptr;
    auto* className = as<NSString>(elementAt(description, 1));
    auto* selectorName = as<NSString>(elementAt(description, 2));
    Class* cls = className ? ClassFromString(className) : nullptr;
    if (!cls || !cls->canAlloc() || !selectorName) {
        LogMessage("action class '%s' is not available; nothing done",
                   className ? className->UTF8String() : "");
        return;
    }
    Ref<NSObject> action = cls->alloc();
    // The two colons stand for two arguments: a configured "exportRows" becomes the selector
    // "exportRows::", called with the row and the argument built below.
    SEL selector =
        SelectorFromString(NSString::stringWithFormat("%s::", selectorName->UTF8String()));
    if (!action->respondsToSelector(selector)) {
        LogMessage("action class '%s' does not answer %s::; nothing done", className->UTF8String(),
                   selectorName->UTF8String());
        return;
    }
    // The record shown comes first. If there is none, the table's selection is used, translated to
    // a matrix row.
    int row = shownRow();
    if (row < 0 && table()->selectedRow() >= 0)
        row = source->translateIndex(table()->selectedRow());
    // An action on the whole sheet (export, import) runs on an empty one too.
    static const SEL wholeSheet = Selector::named("actsOnWholeSheet");
    if (row < 0 && !action->respondsToSelector(wholeSheet)) {
        tell(LocalizedString("select_record_first"));
        return;
    }
    // Without parameters the action gets the matrix itself, with them an array of the matrix at 0
    // and the parameters at 1.
    Ref<NSObject> argument(static_cast<NSObject*>(sheet_->matrix()));
    if (parameters)
        argument = Ref<NSObject>(NSArray::arrayWithObjects({sheet_->matrix(), parameters}));
    // The form keeps a reference, so the action object outlives this call, for instance when it
    // still has a window open.
    actionInstances_->addObject(action);
    action->performSelector_withObject_withObject(selector, NSNumber::numberWithInt(row), argument);
}

// Sorts the matrix itself, not just the table's view, so matrix rows change for everybody using
// them. finishChange then reloads the table, which finds the shown record again by its id and sets
// the active row to its new place.
void Q3SheetForm::columnAction(NSObject* column) {
    auto* tableColumn = as<NSTableColumn>(column);
    auto* field = tableColumn ? as<NSString>(tableColumn->identifier()) : nullptr;
    if (!field || !sheet_ || !sheet_->matrix()) return;
    sheet_->matrix()->sortByField(field);
    finishChange();
}
