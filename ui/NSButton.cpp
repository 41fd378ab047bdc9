#include "ui/NSButton.h"

#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/QtGuiThread.h"

#include <QPushButton>

QEL_DEFINE_CLASS(NSButton)

NSButton::NSButton() = default;
NSButton::~NSButton() = default;

Ref<NSButton> NSButton::initWithFrame(NSRect frame) {
    NSControl::initWithFrame(frame);
    return Ref<NSButton>(this);
}

QWidget* NSButton::hWnd() {
    auto make = [this](QWidget* parent) { return new QPushButton(toQString(title_), parent); };
    return createNative(make, [this](QPushButton* button) {
        unicode_ = true;
        if (!enabled_) button->setEnabled(false);
        applyToolTip(button);
        // A press arrives at the parent as a command with the control
        // identifier; no handler of its own.
        uint32_t command = static_cast<uint32_t>(uid_);
        QObject::connect(button, &QPushButton::clicked, button, [command] {
            if (NSApplication* app = NSApplication::shared())
                app->handleCommand(nullptr, command, false);
        });
    });
}

void NSButton::setToolTip(NSString* toolTip) {
    NSView::setToolTip(toolTip);
    if (QWidget* widget = currentHWnd()) {
        QString text = toolTip ? toQString(toolTip) : QString();
        QtGuiThread::perform(widget, [widget, text] { widget->setToolTip(text); });
    }
}

void NSButton::setKeyEquivalent(NSString* key) {
    keyEquiv_ = key;
    if (NSApplication* app = NSApplication::shared()) app->registerButton_forKeyEquiv(this, key);
}
