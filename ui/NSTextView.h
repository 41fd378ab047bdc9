// NSTextView: a multi-line text field with a vertical scroll bar. Its native
// control starts empty (text set before it exists is not shown) and keeps
// its own Tab, Return and Escape behaviour; it shows no hints.
#pragma once

#include "ui/NSText.h"

class NSTextView : public NSText {
    QEL_CLASS(NSTextView, NSText)
public:
    Ref<NSTextView> initWithFrame(NSRect frame);

    QWidget* hWnd() override;
};
