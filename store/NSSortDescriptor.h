// NSSortDescriptor: a key path, a direction and a named comparison. Comparing
// two objects applies the comparison to them directly (a compared with b);
// key path and direction are only held. Immutable; safe to share.
#pragma once

#include "foundation/NSObject.h"

class NSString;

class NSSortDescriptor : public NSObject {
    QEL_CLASS(NSSortDescriptor, NSObject)
public:
    Ref<NSSortDescriptor> initWithKey_ascending_selector(NSString* keyPath, bool ascending,
                                                         SEL selector);
    // The comparison "compare:".
    Ref<NSSortDescriptor> initWithKey_ascending(NSString* keyPath, bool ascending);

    NSString* key() const { return keyPath_.get(); }
    bool ascending() const { return ascending_; }
    SEL selector() const { return selector_; }

    // -1, 0 or 1 as the comparison gives it; 0 for an absent a.
    int compareObject_toObject(NSObject* a, NSObject* b);

private:
    Ref<NSString> keyPath_;
    bool ascending_ = true;
    SEL selector_ = nullptr;
};
