/*
 * Shows a strip of tabs above pages, one page widget for each item added. Adding an item inserts
 * its tab, records the item, then makes a hidden page and hands it to the item as a view. When the
 * current tab changes, the delegate may refuse the move; otherwise the application is told once
 * before and once after nativeSelection_ takes the new index. The frame's inserting flag mutes
 * that path while the program itself changes the bar. Work on widgets goes through QtGuiThread, so
 * an item can be recorded even if its page could not be made.
 */
#include "ui/NSTabView.h"

#include "foundation/Functions.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSNumber.h"
#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/NSTabViewItem.h"
#include "ui/NSView.h"
#include "ui/QtGuiThread.h"

#include <QEvent>
#include <QFrame>
#include <QTabBar>

QEL_DEFINE_CLASS(NSTabView)

namespace {

// Matches kPageY in the header, so pages begin right below the bar; the two must change together.
constexpr int kTabBarHeight = 23;

// A delegate's answer read as a boolean: any non-zero result is yes.
bool yes(const Ref<NSObject>& answer) {
    if (!answer) return false;
    // A number is judged by its value, so a boxed 0 refuses. No answer refuses too, while an
    // object that is not a number counts as yes.
    if (auto* n = as<NSNumber>(answer.get())) return n->doubleValue() != 0;
    return true;
}

// Keeps the tab bar along the top edge of the tab control.
class QtTabControlFrame : public QFrame {
public:
    explicit QtTabControlFrame(QWidget* parent) : QFrame(parent), bar(new QTabBar(this)) {
        setFrameStyle(QFrame::Box | QFrame::Plain);
        bar->setDrawBase(false);
        bar->setExpanding(false);
    }
    QTabBar* bar;
    // True while the program changes the bar itself; the currentChanged handler then returns at
    // once.
    bool inserting = false;

protected:
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        bar->setGeometry(0, 0, width(), kTabBarHeight);
        bar->raise();
    }
};

} // namespace

NSTabView::NSTabView() = default;
NSTabView::~NSTabView() = default;

Ref<NSTabView> NSTabView::initWithFrame(NSRect frame) {
    NSControl::initWithFrame(frame);
    items_ = NSMutableArray::array();
    return Ref<NSTabView>(this);
}

QWidget* NSTabView::hWnd() {
    auto make = [](QWidget* parent) { return new QtTabControlFrame(parent); };
    return createNative(make, [this](QtTabControlFrame* control) {
        prepareNative(control->bar);
        unicode_ = true;
        if (!enabled_) control->setEnabled(false);
        if (NSApplication* app = NSApplication::shared()) app->registerTabView(this);
        // The page left is hidden while the old selection is current, then
        // the page entered is shown.
        QObject::connect(
            control->bar, &QTabBar::currentChanged, control, [this, control](int index) {
                if (control->inserting) return;
                SEL ask = SELNAME("tabView:shouldSelectTabViewItem:");
                // The index is -1 when the bar has no current tab; there is no item then, and the
                // delegate is not asked.
                NSTabViewItem* item = index >= 0 ? tabViewItemAtIndex(uint32_t(index)) : nullptr;
                if (delegate_ && item && delegate_->respondsToSelector(ask) &&
                    !yes(delegate_->performSelector_withObject_withObject(ask, this, item))) {
                    // The tab left stays current and shown.
                    control->inserting = true;
                    // nativeSelection_ still holds the tab left, as it is assigned further down.
                    // Setting it back emits currentChanged again, which the flag swallows;
                    // otherwise the delegate would be asked about the old tab.
                    control->bar->setCurrentIndex(nativeSelection_);
                    control->inserting = false;
                    return;
                }
                NSApplication* app = NSApplication::shared();
                if (app) app->handleTabChanging(control);
                nativeSelection_ = index;
                if (app) app->handleTabChange(control);
            });
    });
}

