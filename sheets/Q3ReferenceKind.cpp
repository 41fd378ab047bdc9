#include "sheets/Q3ReferenceKind.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetForm.h"
#include "sheets/Q3Wrapper.h"
#include "ui/NSPopUpButton.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void appendDisplayText(std::string& out, NSDictionary* record, NSArray* displayFields) {
    if (!displayFields) return;
    for (NSObject* item : *displayFields) {
        auto* displayField = as<NSString>(item);
        NSObject* v = record && displayField ? record->objectForKey(displayField) : nullptr;
        // An entry the record has no value for is written out itself, so the list can carry fixed
        // text: name, "-" and town, for a record with Ann and Rome, give "Ann - Rome " before
        // trimming.
        out += v ? Q3Wrapper::textForm(v) : Q3Wrapper::textForm(item);
        out += ' ';
    }
}

std::string displayText(NSDictionary* record, NSArray* displayFields) {
    std::string text;
    appendDisplayText(text, record, displayFields);
    return std::string(TrimBlanks(text));
}

std::string cellText(const std::string& value, Q3Matrix* referenced, NSArray* displayFields) {
    std::string out;
    for (std::string_view id : Q3ReferenceKind::recordIdsOf(value)) {
        NSDictionary* record = referenced ? referenced->objectWithRecordId(id) : nullptr;
        if (!record) continue;
        out += displayText(record, displayFields);
        out += "; ";
    }
    // Each record found added "; ", so the last two characters go. If id 7 shows as Ann and id 9
    // is unknown, "7 9" gives "Ann; " and then "Ann".
    if (!out.empty()) out.resize(out.size() - 2);
    return out;
}

std::string sortText(const Q3FieldDefinition& field, const std::string& value,
                     Q3Matrix* referenced) {
    std::string text;
    for (std::string_view id : Q3ReferenceKind::recordIdsOf(value)) {
        NSDictionary* record = referenced ? referenced->objectWithRecordId(id) : nullptr;
        if (!record) {
            LogMessage("##### %s %.*s", field.kindWord(), static_cast<int>(id.size()), id.data());
            // One unknown id settles the whole sort text, and what was gathered from earlier ids
            // is dropped.
            return "???";
        }
        appendDisplayText(text, record, field.displayFields());
    }
    return std::string(TrimBlanks(text));
}

// Gives one flat list with an entry for each display field of each id. For "7 9" with the fields
// name and town, and 9 unknown, the text is "Ann; Rome; NULL; NULL". The value must not be null;
// shownValue returns before that case.
std::string exportText(NSObject* value, Q3Matrix* referenced, NSArray* keys) {
    std::string joined;
    bool first = true;
    Ref<NSString> text = value->description();
    Ref<NSMutableArray> ids = text ? text->split() : NSArray::array();
    for (NSObject* identifier : *ids) {
        NSDictionary* record =
            referenced ? referenced->objectWithRecordId(as<NSString>(identifier)) : nullptr;
        if (!keys) continue;
        for (NSObject* key : *keys) {
            NSObject* v = record ? record->objectForKey(key) : nullptr;
            // A flag and not joined.empty(), because a first entry with an empty text still needs
            // the separator after it.
            if (!first) joined += "; ";
            first = false;
            joined += v ? TextValues::descriptionOf(v) : std::string("NULL");
        }
    }
    return joined;
}

} // namespace

const Q3ReferenceKind& Q3ReferenceKind::shared() {
    static const Q3ReferenceKind kind;
    return kind;
}

// Splits at every single blank without merging runs, so two blanks in a row give an empty id
// between them, and an empty value gives one empty id and not an empty list. The results are views
// into value and are good only as long as its text lives.
std::vector<std::string_view> Q3ReferenceKind::recordIdsOf(std::string_view value) {
    std::vector<std::string_view> ids;
    size_t start = 0;
    // Runs one step past the last character so that the end closes the final id; the size test
    // comes first and keeps value[i] in range.
    for (size_t i = 0; i <= value.size(); ++i)
        if (i == value.size() || isBlank(value[i])) {
            ids.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    return ids;
}

// Null when the sheets, the field's sheet name or the sheet itself is missing; the callers then
// treat each id as naming no record.
Q3Matrix* Q3ReferenceKind::referencedMatrix(NSDictionary* sheets, const Q3FieldDefinition& field) {
    NSString* sheetName = field.referencedSheet();
    auto* sheet = sheets && sheetName ? as<Q3Sheet>(sheets->objectForKey(sheetName)) : nullptr;
    return sheet ? sheet->matrix() : nullptr;
}

Ref<NSString> Q3ReferenceKind::displayTextOfRecord_displayFields(NSDictionary* record,
                                                                 NSArray* displayFields) {
    return NSString::stringWithStdString(displayText(record, displayFields));
}

std::vector<std::string> Q3ReferenceKind::displayTextsOfValue(NSObject* value, Q3Matrix* referenced,
                                                              NSArray* displayFields) {
    std::vector<std::string> texts;
    // Kept in a local variable because the ids are views into it.
    std::string valueText = Q3Wrapper::textForm(value);
    for (std::string_view id : recordIdsOf(valueText)) {
        NSDictionary* record = referenced ? referenced->objectWithRecordId(id) : nullptr;
        // An unknown id gives an empty text, so the result keeps one entry for each id, in the
        // same order.
        texts.push_back(record ? displayText(record, displayFields) : std::string());
    }
    return texts;
}

Ref<NSString> Q3ReferenceKind::shownText(const Q3FieldDefinition& field, NSObject* value,
                                         NSDictionary* sheets, Use use) {
    Q3Matrix* referenced = referencedMatrix(sheets, field);
    if (use == Use::Export)
        return NSString::stringWithStdString(exportText(value, referenced, field.displayFields()));
    std::string valueText = Q3Wrapper::textForm(value);
    return NSString::stringWithStdString(
        use == Use::Cell ? cellText(valueText, referenced, field.displayFields())
                         : sortText(field, valueText, referenced));
}

// The sheet's name is read at index 4 and the display fields at index 5. A single text there is
// wrapped into a list of one, so "name" is taken like a list holding just "name". An empty result
// means success.
std::string Q3ReferenceKind::readArguments(NSArray* entry, Q3FieldDefinition& into) const {
    auto* sheetName = entry->count() > 4 ? as<NSString>(entry->objectAtIndex(4)) : nullptr;
    NSObject* given = entry->count() > 5 ? entry->objectAtIndex(5) : nullptr;
    Ref<NSArray> display(as<NSArray>(given));
    if (!display && as<NSString>(given))
        display = Ref<NSArray>(NSArray::arrayWithObjects({given}).get());
    if (!sheetName || !display)
        return "a reference needs the sheet's name and the list of display fields";
    into.setReference(sheetName, display);
    return {};
}

Ref<NSControl> Q3ReferenceKind::makeControl(NSRect, NSRect tall) const {
    return Ref<NSControl>(NSPopUpButton::alloc()->initWithFrame(tall));
}

void Q3ReferenceKind::prepareControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                                     NSControl*) const {
    form.fillChoiceList(field);
}

