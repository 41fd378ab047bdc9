// NSActionCell: a cell with a target (retained) and an action.
#pragma once

#include "ui/NSCell.h"

class NSActionCell : public NSCell {
    QEL_CLASS(NSActionCell, NSCell)
public:
    Ref<NSActionCell> init() { return Ref<NSActionCell>(this); }

    NSObject* target() const { return target_.get(); }
    void setTarget(NSObject* target) { target_ = target; }
    SEL action() const { return action_; }
    void setAction(SEL action) { action_ = action; }

protected:
    Ref<NSObject> target_;
    SEL action_ = nullptr;
};
