// NSConstantString: text compiled into the program. Its reference count is
// always 1; retain, release and autorelease do nothing. Safe on any thread.
#pragma once

#include "foundation/NSString.h"

class NSConstantString : public NSString {
    QEL_CLASS(NSConstantString, NSString)
public:
    NSConstantString() { makeImmortal(); }
    explicit NSConstantString(const char* text) : NSString(text) { makeImmortal(); }
};

// A constant string for a literal, made once: NSSTR("__recordId").
#define NSSTR(text)                                                                                \
    ([]() -> NSString* {                                                                           \
        static NSConstantString* const s = new NSConstantString(text);                             \
        return s;                                                                                  \
    }())
