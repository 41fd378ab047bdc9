#include "ui/NSSecureTextField.h"

#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/QtGuiThread.h"

#include <QLineEdit>

QEL_DEFINE_CLASS(NSSecureTextField)

Ref<NSSecureTextField> NSSecureTextField::initWithFrame(NSRect frame) {
    NSTextField::initWithFrame(frame);
    return Ref<NSSecureTextField>(this);
}

QWidget* NSSecureTextField::hWnd() {
    if (hWnd_) return hWnd_.data();
    return QtGuiThread::call([this]() -> QWidget* {
        if (hWnd_) return hWnd_.data();
        QWidget* parent = parentHWnd();
        if (!parent) return nullptr;
        // Always bordered and writable, whatever the flags say.
        auto* field = new QLineEdit(toQString(stringValue_), parent);
        field->setEchoMode(QLineEdit::Password);
        field->setGeometry(nativeRect());
        prepareNative(field);
        hWnd_ = field;
        if (NSApplication* app = NSApplication::shared()) {
            app->registerControl(this);
            NSApplication::installEditHandler(field);
        }
        field->show();
        return field;
    });
}

void NSSecureTextField::setBordered(bool bordered) {
    bordered_ = bordered;
}
