// Windows, views and simple controls: placement, creation on first demand,
// the one enabled/editable flag, setBordered's replacement, text views.
#include "UiTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "ui/NSButton.h"
#include "ui/NSCell.h"
#include "ui/NSSecureTextField.h"
#include "ui/NSTextView.h"
#include "ui/NSView.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

namespace {

// Exercises AppKit-style controls against the Qt widgets behind them. Setters work on the control
// object at first; adding it to a window's content view gives it a widget, built from whatever
// state the control kept, and later setters act on that widget. Many cases therefore turn on
// order: the same call before and after addSubview can have different effects, and hWnd() may hand
// out another widget once a field has been replaced. The last case leaves controls aside and
// checks where top-level windows land on the screen.
class ControlsTest : public UiTest {};

TEST_F(ControlsTest, ControlsArePlacedFromTheBottomLeftOfTheContentView) {
    Ref<NSWindow> window = makeWindow(300);
    EXPECT_EQ(window->contentView()->bounds().size.height, 300);
    // Controls count y upward from the bottom and Qt counts it downward from the top, so the
    // native y is content height - y - height, cut to whole pixels only after the subtraction: 300
    // - 250.5 - 20.2 = 29.3 gives 29, where cutting each part first would give 30. The last row
    // sits on the top edge and lands outside at 300 - 300 - 20 = -20, with no clamping.
    struct Case {
        NSRect frame;
        QRect native;
    } cases[] = {
        {MakeRect(0, 0, 100, 20), QRect(0, 280, 100, 20)},
        {MakeRect(10.9f, 250.5f, 50.7f, 20.2f), QRect(10, 29, 50, 20)},
        {MakeRect(5, 300, 30, 20), QRect(5, -20, 30, 20)},
    };
    for (const Case& c : cases) {
        Ref<NSTextField> field = addField(window, c.frame);
        EXPECT_EQ(field->hWnd()->geometry(), c.native);
        EXPECT_EQ(field->hWnd()->parentWidget(), window->clientHWnd());
    }
}

TEST_F(ControlsTest, NativeControlsAreMadeOnFirstDemandOnly) {
    Ref<NSTextField> field = NSTextField::alloc()->initWithFrame(MakeRect(10, 10, 100, 20));
    // currentHWnd() reports the widget without making one, so it is the probe here and after
    // addSubview; hWnd() could create the widget itself and hide that addSubview had not.
    EXPECT_EQ(field->currentHWnd(), nullptr);
    // Without a window or superview there is no parent: nothing is made.
    EXPECT_EQ(field->hWnd(), nullptr);
    field->setStringValue(NSSTR("before"));
    EXPECT_STREQ(field->stringValue()->UTF8String(), "before");

    Ref<NSWindow> window = makeWindow();
    window->contentView()->addSubview(field);
    ASSERT_NE(field->currentHWnd(), nullptr);
    EXPECT_EQ(static_cast<QLineEdit*>(field->hWnd())->text(), QStringLiteral("before"));
    EXPECT_EQ(app->controlForHandle(field->hWnd()), field.get());
    // Identifiers count up by one per control.
    Ref<NSButton> next = NSButton::alloc()->initWithFrame(MakeRect(0, 0, 10, 10));
    // The numbers must be consecutive, so no other control may be created between these two.
    EXPECT_EQ(next->uid(), field->uid() + 1);
}

TEST_F(ControlsTest, TheTypedTextIsWhatStringValueReturns) {
    Ref<NSWindow> window = makeWindow();
    Ref<NSTextField> field = addField(window, MakeRect(10, 100, 100, 20));
    QTest::keyClicks(field->hWnd(), QStringLiteral("Pr"));
    // This letter lies outside Latin-1, which QTest's mapping from characters to key codes relies
    // on, so the event carries the text itself and an unknown key.
    QTest::sendKeyEvent(QTest::Click, field->hWnd(), Qt::Key_unknown, QStringLiteral("ř"),
                        Qt::NoModifier);
    EXPECT_STREQ(field->stringValue()->UTF8String(), "Prř");
}

TEST_F(ControlsTest, OneFlagServesEnabledAndEditable) {
    Ref<NSWindow> window = makeWindow();
    Ref<NSTextField> field = NSTextField::alloc()->initWithFrame(MakeRect(10, 100, 100, 20));
    field->setEnabled(false);
    EXPECT_FALSE(field->isEditable());
    window->contentView()->addSubview(field);
    auto* line = static_cast<QLineEdit*>(field->hWnd());
    // Created while the flag is false: read-only.
    EXPECT_TRUE(line->isReadOnly());
    field->setEditable(true);
    EXPECT_TRUE(field->isEnabled());
    EXPECT_FALSE(line->isReadOnly());
    // On a live field the two setters reach the widget differently: setEditable(true) lifted
    // read-only, while setEnabled(false) disables the whole line edit.
    field->setEnabled(false);
    EXPECT_FALSE(line->isEnabled());

    Ref<NSButton> button = NSButton::alloc()->initWithFrame(MakeRect(10, 10, 80, 25));
    button->setEnabled(false);
    window->contentView()->addSubview(button);
    EXPECT_FALSE(button->hWnd()->isEnabled());
}

TEST_F(ControlsTest, SetBorderedReplacesAnExistingFieldByAPlainOne) {
    Ref<NSWindow> window = makeWindow();
    Ref<NSTextField> label = addField(window, MakeRect(10, 100, 100, 20));
    label->setStringValue(NSSTR("Name"));
    // Kept only to compare addresses: once setBordered has swapped the widget, this pointer must
    // not be dereferenced.
    QWidget* original = label->hWnd();
    label->setEditable(false);
    label->setBordered(false);
    auto* replacement = static_cast<QLineEdit*>(label->hWnd());
    ASSERT_NE(replacement, original);
    EXPECT_EQ(replacement->text(), QStringLiteral("Name"));
    EXPECT_TRUE(replacement->isReadOnly());
    EXPECT_FALSE(replacement->hasFrame());
    // The replacement takes over the old place: 300 - 100 - 20 = 180, given the default content
    // height of 300.
    EXPECT_EQ(replacement->geometry(), QRect(10, 180, 100, 20));
    // Not registered: no toolkit key handling, so Tab does not follow the chain.
    EXPECT_EQ(app->controlForHandle(replacement), nullptr);
    Ref<NSTextField> next = addField(window, MakeRect(10, 50, 100, 20));
    label->setNextResponder(next);
    replacement->setFocus();
    QTest::keyClick(replacement, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), next->hWnd());

