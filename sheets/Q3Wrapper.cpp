#include "sheets/Q3Wrapper.h"

#include "foundation/NSNumber.h"
#include "foundation/NSString.h"

QEL_DEFINE_CLASS(Q3Wrapper, QEL_METHOD("compareWithWrapper:", &Q3Wrapper::compareWithWrapper))

Q3Wrapper::~Q3Wrapper() = default;

Ref<Q3Wrapper> Q3Wrapper::initWithObject_value(NSObject* object, NSObject* value) {
    object_ = object;
    value_ = value;
    return Ref<Q3Wrapper>(this);
}

std::string Q3Wrapper::textForm(NSObject* value) {
    if (!value) return {};
    if (auto* s = as<NSString>(value)) return s->stdString();
    return value->description()->stdString();
}

namespace {

int sign(int r) {
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

} // namespace

int Q3Wrapper::compareValues(NSObject* a, NSObject* b) {
    // Numbers are the one class whose own order is not that of its text; a
    // NaN sorts after every number so the order stays total.
    auto* na = as<NSNumber>(a);
    auto* nb = as<NSNumber>(b);
    if (na && nb) {
        double x = na->doubleValue(), y = nb->doubleValue();
        bool xn = x != x, yn = y != y;
        if (xn || yn) return xn == yn ? 0 : (xn ? 1 : -1);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Texts compare by bytes and dates by their text forms, so every other
    // pair, of one class or of two, compares by text forms.
    if (auto* sa = as<NSString>(a))
        if (auto* sb = as<NSString>(b)) return sign(sa->stdString().compare(sb->stdString()));
    return sign(textForm(a).compare(textForm(b)));
}

int Q3Wrapper::compareWithWrapper(Q3Wrapper* other) {
    return compareValues(value_.get(), other ? other->value_.get() : nullptr);
}

Ref<NSString> Q3Wrapper::description() {
    return value_ ? value_->description() : NSString::string();
}
