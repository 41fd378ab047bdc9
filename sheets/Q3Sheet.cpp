/*
 * Turns a sheet's configuration list into fields, rights, filters and actions, and joins them to a
 * matrix of records, a table with its data source, and a form made on first use. Entries are read
 * in order, and the name entry makes the matrix, so what the matrix needs at its making has to
 * stand above it. User actions are handed to the form. Changes and deletions that come in are
 * checked against the tombstones, stored in a matrix transaction and then shown. On message
 * sheets, hooks around storing, receiving and selecting carry a record's status from sent through
 * delivered to read.
 */
#include "sheets/Q3Sheet.h"

#include "foundation/Functions.h"
#include "foundation/InstallationPath.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNotification.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSNull.h"
#include "foundation/NSNumber.h"
#include "foundation/TextValues.h"
#include "sheets/Q3FieldVersions.h"
#include "sheets/Q3KeyedArrays.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Rights.h"
#include "sheets/Q3SheetDelegate.h"
#include "sheets/Q3SheetForm.h"
#include "sheets/Q3SheetHost.h"
#include "sheets/Q3TableDataSource.h"
#include "sheets/Q3Tombstones.h"
#include "sheets/Q3VersionClock.h"
#include "sheets/Q3Wrapper.h"
#include "ui/NSAlert.h"
#include "ui/NSButton.h"
#include "ui/NSTableView.h"
#include "ui/NSView.h"
#include "ui/NSWindow.h"

#include <cerrno>
#include <cstdlib>

// The overloaded operations, picked for registration.
constexpr void (Q3Sheet::*kShow)() = &Q3Sheet::show;
constexpr void (Q3Sheet::*kShowIn)(NSView*) = &Q3Sheet::show;
constexpr void (Q3Sheet::*kNew)() = &Q3Sheet::newAction;
constexpr void (Q3Sheet::*kNewRefill)(NSNumber*) = &Q3Sheet::newAction;

QEL_DEFINE_CLASS(
    Q3Sheet,
    QEL_METHOD("refresh", &Q3Sheet::refresh) QEL_METHOD("updateFields:ofObject:",
                                                        &Q3Sheet::updateFields_ofObject)
        QEL_METHOD("updateDeletionOfObjectWithId:", &Q3Sheet::updateDeletionOfObjectWithId)
            QEL_METHOD("didSelectRow:", &Q3Sheet::didSelectRow) QEL_METHOD("willStoreRow:",
                                                                           &Q3Sheet::willStoreRow)
                QEL_METHOD("didReceiveDelta:", &Q3Sheet::didReceiveDelta)
                    QEL_METHOD("didProcessDelta:", &Q3Sheet::didProcessDelta)
                        QEL_METHOD("show", kShow) QEL_METHOD("prepare:", &Q3Sheet::prepare)
                            QEL_METHOD("show:", kShowIn) QEL_METHOD("rowSelected:",
                                                                    &Q3Sheet::rowSelected)
                                QEL_METHOD("newAction", kNew) QEL_METHOD("newAction:", kNewRefill)
                                    QEL_METHOD("save", &Q3Sheet::save)
                                        QEL_METHOD("remove", &Q3Sheet::remove)
                                            QEL_METHOD("customAction:", &Q3Sheet::customAction)
                                                QEL_METHOD("columnAction:", &Q3Sheet::columnAction))

namespace {

// The text test, under the short name the entries read best with.
constexpr auto is = &TextValues::isText;

// The words of a list (or a single word) joined with single blanks; nested
// lists give their words in order.
void appendWords(std::string& out, NSObject* item) {
    // Lists are walked depth first: ((a b) c) adds a, b and c in turn and gives "a b c". An empty
    // list adds nothing, not even a blank.
    if (auto* list = as<NSArray>(item)) {
        for (NSObject* o : *list)
            appendWords(out, o);
        return;
    }
    if (!item) return;
    // The blank goes before a word, and only once out holds text, so joining adds none at the
    // start or the end.
    if (!out.empty()) out += ' ';
    out += Q3Wrapper::textForm(item);
}

Ref<NSString> joinedWords(NSObject* item) {
    std::string out;
    appendWords(out, item);
    return NSString::stringWithStdString(std::move(out));
}

// The elements from index `from` on joined with single blanks.
Ref<NSString> joinedFrom(NSArray* entry, uint32_t from) {
    std::string out;
    for (uint32_t i = from; i < entry->count(); ++i)
        appendWords(out, entry->objectAtIndex(i));
    return NSString::stringWithStdString(std::move(out));
}

// The whole word has to be read as a number: "1.5" passes, while "1.5x" leaves text behind and "x"
// does not move end at all. A null or empty word is refused first.
bool isDecimalNumber(NSString* word) {
    if (!word || word->view().empty()) return false;
    const char* text = word->UTF8String();
    char* end = nullptr;
    errno = 0;
    (void)std::strtof(text, &end);
    return end && *end == '\0' && end != text;
}

// The least length of an entry, which readEntry checks before it takes elements by index; shape is
// the wording that goes into the error message.
struct EntryForm {
    const char* keyword;
    uint32_t minimum; // elements including the keyword
    const char* shape;
};

// The shortest form of every keyword that takes arguments.
constexpr EntryForm kForms[] = {
    {"source", 2, "(source S)"},
    {"name", 2, "(name N)"},
    {"type", 2, "(type admin)"},
    {"validate", 3, "(validate F R)"},
    {"default", 3, "(default F V)"},
    {"tooltip", 2, "(tooltip F W...)"},
    {"filterCurrentUser", 2, "(filterCurrentUser F)"},
    {"reffilter", 4, "(reffilter F S ((W...) ...))"},
    {"datefilter", 4, "(datefilter F A B)"},
    {"filter", 3, "(filter F ((W...) ...))"},
    {"access", 3, "(access F R)"},
    {"restrict", 3, "(restrict A (W...))"},
    {"action", 4, "(action (L...) C M P...)"},
    {"actionright", 3, "(actionright (L...) R)"},
    {"field", 4, "(field D as K ...)"},
    {"formfield", 4, "(formfield D as K ...)"},
    {"hiddenfield", 4, "(hiddenfield D as K ...)"},
};

// Null means that no least length is set, as for readOwn or an unknown keyword; readEntry then
// leaves out the length check.
const EntryForm* formOf(NSString* keyword) {
    for (const EntryForm& f : kForms)
        if (is(keyword, f.keyword)) return &f;
    return nullptr;
}

} // namespace

