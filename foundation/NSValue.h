// NSValue: holds an untyped pointer, optionally freeing it (free()) when the
// holder is destroyed. Equal when the pointers are equal; used as identity
// keys and to tie temporary buffers to an autorelease pool.
#pragma once

#include "foundation/NSObject.h"

class NSValue : public NSObject {
    QEL_CLASS(NSValue, NSObject)
public:
    NSValue() = default;
    ~NSValue() override;

    static Ref<NSValue> valueWithPointer(const void* p) { return alloc()->initWithPointer(p); }
    static Ref<NSValue> valueWithPointer_freeOnRelease(void* p, bool freeOnRelease) {
        return alloc()->initWithPointer_freeOnRelease(p, freeOnRelease);
    }
    Ref<NSValue> initWithPointer(const void* p) {
        pointer_ = const_cast<void*>(p);
        return Ref<NSValue>(this);
    }
    Ref<NSValue> initWithPointer_freeOnRelease(void* p, bool freeOnRelease) {
        pointer_ = p;
        freeOnRelease_ = freeOnRelease;
        return Ref<NSValue>(this);
    }

    void* pointerValue() const { return pointer_; }

    bool isEqual(NSObject* other) override;
    uint32_t hash() override {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer_));
    }
    Ref<NSString> description() override;

private:
    void* pointer_ = nullptr;
    bool freeOnRelease_ = false;
};
