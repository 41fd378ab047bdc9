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
    if (hWnd_) return hWnd_.data();
    return QtGuiThread::call([this]() -> QWidget* {
        if (hWnd_) return hWnd_.data();
        QWidget* parent = parentHWnd();
        if (!parent) return nullptr;
        auto* button = new QPushButton(toQString(title_), parent);
        button->setGeometry(nativeRect());
        prepareNative(button);
        unicode_ = true;
        if (!enabled_) button->setEnabled(false);
        // A press arrives at the parent as a command with the control
        // identifier; no handler of its own.
        uint32_t command = static_cast<uint32_t>(uid_);
        QObject::connect(button, &QPushButton::clicked, button, [command] {
            if (NSApplication* app = NSApplication::shared())
                app->handleCommand(nullptr, command, false);
        });
        button->show();
        hWnd_ = button;
        return button;
    });
}

void NSButton::setKeyEquivalent(NSString* key) {
    keyEquiv_ = key;
    if (NSApplication* app = NSApplication::shared()) app->registerButton_forKeyEquiv(this, key);
}