Q3Sheet::Q3Sheet() = default;

Q3Sheet::~Q3Sheet() {
    // The matrix was made with a pointer to this sheet, and the matrices of other sheets may have
    // it as their source. Cutting the link keeps that pointer from leading to a destroyed sheet;
    // primarySourceName copes with a source that has no sheet.
    if (matrix_) matrix_->detachSheet();
}

// A null entry, an index past the end and an element that is no text all give null, so callers
// tell a usable word from everything else with one check.
NSString* Q3Sheet::wordAt(NSArray* entry, uint32_t i) {
    return entry && i < entry->count() ? as<NSString>(entry->objectAtIndex(i)) : nullptr;
}

NSArray* Q3Sheet::listAt(NSArray* entry, uint32_t i) {
    return entry && i < entry->count() ? as<NSArray>(entry->objectAtIndex(i)) : nullptr;
}

// With a workspace the problem goes there, otherwise to the log. The caller carries on either way,
// so reporting does not stop the reading. Both name_ and entry may be null here.
void Q3Sheet::configurationError(NSArray* entry, const char* problem) {
    if (workspace_) {
        workspace_->configurationError_entry_problem(name_, entry, problem);
        return;
    }
    Ref<NSString> text = entry ? entry->description() : NSString::string();
    LogWarning("sheet '%s': entry %s: %s", name_ ? name_->UTF8String() : "", text->UTF8String(),
               problem);
}

// The containers are made first because readEntry fills them. What depends on the whole list (the
// check of action rights, the access of each field, the data source) waits until the last entry is
// read, so those entries may stand in any order among themselves.
Ref<Q3Sheet> Q3Sheet::initWithArray_workspace(NSArray* list, Q3SheetHost* workspace) {
    workspace_ = workspace;
    fields_ = NSMutableArray::array();
    guiObjects_ = NSMutableArray::array();
    fieldControls_ = NSMutableDictionary::dictionary();
    referenceObjects_ = NSMutableDictionary::dictionary();
    fieldLabels_ = NSMutableDictionary::dictionary();
    hiddenFields_ = NSMutableDictionary::dictionary();
    actionInfos_ = NSMutableDictionary::dictionary();
    inView_ = NSMutableSet::set();
    validation_ = Q3KeyedArrays::keyedArrays();
    accessRights_ = Q3KeyedArrays::keyedArrays();
    filters_ = Q3KeyedArrays::keyedArrays();
    referenceFilters_ = Q3KeyedArrays::keyedArrays();
    dateFilters_ = Q3KeyedArrays::keyedArrays();
    access_ = Q3KeyedArrays::keyedArrays();
    actions_ = NSMutableArray::array();
    defaultValues_ = NSMutableDictionary::dictionary();
    toolTips_ = NSMutableDictionary::dictionary();
    actionRights_ = NSMutableDictionary::dictionary();

    if (list) {
        // Errors before the name entry still name the sheet.
        for (NSObject* o : *list) {
            auto* entry = as<NSArray>(o);
            if (entry && is(wordAt(entry, 0), "name") && wordAt(entry, 1)) {
                name_ = wordAt(entry, 1);
                break;
            }
        }
        for (NSObject* o : *list) {
            auto* entry = as<NSArray>(o);
            if (!entry) {
                // The element is wrapped in a list of one, since configurationError takes an
                // entry; reading goes on with the next element.
                configurationError(NSArray::arrayWithObjects({o}), "is not a list");
                continue;
            }
            readEntry(entry);
        }
    }
    // A refused name entry leaves a sheet without name and records.
    if (!matrix_) name_ = nullptr;
    // Checked after the loop because an actionright entry may stand above the action it names.
    checkActionRights();
    // Access entries may come before or after their field, so the roles are handed to the
    // definitions once both are known.
    for (Q3FieldDefinition& field : definitions_)
        field.setAccess(access_->objectsForKey(field.name()));

    tableView_ = NSTableView::alloc()->initWithFrame(MakeRect(330, 10, 500, 500));
    // The matrix, the definitions and the filters are handed over here, so this has to follow the
    // reading of the entries.
    dataSource_ = makeTableDataSource();
    tableView_->setDataSource(dataSource_);
    // Set before the call below, as loadRecords returns at once without it. When the host loads
    // later, the flag stays up until loadWaitingRecords or another caller gets to loadRecords.
    recordsPending_ = true;
    if (!workspace_ || !workspace_->loadsRecordsLater()) loadRecords();
    return Ref<Q3Sheet>(this);
}

