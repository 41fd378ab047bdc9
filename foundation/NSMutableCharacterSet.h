// NSMutableCharacterSet: a character set that starts empty and grows.
#pragma once

#include "foundation/NSCharacterSet.h"

class NSMutableCharacterSet : public NSCharacterSet {
    QEL_CLASS(NSMutableCharacterSet, NSCharacterSet)
public:
    Ref<NSMutableCharacterSet> init() { return Ref<NSMutableCharacterSet>(this); }
    void addCharactersInString(NSString* s) { addUnits(s); }
};
