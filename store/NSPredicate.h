// NSPredicate: the abstract base of conditions evaluated on stored objects
// (the container's select:type: and query:predicate:). Subclasses decide;
// the base itself holds for nothing. Immutable; safe to share.
#pragma once

#include "foundation/NSObject.h"

class NSPredicate : public NSObject {
    QEL_CLASS(NSPredicate, NSObject)
public:
    // The base logs "abstract predicate" and gives false.
    virtual bool evaluateWithObject(NSObject* obj);
};