void Q3Sheet::loadWaitingRecords() {
    // The host reads the sheets over the same records with it, in order.
    if (workspace_ && name_) workspace_->loadRecordsForSheetNamed(name_);
    // Returns at once if the host's call has loaded this sheet already, because the flag is then
    // down. It does the work for a sheet without a workspace or a name.
    loadRecords();
}

void Q3Sheet::loadRecords() {
    if (!recordsPending_) return;
    // Lowered before the load, so a call that comes back here while the matrix loads finds nothing
    // pending and does not start a second one.
    recordsPending_ = false;
    if (matrix_ && !matrix_->isLoaded()) matrix_->load();
    // The active row starts just past the last record: with 12 records in rows 0 to 11 it is 12,
    // so no existing record counts as active.
    activeRow_ = matrix_ ? matrix_->numberOfRows() : 0;
    if (matrix_) matrix_->sortByFirstField();
    dataSource_->filter();
}

// A faulty entry is reported and skipped, and the entries after it are still read. Each branch
// checks its words before it changes the sheet, so a refused entry leaves no half of itself
// behind.
void Q3Sheet::readEntry(NSArray* entry) {
    NSString* keyword = wordAt(entry, 0);
    if (!keyword) {
        configurationError(entry, entry->count() == 0 ? "is empty" : "has no keyword");
        return;
    }
    // The branches below take elements by index without a check of their own and rely on this one.
    // (default F) has two elements where three are needed, so it ends here and element 2 is not
    // asked for.
    if (const EntryForm* form = formOf(keyword); form && entry->count() < form->minimum) {
        std::string problem = std::string("is shorter than its form ") + form->shape;
        configurationError(entry, problem.c_str());
        return;
    }
    auto word = [entry](uint32_t i) { return wordAt(entry, i); };
    // Reports the first position that holds no word and gives false, so a branch can return at
    // once. For (validate F (a b)) position 1 passes and position 2 is reported as "element 2 must
    // be a word".
    auto needWords = [&](std::initializer_list<uint32_t> positions) {
        for (uint32_t i : positions)
            if (!word(i)) {
                std::string problem = "element " + std::to_string(i) + " must be a word";
                configurationError(entry, problem.c_str());
                return false;
            }
        return true;
    };

    if (is(keyword, "source")) {
        if (!needWords({1})) return;
        if (matrix_) {
            configurationError(entry, "comes after the name entry and has no effect");
            return;
        }
        sourceName_ = word(1);
    } else if (is(keyword, "name")) {
        readName(entry);
    } else if (is(keyword, "readOwn")) {
        readOwn_ = true;
    } else if (is(keyword, "type")) {
        if (is(word(1), "admin")) adminType_ = true;
    } else if (is(keyword, "validate")) {
        if (!needWords({1, 2})) return;
        // Keyed by the field, with the rule as the value; several validate entries for one field
        // add up in their order.
        validation_->addObject_forKey(word(2), word(1));
    } else if (is(keyword, "default")) {
        if (!needWords({1})) return;
        // The value may be a word or a list, so only the field name is checked. A second default
        // for the same field replaces the first, unlike the entries that add up.
        defaultValues_->setObject_forKey(entry->objectAtIndex(2), word(1));
    } else if (is(keyword, "tooltip")) {
        if (!needWords({1})) return;
        // (tooltip F) is long enough with two elements and stores an empty text, because joining
        // then starts past the end.
        toolTips_->setObject_forKey(joinedFrom(entry, 2), word(1));
    } else if (is(keyword, "filterCurrentUser")) {
        if (!needWords({1})) return;
        filterCurrentUser_ = word(1);
    } else if (is(keyword, "reffilter")) {
        if (!needWords({1, 2})) return;
        NSArray* allowed = listAt(entry, 3);
        if (!allowed) {
            configurationError(entry, "element 3 must be a list of values");
            return;
        }
        // The key is the pair of elements 1 and 2, so the same field with another second element
        // keeps a list of its own.
        Ref<NSMutableArray> key = NSArray::arrayWithObjects({word(1), word(2)});
        for (NSObject* value : *allowed)
            referenceFilters_->addObject_forKey(joinedWords(value), key);
    } else if (is(keyword, "datefilter")) {
        if (!needWords({1, 2, 3})) return;
        // Checked while the entry is at hand to report; the bounds are still stored as words, not
        // as numbers.
        if (!isDecimalNumber(word(2)) || !isDecimalNumber(word(3))) {
            configurationError(entry, "the bounds must be decimal numbers of days");
            return;
        }
        // Each entry adds one pair of bounds, so a field with two datefilter entries holds two
        // pairs.
        dateFilters_->addObject_forKey(NSArray::arrayWithObjects({word(2), word(3)}), word(1));
    } else if (is(keyword, "filter")) {
        if (!needWords({1})) return;
        NSArray* allowed = listAt(entry, 2);
        if (!allowed) {
            configurationError(entry, "element 2 must be a list of values");
            return;
        }
        // Each element becomes one allowed text: ((open) (in work)) adds "open" and "in work". An
        // empty list adds nothing for the field.
        for (NSObject* value : *allowed)
            filters_->addObject_forKey(joinedWords(value), word(1));
    } else if (is(keyword, "access")) {
        if (!needWords({1, 2})) return;
        // One role for each entry; further entries for the field add further roles, and
        // currentUserMayChangeField asks for any one of them.
        access_->addObject_forKey(word(2), word(1));
    } else if (is(keyword, "restrict")) {
        if (!needWords({1})) return;
        // The words of element 2 make a single role name: (restrict read (senior editor)) stores
        // the one role "senior editor". Several roles take several entries for the same right.
        accessRights_->addObject_forKey(joinedWords(entry->objectAtIndex(2)), word(1));
    } else if (is(keyword, "createdInView")) {
        createdInView_ = true;
    } else if (is(keyword, "modifiedInView")) {
        modifiedInView_ = true;
    } else if (is(keyword, "creatorInView")) {
        creatorInView_ = true;
    } else if (is(keyword, "modifierInView")) {
        modifierInView_ = true;
    } else if (is(keyword, "action")) {
        // Element 1 is not asked to be a word, because a label may be a list of words.
        if (!needWords({2, 3})) return;
        Ref<NSString> label = TextValues::wordsOf(entry->objectAtIndex(1));
        // NSNull fills the place when there are no parameters, so each stored action has four
        // elements: label, elements 2 and 3 of the entry, and parameters. An entry of six elements
        // stores its elements 4 and 5 as the parameters.
        Ref<NSObject> parameters = NSNull::null();
        if (entry->count() > 4)
            parameters = Ref<NSObject>(entry->subarrayWithRange(MakeRange(4, entry->count() - 4)));
        actions_->addObject(NSArray::arrayWithObjects({label, word(2), word(3), parameters}));
    } else if (is(keyword, "actionright")) {
        if (!needWords({2})) return;
        // Refused here because rightForAction later passes the stored word to the workspace
        // without another check.
        if (!Q3Rights::isRightName(word(2))) {
            configurationError(entry, "element 2 must be a right: see, read, deposit, update, "
                                      "updateown, remove or removeown");
            return;
        }
        // The label goes through the same wordsOf as in the action entry; the lookup in
        // rightForAction compares the two, so they have to be formed alike. A later entry for the
        // same label replaces the earlier one.
        actionRights_->setObject_forKey(word(2), TextValues::wordsOf(entry->objectAtIndex(1)));
    } else if (is(keyword, "field") || is(keyword, "formfield") || is(keyword, "hiddenfield")) {
        readField(entry);
    }
    // Any other keyword (such as _source of rendered forms) is ignored.
}

