/*
 * Puts subviews on a plain page widget inside a QScrollArea. The view has two native widgets:
 * hWnd_ is the page, which parents the subviews, and area_ is the outer frame, which takes
 * visibility and geometry. noteSubview enlarges the wanted page size as views are added, whether
 * or not the page exists yet. hWnd builds both widgets at that size and then runs the work that
 * was waiting for them.
 */
#include "ui/NSScrollView.h"

#include "foundation/NSMutableArray.h"
#include "ui/QtGuiThread.h"

#include <QEvent>
#include <QFrame>
#include <QScrollArea>

#include <algorithm>

QEL_DEFINE_CLASS(NSScrollView)

namespace {

// Room left below and right of the lowest and rightmost subview.
constexpr int kPageMargin = 5;

// Keeps the scroll area's top, left and width and stretches it down to the
// bottom of its parent, so a smaller window scrolls instead of cutting off.
class QtFollowParentHeight : public QObject {
public:
    // Being a child of the area, the filter is deleted together with it. The first fit is done
    // here, since no resize event need follow.
    QtFollowParentHeight(QScrollArea* area, QWidget* parent) : QObject(area), area_(area) {
        parent->installEventFilter(this);
        fit(parent);
    }
    void fit(QWidget* parent) {
        QRect g = area_->geometry();
        // A parent 600 high with the area's top at 40 gives a height of 560; a parent that ends
        // above the top gives 0.
        area_->setGeometry(g.x(), g.y(), g.width(), std::max(0, parent->height() - g.y()));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize && watched == area_->parentWidget())
            fit(area_->parentWidget());
        // The event is only observed, so the parent still handles its own resize.
        return false;
    }

private:
    QScrollArea* area_;
};

} // namespace

NSScrollView::NSScrollView() = default;
NSScrollView::~NSScrollView() = default;

Ref<NSScrollView> NSScrollView::initWithFrame(NSRect frame) {
    NSView::initWithFrame(frame);
    // Subviews wait for the page they go on.
    async_ = true;
    awaited_ = NSMutableArray::arrayWithCapacity(10);
    return Ref<NSScrollView>(this);
}

QWidget* NSScrollView::hWnd() {
    return QtGuiThread::createOnce(this, hWnd_, [this]() -> QWidget* {
        QWidget* parent = parentHWnd();
        // async_ is still set here, so subviews go on waiting while there is no parent.
        if (!parent) return nullptr;
        auto* area = new QScrollArea(parent);
        area->setFrameShape(QFrame::NoFrame);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        area->setWidgetResizable(false);
        prepareNative(area);
        auto* page = new QWidget;
        // With no subview noted yet the sizes are 0, and the page starts at 1 by 1.
        page->resize(std::max(1, pageWidth_), std::max(1, pageHeight_));
        area->setWidget(page);
        area->setGeometry(nativeRect());
        new QtFollowParentHeight(area, parent);
        area->setVisible(!hidden_);
        area_ = area;
        // The page is stored and async_ cleared before runAwaited, so that the waiting work finds
        // a page to go on.
        hWnd_ = page;
        async_ = false;
        runAwaited();
        return page;
    });
}

void NSScrollView::setHidden(bool hidden) {
    // Kept even without an area, because hWnd applies it when it makes one.
    hidden_ = hidden;
    if (QScrollArea* area = area_.data())
        QtGuiThread::perform(area, [area, hidden] { area->setVisible(!hidden); });
}

void NSScrollView::setNativeFrame(int x, int y, int width, int height) {
    QScrollArea* area = area_.data();
    if (!area) return;
    QtGuiThread::perform(area, [area, x, y, width, height] {
        area->setGeometry(x, y, std::max(0, width), std::max(0, height));
    });
}

void NSScrollView::noteSubview(NSView* view) {
    if (!view) return;
    QRect r = view->nativeRect();
    // QRect::right is x + width - 1, hence the + 1: a view at x 10 and 100 wide has right 109 and
    // needs 109 + 1 + 5 = 115. Taking the maximum means the page never shrinks.
    pageWidth_ = std::max(pageWidth_, r.right() + 1 + kPageMargin);
    pageHeight_ = std::max(pageHeight_, r.bottom() + 1 + kPageMargin);
    fitPage();
}

void NSScrollView::fitPage() {
    QWidget* page = currentHWnd();
    // Before the page exists the sizes are just remembered, and hWnd uses them.
    if (!page) return;
    int width = std::max(1, pageWidth_), height = std::max(1, pageHeight_);
    QtGuiThread::perform(page, [page, width, height] { page->resize(width, height); });
}
