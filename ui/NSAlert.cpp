/*
 * Builds message boxes and turns the button pressed into a number. The two factories only store
 * texts; runModal turns them into a caption, a message and a button set, then has showBox run on
 * the graphical thread with a local event loop until the box finishes. When no box can be shown,
 * the texts go to the log and a fixed answer is returned. A process-wide responder, shared by all
 * alerts under a mutex, can press the buttons in the user's place.
 */
#include "ui/NSAlert.h"

#include "foundation/Functions.h"
#include "foundation/NSString.h"
#include "ui/NSControl.h"
#include "ui/QtGuiThread.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <mutex>
#include <optional>

QEL_DEFINE_CLASS(NSAlert)

namespace {
std::mutex responderMutex;
NSAlert::Responder testResponder;

// Returns a copy, so the lock is free again before the responder runs, and a responder may itself
// call setTestResponder.
NSAlert::Responder currentResponder() {
    std::lock_guard<std::mutex> guard(responderMutex);
    return testResponder;
}
} // namespace

NSAlert::NSAlert() = default;
NSAlert::~NSAlert() = default;

Ref<NSAlert>
NSAlert::alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
    NSString* messageText, NSString*, NSString* alternateButton, NSString* otherButton,
    NSString* informativeText) {
    Ref<NSAlert> alert = NSAlert::alloc();
    alert->title_ = messageText;
    alert->text_ = informativeText;
    alert->alternateButtonText_ = alternateButton;
    alert->otherButtonText_ = otherButton;
    return alert;
}

Ref<NSAlert> NSAlert::alertWithMessageText_firstButton_secondButton_thirdButton_informativeText(
    NSString* messageText, NSString* first, NSString* second, NSString* third,
    NSString* informativeText) {
    Ref<NSAlert> alert = NSAlert::alloc();
    alert->title_ = messageText;
    alert->text_ = informativeText;
    // The third title also fills alternateButtonText_, so if first or second is null, runModal
    // still offers OK and Cancel.
    alert->alternateButtonText_ = third;
    alert->buttonTitles_[0] = first;
    alert->buttonTitles_[1] = second;
    alert->buttonTitles_[2] = third;
    return alert;
}

int NSAlert::runModal() {
    QStringList titles;
    // All three titles or none: with one missing the list stays empty and the standard labels are
    // used.
    if (buttonTitles_[0] && buttonTitles_[1] && buttonTitles_[2])
        for (const Ref<NSString>& title : buttonTitles_)
            titles << NSControl::toQString(title);
    bool withCancel = alternateButtonText_.get() != nullptr || !titles.isEmpty();
    QString caption = NSControl::toQString(title_);
    QString message = NSControl::toQString(text_);
    Responder responder = currentResponder();
    const QString platform = QGuiApplication::platformName();
    // Widgets need a QApplication. On the offscreen and minimal platforms nobody could press a
    // button, so a box is shown there only if a responder is set.
    bool headless = !qobject_cast<QApplication*>(QCoreApplication::instance()) ||
                    (!responder && (platform == "offscreen" || platform == "minimal"));
    std::optional<int> answer;
    // An answer left empty means no box was shown; 0 could not mark that, being a real answer.
    if (!headless)
        answer = QtGuiThread::read(
            [&] {
                return std::optional<int>(showBox(caption, message, withCancel, titles, responder));
            },
            std::optional<int>());
    if (answer) return *answer;
    // Nobody to ask (no desktop, or another thread while no loop runs): say
    // it in the log and take the careful answer.
    LogMessage("%s: %s", caption.toUtf8().constData(), message.toUtf8().constData());
    return withCancel ? 0 : 1;
}

int NSAlert::showBox(const QString& caption, const QString& message, bool withCancel,
                     const QStringList& titles, const Responder& responder) {
    QMessageBox::StandardButtons buttons =
        withCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok;
    if (titles.size() == 3) buttons |= QMessageBox::Discard;
    QMessageBox box(QMessageBox::NoIcon, caption, message, buttons);
    if (titles.size() == 3) {
        box.button(QMessageBox::Ok)->setText(titles[0]);
        box.button(QMessageBox::Discard)->setText(titles[1]);
        box.button(QMessageBox::Cancel)->setText(titles[2]);
        box.setDefaultButton(QMessageBox::Ok);
    }
    // Shown as given: no markup, no format substitution.
    box.setTextFormat(Qt::PlainText);
    if (withCancel) box.setEscapeButton(QMessageBox::Cancel);
    // No owner window: the box blocks its caller, not the other windows,
    // which keep handling their events meanwhile.
    box.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
    // The zero timer fires only once the loop below handles events, when the box is already up.
    if (responder) {
        QPointer<QMessageBox> guard(&box);
        QTimer::singleShot(0, &box, [guard, responder] {
            if (!guard) return;
            if (QAbstractButton* button = responder(guard.data()))
                button->click();
            else
                guard->reject();
        });
    }
    box.show();
    // If the box was closed during show, finished has already fired; entering the loop then would
    // wait for a quit that never comes.
    if (box.isVisible()) loop.exec(QEventLoop::DialogExec);
    // With OK alone the result is 1 however the box ended, even through reject().
    if (!withCancel) return 1;
    QAbstractButton* clicked = box.clickedButton();
    // reject() from the responder leaves no clicked button, which counts as Cancel.
    if (!clicked || clicked == box.button(QMessageBox::Cancel)) return 0;
    if (clicked == box.button(QMessageBox::Ok)) return 1;
    return -1;
}

void NSAlert::setTestResponder(Responder responder) {
    std::lock_guard<std::mutex> guard(responderMutex);
    testResponder = std::move(responder);
}

void NSAlert::setTestAnswer(int answer) {
    setTestResponder([answer](QMessageBox* box) -> QAbstractButton* {
        QAbstractButton* cancel = box->button(QMessageBox::Cancel);
        // A box without Cancel gets OK even for answer 0, so it still ends.
        if (answer == 0 && cancel) return cancel;
        return box->button(QMessageBox::Ok);
    });
}
