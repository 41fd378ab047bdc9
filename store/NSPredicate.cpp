/*
 * Makes evaluateWithObject: callable by name and supplies the fallback that subclasses override.
 */
#include "store/NSPredicate.h"

#include "foundation/Functions.h"

QEL_DEFINE_CLASS(NSPredicate, QEL_METHOD("evaluateWithObject:", &NSPredicate::evaluateWithObject))

bool NSPredicate::evaluateWithObject(NSObject*) {
    LogMessage("abstract predicate");
    return false;
}
