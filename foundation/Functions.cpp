/*
 * Holds three pieces of process-wide state: the localisation table under a mutex, and the log
 * threshold and beep handler as atomics. The localised texts go through one lookup that falls back
 * to the key in brackets, and LocalizedStringWith fills placeholders in its result. The log
 * functions differ only in level and meet in logLine, which asks thresholdNow whether to write.
 * The name lookups pass null through as null, and LoggableText makes foreign text fit for a single
 * line.
 */
#include "foundation/Functions.h"

#include "foundation/NSDictionary.h"
#include "foundation/NSString.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
std::mutex tableMutex;
// The holder is never destroyed: texts may be asked for while the process
// ends.
Ref<NSDictionary>& localizationTable = *new Ref<NSDictionary>();
std::atomic<void (*)()> beepHandler{nullptr};
} // namespace

void SetLocalizationTable(NSDictionary* table) {
    // After the swap this holds the earlier table and lets go of it when the function ends. Under
    // the lock, a destructor asking for a localised text would deadlock, as the mutex is not
    // recursive.
    Ref<NSDictionary> replaced(table);
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        localizationTable.swap(replaced);
    }
    // The old table is released outside the lock.
}

Ref<NSString> LocalizedString(NSString* key) {
    if (!key) return NSString::stringWithUTF8String("[]");
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        if (localizationTable) {
            // A value that is no NSString counts as missing. The Ref is made while the lock is
            // held, so a table swapped in by another thread cannot take the text away first.
            if (auto* text = as<NSString>(localizationTable->objectForKey(key)))
                return Ref<NSString>(text);
        }
    }
    return NSString::stringWithFormat("[%s]", key->UTF8String());
}

Ref<NSString> LocalizedString(const char* key) {
    return LocalizedString(NSString::stringWithUTF8String(key));
}

namespace {

// -1 until the first line or a program's choice: then QEL_LOG is read.
std::atomic<int> logThreshold{-1};

LogLevel thresholdNow() {
    int held = logThreshold.load(std::memory_order_relaxed);
    if (held >= 0) return static_cast<LogLevel>(held);
    LogLevel chosen = LogLevel::info;
    if (!LogLevelFromText(std::getenv("QEL_LOG"), &chosen)) chosen = LogLevel::info;
    // The exchange succeeds only while the value is still -1, so a SetLogThreshold that ran since
    // the load above wins over the environment. The second load returns whichever value stayed.
    int expected = -1;
    logThreshold.compare_exchange_strong(expected, static_cast<int>(chosen));
    return static_cast<LogLevel>(logThreshold.load(std::memory_order_relaxed));
}

void logLine(LogLevel level, const char* format, va_list args) {
    // Callers read errno for the cause after a failure that logged a line.
    int cause = errno;
    // Smaller numbers are more severe: at threshold info (2) a warning (1) is written and a debug
    // line (3) is dropped before any formatting is done.
    if (static_cast<int>(level) <= static_cast<int>(thresholdNow())) {
        std::string line = FormatV(format, args);
        line.push_back('\n');
        // Text and newline go out in one fwrite, so lines from several threads do not mix. The
        // flush keeps a line from sitting in the buffer if the process dies.
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
    }
    errno = cause;
}

} // namespace

// va_start must run in the variadic function itself, so this is a macro. It relies on a last
// parameter called format and declares args, so it can stand only once in a body.
#define QEL_LOG_AT(level)                                                                          \
    va_list args;                                                                                  \
    va_start(args, format);                                                                        \
    logLine(level, format, args);                                                                  \
    va_end(args)

void LogMessage(const char* format, ...) {
    QEL_LOG_AT(LogLevel::info);
}

void LogDebug(const char* format, ...) {
    QEL_LOG_AT(LogLevel::debug);
}

void LogWarning(const char* format, ...) {
    QEL_LOG_AT(LogLevel::warning);
}

void LogError(const char* format, ...) {
    QEL_LOG_AT(LogLevel::error);
}

#undef QEL_LOG_AT

void SetLogThreshold(LogLevel threshold) {
    logThreshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
}

LogLevel LogThreshold() {
    return thresholdNow();
}

bool LogWants(LogLevel level) {
    return static_cast<int>(level) <= static_cast<int>(thresholdNow());
}

// The match is exact and case-sensitive: "Info" is refused. On false, *level is left untouched.
bool LogLevelFromText(const char* text, LogLevel* level) {
    if (!text) return false;
    static const struct {
        const char* name;
        LogLevel level;
    } names[] = {{"error", LogLevel::error},
                 {"warning", LogLevel::warning},
                 {"info", LogLevel::info},
                 {"debug", LogLevel::debug}};
    for (const auto& n : names)
        if (std::strcmp(text, n.name) == 0) {
            *level = n.level;
            return true;
        }
    return false;
}

void Beep() {
    // The handler is loaded once, so a change between the test and the call cannot lead to calling
    // null.
    if (auto handler = beepHandler.load()) {
        handler();
        return;
    }
    fputc('\a', stderr);
    fflush(stderr);
}

void SetBeepHandler(void (*handler)()) {
    beepHandler.store(handler);
}

NSRect MakeRect(float x, float y, float width, float height) {
    return NSRect{NSPoint{x, y}, NSSize{width, height}};
}

NSRange MakeRange(uint32_t location, uint32_t length) {
    return NSRange{location, length};
}

SEL SelectorFromString(NSString* name) {
    return name ? Selector::named(name->UTF8String()) : nullptr;
}

Ref<NSString> StringFromSelector(SEL sel) {
    return sel ? NSString::stringWithUTF8String(sel->name().c_str()) : Ref<NSString>();
}

Class* ClassFromString(NSString* name) {
    return name ? Class::named(name->UTF8String()) : nullptr;
}

Ref<NSString> StringFromClass(const Class* cls) {
    return cls ? NSString::stringWithUTF8String(cls->name().c_str()) : Ref<NSString>();
}

std::string LoggableText(std::string_view text, size_t limit) {
    std::string line(text.substr(0, limit));
    // Without the unsigned cast, bytes from 0x80 up could be negative and turn into "?", which
    // would spoil UTF-8 text.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (text.size() > limit) line += "...";
    return line;
}

Ref<NSString> LocalizedStringWith(const char* key, std::initializer_list<std::string> arguments) {
    std::string out = LocalizedString(key)->stdString();
    size_t from = 0;
    for (const std::string& argument : arguments) {
        size_t at = out.find("%s", from);
        if (at == std::string::npos) break;
        out.replace(at, 2, argument);
        // The search goes on behind the inserted text, so a "%s" inside an argument is not filled:
        // "%s of %s" with "%s" and "b" gives "%s of b". Arguments without a placeholder are
        // dropped.
        from = at + argument.size();
    }
    return NSString::stringWithStdString(std::move(out));
}
