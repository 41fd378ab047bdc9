/*
 * Builds and runs the small window that an action object fills with its own fields. An action
 * creates the window, adds labels and buttons, calls holdAction, and then shows it with the focus
 * in one field. The delegate link keeps the action alive until releaseAction. Messages about the
 * outcome go through tell, which works without a window.
 */
#include "actions/Q3ActionWindow.h"

#include "foundation/Functions.h"
#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/NSButton.h"
#include "ui/NSTextField.h"
#include "ui/NSView.h"
#include "ui/NSWindow.h"

namespace {

NSPoint theScreenOffset;

} // namespace

void Q3ActionWindow::setScreenOffset(NSPoint offset) {
    theScreenOffset = offset;
}

NSPoint Q3ActionWindow::screenOffset() {
    return theScreenOffset;
}

float Q3ActionWindow::contentHeight() {
    // The 150 is the height windowWithTitle gives the frame; the two have to change together or
    // the labels and buttons shift.
    return 150 - NSWindow::kFrameAllowance;
}

Ref<NSWindow> Q3ActionWindow::windowWithTitle(const char* title) {
    // The offset is read once, at creation: (400, 0) opens the window at (600, 200), and a later
    // change moves no open window.
    Ref<NSWindow> window = NSWindow::alloc()->initWithContentRect_styleMask_backing_defer(
        MakeRect(200 + theScreenOffset.x, 200 + theScreenOffset.y, 300, 150), 1, 2, true);
    window->setTitle(NSString::stringWithUTF8String(title));
    return window;
}

Ref<NSTextField> Q3ActionWindow::addLabel(NSWindow* window, NSRect frame, const char* text) {
    Ref<NSTextField> label = NSTextField::alloc()->initWithFrame(frame);
    label->setStringValue(NSString::stringWithUTF8String(text));
    label->setEditable(false);
    label->setBordered(false);
    window->contentView()->addSubview(label);
    return label;
}

void Q3ActionWindow::addButtons(NSWindow* window, NSObject* target, const char* title,
                                const char* action) {
    struct Button {
        float x;
        const char* title;
        const char* action;
        const char* key;
    } buttons[] = {{10, title, action, "\r"}, {110, "Close", "close", "\x1b"}};
    for (const Button& b : buttons) {
        // The first button spans x 10 to 100 and the second starts at 110. Their top edge is at
        // the content height less 75, below a field line placed at less 60.
        Ref<NSButton> button =
            NSButton::alloc()->initWithFrame(MakeRect(b.x, contentHeight() - 100, 90, 25));
        button->setTitle(NSString::stringWithUTF8String(b.title));
        button->setTarget(target);
        // The action is looked up by name, so the target's class has to register that name as a
        // method, and "close" as well.
        button->setAction(SelectorFromString(NSString::stringWithUTF8String(b.action)));
        button->setKeyEquivalent(NSString::stringWithUTF8String(b.key));
        window->contentView()->addSubview(button);
    }
}

void Q3ActionWindow::showWithFocus(NSWindow* window, NSTextField* field) {
    window->setInitialFirstResponder(field);
    window->makeKeyAndOrderFront(nullptr);
    // Repeated after showing, so the focus ends in this field whatever was selected when the
    // window came to the front.
    window->makeFirstResponder(field);
}

void Q3ActionWindow::holdAction(NSWindow* window, NSObject* action) {
    window->setDelegate(action);
}

void Q3ActionWindow::releaseAction(NSWindow* window, NSObject* action) {
    // The delegate comparison makes a second call harmless and protects a hold that belongs to
    // another action.
    if (!window || !action || window->delegate() != action) return;
    // Clearing the delegate may drop the last reference while a method of the action is still
    // running; the extra reference lasts until the pool drains.
    action->retain()->autorelease();
    window->setDelegate(nullptr);
}

namespace {
Ref<NSString>& lastTold() {
    static Ref<NSString> message;
    return message;
}
} // namespace

void Q3ActionWindow::tell(NSString* message) {
    // Stored first, so lastMessage has the text even without an application or hint field.
    lastTold() = message;
    NSApplication* app = NSApplication::shared();
    if (NSTextField* hint = app ? app->hintField() : nullptr) hint->setStringValue(message);
}

// Null before the first tell. The pointer is borrowed and may become invalid with the next tell.
NSString* Q3ActionWindow::lastMessage() {
    return lastTold().get();
}

Ref<NSString> Q3ActionWindow::localized(const char* key,
                                        std::initializer_list<std::string> arguments) {
    return LocalizedStringWith(key, arguments);
}
