// Q3Version and Q3VersionExt: the product's constant version information
// ("3.0", an alpha; API "1.0"), shown in the window titles. Immutable; any
// thread.
#pragma once

#include "foundation/NSString.h"

class Q3Version : public NSObject {
    QEL_CLASS(Q3Version, NSObject)
public:
    static Ref<Q3Version> currentVersion() { return alloc(); }

    // "3.0".
    virtual Ref<NSString> version() const;
    bool isAlpha() const { return true; }
    bool isBeta() const { return false; }
    bool isReleaseCandidate() const { return false; }
    // The object itself.
    Q3Version* ext() { return this; }

    // "QEL 3.0 alpha": the product and its version, for window titles.
    static Ref<NSString> productTitle();
};

class Q3VersionExt : public Q3Version {
    QEL_CLASS(Q3VersionExt, Q3Version)
public:
    // "1.0".
    Ref<NSString> APIVersion() const;
};
