// NSScrollView: a view whose subviews sit on a page that scrolls when the
// view is smaller than they need.
//
// Subviews are placed in the view's own coordinates (origin at the bottom
// left of its bounds, as for any view); the page grows to hold the lowest
// and the rightmost of them, and a vertical scroll bar appears when the
// window leaves less room than that. The native scroll area keeps its top
// and width and reaches down to the bottom of its parent widget as that is
// resized. Subviews wait until the native area exists, then are made on
// it. Event-loop thread; native work asked for elsewhere is carried there.
#pragma once

#include "ui/NSView.h"

#include <QPointer>
#include <QScrollArea>

class NSScrollView : public NSView {
    QEL_CLASS(NSScrollView, NSView)
public:
    NSScrollView();
    ~NSScrollView() override;

    Ref<NSScrollView> initWithFrame(NSRect frame);

    // The page that holds the subviews' native widgets (made on first call).
    QWidget* hWnd() override;
    // The native scroll area itself, or nullptr before it exists.
    QScrollArea* scrollArea() const { return area_.data(); }

    void setHidden(bool hidden) override;
    void setNativeFrame(int x, int y, int width, int height) override;

    // Called by NSView::addSubview: the page grows to hold view.
    void noteSubview(NSView* view);

private:
    void fitPage();

    QPointer<QScrollArea> area_;
    int pageWidth_ = 0;
    int pageHeight_ = 0;
};
