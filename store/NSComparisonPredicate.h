// NSComparisonPredicate: compares the values of two expressions for an
// object with the named comparison "compare:" and tests the result against
// its type (less, less or equal, greater, greater or equal, equal, not equal).
// Modifier and options are kept but not consulted. Immutable; safe to share.
#pragma once

#include "store/NSExpression.h"
#include "store/NSPredicate.h"

class NSComparisonPredicate : public NSPredicate {
    QEL_CLASS(NSComparisonPredicate, NSPredicate)
public:
    enum PredicateOperatorType : int {
        LessThanPredicateOperatorType = 0,
        LessThanOrEqualToPredicateOperatorType = 1,
        GreaterThanPredicateOperatorType = 2,
        GreaterThanOrEqualToPredicateOperatorType = 3,
        EqualToPredicateOperatorType = 4,
        NotEqualToPredicateOperatorType = 5,
    };

    static Ref<NSComparisonPredicate>
    predicateWithLeftExpression_rightExpression_modifier_type_options(NSExpression* lhs,
                                                                      NSExpression* rhs,
                                                                      int modifier, int type,
                                                                      unsigned options);
    Ref<NSComparisonPredicate> initWithLeftExpression_rightExpression_modifier_type_options(
        NSExpression* lhs, NSExpression* rhs, int modifier, int type, unsigned options);

    NSExpression* leftExpression() const { return lhs_.get(); }
    NSExpression* rightExpression() const { return rhs_.get(); }
    int predicateOperatorType() const { return type_; }
    int comparisonPredicateModifier() const { return modifier_; }
    unsigned options() const { return options_; }

    // False when the left value is absent or cannot be compared, and for
    // unknown types; otherwise the comparison's result tested by type.
    bool evaluateWithObject(NSObject* obj) override;

private:
    Ref<NSExpression> lhs_;
    Ref<NSExpression> rhs_;
    int modifier_ = 0;
    int type_ = 0;
    unsigned options_ = 0;
};
