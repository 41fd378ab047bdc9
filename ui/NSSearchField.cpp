/*
 * A line edit that reports each change of its text and can be reached by the Find key. Typing, the
 * clear button and Escape all end in Qt's textChanged signal, which textDidChange turns into the
 * stored string and then the owner's callback. The callback can be set before or after the native
 * field is made, as it is looked up at each change.
 */
#include "ui/NSSearchField.h"

#include "foundation/NSString.h"
#include "ui/QtGuiThread.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QShortcut>

QEL_DEFINE_CLASS(NSSearchField)

namespace {

// The native field: Escape empties it instead of reaching a dialog's
// cancel button.
class QtSearchLine : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // Only a bare Escape is taken; with Shift or another modifier the key goes to QLineEdit as
        // usual.
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            // Emits textChanged if there was text, so the owner hears of the emptying; an empty
            // field reports nothing.
            clear();
            event->accept();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
};

} // namespace

NSSearchField::NSSearchField() = default;
NSSearchField::~NSSearchField() = default;

Ref<NSSearchField> NSSearchField::initWithFrame(NSRect frame) {
    NSTextField::initWithFrame(frame);
    return Ref<NSSearchField>(this);
}

QWidget* NSSearchField::hWnd() {
    auto make = [this](QWidget* parent) {
        // The text is given to the constructor, before the signal is connected, so the initial
        // value is not reported as a change.
        return new QtSearchLine(toQString(stringValue_), parent);
    };
    return createNative(make, [this](QtSearchLine* field) {
        unicode_ = true;
        field->setFocusPolicy(Qt::StrongFocus);
        field->setClearButtonEnabled(true);
        if (placeholder_) field->setPlaceholderText(toQString(placeholder_));
        applyToolTip(field);
        QObject::connect(field, &QLineEdit::textChanged, field,
                         [this](const QString& text) { textDidChange(text); });
        // Find reaches the field from anywhere in the view that holds it;
        // a hidden view (another tab) does not take the key.
        if (QWidget* scope = field->parentWidget()) {
            auto* find = new QShortcut(QKeySequence::Find, scope);
            // The key works while the focus is on the parent widget or anything inside it.
            find->setContext(Qt::WidgetWithChildrenShortcut);
            // With the field as context the connection ends when the field is destroyed, even if
            // the shortcut, a child of the parent widget, lives on.
            QObject::connect(find, &QShortcut::activated, field, [field] {
                field->setFocus(Qt::ShortcutFocusReason);
                field->selectAll();
            });
        }
    });
}

void NSSearchField::textDidChange(const QString& text) {
    // Stored first, so a callback that reads the field's value gets the new text.
    stringValue_ = fromQString(text);
    if (changed_) changed_(stringValue_.get());
}

void NSSearchField::setPlaceholderString(NSString* text) {
    // Null removes the placeholder; without a native field the text waits here until hWnd applies
    // it.
    placeholder_ = text ? NSString::stringWithString(text) : nullptr;
    if (auto* field = qobject_cast<QLineEdit*>(currentHWnd())) {
        QString shown = placeholder_ ? toQString(placeholder_) : QString();
        QtGuiThread::perform(field, [field, shown] { field->setPlaceholderText(shown); });
    }
}

void NSSearchField::focusForSearch() {
    if (auto* field = qobject_cast<QLineEdit*>(currentHWnd()))
        QtGuiThread::perform(field, [field] {
            field->setFocus(Qt::ShortcutFocusReason);
            field->selectAll();
        });
}
