// NSNull: the single null marker. Made on first use, never destroyed;
// retain and release do nothing. Safe on any thread.
#pragma once

#include "foundation/NSObject.h"

class NSNull : public NSObject {
    QEL_CLASS(NSNull, NSObject)
public:
    static NSNull* null();

    Ref<NSString> description() override;
    void encodeWithCoder(NSCoder* coder) override;
    // Reads and drops the inner entry; the result is the one marker.
    Ref<NSObject> initWithCoder(NSCoder* coder) override;

private:
    friend class qel_NSNull_maker;
    NSNull() { makeImmortal(); }
    // Kept for good, so never in a load's block, which it would keep whole.
    static void* operator new(size_t size) {
        ObjectArena::Outside outside;
        return ObjectArena::allocate(size);
    }
};
