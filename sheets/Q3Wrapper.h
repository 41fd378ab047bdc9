// Q3Wrapper: pairs a record with its sort value, so that records can be put
// in order by that value (sheet sorting, reference choice lists).
//
// Owns both. Immutable after init; any thread may read it.
#pragma once

#include "foundation/NSObject.h"

#include <string>

class Q3Wrapper : public NSObject {
    QEL_CLASS(Q3Wrapper, NSObject)
public:
    Q3Wrapper() = default;
    ~Q3Wrapper() override;

    static Ref<Q3Wrapper> wrapperWithObject_value(NSObject* object, NSObject* value) {
        return alloc()->initWithObject_value(object, value);
    }
    Ref<Q3Wrapper> initWithObject_value(NSObject* object, NSObject* value);

    NSObject* object() const { return object_.get(); }
    NSObject* value() const { return value_.get(); }

    // -1, 0 or 1: this value against other's. Values of one class compare by
    // that class's compare: (texts by their bytes, dates by their text
    // forms, numbers by value); values of different classes, and values of
    // classes without an order, by their text forms. An absent value or
    // wrapper counts as the empty text.
    int compareWithWrapper(Q3Wrapper* other);
    // The value's description.
    Ref<NSString> description() override;

    // The same rule on two bare values.
    static int compareValues(NSObject* a, NSObject* b);
    // The text form values are compared by when their classes differ.
    static std::string textForm(NSObject* value);

private:
    Ref<NSObject> object_;
    Ref<NSObject> value_;
};
