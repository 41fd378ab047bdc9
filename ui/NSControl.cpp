/*
 * Keeps a control's text and enabled flag in fields and mirrors them to the native widget once one
 * exists. Setters store the field first, then hand the widget change to QtGuiThread; stringValue
 * goes the other way and refreshes the field from the widget. The static text helpers pick the
 * property to use by the widget's Qt class.
 */
#include "ui/NSControl.h"

#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/NSCell.h"
#include "ui/QtGuiThread.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>

#include <atomic>
#include <optional>

QEL_DEFINE_CLASS(NSControl)

namespace {
std::atomic<int32_t> nextControlId{0};
}

NSControl::NSControl() = default;
NSControl::~NSControl() = default;

Ref<NSControl> NSControl::initWithFrame(NSRect frame) {
    NSView::initWithFrame(frame);
    // fetch_add returns the old value, so the first control gets 0 and the next 1; being atomic,
    // it also keeps identifiers apart when controls are initialised on different threads.
    uid_ = nextControlId.fetch_add(1);
    stringValue_ = NSString::string();
    enabled_ = true;
    // Comes after uid_ is set, so the application receives a control that already has its
    // identifier.
    if (NSApplication* app = NSApplication::shared()) app->addControl(this);
    return Ref<NSControl>(this);
}

void NSControl::setStringValue(NSString* value) {
    stringValue_ = value ? NSString::stringWithString(value) : NSString::string();
    if (QWidget* widget = currentHWnd()) {
        QString text = toQString(stringValue_);
        QtGuiThread::perform(widget, [widget, text] { setNativeText(widget, text); });
    }
}

Ref<NSString> NSControl::stringValue() {
    if (QWidget* widget = currentHWnd()) {
        // The text is read, and kept, on the graphical thread.
        std::optional<Ref<NSString>> text = QtGuiThread::read(
            [this, widget] {
                stringValue_ = fromQString(nativeText(widget));
                return std::optional<Ref<NSString>>(stringValue_);
            },
            std::optional<Ref<NSString>>());
        // An empty optional means the read did not run; the field then answers instead.
        if (text) return *text;
    }
    return stringValue_;
}

void NSControl::setEnabled(bool enabled) {
    enabled_ = enabled;
    if (QWidget* widget = currentHWnd())
        QtGuiThread::perform(widget, [widget, enabled] { widget->setEnabled(enabled); });
}

// Each call makes a new cell, so a text set on one is not found on the next.
Ref<NSCell> NSControl::cell() {
    return NSCell::alloc()->initWithControl(this);
}

void NSControl::applyToolTip(QWidget* widget) const {
    if (toolTip_) widget->setToolTip(toQString(toolTip_));
}

void NSControl::performAction(NSObject* sender) {
    if (target_) target_->performSelector_withObject(action_, sender);
}

QString NSControl::nativeText(QWidget* widget) {
    if (auto* line = qobject_cast<QLineEdit*>(widget)) return line->text();
    if (auto* text = qobject_cast<QPlainTextEdit*>(widget)) return text->toPlainText();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentText();
    return widget->windowTitle();
}

// A combo box is left unchanged: the last branch excludes it, so nativeText reads its text but
// nothing is set here.
void NSControl::setNativeText(QWidget* widget, const QString& text) {
    if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        line->setText(text);
        // A label too long for its field shows its beginning, not its end.
        if (line->isReadOnly()) line->setCursorPosition(0);
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget))
        plain->setPlainText(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(widget))
        button->setText(text);
    else if (!qobject_cast<QComboBox*>(widget))
        widget->setWindowTitle(text);
}

QString NSControl::toQString(NSString* text) {
    if (!text) return QString();
    // The length counts bytes, not characters: "é" is one character but two bytes in UTF-8.
    return QString::fromUtf8(text->UTF8String(), static_cast<qsizetype>(text->byteLength()));
}

Ref<NSString> NSControl::fromQString(const QString& text) {
    return NSString::stringWithStdString(text.toStdString());
}
