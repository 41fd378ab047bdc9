// NSConstantString: text compiled into the program. Its reference count is
// always 1; retain, release and autorelease do nothing. Safe on any thread.
#pragma once

#include "foundation/NSString.h"

class NSConstantString : public NSString {
    QEL_CLASS(NSConstantString, NSString)
public:
    NSConstantString() { makeImmortal(); }
    explicit NSConstantString(const char* text) : NSString(text) { makeImmortal(); }
    // Kept for good, so never in a load's block, which it would keep whole.
    static void* operator new(size_t size) {
        ObjectArena::Outside outside;
        return ObjectArena::allocate(size);
    }
};

// A constant string for a literal, made once: NSSTR("__recordId").
#define NSSTR(text)                                                                                \
    ([]() -> NSString* {                                                                           \
        static NSConstantString* const s = new NSConstantString(text);                             \
        return s;                                                                                  \
    }())