// The one place where the matrix is made. A refusal returns before that, and without a matrix the
// initialiser clears the name it had taken for error messages.
void Q3Sheet::readName(NSArray* entry) {
    NSString* n = wordAt(entry, 1);
    if (!n) {
        configurationError(entry, "element 1 must be the sheet's name");
        return;
    }
    if (matrix_) {
        configurationError(entry, "a second name entry is ignored");
        return;
    }
    // The name becomes file names (data/NAME.qci, layout/layout-NAME.xml):
    // only a word may, so no name reaches outside the installation.
    if (std::string why = InstallationPath::whyNoWord(n->view()); !why.empty()) {
        std::string problem = "the sheet's name " + why +
                              "; a name is a word of letters, digits, _ and -: no sheet made";
        configurationError(entry, problem.c_str());
        return;
    }
    // A second sheet of a name would write the same files as the first.
    if (workspace_ && workspace_->sheets() && workspace_->sheets()->objectForKey(n)) {
        configurationError(entry, "a sheet of this name exists already: no second sheet made");
        return;
    }
    name_ = n;
    // The title is element 3, so it takes an entry of at least four elements; a shorter one gets
    // the label made from the name.
    title_ = entry->count() >= 4 ? joinedWords(entry->objectAtIndex(3))
                                 : Q3FieldDefinition::labelOfName(n);
    Q3Matrix* sourceMatrix = nullptr;
    if (sourceName_) {
        // Only a sheet the workspace already lists is found, so the source has to be defined above
        // this one. If it is missing, sourceMatrix stays null and the matrix is made without a
        // source.
        Q3Sheet* sourceSheet =
            workspace_ ? as<Q3Sheet>(workspace_->sheets()->objectForKey(sourceName_)) : nullptr;
        // Shared as it is: the source's records may still wait.
        sourceMatrix = sourceSheet ? sourceSheet->matrix_.get() : nullptr;
        if (!sourceMatrix) {
            std::string problem = "source '" + sourceName_->stdString() +
                                  "' names no sheet defined above; the sheet keeps its own records";
            configurationError(entry, problem.c_str());
        }
    }
    source_ = sourceMatrix;
    // Follows the setting of name_, which the matrix is made with. From here on matrix_ is set,
    // which makes later source and name entries count as too late.
    matrix_ = Q3Matrix::matrixWithName_sheets_workspace_sheet_source(
        name_, workspace_ ? workspace_->sheets() : nullptr, workspace_, this, sourceMatrix);
}

