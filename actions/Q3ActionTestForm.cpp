/*
 * Turns a form described by records into a working sheet and shows it. sheetListForRow_matrix
 * translates the form record, its records in the "formfield" sheet and the roles it names into the
 * nested word lists that Q3Sheet is initialised from; render makes a sheet from that list. perform
 * first renders the forms whose names are not yet in the workspace's sheets, so that references
 * between forms can find their targets, and then shows the selected one. The workspace's sheets
 * dictionary is the shared state: it is keyed by sheet name, and an entry found there is reused
 * instead of rendered again.
 */
#include "actions/Q3ActionTestForm.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "foundation/TextValues.h"
#include "sheets/Q3FieldKind.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetHost.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

// clang-format off
QEL_DEFINE_CLASS(Q3ActionTestForm,
                 QEL_METHOD("render::", &Q3ActionTestForm::render)
                 QEL_METHOD("perform::", &Q3ActionTestForm::perform))
// clang-format on

namespace {

Ref<NSString> word(const char* text) {
    return NSString::stringWithUTF8String(text);
}

Ref<NSMutableArray> list(std::initializer_list<NSObject*> items) {
    return NSArray::arrayWithObjects(items);
}

// A record's value as text: nothing when missing.
Ref<NSString> textValue(NSDictionary* record, const char* key) {
    NSObject* value = record ? record->objectForStringKey(key) : nullptr;
    if (!value) return {};
    if (auto* s = as<NSString>(value)) return Ref<NSString>(s);
    // Values that are not strings, such as numbers, are compared and written by their description
    // from here on.
    return value->description();
}

// The words of text split at blanks, without the empty ones that runs of
// blanks leave.
Ref<NSMutableArray> words(NSString* text) {
    Ref<NSMutableArray> out = NSArray::array();
    if (!text) return out;
    Ref<NSMutableArray> pieces = text->split();
    for (NSObject* piece : *pieces)
        if (auto* s = as<NSString>(piece); s && s->byteLength() > 0) out->addObject(s);
    return out;
}

// Gives nothing when the workspace or the named sheet is absent, so callers must accept a null
// matrix.
Q3Matrix* matrixOfSheet(Q3SheetHost* workspace, const char* name) {
    Q3Sheet* sheet = workspace ? workspace->sheetNamed(name) : nullptr;
    return sheet ? sheet->matrix() : nullptr;
}

// The field records in the formfield sheet's order, then stably by their
// "order" texts.
std::vector<NSDictionary*> orderedFieldRecords(Q3Matrix* fieldMatrix) {
    std::vector<NSDictionary*> records;
    if (!fieldMatrix) return records;
    for (NSObject* object : *fieldMatrix->allObjectsSorted())
        if (auto* record = as<NSDictionary>(object)) records.push_back(record);
    std::vector<std::pair<Ref<NSString>, NSDictionary*>> keyed;
    keyed.reserve(records.size());
    for (NSDictionary* record : records) {
        Ref<NSString> order = textValue(record, "order");
        // A record without an order gets the empty text, which sorts ahead of any other text.
        keyed.emplace_back(order ? order : NSString::string(), record);
    }
    // The stable sort keeps records with equal order texts in the sequence the sheet gave them.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first->compare(b.first) < 0; });
    for (size_t i = 0; i < keyed.size(); ++i)
        records[i] = keyed[i].second;
    return records;
}

// The kind of a form field's type: the designer writes "enumeration" for
// the enum kind and "datepicker" for a date with its time; the sheets'
// words "enum" and "datetimepicker" are not among its types.
const Q3FieldKind* kindOfType(NSString* type) {
    using Kind = Q3FieldDefinition::Kind;
    if (TextValues::isText(type, "enumeration")) return &Q3FieldKind::of(Kind::Enum);
    if (TextValues::isText(type, "datepicker")) return &Q3FieldKind::of(Kind::DateTime);
    const Q3FieldKind* kind = type ? Q3FieldKind::named(type->view()) : nullptr;
    // The sheets' own words for these two kinds are turned away here; a form reaches them through
    // the two designer words tested above.
    if (!kind || kind->kind() == Kind::Enum || kind->kind() == Kind::DateTime) return nullptr;
    return kind;
}

// The declaration of a field record by its type, or nothing for another
// type.
Ref<NSMutableArray> declaration(NSDictionary* field, NSString* keyword, NSString* name) {
    Ref<NSString> label = textValue(field, "label");
    Ref<NSMutableArray> d = list({name, word("labelled"), label ? label.get() : NSSTR("")});
    const Q3FieldKind* kind = kindOfType(textValue(field, "type"));
    if (!kind) return {};
    // The declaration carries the sheets' word for the kind, not the designer's, so "enumeration"
    // is translated on the way.
    Ref<NSString> kindWord = word(kind->word());
    Ref<NSString> parameters = textValue(field, "parameters");
    switch (kind->kind()) {
    case Q3FieldDefinition::Kind::Enum: {
        // The choices are separated by commas and trimmed: "red, green" becomes the two values
        // "red" and "green".
        Ref<NSMutableArray> values = NSArray::array();
        Ref<NSMutableArray> pieces =
            parameters ? parameters->componentsSeparatedByString(NSSTR(",")) : NSArray::array();
        for (NSObject* piece : *pieces)
            if (auto* text = as<NSString>(piece)) values->addObject(text->trim());
        return list({keyword, d, word("as"), kindWord, values});
    }
    case Q3FieldDefinition::Kind::Reference:
    case Q3FieldDefinition::Kind::MultiReference: {
        // Parameters name the sheet before the first colon and the fields to show after it:
        // "customer: name city" gives the sheet "customer" and the list "name", "city".
        std::string_view all = parameters ? parameters->view() : std::string_view();
        size_t colon = all.find(':');
        // Without a colon, find returns npos and substr takes the whole text as the sheet name;
        // the list of shown fields is then empty.
        Ref<NSString> sheet =
            NSString::stringWithStdString(std::string(all.substr(0, colon)))->trim();
        Ref<NSString> shown = NSString::stringWithStdString(
            colon == std::string_view::npos ? std::string() : std::string(all.substr(colon + 1)));
        return list({keyword, d, word("as"), kindWord, sheet, words(shown)});
    }
    default:
        return list({keyword, d, word("as"), kindWord});
    }
}

// Reads the record identifiers listed under key and adds one "restrict" entry for each, holding
// the role's name. An empty or missing list adds nothing.
void addRestrictions(NSMutableArray* sheetList, NSDictionary* form, const char* key,
                     const char* right, Q3Matrix* roles) {
    Ref<NSMutableArray> ids = words(textValue(form, key));
    for (NSObject* identifier : *ids) {
        NSDictionary* role = roles ? roles->objectWithRecordId(as<NSString>(identifier)) : nullptr;
        Ref<NSString> name = textValue(role, "name");
        // An identifier with no matching role still makes an entry, with an empty list of names.
        Ref<NSMutableArray> names = name ? list({name}) : NSArray::array();
        sheetList->addObject(list({word("restrict"), word(right), names}));
    }
}

} // namespace

