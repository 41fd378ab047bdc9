#include "ui/NSTextView.h"

#include "foundation/NSString.h"
#include "ui/NSApplication.h"

#include <QPlainTextEdit>

QEL_DEFINE_CLASS(NSTextView)

Ref<NSTextView> NSTextView::initWithFrame(NSRect frame) {
    NSText::initWithFrame(frame);
    return Ref<NSTextView>(this);
}

QWidget* NSTextView::hWnd() {
    // Starts empty: text given before now is not shown (the application
    // fills text views once they exist).
    auto make = [](QWidget* parent) { return new QPlainTextEdit(parent); };
    return createNative(make, [this](QPlainTextEdit* text) {
        text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        unicode_ = true;
        if (!enabled_) text->setEnabled(false);
        if (NSApplication* app = NSApplication::shared()) app->registerControl(this);
        applyToolTip(text);
    });
}
