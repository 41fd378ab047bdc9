#include "foundation/Functions.h"

#include "foundation/NSDictionary.h"
#include "foundation/NSString.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex tableMutex;
// The holder is never destroyed: texts may be asked for while the process
// ends.
Ref<NSDictionary>& localizationTable = *new Ref<NSDictionary>();
std::atomic<void (*)()> beepHandler{nullptr};
} // namespace

void SetLocalizationTable(NSDictionary* table) {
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
            if (auto* text = as<NSString>(localizationTable->objectForKey(key)))
                return Ref<NSString>(text);
        }
    }
    return NSString::stringWithFormat("[%s]", key->UTF8String());
}

Ref<NSString> LocalizedString(const char* key) {
    return LocalizedString(NSString::stringWithUTF8String(key));
}

void LogMessage(const char* format, ...) {
    // Callers read errno for the cause after a failure that logged a line.
    int cause = errno;
    va_list args;
    va_start(args, format);
    std::string line = FormatV(format, args);
    va_end(args);
    line.push_back('\n');
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
    errno = cause;
}

void Beep() {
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
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (text.size() > limit) line += "...";
    return line;
}
