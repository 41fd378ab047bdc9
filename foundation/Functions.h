// Free functions used everywhere: localised texts, the log, the beep,
// geometry makers and lookups of classes and selectors by name.
//
// All may be called from any thread once the localisation table is
// installed (it is installed once, before other threads start).
#pragma once

#include "foundation/Class.h"
#include "foundation/Geometry.h"
#include "foundation/Ref.h"
#include "foundation/Selector.h"

#include <string>
#include <string_view>

class NSString;
class NSDictionary;

// Keeps the table as the process-wide one, replacing any earlier table.
void SetLocalizationTable(NSDictionary* table);
// The table's text for key, or "[key]" when missing or no table is installed.
Ref<NSString> LocalizedString(NSString* key);
Ref<NSString> LocalizedString(const char* key);

// One line on standard output with printf conventions. Takes no lock and
// leaves errno as it found it.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text from outside (a peer, a file) fit for one log line or message: at
// most limit bytes (then "..."), control characters as "?", so it can
// neither flood the log nor forge lines.
std::string LoggableText(std::string_view text, size_t limit = 120);

// The platform's simple beep. The toolkit installs the desktop's beep; until
// then a bell character goes to standard error.
void Beep();
void SetBeepHandler(void (*handler)());

NSRect MakeRect(float x, float y, float width, float height);
NSRange MakeRange(uint32_t location, uint32_t length);

SEL SelectorFromString(NSString* name);
Ref<NSString> StringFromSelector(SEL sel);
Class* ClassFromString(NSString* name);
Ref<NSString> StringFromClass(const Class* cls);