void Q3Sheet::readField(NSArray* entry) {
    Q3FieldDefinition::Reading reading = Q3FieldDefinition::read(entry);
    const Q3FieldDefinition& field = reading.definition;
    // An unknown kind declares no field, but its label and marks stay.
    if (reading.named) {
        // Taken as soon as the entry has a usable name, before it is known whether the entry
        // declares a field.
        fieldLabels_->setObject_forKey(field.label(), field.name());
        if (field.isInTable()) inView_->addObject(field.name());
        if (field.isHidden())
            hiddenFields_->setObject_forKey(NSNumber::numberWithBool(true), field.name());
    }
    // A refused field reaches neither the definitions nor the matrix, so definitionOfField does
    // not find it, though its label stays.
    if (!reading.declares()) {
        configurationError(entry, reading.problem.c_str());
        return;
    }
    definitions_.push_back(field);
    fields_->addObject(field.positionalList());
    // The matrix has to exist for this, so the name entry belongs above the fields whose
    // definitions the matrix is to get.
    if (matrix_) matrix_->addField(field);
}

// The first definition of a name wins. The pointer leads into definitions_, which grows as fields
// are read, so it should not be kept across readField.
const Q3FieldDefinition* Q3Sheet::definitionOfField(NSString* field) const {
    if (!field) return nullptr;
    for (const Q3FieldDefinition& definition : definitions_)
        if (field->isEqualToString(definition.name())) return &definition;
    return nullptr;
}

NSArray* Q3Sheet::specificationOfField(NSString* field) const {
    const Q3FieldDefinition* definition = definitionOfField(field);
    return definition ? definition->positionalList() : nullptr;
}

NSString* Q3Sheet::kindOfField(NSString* field) const {
    NSArray* fieldSpecification = specificationOfField(field);
    return fieldSpecification ? as<NSString>(fieldSpecification->objectAtIndex(1)) : nullptr;
}

// A sheet without a matrix counts as primary too, which lets primarySourceName use matrix_ without
// a check of its own.
bool Q3Sheet::isPrimary() const {
    return !matrix_ || !matrix_->source();
}

// For a sheet "mytasks" whose source is "tasks" this gives "tasks". It looks one source up, and
// takes the matrix's own name when the sheet of that source is gone.
NSString* Q3Sheet::primarySourceName() const {
    if (isPrimary()) return name_.get();
    Q3Sheet* owner = matrix_->source()->sheet();
    return owner ? owner->name() : matrix_->source()->name();
}

void Q3Sheet::checkActionRights() {
    // The list is held by the loop's first part; a temporary written directly in the range would
    // be gone before the first pass.
    for (Ref<NSMutableArray> labels = actionRights_->allKeys(); NSObject * label : *labels) {
        bool named = false;
        for (NSObject* o : *actions_)
            named = named || label->isEqual(as<NSArray>(o)->objectAtIndex(0));
        if (named) continue;
        // The entry as it was read is not kept, so an equal one is put together from the label and
        // its right for the message.
        Ref<NSMutableArray> entry = NSArray::arrayWithObjects(
            {NSSTR("actionright"), label, actionRights_->objectForKey(label)});
        configurationError(entry, "names no action of the sheet");
    }
}

// An action without an actionright entry needs the right to update, as does a null or empty
// description.
NSString* Q3Sheet::rightForAction(NSArray* description) const {
    NSObject* label =
        description && description->count() > 0 ? description->objectAtIndex(0) : nullptr;
    auto* right = label ? as<NSString>(actionRights_->objectForKey(label)) : nullptr;
    return right ? right : NSSTR("update");
}

// The first action in the order of the configuration wins when several name the same class.
NSArray* Q3Sheet::actionOfClass(const char* className) const {
    for (NSObject* o : *actions_) {
        auto* description = as<NSArray>(o);
        if (is(as<NSString>(description->objectAtIndex(1)), className)) return description;
    }
    return nullptr;
}

// Without a workspace nobody is known to hold a right, so the answer is no. The cast is needed
// because the host takes a sheet that is not const.
bool Q3Sheet::currentUserMayRunAction(NSArray* description) const {
    return workspace_ && workspace_->currentUserHasRight_inSheet(rightForAction(description),
                                                                 const_cast<Q3Sheet*>(this));
}

Ref<NSString> Q3Sheet::whoMayRunAction(NSArray* description) const {
    NSString* right = rightForAction(description);
    Ref<NSMutableArray> roles =
        workspace_ ? workspace_->rolesGivingRight_inSheet(right, const_cast<Q3Sheet*>(this))
                   : NSMutableArray::array();
    // Stands in for the list of roles when none gives the right, which is also the case without a
    // workspace.
    Ref<NSString> names = LocalizedString("actionright_noone");
    if (roles->count() > 0)
        names = Ref<NSString>(roles->componentsJoinedByString(NSSTR(", ")).get());
    std::string text = LocalizedString("actionright_tooltip")->stdString();
    size_t at = 0;
    // Fills "%s" places in the order right, title, roles: "%s in %s: %s" becomes "update in Tasks:
    // editor, author". With fewer places in the localised text the remaining pieces are dropped,
    // and a sheet without a title gives an empty piece.
    for (NSString* piece : {right, title_ ? title_.get() : NSSTR(""), names.get()}) {
        at = text.find("%s", at);
        if (at == std::string::npos) break;
        text.replace(at, 2, piece->stdString());
        // The search goes on behind the inserted text, so a "%s" within a title is not taken for
        // the next place.
        at += piece->byteLength();
    }
    return NSString::stringWithStdString(std::move(text));
}

