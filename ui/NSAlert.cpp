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
#include <QTimer>

#include <mutex>
#include <optional>

QEL_DEFINE_CLASS(NSAlert)

namespace {
std::mutex responderMutex;
NSAlert::Responder testResponder;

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

int NSAlert::runModal() {
    bool withCancel = alternateButtonText_.get() != nullptr;
    QString caption = NSControl::toQString(title_);
    QString message = NSControl::toQString(text_);
    Responder responder = currentResponder();
    const QString platform = QGuiApplication::platformName();
    bool headless = !qobject_cast<QApplication*>(QCoreApplication::instance()) ||
                    (!responder && (platform == "offscreen" || platform == "minimal"));
    std::optional<int> answer;
    if (!headless)
        answer = QtGuiThread::read(
            [&] { return std::optional<int>(showBox(caption, message, withCancel, responder)); },
            std::optional<int>());
    if (answer) return *answer;
    // Nobody to ask (no desktop, or another thread while no loop runs): say
    // it in the log and take the careful answer.
    LogMessage("%s: %s", caption.toUtf8().constData(), message.toUtf8().constData());
    return withCancel ? 0 : 1;
}

int NSAlert::showBox(const QString& caption, const QString& message, bool withCancel,
                     const Responder& responder) {
    QMessageBox box(QMessageBox::NoIcon, caption, message,
                    withCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok);
    // Shown as given: no markup, no format substitution.
    box.setTextFormat(Qt::PlainText);
    if (withCancel) box.setEscapeButton(QMessageBox::Cancel);
    // No owner window: the box blocks its caller, not the other windows,
    // which keep handling their events meanwhile.
    box.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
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
    if (box.isVisible()) loop.exec(QEventLoop::DialogExec);
    if (!withCancel) return 1;
    QAbstractButton* clicked = box.clickedButton();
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
        if (answer == 0 && cancel) return cancel;
        return box->button(QMessageBox::Ok);
    });
}
