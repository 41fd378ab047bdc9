/*
 * Each question is settled by a checked cast, so a value of another class takes the same way out
 * as a missing one.
 */
#include "foundation/TextValues.h"

#include "foundation/NSArray.h"
#include "foundation/NSDictionary.h"

std::string_view TextValues::viewOf(NSObject* value) {
    auto* text = as<NSString>(value);
    // An empty text gives the same empty view; isText with "" tells the two apart.
    return text ? text->view() : std::string_view();
}

NSString* TextValues::textIn(NSDictionary* dictionary, const char* key) {
    return dictionary ? as<NSString>(dictionary->objectForStringKey(key)) : nullptr;
}

bool TextValues::isText(NSObject* value, std::string_view text) {
    auto* s = as<NSString>(value);
    return s && s->view() == text;
}

std::string TextValues::descriptionOf(NSObject* value, std::string_view absent) {
    Ref<NSString> text = value ? value->description() : Ref<NSString>();
    return text ? text->stdString() : std::string(absent);
}

Ref<NSString> TextValues::wordsOf(NSObject* item) {
    // A list is joined; any other non-text ends as a null reference.
    if (auto* words = as<NSArray>(item)) return NSString::stringWithArray(words);
    return Ref<NSString>(as<NSString>(item));
}
