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

#include <initializer_list>
#include <string>
#include <string_view>

class NSString;
class NSDictionary;

// Keeps the table as the process-wide one, replacing any earlier table.
void SetLocalizationTable(NSDictionary* table);
// The table's text for key, or "[key]" when missing or no table is installed.
Ref<NSString> LocalizedString(NSString* key);
Ref<NSString> LocalizedString(const char* key);
// The localised text of key with each "%s" replaced by the next argument in
// turn (the texts come from the table, so no printf format is taken from
// them); placeholders beyond the arguments stay as they are.
Ref<NSString> LocalizedStringWith(const char* key, std::initializer_list<std::string> arguments);

// The log: one line on standard output per call, with printf conventions.
// Each line has a level; lines above the process's threshold are dropped.
// The threshold comes from QEL_LOG ("error", "warning", "info", "debug";
// default info) unless a program sets it. None takes a lock, and all leave
// errno as they found it.
enum class LogLevel { error = 0, warning = 1, info = 2, debug = 3 };
// LogMessage is the info level: what a program did that its operator may
// want to see. LogDebug is start-up and cycle chatter; LogWarning a problem
// the program goes on after; LogError a failure of what was asked.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Lines of level at most threshold are written from now on.
void SetLogThreshold(LogLevel threshold);
LogLevel LogThreshold();
// Whether a line of that level would be written.
bool LogWants(LogLevel level);
// The level a QEL_LOG text names; false for any other text.
bool LogLevelFromText(const char* text, LogLevel* level);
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
