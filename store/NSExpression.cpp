/*
 * Builds expressions through one factory per kind and evaluates them by switching on type_. Each
 * factory sets the type first and then the one operand that kind reads, so the other operand stays
 * null.
 */
#include "store/NSExpression.h"

#include "foundation/NSMutableString.h"
#include "store/LXManagedObject.h"

QEL_DEFINE_CLASS(NSExpression)

Ref<NSExpression> NSExpression::expressionForConstantValue(NSObject* value) {
    Ref<NSExpression> e = alloc()->initWithExpressionType(ConstantValueExpressionType);
    e->constant_ = value;
    return e;
}

Ref<NSExpression> NSExpression::expressionForEvaluatedObject() {
    return alloc()->initWithExpressionType(EvaluatedObjectExpressionType);
}

Ref<NSExpression> NSExpression::expressionForKeyPath(NSString* keyPath) {
    Ref<NSExpression> e = alloc()->initWithExpressionType(KeyPathExpressionType);
    e->keyPath_ = keyPath;
    return e;
}

Ref<NSExpression> NSExpression::initWithExpressionType(int type) {
    type_ = type;
    return Ref<NSExpression>(this);
}

Ref<NSObject> NSExpression::expressionValueWithObject_context(NSObject* obj, NSObject*) {
    switch (type_) {
    case ConstantValueExpressionType:
        // A null constant comes back as an absent value, which a comparison predicate treats as
        // false.
        return constant_;
    case EvaluatedObjectExpressionType:
        return Ref<NSObject>(obj);
    case KeyPathExpressionType:
        if (!obj || !keyPath_) return {};
        // Managed objects are tested first so that a dotted path walks their nested levels; other
        // objects get the whole path as a single key. The Ref retains the borrowed result for the
        // caller.
        if (auto* m = as<LXManagedObject>(obj)) return Ref<NSObject>(m->objectForKeyPath(keyPath_));
        return obj->valueForKey(keyPath_);
    default:
        return {};
    }
}

Ref<NSString> NSExpression::description() {
    Ref<NSMutableString> s = NSMutableString::string();
    switch (type_) {
    case ConstantValueExpressionType:
        s->appendUTF8("<const> ");
        if (constant_) s->appendString(constant_->description());
        break;
    case EvaluatedObjectExpressionType:
        s->appendUTF8("<object>");
        break;
    case KeyPathExpressionType:
        s->appendUTF8("<key path> ");
        if (keyPath_) s->appendString(keyPath_);
        break;
    default:
        // A type without a factory still prints, for example "<expression 2>" for type 2.
        s->appendFormat("<expression %d>", type_);
        break;
    }
    return s;
}
