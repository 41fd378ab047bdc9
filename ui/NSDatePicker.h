// NSDatePicker: a date, or a date and a time of day side by side (each half
// of the frame's width), or no date at all: the date field is then blank
// until the user picks one (Delete empties it again). A date typed into the
// date field is read as a whole in its display format on Return or when
// the field loses focus. The value is kept here too, so it can be set and
// read before the native pickers exist.
#pragma once

#include "foundation/SystemTime.h"
#include "ui/NSControl.h"

class NSDate;

class NSDatePicker : public NSControl {
    QEL_CLASS(NSDatePicker, NSControl)
public:
    NSDatePicker();
    ~NSDatePicker() override;

    Ref<NSDatePicker> initWithFrame(NSRect frame);

    // The date picker; the time picker, when there is one, is hWnd2.
    QWidget* hWnd() override;
    QWidget* hWnd2() const;

    bool dateOnly() const { return dateOnly_; }
    // Takes effect when the native pickers are made.
    void setDateOnly(bool dateOnly) { dateOnly_ = dateOnly; }

    // Date-only: midnight. Otherwise the date of the first picker and the
    // time of day of the second. Nothing while the picker shows no date.
    Ref<NSDate> dateValue();
    // Nothing shows no date.
    void setDateValue(NSDate* date);

    void setEnabled(bool enabled) override;
    void setHidden(bool hidden) override;
    void setNativeFrame(int x, int y, int width, int height) override;

private:
    QPointer<QWidget> hWnd2_;
    bool dateOnly_ = false;
    SystemTime value_;
    bool hasDate_ = true;
};
