/*
 * Asks for a path to save to, either through Qt's file dialog or through a responder function set
 * in its place. runModal clears the previous answer first, so filename_ holds a path only after a
 * run that returned 1.
 */
#include "ui/NSSavePanel.h"

#include "foundation/NSString.h"
#include "ui/NSControl.h"
#include "ui/QtGuiThread.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>

#include <mutex>

QEL_DEFINE_CLASS(NSSavePanel)

namespace {

std::mutex responderMutex;
NSSavePanel::Responder testResponder;

// Returns a copy made under the lock, so the responder runs unlocked and may itself call
// setTestResponder without a deadlock.
NSSavePanel::Responder currentResponder() {
    std::lock_guard<std::mutex> guard(responderMutex);
    return testResponder;
}

} // namespace

NSSavePanel::NSSavePanel() = default;
NSSavePanel::~NSSavePanel() = default;

Ref<NSSavePanel> NSSavePanel::savePanel() {
    return NSSavePanel::alloc();
}

void NSSavePanel::setTestResponder(Responder responder) {
    std::lock_guard<std::mutex> guard(responderMutex);
    testResponder = std::move(responder);
}

int NSSavePanel::runModal() {
    filename_ = nullptr;
    if (Responder responder = currentResponder()) {
        Ref<NSString> answer = responder(this);
        if (!answer || answer->length() == 0) return 0;
        filename_ = answer;
        return 1;
    }
    const QString title = NSControl::toQString(title_);
    // In the folder /work, "out.csv" becomes "/work/out.csv"; an absolute proposal stays as it is.
    const QString proposed = QDir::current().absoluteFilePath(NSControl::toQString(proposed_));
    const QString filter = NSControl::toQString(filter_);
    QString chosen;
    if (!QtGuiThread::now([&] {
            // Over the window the user is working in, not mid-screen.
            chosen =
                QFileDialog::getSaveFileName(QApplication::activeWindow(), title, proposed, filter);
        }))
        return 0;
    if (chosen.isEmpty()) return 0;
    // Resolves "." and ".." in the text of the path: "/a/../b.csv" becomes "/b.csv".
    filename_ = NSControl::fromQString(QDir::cleanPath(chosen));
    return 1;
}