void NSTabView::addTabViewItem(NSTabViewItem* item) {
    if (!item) return;
    auto* control = static_cast<QtTabControlFrame*>(hWnd());
    // Taken before the item is recorded, so it is the index of the new tab: with two items present
    // the new tab goes in at 2.
    uint32_t n = items_->count();
    const std::u16string& label = item->nativeItem().text;
    QString text = QString::fromUtf16(label.data(), static_cast<qsizetype>(label.size()));
    if (control) {
        QtGuiThread::perform(control, [control, n, text] {
            // The first tab inserted becomes current and emits currentChanged at once, when items_
            // does not hold its item yet. The flag keeps that away from the delegate and the
            // application.
            control->inserting = true;
            control->bar->insertTab(static_cast<int>(n), text);
            control->inserting = false;
        });
        // The handler was muted during the insertion, so the selection of the first tab is
        // recorded here.
        if (n == 0) nativeSelection_ = 0;
    }
    items_->addObject(item);

    QWidget* page = nullptr;
    QRect outer;
    if (control) {
        // The lambda fills outer by reference and returns the page, so both are needed before
        // going on. A null result means no page was made. A control of 400 by 300 gets a page of
        // 396 by 274 at 1, 23.
        page = QtGuiThread::read(
            [control, &outer]() -> QWidget* {
                auto* made = new QFrame(control);
                made->setFrameStyle(QFrame::Box | QFrame::Plain);
                made->setWindowTitle(QStringLiteral("Tab Dialog"));
                made->hide();
                NSApplication::installPageHandler(made);
                outer = QRect(control->mapToGlobal(QPoint(0, 0)), control->frameGeometry().size());
                made->setGeometry(kPageX, kPageY, outer.width() - kPageWidthLoss,
                                  outer.height() - kPageHeightLoss);
                made->raise();
                return made;
            },
            static_cast<QWidget*>(nullptr));
        // Pages are native windows: they cannot be made from another thread
        // while no loop runs.
        if (!page) LogMessage("cannot create dialog: %s", "no event loop to make the page");
    } else {
        LogMessage("cannot create dialog: %s", "the tab control has no native window");
    }
    Ref<NSView> view = NSView::alloc()->initWithHWnd(page);
    // The bounds are in screen coordinates, since outer starts at the control's global position: a
    // control at 100, 50 gives an origin of 102, 74.
    view->setBounds(MakeRect(outer.left() + 2, outer.top() + 24, outer.width() - kPageWidthLoss,
                             outer.height() - kPageHeightLoss));
    item->setView(view);
    // Pages are made hidden. The first is shown here because no tab change is reported for it.
    if (n == 0 && page) QtGuiThread::perform(page, [page] { page->show(); });
}

NSTabViewItem* NSTabView::tabViewItemAtIndex(uint32_t index) const {
    return index < items_->count() ? as<NSTabViewItem>(items_->objectAtIndex(index)) : nullptr;
}

uint32_t NSTabView::numberOfTabViewItems() const {
    return items_->count();
}

void NSTabView::selectTabViewItemAtIndex(uint32_t index) {
    auto* control = static_cast<QtTabControlFrame*>(currentHWnd());
    if (!control || index >= items_->count()) return;
    // The inserting flag stays unset on purpose: the bar's signal then takes the same path as a
    // click. Choosing the tab that is already current emits nothing.
    QtGuiThread::perform(control, [control, index] { control->bar->setCurrentIndex(int(index)); });
}

void NSTabView::setLabel_ofItemAtIndex(NSString* label, uint32_t index) {
    auto* control = static_cast<QtTabControlFrame*>(currentHWnd());
    if (!control || index >= items_->count() || !label) return;
    // Just the tab's text changes; the item's nativeItem text keeps the label it was made with.
    QString text = toQString(label);
    QtGuiThread::perform(control,
                         [control, index, text] { control->bar->setTabText(int(index), text); });
}
