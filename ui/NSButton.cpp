#include "ui/NSButton.h"

#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/QtGuiThread.h"

#include <QCheckBox>
#include <QKeySequence>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

QEL_DEFINE_CLASS(NSButton)

NSButton::NSButton() = default;
NSButton::~NSButton() = default;

Ref<NSButton> NSButton::initWithFrame(NSRect frame) {
    NSControl::initWithFrame(frame);
    return Ref<NSButton>(this);
}

QWidget* NSButton::hWnd() {
    if (type_ == kSwitchButton) {
        auto make = [this](QWidget* parent) { return new QCheckBox(toQString(title_), parent); };
        return createNative(make, [this](QCheckBox* box) {
            unicode_ = true;
            if (!enabled_) box->setEnabled(false);
            applyToolTip(box);
            box->setChecked(state_ != 0);
        });
    }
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
        if (shortcut_) attachShortcut(button, QKeySequence(toQString(shortcut_)), 0);
    });
}

int NSButton::state() const {
    // The native box holds the user's clicks once it exists.
    QPointer<QCheckBox> box = qobject_cast<QCheckBox*>(currentHWnd());
    if (!box) return state_;
    return QtGuiThread::read([box] { return box ? int(box->isChecked()) : 0; }, state_);
}

void NSButton::setState(int state) {
    state_ = state ? 1 : 0;
    if (auto* box = qobject_cast<QCheckBox*>(currentHWnd())) {
        bool checked = state != 0;
        QtGuiThread::perform(box, [box, checked] { box->setChecked(checked); });
    }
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

void NSButton::setShortcut(NSString* keys, NSView* whileFocusIn) {
    shortcut_ = keys;
    shortcutFocus_ = whileFocusIn;
}

void NSButton::attachShortcut(QPushButton* button, const QKeySequence& keys, int tries) {
    QWidget* owner = button;
    if (shortcutFocus_) {
        owner = shortcutFocus_->currentHWnd();
        if (!owner) {
            // The view is made after the button (a tab page makes its
            // controls in turns): look again shortly.
            if (tries >= 100) return;
            Ref<NSButton> self(this);
            QTimer::singleShot(100, button, [self, button, keys, tries] {
                self->attachShortcut(button, keys, tries + 1);
            });
            return;
        }
    }
    // A window's shortcut, or one of the focus view alone; shortcuts of
    // hidden or disabled widgets (other tabs) do not fire.
    auto* shortcut = new QShortcut(keys, owner);
    shortcut->setContext(shortcutFocus_ ? Qt::WidgetShortcut : Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, button, [button] {
        if (button->isEnabled() && button->isVisible()) button->click();
    });
}
