// NSExpression: one side of a comparison predicate. Yields a constant, the
// evaluated object itself, or the object's value at a key path. Immutable
// once made; safe to share between threads.
#pragma once

#include "foundation/NSObject.h"

class NSString;

class NSExpression : public NSObject {
    QEL_CLASS(NSExpression, NSObject)
public:
    enum ExpressionType : int {
        ConstantValueExpressionType = 0,
        EvaluatedObjectExpressionType = 1,
        KeyPathExpressionType = 3
    };

    static Ref<NSExpression> expressionForConstantValue(NSObject* value);
    static Ref<NSExpression> expressionForEvaluatedObject();
    static Ref<NSExpression> expressionForKeyPath(NSString* keyPath);
    Ref<NSExpression> initWithExpressionType(int type);

    int expressionType() const { return type_; }
    NSObject* constantValue() const { return constant_.get(); }
    NSString* keyPath() const { return keyPath_.get(); }

    // The constant, obj itself, or obj's value at the key path (managed
    // objects by key path, other objects by attribute); nothing for other
    // types. The context is not used.
    Ref<NSObject> expressionValueWithObject_context(NSObject* obj, NSObject* context);

    Ref<NSString> description() override;

private:
    int type_ = 0;
    Ref<NSObject> constant_;
    Ref<NSString> keyPath_;
};
