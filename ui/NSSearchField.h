// NSSearchField: a text field for a quick search. It tells its owner of
// every change of its text as the user types; Escape empties it (a change
// like any other); Ctrl+F (the platform's Find key) anywhere in the view
// that holds it puts the focus into it with its text selected.
//
// Owns its native field and the callback. Used on the graphical thread;
// the callback is called there.
#pragma once

#include "ui/NSTextField.h"

#include <functional>

class NSSearchField : public NSTextField {
    QEL_CLASS(NSSearchField, NSTextField)
public:
    NSSearchField();
    ~NSSearchField() override;

    Ref<NSSearchField> initWithFrame(NSRect frame);

    QWidget* hWnd() override;

    // Grey text shown while the field is empty.
    void setPlaceholderString(NSString* text);
    void setTextChanged(std::function<void(NSString*)> changed) { changed_ = std::move(changed); }
    // Focus into the field, its text selected (what Ctrl+F does).
    void focusForSearch();

private:
    void textDidChange(const QString& text);

    Ref<NSString> placeholder_;
    std::function<void(NSString*)> changed_;
};
