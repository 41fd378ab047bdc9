// NSAlert: a modal message box with OK, or OK and Cancel, or three named
// answers.
//
// runModal answers 1 for OK and 0 for Cancel or a closed box; the button
// titles given are not shown (the buttons carry the system's labels) and
// the informative text is shown as it is, without formatting. The box has
// no owner window: it blocks its caller only, the other windows stay
// usable. A call from another thread shows the box on the graphical thread
// and waits; with no loop running there it is logged and answered with the
// careful choice (Cancel when there is one). Tests
// answer boxes through setTestResponder, so no test blocks.
#pragma once

#include "foundation/NSObject.h"

#include <QtCore/qcontainerfwd.h>

#include <functional>

class NSString;
class QAbstractButton;
class QMessageBox;
class QString;

class NSAlert : public NSObject {
    QEL_CLASS(NSAlert, NSObject)
public:
    NSAlert();
    ~NSAlert() override;

    static Ref<NSAlert>
    alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
        NSString* messageText, NSString* defaultButton, NSString* alternateButton,
        NSString* otherButton, NSString* informativeText);

    // A question with three answers whose buttons carry the titles given
    // (the user must tell them apart): runModal answers 1 for the first
    // (the default), -1 for the second and 0 for the third, which is also
    // the answer of Escape, a closed box and a box nobody can see.
    static Ref<NSAlert> alertWithMessageText_firstButton_secondButton_thirdButton_informativeText(
        NSString* messageText, NSString* first, NSString* second, NSString* third,
        NSString* informativeText);

    int runModal();

    NSString* messageText() const { return title_.get(); }
    NSString* informativeText() const { return text_.get(); }
    NSString* alternateButtonText() const { return alternateButtonText_.get(); }
    NSString* otherButtonText() const { return otherButtonText_.get(); }

    // Test seam: every box shown is handed to responder once its loop runs;
    // the button it returns is clicked (nullptr closes the box). An empty
    // function shows boxes to the user again.
    using Responder = std::function<QAbstractButton*(QMessageBox* box)>;
    static void setTestResponder(Responder responder);
    // Shorthand: answer every box with OK (1) or Cancel (0).
    static void setTestAnswer(int answer);

private:
    // The box itself, on the graphical thread: 1 OK, 0 Cancel or closed,
    // -1 the third button (titles: the three buttons' texts, or none).
    static int showBox(const QString& caption, const QString& message, bool withCancel,
                       const QStringList& titles, const Responder& responder);

    Ref<NSString> title_;
    Ref<NSString> text_;
    Ref<NSString> alternateButtonText_;
    Ref<NSString> otherButtonText_;
    // The titles of a three-answer question, in order; none otherwise.
    Ref<NSString> buttonTitles_[3];
};
