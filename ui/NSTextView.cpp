#include "ui/NSTextView.h"

#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/QtGuiThread.h"

#include <QPlainTextEdit>

QEL_DEFINE_CLASS(NSTextView)

Ref<NSTextView> NSTextView::initWithFrame(NSRect frame) {
    NSText::initWithFrame(frame);
    return Ref<NSTextView>(this);
}

QWidget* NSTextView::hWnd() {
    if (hWnd_) return hWnd_.data();
    return QtGuiThread::call([this]() -> QWidget* {
        if (hWnd_) return hWnd_.data();
        QWidget* parent = parentHWnd();
        if (!parent) return nullptr;
        // Starts empty: text given before now is not shown (the application
        // fills text views once they exist).
        auto* text = new QPlainTextEdit(parent);
        text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        text->setGeometry(nativeRect());
        prepareNative(text);
        unicode_ = true;
        if (!enabled_) text->setEnabled(false);
        hWnd_ = text;
        if (NSApplication* app = NSApplication::shared()) app->registerControl(this);
        if (toolTip_) text->setToolTip(toQString(toolTip_));
        text->show();
        return text;
    });
}