Ref<NSMutableArray> Q3ActionTestForm::sheetListForRow_matrix(int row, Q3Matrix* formMatrix) {
    NSDictionary* form = formMatrix ? formMatrix->objectInRow(row) : nullptr;
    Ref<NSString> name = textValue(form, "name");
    // A name also proves that the form and its matrix exist, since textValue gives nothing for a
    // null record; the code below uses both unchecked.
    if (!name) return {};
    Q3SheetHost* workspace = formMatrix->workspace();
    Ref<NSMutableArray> sheetList = NSArray::array();

    Ref<NSString> source = textValue(form, "source");
    // An empty source counts as a missing one, and the entry then begins with "_source" in place
    // of "source".
    if (!source || source->byteLength() == 0)
        sheetList->addObject(list({word("_source"), NSSTR("")}));
    else
        sheetList->addObject(list({word("source"), source}));
    Ref<NSString> label = textValue(form, "label");
    sheetList->addObject(
        list({word("name"), name, word("labelled"), list({label ? label.get() : NSSTR("")})}));

    NSObject* formId = form->objectForStringKey("__recordId");
    for (NSDictionary* field : orderedFieldRecords(matrixOfSheet(workspace, "formfield"))) {
        NSObject* owner = field->objectForStringKey("form");
        // The formfield sheet holds the fields of all forms; a field belongs here when its "form"
        // value equals this form's record identifier. If either is missing, the field is passed
        // over.
        if (!formId || !owner || !owner->isEqual(formId)) continue;
        Ref<NSString> fieldName = textValue(field, "name");
        if (!fieldName) continue; // an entry without its name would be short
        // Any location other than "form", including a missing one, makes an ordinary field.
        NSString* keyword = TextValues::isText(textValue(field, "location"), "form")
                                ? NSSTR("formfield")
                                : NSSTR("field");
        if (Ref<NSMutableArray> d = declaration(field, keyword, fieldName)) sheetList->addObject(d);
        if (TextValues::isText(textValue(field, "required"), "yes"))
            sheetList->addObject(list({word("validate"), fieldName, word("notempty")}));
        Ref<NSString> tooltip = textValue(field, "tooltip");
        if (tooltip && tooltip->byteLength() > 0)
            sheetList->addObject(list({word("tooltip"), fieldName, tooltip}));
        Ref<NSString> defaultValue = textValue(field, "default");
        if (defaultValue && defaultValue->byteLength() > 0)
            sheetList->addObject(list({word("default"), fieldName, defaultValue}));
    }

    // Looked up once for the three calls below; it may be null, and the entries then carry no role
    // names.
    Q3Matrix* roles = matrixOfSheet(workspace, "role");
    addRestrictions(sheetList, form, "readers", "read", roles);
    addRestrictions(sheetList, form, "updaters", "update", roles);
    addRestrictions(sheetList, form, "removers", "remove", roles);

    // The class and method names here are resolved by text, so renaming
    // Q3ActionOpenReportDesigner, Q3ActionCreatePDF or their perform means changing these entries
    // too.
    sheetList->addObject(list({word("action"), list({word("Report"), word("designer")}),
                               word("Q3ActionOpenReportDesigner"), word("perform")}));
    sheetList->addObject(list({word("action"), list({word("Open"), word("as"), word("PDF")}),
                               word("Q3ActionCreatePDF"), word("perform")}));
    // Whoever may read a record may print it; designing stays with updaters.
    sheetList->addObject(
        list({word("actionright"), list({word("Open"), word("as"), word("PDF")}), word("read")}));
    return sheetList;
}