// The set is empty for a right without restrict entries; isRestrictedForAction tells whether there
// are any.
Ref<NSMutableSet> Q3Sheet::rolesForAction(NSString* right) const {
    Ref<NSMutableSet> roles = NSMutableSet::set();
    for (Ref<NSMutableArray> names = accessRights_->objectsForKey(right); NSObject * role : *names)
        roles->addObject(role);
    return roles;
}

bool Q3Sheet::isRestrictedForAction(NSString* right) const {
    return accessRights_->containsKey(right);
}

// Without a workspace this is 0, the same as for a role word that is not known.
int Q3Sheet::currentUserRole() const {
    return workspace_ ? Q3Rights::roleWithString(workspace_->currentUserRole()) : 0;
}

NSTableView* Q3Sheet::sheetTableView() const {
    if (!tableView_) LogMessage("sheet table view is nil!");
    return tableView_.get();
}

// Makes a new data source on each call and does not install it; setTableDataSource does that.
Ref<Q3TableDataSource> Q3Sheet::makeTableDataSource() const {
    Ref<NSMutableDictionary> special = NSMutableDictionary::dictionary();
    // The key is set in either case, with NSNull when no filterCurrentUser entry was read.
    special->setObject_forKey(filterCurrentUser_ ? static_cast<NSObject*>(filterCurrentUser_.get())
                                                 : NSNull::null(),
                              NSSTR("currentUser"));
    return Q3TableDataSource::alloc()
        ->initWithMatrix_fields_sheets_filters_referenceFilters_dateFilters_specialFilters_readOwn(
            matrix_, definitions_, workspace_ ? workspace_->sheets() : nullptr, filters_,
            referenceFilters_, dateFilters_, special, readOwn_);
}

// The member and the table are changed together, because refresh filters the member and then
// reloads the table, which has to read from the same source.
void Q3Sheet::setTableDataSource(Q3TableDataSource* dataSource) {
    dataSource_ = dataSource;
    if (tableView_) tableView_->setDataSource(dataSource);
}

// The methods for showing and for user actions below all go through here. The records are seen to
// on each call and before the form is first made; later calls give the same form.
Q3SheetForm* Q3Sheet::form() {
    ensureRecords();
    if (!form_) form_ = Q3SheetForm::formWithSheet(this);
    return form_.get();
}

void Q3Sheet::show() {
    form()->show();
}

// A null number counts as false, as it does for newAction with a refill.
void Q3Sheet::prepare(NSNumber* show) {
    form()->prepare(show && show->boolValue());
}

void Q3Sheet::show(NSView* host) {
    form()->show(host);
}

void Q3Sheet::rowSelected(NSNotification* notification) {
    form()->rowSelected(notification);
}

void Q3Sheet::newAction() {
    // The button: unsaved changes are asked about first.
    form()->newRecord();
}

// Calls the form's newAction directly and not newRecord, which is the way that asks about unsaved
// changes.
void Q3Sheet::newAction(NSNumber* refill) {
    form()->newAction(refill && refill->boolValue());
}

void Q3Sheet::save() {
    (void)form()->save();
}

void Q3Sheet::remove() {
    (void)form()->remove();
}

void Q3Sheet::customAction(NSObject* button) {
    form()->customAction(button);
}

void Q3Sheet::columnAction(NSObject* column) {
    form()->columnAction(column);
}

void Q3Sheet::setWindow(NSWindow* window) {
    window_ = window;
}

// Uses form_ itself rather than form(), so refreshing does not bring a form into being for a sheet
// that has not been opened.
void Q3Sheet::refresh() {
    if (form_) {
        form_->refresh();
    } else {
        // Without a form, a sheet not yet fully initialised leaves here, before the notification.
        // Otherwise the filter runs first, since the reload shows what it has left.
        if (!fullyInitialized_) return;
        if (dataSource_) dataSource_->filter();
        if (tableView_) tableView_->reloadData();
    }
    postSeenMayHaveChanged();
}

void Q3Sheet::postSeenMayHaveChanged() {
    NSNotificationCenter::defaultCenter()->postNotificationName_object(
        NSSTR("Q3SheetSeenNotification"), this);
}

// Counts records that pass the filters and whose identifier is not in the seen set: five shown and
// three of them seen give 2. A record without an identifier is not counted, and without a seen set
// each one that has an identifier is unseen.
int Q3Sheet::numberOfUnseenShownRecords() const {
    if (!dataSource_ || !matrix_) return 0;
    Ref<NSMutableSet> seen = matrix_->seenRecords();
    int unseen = 0;
    Ref<NSMutableArray> shown = dataSource_->allObjectsFiltered();
    for (NSObject* item : *shown) {
        auto* record = as<NSDictionary>(item);
        NSObject* id = record ? record->objectForStringKey("__recordId") : nullptr;
        if (id && !(seen && seen->member(id))) ++unseen;
    }
    return unseen;
}

void Q3Sheet::refreshWithTheOthers() {
    refresh();
    if (workspace_) workspace_->refreshSheetsExceptThisOne(this);
}

