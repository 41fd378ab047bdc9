// TextValues: the small questions asked of values that are usually texts
// (record fields, configuration words, log arguments), answered in one
// place: the bytes of a text, whether a value is a given text, the text a
// value prints as, and a configuration word or list of words as one text.
//
// Stateless; any thread (the values themselves are the caller's to guard).
#pragma once

#include "foundation/NSString.h"

class NSDictionary;

#include <string>
#include <string_view>

class TextValues {
public:
    // The bytes of a text value; empty for anything else or nothing.
    static std::string_view viewOf(NSObject* value);
    // The text under key, or nothing when there is none or it is no text.
    static NSString* textIn(NSDictionary* dictionary, const char* key);
    // True when the value is a text equal to text, byte for byte.
    [[nodiscard]] static bool isText(NSObject* value, std::string_view text);
    // The value's description as printf's %s shows it: absent (default
    // "(null)") when there is no value.
    static std::string descriptionOf(NSObject* value, std::string_view absent = "(null)");
    // A configuration word itself, or a list's words joined as
    // stringWithArray joins them; nothing for anything else.
    static Ref<NSString> wordsOf(NSObject* item);
};
