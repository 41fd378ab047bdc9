// Tab view pages and their deferred controls, the date picker and the
// pop-up button.
#include "UiTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSNumber.h"
#include "ui/NSDatePicker.h"
#include "ui/NSPopUpButton.h"
#include "ui/NSTabView.h"
#include "ui/NSTabViewItem.h"
#include "ui/NSView.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTabBar>
#include <QTest>
#include <QTimeEdit>

namespace {

// Drives tab views, date pickers and pop-up buttons through their toolkit methods and through the
// Qt widgets behind them, and checks that the two sides agree. Changes made on the Qt widget stand
// for the user's actions. Each test starts with a fresh window whose content is 640 high; toolkit
// frames count y from the bottom and Qt geometry from the top, so expected tops are 640 - y -
// height. A control added straight to the window has its widget at once, while one added to a tab
// page has to be waited for.
class TabViewTest : public UiTest {
protected:
    // The first argument is the content height: a frame at y 300 and 20 high is expected at Qt top
    // 640 - 300 - 20 = 320.
    void SetUp() override {
        UiTest::SetUp();
        window = makeWindow(640, 840);
    }

    // The tab view joins the window before its pages are added. Identifiers count from 1 and serve
    // as tab titles, so the page at index 2 is titled "Sheet 3".
    Ref<NSTabView> makeTabs(int pages, NSRect frame = MakeRect(0, 0, 800, 600)) {
        Ref<NSTabView> tabs = NSTabView::alloc()->initWithFrame(frame);
        window->contentView()->addSubview(tabs);
        for (int i = 0; i < pages; ++i)
            tabs->addTabViewItem(NSTabViewItem::alloc()->initWithIdentifier(
                NSString::stringWithFormat("Sheet %d", i + 1)));
        return tabs;
    }

    // Gives null as long as the page has no native widget, and the callers use the result
    // unchecked, so ask only for pages of a tab view that is already in the window.
    static QWidget* page(NSTabView* tabs, int i) {
        return tabs->tabViewItemAtIndex(i)->view()->currentHWnd();
    }

    Ref<NSWindow> window;
};

TEST_F(TabViewTest, OnePageIsShownAtATime) {
    Ref<NSTabView> tabs = makeTabs(3);
    ASSERT_EQ(tabs->numberOfTabViewItems(), 3u);
    // Reads the visibility of all three pages, so that a page left visible by mistake fails the
    // comparison as well as a missing one.
    auto shown = [&] {
        std::vector<bool> v;
        for (int i = 0; i < 3; ++i)
            v.push_back(page(tabs, i)->isVisible());
        return v;
    };
    EXPECT_EQ(shown(), (std::vector<bool>{true, false, false}));
    QTabBar* bar = tabs->hWnd()->findChild<QTabBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->tabText(2), QStringLiteral("Sheet 3"));
    // Changing the index on the Qt bar takes the path of a user's click: the tab view must follow
    // the bar's signal, as no toolkit method is called.
    bar->setCurrentIndex(2);
    EXPECT_EQ(shown(), (std::vector<bool>{false, false, true}));
    bar->setCurrentIndex(1);
    EXPECT_EQ(shown(), (std::vector<bool>{false, true, false}));
}

TEST_F(TabViewTest, PagesFillTheTabControlBelowTheTabs) {
    Ref<NSTabView> tabs = makeTabs(2);
    // In the 800 by 600 frame the page starts 1 from the left and 23 from the top, below the tabs.
    // It leaves 3 free on the right (800 - 1 - 796) and 3 at the bottom (600 - 23 - 574).
    EXPECT_EQ(page(tabs, 0)->geometry(), QRect(1, 23, 796, 574));
    EXPECT_EQ(page(tabs, 1)->parentWidget(), tabs->hWnd());
    NSView* view = tabs->tabViewItemAtIndex(0)->view();
    // An async view puts off making the native widgets of its subviews; the next test relies on
    // this.
    EXPECT_TRUE(view->isAsync());
    EXPECT_EQ(view->bounds().size.height, 574);
    // The registry of views is keyed by native handle and must lead from the page's widget back to
    // the same view object.
    EXPECT_EQ(as<NSView>(NSView::views()->objectForKey(NSView::handleNumber(page(tabs, 0)))), view);
}

TEST_F(TabViewTest, AControlAddedToAPageAppearsAfterThePagesTimer) {
    Ref<NSTabView> tabs = makeTabs(1);
    NSView* view = tabs->tabViewItemAtIndex(0)->view();
    Ref<NSTextField> field = NSTextField::alloc()->initWithFrame(MakeRect(120, 500, 200, 20));
    view->addSubview(field);
    // Until the page's timer has run, the field has neither a widget nor a window, though it is
    // already a subview.
    EXPECT_EQ(field->currentHWnd(), nullptr);
    EXPECT_EQ(field->window(), nullptr);
    // Set between adding and creation: used when the control is made.
    field->setStringValue(NSSTR("Brno"));
    field->setEnabled(false);
    ASSERT_TRUE(waitUntil([&] { return field->currentHWnd() != nullptr; }));
    auto* line = static_cast<QLineEdit*>(field->currentHWnd());
    EXPECT_EQ(line->parentWidget(), page(tabs, 0));
    EXPECT_EQ(line->text(), QStringLiteral("Brno"));
    // A disabled text field is expected as a read-only line edit.
    EXPECT_TRUE(line->isReadOnly());
    // The top is counted within the page, not the window: 574 - 500 - 20 = 54.
    EXPECT_EQ(line->geometry(), QRect(120, 54, 200, 20));
    // The page lists the controls still waiting for a widget, and must drop each once it is made.
    EXPECT_EQ(view->awaited()->count(), 0u);
}

