// NSResponder: base of windows, views and the application object.
//
// Holds the Tab chain (next and previous responder, not retained) and the
// menu bar of a window (retained). Event-loop thread only.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Ref.h"

class NSMenu;

class NSResponder : public NSObject {
    QEL_CLASS(NSResponder, NSObject)
public:
    NSResponder();
    ~NSResponder() override;

    // Also makes the receiver the new responder's previous responder.
    void setNextResponder(NSResponder* responder);
    NSResponder* nextResponder() const { return nextResponder_; }
    void setPreviousResponder(NSResponder* responder) { previousResponder_ = responder; }
    NSResponder* previousResponder() const { return previousResponder_; }

    virtual void setMenu(NSMenu* menu);
    NSMenu* menu() const;

protected:
    NSResponder* nextResponder_ = nullptr;
    NSResponder* previousResponder_ = nullptr;
    Ref<NSMenu> menu_;
};
