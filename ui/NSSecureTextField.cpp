/*
 * Makes the text field's native widget a QLineEdit whose echo mode masks what is typed, while the
 * text itself stays available to the program.
 */
#include "ui/NSSecureTextField.h"

#include "foundation/NSString.h"

#include <QLineEdit>

QEL_DEFINE_CLASS(NSSecureTextField)

Ref<NSSecureTextField> NSSecureTextField::initWithFrame(NSRect frame) {
    NSTextField::initWithFrame(frame);
    return Ref<NSSecureTextField>(this);
}

QWidget* NSSecureTextField::hWnd() {
    // Always bordered and writable, whatever the flags say.
    auto make = [this](QWidget* parent) { return new QLineEdit(toQString(stringValue_), parent); };
    return createNative(make, [this](QLineEdit* field) {
        field->setEchoMode(QLineEdit::Password);
        registerEdit(field);
    });
}

// Only records the flag and leaves an existing native field as it is.
void NSSecureTextField::setBordered(bool bordered) {
    bordered_ = bordered;
}
