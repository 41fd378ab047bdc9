/*
 * Compares, hashes, prints and archives numbers held as one double. Integer forms go through two
 * truncating helpers that give a defined result for every input, NaN included. Equal numbers must
 * keep equal hashes, since the constructors promise this to tables.
 */
#include "foundation/NSNumber.h"

#include "foundation/NSCoder.h"
#include "foundation/NSString.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

QEL_DEFINE_CLASS(NSNumber, QEL_ARCHIVABLE QEL_METHOD("compare:", &NSNumber::compare)
                               QEL_METHOD("intValue", &NSNumber::intValue)
                                   QEL_METHOD("doubleValue", &NSNumber::doubleValue))

Ref<NSObject> qel::detail::boxNumber(double value) {
    return NSNumber::numberWithDouble(value);
}

namespace {
// Out of range and NaN give the integer indefinite value, as the processor's
// truncating conversion does.
int32_t truncate32(double v) {
    // Truncation goes toward zero, so the lower bound lies one below the minimum: -2147483648.5
    // passes and gives -2147483648. The negated test also catches NaN, which fails every
    // comparison.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}
int64_t truncate64(double v) {
    // The lower bound is inclusive here because a double cannot hold the limit minus one; it would
    // round to the limit itself.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}
} // namespace

int NSNumber::intValue() const {
    return truncate32(value_);
}

bool NSNumber::isEqual(NSObject* other) {
    auto* n = as<NSNumber>(other);
    return n && n->value_ == value_;
}

int NSNumber::compare(NSObject* other) {
    double o;
    if (auto* n = as<NSNumber>(other))
        o = n->value_;
    else if (auto* s = as<NSString>(other))
        o = s->doubleValue();
    else
        return 0;
    if (value_ < o) return -1;
    if (value_ > o) return 1;
    return 0;
}

uint32_t NSNumber::hash() {
    // Fractions are dropped, so 1.2 and 1.7 share the hash 1. Since 0.0 and -0.0 are equal, both
    // must give 0, and do.
    return static_cast<uint32_t>(static_cast<uint64_t>(truncate64(value_)));
}

std::string NSNumber::textOf(double value) {
    // The longest %lf result needs 318 bytes: a sign, 309 digits, the point, six decimals and the
    // terminator.
    char buf[400];
    int32_t i = truncate32(value);
    // The value must survive the round trip: 3.0 prints as "3", while 2.5 truncates to 2, differs
    // and prints as "2.500000".
    if (static_cast<double>(i) == value)
        snprintf(buf, sizeof buf, "%d", i);
    else
        snprintf(buf, sizeof buf, "%lf", value);
    return buf;
}

Ref<NSString> NSNumber::description() {
    return NSString::stringWithStdString(textOf(value_));
}

// ---- archiving: the double as one 8-byte little-endian block ----

void NSNumber::encodeWithCoder(NSCoder* coder) {
    coder->encodeDouble(value_);
}

Ref<NSObject> NSNumber::initWithCoder(NSCoder* coder) {
    if (!coder->decodeDouble(&value_)) return {};
    return Ref<NSObject>(this);
}
