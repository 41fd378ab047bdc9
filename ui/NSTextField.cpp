/*
 * Builds a QLineEdit on demand from flags and text held on the object. The setters record their
 * flag first, then bring an existing widget into line through QtGuiThread::perform; with no widget
 * yet, the flag waits until hWnd builds one from it. setEditable changes the widget in place,
 * while setBordered swaps in another.
 */
#include "ui/NSTextField.h"

#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/NSWindow.h"
#include "ui/QtGuiThread.h"

#include <QLineEdit>
#include <QStyle>

QEL_DEFINE_CLASS(NSTextField)

namespace {

// A read-only field shows the window's background, like a label.
void setReadOnly(QLineEdit* field, bool readOnly) {
    field->setReadOnly(readOnly);
    QPalette palette = field->palette();
    // Colours come from the style because the field's own Base may already hold the Window colour
    // from an earlier call, and could not be restored from itself.
    QPalette standard = field->style() ? field->style()->standardPalette() : palette;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base,
                         readOnly ? standard.color(group, QPalette::Window)
                                  : standard.color(group, QPalette::Base));
    field->setPalette(palette);
}

} // namespace

NSTextField::NSTextField() = default;
NSTextField::~NSTextField() = default;

Ref<NSTextField> NSTextField::initWithFrame(NSRect frame) {
    NSControl::initWithFrame(frame);
    enabled_ = true;
    bordered_ = true;
    return Ref<NSTextField>(this);
}

QWidget* NSTextField::hWnd() {
    auto make = [this](QWidget* parent) { return new QLineEdit(toQString(stringValue_), parent); };
    return createNative(make, [this](QLineEdit* field) {
        field->setFrame(bordered_);
        unicode_ = true;
        // The one flag: a field made while it is false is read-only.
        setReadOnly(field, !enabled_);
        registerEdit(field);
        applyToolTip(field);
    });
}

void NSTextField::registerEdit(QLineEdit* field) {
    if (NSApplication* app = NSApplication::shared()) {
        app->registerControl(this);
        NSApplication::installEditHandler(field);
    }
}

void NSTextField::setEditable(bool editable) {
    enabled_ = editable;
    if (auto* field = qobject_cast<QLineEdit*>(currentHWnd()))
        QtGuiThread::perform(field, [field, editable] { setReadOnly(field, !editable); });
}

void NSTextField::setBordered(bool bordered) {
    bordered_ = bordered;
    QWidget* old = currentHWnd();
    if (!old) return;
    // The replacement keeps the text but is a plain field: not registered,
    // no toolkit key handling, no tool tip.
    Ref<NSString> text = stringValue();
    // This reference keeps the object alive until the work has run on the widget's thread.
    Ref<NSTextField> self(this);
    QtGuiThread::perform(old, [self, old, text, bordered] {
        QWidget* parent = old->parentWidget();
        QRect rect = old->geometry();
        old->hide();
        old->deleteLater();
        auto* field = new QLineEdit(toQString(text), parent);
        field->setGeometry(rect);
        field->setFrame(bordered);
        prepareNative(field);
        if (!self->enabled_) setReadOnly(field, true);
        // A child added to a parent already on screen stays invisible until shown explicitly.
        field->setVisible(!self->hidden_);
        // From here currentHWnd gives the new field; a QPointer left on the old one would turn
        // null once deleteLater takes effect.
        self->hWnd_ = field;
    });
}
