/*
 * Evaluates both expressions for the object, left first, compares the two values through the
 * selector "compare:" and turns the sign of the result into a yes or no according to type_.
 * Whatever cannot be compared yields false before type_ is looked at.
 */
#include "store/NSComparisonPredicate.h"

#include "foundation/NSArray.h"

QEL_DEFINE_CLASS(NSComparisonPredicate)

Ref<NSComparisonPredicate>
NSComparisonPredicate::predicateWithLeftExpression_rightExpression_modifier_type_options(
    NSExpression* lhs, NSExpression* rhs, int modifier, int type, unsigned options) {
    return alloc()->initWithLeftExpression_rightExpression_modifier_type_options(lhs, rhs, modifier,
                                                                                 type, options);
}

Ref<NSComparisonPredicate>
NSComparisonPredicate::initWithLeftExpression_rightExpression_modifier_type_options(
    NSExpression* lhs, NSExpression* rhs, int modifier, int type, unsigned options) {
    // Nothing is checked here: a null side or an unknown type is accepted and makes
    // evaluateWithObject() give false.
    lhs_ = lhs;
    rhs_ = rhs;
    modifier_ = modifier;
    type_ = type;
    options_ = options;
    return Ref<NSComparisonPredicate>(this);
}

bool NSComparisonPredicate::evaluateWithObject(NSObject* obj) {
    if (!lhs_ || !rhs_) return false;
    Ref<NSObject> left = lhs_->expressionValueWithObject_context(obj, nullptr);
    Ref<NSObject> right = rhs_->expressionValueWithObject_context(obj, nullptr);
    // A missing value has no order: "name = Jan" must not hold for an object
    // without a name, nor for one whose class cannot compare, nor against a
    // key path the object lacks.
    static const SEL compare = SELNAME("compare:");
    // This also covers the not-equal type: "name is not Jan" is false for an object without a
    // name, so it is not the exact opposite of the equal type.
    if (!left || !right || !left->respondsToSelector(compare)) return false;
    int r = NSArray::compareBySelector(compare, left, right);
    switch (type_) {
    case LessThanPredicateOperatorType:
        return r < 0;
    case LessThanOrEqualToPredicateOperatorType:
        // For an integer this is the same as r <= 0.
        return r < 1;
    case GreaterThanPredicateOperatorType:
        return r > 0;
    case GreaterThanOrEqualToPredicateOperatorType:
        return r >= 0;
    case EqualToPredicateOperatorType:
        return r == 0;
    case NotEqualToPredicateOperatorType:
        return r != 0;
    default:
        return false;
    }
}