TEST_F(TabViewTest, MovingOverAPagesBackgroundEmptiesTheHint) {
    Ref<NSTabView> tabs = makeTabs(1);
    Ref<NSTextField> hint = addField(window, MakeRect(10, 5, 300, 20));
    hint->setStringValue(NSSTR("old hint"));
    app->setHintField(hint);
    QWidget* background = page(tabs, 0);
    // The event is sent straight to the page's widget and handled before sendEvent returns, so
    // neither a real pointer nor a wait is needed.
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), background->mapToGlobal(QPointF(5, 5)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(background, &move);
    EXPECT_STREQ(hint->stringValue()->UTF8String(), "");
}

// Takes the parts as local time. The expected strings carry +0100 even for a day in May, so these
// tests count on a fixed offset without summer time.
Ref<NSDate> dateOf(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s) {
    SystemTime t;
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    return NSDate::alloc()->initWithSystemTime(t);
}

TEST_F(TabViewTest, ADateAndTimePickerIsTwoHalves) {
    Ref<NSDatePicker> picker = NSDatePicker::alloc()->initWithFrame(MakeRect(120, 300, 200, 20));
    picker->setEnabled(false);
    window->contentView()->addSubview(picker);
    // The 200 wide frame is split in the middle: the date takes x 120 to 220 and the time x 220 to
    // 320. The disabled state, set before either widget existed, must reach both.
    ASSERT_NE(picker->hWnd2(), nullptr);
    EXPECT_EQ(picker->hWnd()->geometry(), QRect(120, 320, 100, 20));
    EXPECT_EQ(picker->hWnd2()->geometry(), QRect(220, 320, 100, 20));
    EXPECT_FALSE(picker->hWnd()->isEnabled());
    EXPECT_FALSE(picker->hWnd2()->isEnabled());

    picker->setDateValue(dateOf(2008, 5, 5, 9, 7, 3));
    // The user changes the time of day in the second picker.
    static_cast<QTimeEdit*>(picker->hWnd2())->setTime(QTime(17, 30, 15));
    // The value is put together from both halves: the day 2008-05-05 from the first and 17:30:15
    // from the second, in place of the earlier 09:07:03.
    Ref<NSDate> value = picker->dateValue();
    EXPECT_EQ(value->description()->stdString(), "2008-05-05 17:30:15 +0100");
}

TEST_F(TabViewTest, ADateOnlyPickerReadsMidnight) {
    Ref<NSDatePicker> picker = NSDatePicker::alloc()->initWithFrame(MakeRect(120, 300, 200, 20));
    picker->setDateOnly(true);
    // The 18:00 given here is dropped at once, so the kept value already reads midnight before
    // there is a widget.
    picker->setDateValue(dateOf(2010, 12, 24, 18, 0, 0));
    // Before the native picker exists the value is kept.
    EXPECT_EQ(picker->dateValue()->description()->stdString(), "2010-12-24 00:00:00 +0100");
    window->contentView()->addSubview(picker);
    // With no time half, the date field takes the full width of 200.
    EXPECT_EQ(picker->hWnd2(), nullptr);
    EXPECT_EQ(picker->hWnd()->geometry(), QRect(120, 320, 200, 20));
    static_cast<QDateEdit*>(picker->hWnd())->setDate(QDate(2011, 1, 2));
    EXPECT_EQ(picker->dateValue()->description()->stdString(), "2011-01-02 00:00:00 +0100");
}