void Q3ReferenceKind::showValue(Q3SheetForm& form, const Q3FieldDefinition& field,
                                NSControl* control, NSObject* value) const {
    form.fillChoiceList(field);
    auto* popUp = as<NSPopUpButton>(control);
    if (!popUp) return;
    // The empty title is asked for before the search, which changes the selection only if a choice
    // has the wanted identifier.
    popUp->selectItemWithTitle(NSString::string());
    auto* wanted = as<NSString>(value);
    for (uint32_t item = 0; wanted && item < popUp->numberOfItems(); ++item) {
        NSDictionary* target = form.choiceRecord(field.name(), static_cast<int>(item));
        NSString* id = TextValues::textIn(target, "__recordId");
        if (id && id->isEqualToString(wanted)) {
            popUp->selectItemAtIndex(static_cast<int>(item));
            break;
        }
    }
}

void Q3ReferenceKind::showNewValue(Q3SheetForm& form, const Q3FieldDefinition& field,
                                   NSControl* control, NSObject*, bool refill) const {
    if (!refill) return;
    form.fillChoiceList(field);
    if (auto* popUp = as<NSPopUpButton>(control)) popUp->selectItemWithTitle(NSString::string());
}

Ref<NSObject> Q3ReferenceKind::valueOfControl(Q3SheetForm& form, const Q3FieldDefinition& field,
                                              NSControl* control) const {
    auto* popUp = as<NSPopUpButton>(control);
    int index = popUp ? popUp->indexOfSelectedItem() : -1;
    NSDictionary* target = index >= 0 ? form.choiceRecord(field.name(), index) : nullptr;
    NSString* id = TextValues::textIn(target, "__recordId");
    // Without an identifier the answer is an empty text and not null.
    return id ? Ref<NSObject>(id) : Ref<NSObject>(NSString::string());
}

// The configured default is ignored. As the result is not null, a new record starts with an entry
// for this field.
Ref<NSObject> Q3ReferenceKind::newValue(const Q3FieldDefinition&, NSObject*) const {
    return NSString::string();
}

bool Q3ReferenceKind::isEmpty(NSObject* value, bool fillable) const {
    // Nobody can choose what is not shown: such a rule holds.
    return fillable && (!value || value->description()->byteLength() == 0);
}

// Accepts only texts, so a field is cleared with an empty text and not with the null marker. Each
// word must name a record of the referenced sheet, and the first that does not ends the reading.
// The result is joined anew with single blanks.
Ref<NSObject> Q3ReferenceKind::valueOfGiven(const Q3FieldDefinition& field, NSObject* given,
                                            NSDictionary* sheets, std::string* problem) const {
    auto fail = [&](std::string why) {
        if (problem) *problem = std::move(why);
        return Ref<NSObject>();
    };
    auto* text = as<NSString>(given);
    std::string fieldName = field.name()->stdString();
    if (!text) return fail("field '" + fieldName + "' takes a text");
    Q3Matrix* target = referencedMatrix(sheets, field);
    Ref<NSMutableArray> ids = text->split();
    Ref<NSMutableArray> kept = NSMutableArray::array();
    for (NSObject* id : *ids) {
        auto* word = as<NSString>(id);
        if (word->byteLength() == 0) continue;
        if (!target || !target->objectWithRecordId(word))
            return fail("no record '" + word->stdString() + "' for field '" + fieldName + "'");
        kept->addObject(word);
    }
    // Counted after the empty words are dropped, but repeated ids are not merged: "7 7" counts as
    // two and is refused where one record is allowed.
    if (!takesSeveral() && kept->count() > 1)
        return fail("field '" + fieldName + "' takes one record");
    return Ref<NSObject>(kept->componentsJoinedByString(NSSTR(" ")).get());
}

Ref<NSObject> Q3ReferenceKind::shownValue(const Q3FieldDefinition& field, NSObject* value,
                                          NSDictionary* sheets, Use use) const {
    // A missing value stays missing, which also keeps null away from exportText.
    if (!value) return {};
    return shownText(field, value, sheets, use);
}
