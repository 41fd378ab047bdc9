// NSNumber: one IEEE 754 double. Immutable; safe to share between threads.
#pragma once

#include "foundation/NSObject.h"

class NSNumber : public NSObject {
    QEL_CLASS(NSNumber, NSObject)
public:
    NSNumber() { setHashDecidesEquality(); }
    explicit NSNumber(double value) : value_(value) { setHashDecidesEquality(); }

    static Ref<NSNumber> numberWithInt(int v) { return numberWithDouble(v); }
    static Ref<NSNumber> numberWithLong(long v) { return numberWithDouble(static_cast<double>(v)); }
    static Ref<NSNumber> numberWithUnsignedInt(uint32_t v) { return numberWithDouble(v); }
    static Ref<NSNumber> numberWithDouble(double v) {
        return Ref<NSNumber>::adopt(new NSNumber(v));
    }
    static Ref<NSNumber> numberWithBool(bool v) { return numberWithDouble(v ? 1.0 : 0.0); }

    Ref<NSNumber> init() { return Ref<NSNumber>(this); }
    Ref<NSNumber> initWithInt(int v) { return initWithDouble(v); }
    Ref<NSNumber> initWithLong(long v) { return initWithDouble(static_cast<double>(v)); }
    Ref<NSNumber> initWithBool(bool v) { return initWithDouble(v ? 1.0 : 0.0); }
    Ref<NSNumber> initWithDouble(double v) {
        value_ = v;
        return Ref<NSNumber>(this);
    }

    // Truncated toward zero to a signed 32-bit integer.
    int intValue() const;
    long longValue() const { return intValue(); }
    double doubleValue() const { return value_; }
    // True only when intValue is exactly 1.
    bool boolValue() const { return intValue() == 1; }

    bool isEqual(NSObject* other) override;
    bool isEqualToNumber(NSNumber* other) const { return other && other->value_ == value_; }
    int compare(NSObject* other);
    uint32_t hash() override;
    Ref<NSString> description() override;

    void encodeWithCoder(NSCoder* coder) override;
    Ref<NSObject> initWithCoder(NSCoder* coder) override;

    // The text form of a double: an integer when it is one that fits 32 bits,
    // otherwise six decimals.
    static std::string textOf(double value);

private:
    double value_ = 0;
};