// A whole date typed over the selected text is that date, in the display
// format (a four-digit year also for a two-digit format); text that is no
// date keeps the date shown.
TEST_F(TabViewTest, ADateTypedOverTheSelectedTextIsThatDate) {
    // One typing attempt; each starts from a picker showing 2010-03-05, so that date as the
    // expected result means the typed text was refused.
    struct Case {
        const char* format; // nullptr: the locale's
        const char* typed;  // nullptr: the expected date in the format
        const char* expected;
    };
    // A year typed as 26 must become 2026 and not 1926. The 31st of February is no date, so the
    // last case falls back to the start value.
    const Case cases[] = {
        {"dd.MM.yyyy", "24.12.2026", "2026-12-24"}, {"d.M.yyyy", "1.2.2027", "2027-02-01"},
        {"dd.MM.yy", "24.12.26", "2026-12-24"},     {"dd.MM.yy", "24.12.2026", "2026-12-24"},
        {nullptr, nullptr, "2026-12-24"},           {"dd.MM.yyyy", "31.02.2026", "2010-03-05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed ? c.typed : "locale");
        Ref<NSDatePicker> picker =
            NSDatePicker::alloc()->initWithFrame(MakeRect(120, 300, 200, 20));
        picker->setDateOnly(true);
        picker->setDateValue(dateOf(2010, 3, 5, 0, 0, 0));
        window->contentView()->addSubview(picker);
        auto* date = static_cast<QDateEdit*>(picker->hWnd());
        if (c.format) date->setDisplayFormat(QString::fromUtf8(c.format));
        // For the locale's format the text is built from the widget's own display format, so the
        // case holds whatever locale the machine uses.
        QString typed = c.typed ? QString::fromUtf8(c.typed)
                                : QDate(2026, 12, 24).toString(date->displayFormat());
        // Focus is settled before the text is selected, because gaining focus can change the
        // selection and the keys must replace the whole old date.
        date->setFocus();
        QApplication::processEvents();
        date->selectAll();
        QTest::keyClicks(date, typed);
        QTest::keyClick(date, Qt::Key_Return);
        ASSERT_TRUE(picker->dateValue());
        EXPECT_EQ(picker->dateValue()->description()->stdString().substr(0, 10), c.expected);
        // The window is shared by all cases and each picker has the same frame, so the used one is
        // hidden before the next is laid over it.
        picker->setHidden(true);
    }
}

// No date: the field is blank and reads as none, before and after the
// native pickers exist; a picked date reads again; Delete empties it.
TEST_F(TabViewTest, APickerShowsNoDateUntilOneIsPicked) {
    Ref<NSDatePicker> picker = NSDatePicker::alloc()->initWithFrame(MakeRect(120, 300, 200, 20));
    picker->setDateValue(dateOf(2008, 5, 5, 9, 7, 3));
    picker->setDateValue(nullptr);
    EXPECT_EQ(picker->dateValue(), nullptr) << "no date replaces the earlier one";
    window->contentView()->addSubview(picker);
    auto* date = static_cast<QDateEdit*>(picker->hWnd());
    EXPECT_EQ(picker->dateValue(), nullptr);
    // Trimming accepts a field that shows blanks as empty, since a QDateEdit always holds some
    // date and has to be made to look blank.
    EXPECT_EQ(date->text().trimmed(), QString());

    picker->setDateValue(dateOf(2009, 1, 2, 10, 30, 0));
    EXPECT_EQ(picker->dateValue()->description()->stdString(), "2009-01-02 10:30:00 +0100");
    picker->setDateValue(nullptr);
    EXPECT_EQ(picker->dateValue(), nullptr);
    EXPECT_EQ(date->text().trimmed(), QString());

    date->setDate(QDate(2011, 3, 4)); // the user picks a day
    ASSERT_TRUE(picker->dateValue());
    // Only the day is compared; the time of day after a pick from the empty state is left open.
    EXPECT_EQ(picker->dateValue()->description()->stdString().substr(0, 10), "2011-03-04");
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QApplication::sendEvent(date, &press);
    EXPECT_EQ(picker->dateValue(), nullptr);
}

TEST_F(TabViewTest, APopUpSelectsByTitle) {
    Ref<NSPopUpButton> popup = NSPopUpButton::alloc()->initWithFrame(MakeRect(120, 200, 200, 120));
    popup->addItemWithTitle(NSSTR("red"));
    popup->addItemWithTitle(NSSTR("green"));
    window->contentView()->addSubview(popup);
    // Two titles are added before the native list exists and one after, and all three must end up
    // in it in this order.
    popup->addItemWithTitle(NSSTR("blue"));
    auto* list = static_cast<QComboBox*>(popup->hWnd());
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->itemText(1), QStringLiteral("green"));
    // A QComboBox selects the first item it receives by itself, so the toolkit has to undo that
    // for nothing to be selected.
    EXPECT_EQ(popup->indexOfSelectedItem(), -1);
    EXPECT_EQ(popup->titleOfSelectedItem(), nullptr);
    // The closed field sits at the frame's top, at its natural height.
    EXPECT_EQ(list->geometry().top(), 640 - 200 - 120);
    EXPECT_LT(list->height(), 120);

    popup->selectItemWithTitle(NSSTR("blue"));
    EXPECT_EQ(popup->indexOfSelectedItem(), 2);
    EXPECT_STREQ(popup->titleOfSelectedItem()->UTF8String(), "blue");
    // An unknown title clears the selection and does not leave "blue" selected.
    popup->selectItemWithTitle(NSSTR("violet"));
    EXPECT_EQ(popup->indexOfSelectedItem(), -1);
    EXPECT_EQ(popup->titleOfSelectedItem(), nullptr);
    // The last index is 2, so 7 is out of range and must leave nothing selected.
    popup->selectItemAtIndex(7);
    EXPECT_EQ(popup->indexOfSelectedItem(), -1);

    popup->removeAllItems();
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(popup->numberOfItems(), 0u);
}

} // namespace
