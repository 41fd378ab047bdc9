/*
 * Turns one declaration list into a field definition, or into a problem the caller can report.
 * read takes the location, name and label itself, then looks up the kind by its word and lets that
 * kind store its own arguments in the definition. The positional list is put together last, from
 * what the kind stored.
 */
#include "sheets/Q3FieldDefinition.h"

#include "foundation/Functions.h"
#include "foundation/NSMutableArray.h"
#include "foundation/TextValues.h"
#include "sheets/Q3FieldKind.h"
#include "sheets/Q3Wrapper.h"

Ref<NSString> Q3FieldDefinition::labelOfName(NSString* name) {
    std::string text = name ? name->stdString() : std::string();
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    std::string out;
    // Works byte by byte on ASCII letters; other bytes, such as those of UTF-8 letters, pass
    // through unchanged.
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            // Several underscores in a row give one blank, and leading ones give none.
            if (!out.empty() && out.back() != ' ') out += ' ';
            continue;
        }
        // A capital starts a word after a small letter, or as the last of a run of capitals with a
        // small letter next: URLName splits before the N and reads "URL name", while userID stays
        // "User ID".
        bool startsWord = upper(c) && i > 0 &&
                          (lower(text[i - 1]) ||
                           (i + 1 < text.size() && upper(text[i - 1]) && lower(text[i + 1])));
        if (startsWord && !out.empty() && out.back() != ' ') out += ' ';
        // A capitalised word after the first reads in lower case.
        bool capitalised = upper(c) && (i + 1 >= text.size() || !upper(text[i + 1]));
        if (startsWord && capitalised) c = static_cast<char>(c + 32);
        out += c;
    }
    if (!out.empty() && lower(out[0])) out[0] = static_cast<char>(out[0] - 32);
    return NSString::stringWithStdString(std::move(out));
}

Q3FieldDefinition::Reading Q3FieldDefinition::read(NSArray* entry) {
    Reading reading;
    Q3FieldDefinition& field = reading.definition;
    NSObject* keyword = entry && entry->count() > 0 ? entry->objectAtIndex(0) : nullptr;
    // Any keyword other than these two, even a missing one, means form and table.
    field.location_ = TextValues::isText(keyword, "hiddenfield") ? Location::Hidden
                      : TextValues::isText(keyword, "formfield") ? Location::Form
                                                                 : Location::Table;
    NSObject* declared = entry && entry->count() > 1 ? entry->objectAtIndex(1) : nullptr;
    if (auto* w = as<NSString>(declared)) {
        field.name_ = w;
        field.label_ = labelOfName(w);
    } else if (auto* d = as<NSArray>(declared);
               d && d->count() > 0 && as<NSString>(d->objectAtIndex(0))) {
        // (name labelled Words of the label): the second word is not read.
        field.name_ = as<NSString>(d->objectAtIndex(0));
        std::string text;
        // Element 1 is only a marker, so (city labelled Home Town) gives the label "Home Town".
        for (uint32_t i = 2; i < d->count(); ++i) {
            text += Q3Wrapper::textForm(d->objectAtIndex(i));
            text += ' ';
        }
        field.label_ = NSString::stringWithStdString(std::string(TrimBlanks(text)));
    } else {
        reading.problem = "element 1 must name the field";
        return reading;
    }
    // entry cannot be null from here on: a null one names no field and has already returned.
    auto* kind = entry->count() > 3 ? as<NSString>(entry->objectAtIndex(3)) : nullptr;
    if (!kind) {
        reading.problem = "element 3 must be the field's kind";
        return reading;
    }
    field.behaviour_ = Q3FieldKind::named(kind->view());
    if (field.behaviour_) {
        // Must run before the positional list is built, since it fills values_ or the reference
        // that the list repeats.
        reading.problem = field.behaviour_->readArguments(entry, field);
        if (!reading.declares()) return reading;
    }
    // Set only after the arguments were read, so a known kind with bad arguments leaves named
    // false, while an unknown kind still reports its name.
    reading.named = true;
    if (!field.behaviour_) {
        reading.problem = "unknown kind '" + kind->stdString() + "'; no field declared";
        return reading;
    }
    Ref<NSMutableArray> positional = NSArray::arrayWithObjects({field.name_, kind});
    // The values go in as one nested element: (state enum (open closed)), not spread out.
    if (field.values_) positional->addObject(field.values_);
    if (field.referencedSheet_) {
        positional->addObject(field.referencedSheet_);
        positional->addObject(field.displayFields_);
    }
    field.positionalList_ = Ref<NSArray>(positional.get());
    field.access_ = Ref<NSArray>(NSArray::array().get());
    return reading;
}

// Needs a known kind: behaviour_ is null in a definition that is merely named.
Q3FieldDefinition::Kind Q3FieldDefinition::kind() const {
    return behaviour_->kind();
}

const char* Q3FieldDefinition::kindWord() const {
    return behaviour_->word();
}