Ref<Q3Sheet> Q3ActionTestForm::render(NSNumber* row, Q3Matrix* formMatrix) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    // A missing row number becomes -1, so that it is not mistaken for the first row.
    const int r = row ? row->intValue() : -1;
    Q3SheetHost* workspace = formMatrix ? formMatrix->workspace() : nullptr;
    Ref<NSMutableArray> sheetList = sheetListForRow_matrix(r, formMatrix);
    if (!sheetList || !workspace) {
        LogMessage("cannot render the form in row %d: %s", r,
                   workspace ? "it has no name" : "no workspace");
        return {};
    }
    // The new sheet is only returned; perform is what enters it in the workspace's sheets.
    return Q3Sheet::alloc()->initWithArray_workspace(sheetList, workspace);
}

void Q3ActionTestForm::perform(NSNumber* row, Q3Matrix* formMatrix) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    Q3SheetHost* workspace = formMatrix ? formMatrix->workspace() : nullptr;
    NSMutableDictionary* sheets = workspace ? workspace->sheets() : nullptr;
    if (!sheets) return;
    // A rendered form may show and re-sort these very records, so hold the
    // selected record and walk a copy, asking each record's row afresh.
    NSDictionary* selected = formMatrix->objectInRow(row ? row->intValue() : -1);
    Ref<NSString> selectedId = selected ? textValue(selected, "__recordId") : Ref<NSString>();
    // The copied array keeps its records alive and its order fixed while rendering changes the
    // sheet underneath.
    Ref<NSMutableArray> forms = NSArray::arrayWithArray(formMatrix->allObjectsSorted());
    // Finds the record's present row by its identifier, renders it and enters the sheet under its
    // name. Gives nothing when the record has gone or no named sheet results, so a sheet returned
    // from here is also registered.
    auto renderRecord = [&](NSString* recordId) -> Ref<Q3Sheet> {
        int current = recordId ? formMatrix->rowForRecordId(recordId) : -1;
        if (current < 0) return {};
        Ref<Q3Sheet> sheet = render(NSNumber::numberWithInt(current), formMatrix);
        if (sheet && sheet->name()) sheets->setObject_forKey(sheet, sheet->name());
        return sheet && sheet->name() ? sheet : Ref<Q3Sheet>();
    };
    // Forms others may refer to become sheets first, built but not shown.
    SEL prepare = SelectorFromString(NSSTR("prepare:"));
    for (NSObject* object : *forms) {
        auto* form = as<NSDictionary>(object);
        NSObject* name = form ? form->objectForStringKey("name") : nullptr;
        // Since each rendered sheet is registered at once, the second of two forms with the same
        // name is skipped and the first in sorted order supplies the sheet.
        if (!name || sheets->objectForKey(name)) continue;
        Ref<Q3Sheet> sheet = renderRecord(textValue(form, "__recordId"));
        // The methods are called by selector, and a sheet that does not answer "prepare:" is
        // simply left as built.
        if (sheet && sheet->respondsToSelector(prepare))
            sheet->performSelector_withObject(prepare, NSNumber::numberWithBool(false));
    }
    // A form that is a sheet already (released, or tried before) is shown
    // as that sheet: a second sheet of the name would write its files too.
    Ref<NSString> selectedName = selected ? textValue(selected, "name") : Ref<NSString>();
    // Usually finds the sheet that the loop has just made. The lookup must come after the loop, or
    // a newly rendered form would be rendered twice.
    Ref<Q3Sheet> sheet(selectedName ? as<Q3Sheet>(sheets->objectForKey(selectedName)) : nullptr);
    if (!sheet) sheet = renderRecord(selectedId);
    if (!sheet) return;
    // The form view of the sheet opens the window.
    SEL show = SelectorFromString(NSSTR("show"));
    if (sheet->respondsToSelector(show))
        sheet->performSelector(show);
    else
        LogMessage("sheet %s has no window to show", sheet->name()->UTF8String());
}
