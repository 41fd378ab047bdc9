// NSEnumerator: walks an array by position, re-reading its count at each
// step, so it sees changes made while it runs. It does not keep a plain
// array alive (the caller must); a set's enumerator owns its member list.
#pragma once

#include "foundation/NSObject.h"

class NSArray;

class NSEnumerator : public NSObject {
    QEL_CLASS(NSEnumerator, NSObject)
public:
    static Ref<NSEnumerator> enumeratorWithArray(NSArray* array);
    static Ref<NSEnumerator> enumeratorOwningArray(Ref<NSArray> array);

    // The next element, or nullptr at the end.
    NSObject* nextObject();

private:
    NSArray* array_ = nullptr;
    Ref<NSArray> owned_;
    uint32_t position_ = 0;
};