    // Before the native field exists only the flag changes.
    Ref<NSTextField> later = NSTextField::alloc()->initWithFrame(MakeRect(10, 10, 100, 20));
    later->setBordered(false);
    window->contentView()->addSubview(later);
    EXPECT_FALSE(static_cast<QLineEdit*>(later->hWnd())->hasFrame());
    EXPECT_NE(app->controlForHandle(later->hWnd()), nullptr);
}

TEST_F(ControlsTest, APasswordFieldStaysAPasswordField) {
    Ref<NSWindow> window = makeWindow();
    Ref<NSSecureTextField> secret =
        NSSecureTextField::alloc()->initWithFrame(MakeRect(10, 100, 100, 20));
    // None of these three settings reaches the widget when made this early: the password field
    // comes up framed, editable and without a tool tip, whereas a plain text field honours the
    // first two.
    secret->setEditable(false);
    secret->setBordered(false);
    secret->setToolTip(NSSTR("tip"));
    window->contentView()->addSubview(secret);
    auto* line = static_cast<QLineEdit*>(secret->hWnd());
    EXPECT_EQ(line->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(line->hasFrame());
    EXPECT_FALSE(line->isReadOnly());
    EXPECT_TRUE(line->toolTip().isEmpty());
    // The flag goes to true first so that the second call is a real change. It must not swap the
    // widget as it does for a plain field, because a plain replacement would show the password in
    // clear.
    secret->setBordered(true);
    secret->setBordered(false);
    EXPECT_EQ(secret->hWnd(), line);
    QTest::keyClicks(line, QStringLiteral("s3cret"));
    EXPECT_STREQ(secret->stringValue()->UTF8String(), "s3cret");
}

TEST_F(ControlsTest, ATextViewStartsEmpty) {
    Ref<NSWindow> window = makeWindow();
    Ref<NSTextView> text = NSTextView::alloc()->initWithFrame(MakeRect(10, 100, 200, 120));
    // Text given before the widget exists is dropped, unlike a text field's string, and string()
    // then reports the empty widget rather than the lost text.
    text->setString(NSSTR("not shown"));
    window->contentView()->addSubview(text);
    auto* edit = static_cast<QPlainTextEdit*>(text->hWnd());
    EXPECT_TRUE(edit->toPlainText().isEmpty());
    EXPECT_STREQ(text->string()->UTF8String(), "");
    text->setString(NSSTR("line one\nline two"));
    EXPECT_EQ(edit->toPlainText(), QStringLiteral("line one\nline two"));
    EXPECT_STREQ(text->string()->UTF8String(), "line one\nline two");
    EXPECT_EQ(text->selectedRange().length, 0u);
}

TEST_F(ControlsTest, HiddenViewsAndCellsKeepTheirState) {
    Ref<NSWindow> window = makeWindow();
    Ref<NSTextField> field = NSTextField::alloc()->initWithFrame(MakeRect(10, 100, 100, 20));
    field->setHidden(true);
    window->contentView()->addSubview(field);
    EXPECT_TRUE(field->isHidden());
    field->setHidden(false);
    // QWidget::isVisible() also needs every ancestor to be shown, so this check depends on the
    // window being on show already.
    EXPECT_TRUE(field->hWnd()->isVisible());
    field->setHidden(true);
    EXPECT_FALSE(field->hWnd()->isVisible());

    Ref<NSCell> cell = field->cell();
    EXPECT_EQ(cell->control(), field.get());
}

TEST_F(ControlsTest, WindowsOpenOnTheScreen) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    QRect area = screen->availableGeometry();
    // The first three frames fit the screen's size but not their place, so moving them is enough:
    // the first spans 360 pixels from right - 170 and ends 189 past the edge. The fourth exceeds
    // the area both ways and has to shrink.
    struct Case {
        const char* what;
        NSRect frame;
    } cases[] = {
        {"past the right edge", MakeRect(area.right() - 170, 40, 360, 230)},
        {"past the bottom", MakeRect(40, area.bottom() - 50, 300, 200)},
        {"above and left of it", MakeRect(area.left() - 500, area.top() - 90, 300, 200)},
        {"larger than the screen", MakeRect(10, 10, area.width() + 300, area.height() + 200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<NSWindow> window =
            NSWindow::alloc()->initWithContentRect_styleMask_backing_defer(c.frame, 1, 2, true);
        window->orderFront(nullptr);
        QWidget* top = window->currentHWnd();
        ASSERT_NE(top, nullptr);
        // QWidget's height leaves out the window frame, so the allowance is added to make sure
        // that the title bar fits into the available area too.
        QRect outer(top->pos(), QSize(top->width(), top->height() + NSWindow::kFrameAllowance));
        EXPECT_TRUE(area.contains(outer))
            << outer.x() << "," << outer.y() << " " << outer.width() << "x" << outer.height();
        window->close();
    }
    // A window that fits keeps its place.
    Ref<NSWindow> fits = NSWindow::alloc()->initWithContentRect_styleMask_backing_defer(
        MakeRect(area.left() + 20, area.top() + 30, 200, 150), 1, 2, true);
    fits->orderFront(nullptr);
    // Window frames count y from the top of the screen, unlike the frames of controls: top + 30
    // comes back as it was given.
    EXPECT_EQ(fits->currentHWnd()->pos(), QPoint(area.left() + 20, area.top() + 30));
}

} // namespace
