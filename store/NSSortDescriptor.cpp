/*
 * Holds the sort settings and passes comparisons on to NSArray with the stored selector.
 */
#include "store/NSSortDescriptor.h"

#include "foundation/NSArray.h"
#include "foundation/NSString.h"

QEL_DEFINE_CLASS(NSSortDescriptor)

Ref<NSSortDescriptor>
NSSortDescriptor::initWithKey_ascending_selector(NSString* keyPath, bool ascending, SEL selector) {
    keyPath_ = keyPath;
    ascending_ = ascending;
    selector_ = selector;
    return Ref<NSSortDescriptor>(this);
}

Ref<NSSortDescriptor> NSSortDescriptor::initWithKey_ascending(NSString* keyPath, bool ascending) {
    return initWithKey_ascending_selector(keyPath, ascending, SELNAME("compare:"));
}

int NSSortDescriptor::compareObject_toObject(NSObject* a, NSObject* b) {
    // The sign ignores ascending_, so a caller that wants descending order has to reverse the
    // result itself.
    return NSArray::compareBySelector(selector_, a, b);
}