// A field without access entries is open to everybody. Otherwise one shared role is enough: with
// entries for editor and author, a user who is author may change it. Without a workspace a field
// with entries stays closed.
bool Q3Sheet::currentUserMayChangeField(NSString* field) const {
    Ref<NSMutableArray> allowed = access_->objectsForKey(field);
    if (allowed->count() == 0) return true;
    if (!workspace_) return false;
    return NSSet::setWithArray(allowed)->intersectsSet(workspace_->rolesForCurrentUser());
}

Ref<NSString> Q3Sheet::currentUserId() const {
    return workspace_ ? workspace_->currentUserId() : Ref<NSString>();
}

// A negative row stands for a record not stored yet and needs the right to deposit. For a stored
// one the general right to update is asked first; the right to update one's own counts only if the
// user is the record's creator.
bool Q3Sheet::currentUserCanSaveRow(int row) const {
    if (!workspace_ || !matrix_) return false;
    auto* self = const_cast<Q3Sheet*>(this);
    if (row < 0) return workspace_->currentUserCanDeposit(self);
    NSMutableDictionary* record = matrix_->objectInRow(row);
    if (!record) return false;
    if (workspace_->currentUserCanUpdate(self)) return true;
    Ref<NSString> user = currentUserId();
    return workspace_->currentUserCanUpdateOwn(self) && user &&
           user->isEqual(record->objectForStringKey("__creator"));
}

// Follows the same steps as saving with the rights to remove, but has no case for a new record: a
// row without a record gives false.
bool Q3Sheet::currentUserCanRemoveRow(int row) const {
    if (!workspace_ || !matrix_) return false;
    auto* self = const_cast<Q3Sheet*>(this);
    NSMutableDictionary* record = matrix_->objectInRow(row);
    if (!record) return false;
    if (workspace_->currentUserCanRemove(self)) return true;
    Ref<NSString> user = currentUserId();
    return workspace_->currentUserCanRemoveOwn(self) && user &&
           user->isEqual(record->objectForStringKey("__creator"));
}

void Q3Sheet::refreshAfterIncoming() {
    // The reload must not load a record into the form as a user's choice.
    ignoreRowSelection_ = true;
    // Unlike refresh, a sheet that is not initialised still goes on to the other sheets and the
    // notification, because its records have changed.
    if (form_) {
        form_->refresh();
    } else if (fullyInitialized_) {
        if (dataSource_) dataSource_->filter();
        if (tableView_) tableView_->reloadData();
    }
    // The other sheets are refreshed while row selection is still ignored here; the flag must come
    // down afterwards, or the user's own selections would stay ignored.
    if (workspace_) workspace_->refreshSheetsExceptThisOne(this);
    ignoreRowSelection_ = false;
    postSeenMayHaveChanged();
}

// Takes in a change from outside. A deleted record is settled first, then the record is found or
// added, merged and committed, and only after a successful commit marked as unseen and shown.
Status Q3Sheet::updateFields_ofObject_remote(NSArray* fieldNames, NSMutableDictionary* record,
                                             bool) {
    if (!matrix_ || !record) return Status::OK();
    auto* recordId = as<NSString>(record->objectForStringKey("__recordId"));
    Q3Tombstones* tombstones = workspace_ ? workspace_->tombstones() : nullptr;
    if (tombstones && tombstones->isDeleted(matrix_->name(), recordId)) {
        // The deletion wins everywhere: the change is kept as lost, not applied.
        return tombstones->noteLateChange(matrix_->name(), recordId, fieldNames, record)
            .prefixed("sheet " + matrix_->name()->stdString());
    }
    Q3VersionClock::shared().observe(Q3FieldVersions::highestVersion(record));
    // Inside the transaction, so a failed store takes a new record out again.
    matrix_->beginTransaction();
    // Has to be asked before rowForObject, which adds a record that is not there yet; afterwards
    // an old record and a new one could not be told apart.
    bool held = matrix_->rowForObjectUnlocked(record) >= 0;
    int row = matrix_->rowForObject(record);
    // No row could be had for the record: the transaction is ended without a change, and this does
    // not count as a failure.
    if (row < 0) {
        matrix_->rollbackTransaction();
        return Status::OK();
    }
    // A record new to this sheet is its own local copy; it is stored even
    // when the delta names no field with a value.
    matrix_->storeRow(row);
    // Merging is for a record that was here before: mergeIncoming compares it with the incoming
    // one and gives the values to write. A new record is already the incoming one.
    if (held)
        for (auto& [key, value] :
             Q3FieldVersions::mergeIncoming(matrix_->objectInRow(row), record, fieldNames))
            matrix_->setValue_inRow_column(value, row, key);
    // A failure returns here, so the record is neither marked nor shown. Both incoming paths
    // commit with false, while the status changes of didProcessDelta and didSelectRow commit with
    // true.
    if (Status stored = matrix_->commitTransaction_(false); !stored.ok()) return stored;
    matrix_->markAsSeen_rowIndex(false, row);
    refreshAfterIncoming();
    return Status::OK();
}

// The deletion is noted before the record is removed. If the note cannot be kept, the method
// returns with the record still in place.
Status Q3Sheet::updateDeletionOfObjectWithId_contents(NSString* recordId, NSDictionary* contents) {
    if (!matrix_) return Status::OK();
    Q3Tombstones* tombstones = workspace_ ? workspace_->tombstones() : nullptr;
    if (tombstones && recordId) {
        // Fetched before the removal, because the tombstone is written with the local record at
        // hand.
        NSMutableDictionary* local = matrix_->objectWithRecordId(recordId);
        // Missing contents, a missing key and a value that is no text all give null.
        auto text = [&](const char* key) {
            return contents ? as<NSString>(contents->objectForStringKey(key)) : nullptr;
        };
        std::string version = text("version") ? text("version")->stdString() : std::string();
        // A malformed version is treated like a missing one: both go on as the empty text.
        if (!Q3VersionClock::isVersion(version)) version.clear();
        Q3VersionClock::shared().observe(version);
        // A peer without versions sends no base: taken as knowing what this
        // copy holds, so only later concurrent edits count as lost.
        auto* base = contents ? as<NSDictionary>(contents->objectForStringKey("base")) : nullptr;
        // Declared outside the condition below so that it still holds the dictionary when
        // noteDeletion gets the bare pointer.
        Ref<NSMutableDictionary> ownKnowledge;
        if (!base) ownKnowledge = Q3FieldVersions::knownOfRecord(local);
        auto* deleted = contents ? as<NSDate>(contents->objectForStringKey("modified")) : nullptr;
        Status kept = tombstones->noteDeletion(matrix_->name(), recordId, version,
                                               base ? base : ownKnowledge.get(), text("modifier"),
                                               deleted, local);
        if (!kept.ok()) return kept.prefixed("sheet " + matrix_->name()->stdString());
    }
    matrix_->beginTransaction();
    matrix_->removeRecord(recordId);
    if (Status stored = matrix_->commitTransaction_(false); !stored.ok()) return stored;
    refreshAfterIncoming();
    return Status::OK();
}

void Q3Sheet::reportFailure(const Status& failure) const {
    // A success shows nothing, so the result of a commit can be passed in directly. For a failure,
    // runModal holds the caller until the alert is closed.
    if (failure.ok()) return;
    NSAlert::
        alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
            LocalizedString("error"), nullptr, nullptr, nullptr,
            NSString::stringWithStdString(failure.message()))
            ->runModal();
}

// Goes by the primary source, so a sheet that shows the records of "message" under another name is
// treated as a message sheet too.
bool Q3Sheet::isMessageSheet() const {
    return is(primarySourceName(), "message");
}

bool Q3Sheet::isAddressedToCurrentUser(NSDictionary* record) const {
    if (!workspace_ || !record || !workspace_->userInfo()) return false;
    NSObject* me = workspace_->userInfo()->objectForStringKey("UniqueID");
    NSObject* whom = record->objectForStringKey("whom");
    // A missing user identifier or recipient counts as not addressed, so two missing values do not
    // match each other.
    return me && whom && whom->isEqual(me);
}

void Q3Sheet::willStoreRow(NSNumber* row) {
    if (!isMessageSheet() || !row || !matrix_) return;
    // Counted as changed even when unchanged, so the status always travels.
    matrix_->setValue_inRow_column_onlyChangedFields(NSSTR("sent"), row->intValue(),
                                                     NSSTR("status"), false);
}

// Changes the incoming record itself, before it is stored. Only "sent" moves on to "delivered", so
// a message already marked "read" is not set back.
void Q3Sheet::didReceiveDelta(NSMutableDictionary* record) {
    if (!isMessageSheet() || !record) return;
    if (is(as<NSString>(record->objectForStringKey("status")), "sent") &&
        isAddressedToCurrentUser(record))
        record->setObject_forKey(NSSTR("delivered"), NSSTR("status"));
}

void Q3Sheet::didProcessDelta(NSMutableDictionary* record) {
    if (!isMessageSheet() || !record || !matrix_) return;
    if (!is(as<NSString>(record->objectForStringKey("status")), "delivered") ||
        !isAddressedToCurrentUser(record))
        return;
    // Looks the record up without adding it; if it is not in the matrix, nothing is stored and no
    // arrival is announced.
    int row = matrix_->rowForObjectUnlocked(record);
    if (row < 0) return;
    matrix_->beginTransaction();
    // The row may already hold "delivered" from the incoming record. Passing false makes it count
    // as changed all the same, so the commit has something to carry.
    matrix_->setValue_inRow_column_onlyChangedFields(NSSTR("delivered"), row, NSSTR("status"),
                                                     false);
    matrix_->setValue_inRow_column_onlyChangedFields(NSSTR("delivery"), row, NSSTR("dummy"), false);
    reportFailure(matrix_->commitTransaction_(true));
    // The message is here either way; the client tells the user.
    NSNotificationCenter::defaultCenter()->postNotificationName_object(
        NSSTR("Q3MessageArrivedNotification"), record);
}

void Q3Sheet::didSelectRow(NSNumber* row) {
    if (!isMessageSheet() || !row || !matrix_) return;
    int r = row->intValue();
    NSMutableDictionary* record = matrix_->objectInRow(r);
    // Only a delivered message addressed to this user becomes read: selecting it again finds
    // "read" and stores nothing, and the sender's own selection leaves the status alone.
    if (!record || !is(as<NSString>(record->objectForStringKey("status")), "delivered") ||
        !isAddressedToCurrentUser(record))
        return;
    matrix_->beginTransaction();
    matrix_->setValue_inRow_column_onlyChangedFields(NSSTR("read"), r, NSSTR("status"), false);
    reportFailure(matrix_->commitTransaction_(true));
}
