#include "app/Q3Client.h"

#include "app/Q3AppDelegate.h"
#include "app/Q3ClientScript.h"
#include "app/Q3MainWindows.h"
#include "app/Q3StartUp.h"
#include "foundation/Functions.h"
#include "foundation/NSMutableDictionary.h"
#include "store/LXContainer.h"
#include "ui/NSAlert.h"
#include "ui/NSApplication.h"
#include "workspace/Q3Workspace.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdlib>

QEL_DEFINE_CLASS(Q3Client)

namespace {

std::atomic<bool> terminationAsked{false};

void askTermination(int) {
    terminationAsked.store(true);
}

} // namespace

Q3Client::Q3Client() = default;
Q3Client::~Q3Client() = default;

Q3Workspace* Q3Client::workspace() const {
    return startUp_ ? startUp_->workspace() : nullptr;
}

int Q3Client::fail(const char* key) {
    Ref<NSAlert> alert = NSAlert::
        alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
            LocalizedString("error"), nullptr, nullptr, nullptr, LocalizedString(key));
    alert->runModal();
    return 1;
}

int Q3Client::prepare() {
    NSApplication* app = NSApplication::sharedApplication();
    Q3StartUp::installLocalization();
    startUp_ = Q3StartUp::alloc();
    if (Q3StartUp::lockExists()) return fail("alreadyrunning");
    Q3StartUp::seedDataDirectory();
    if (!startUp_->findUserInfo()) return fail("noqukfound");
    // The first tab's records are read before the window shows, the
    // others right after (loadRemainingSheets below).
    Q3Workspace* space = startUp_->openWorkspaceLoadingLater();
    if (!space || !space->hasConfiguration()) {
        // Without sheets every user would only hear that he is unknown.
        Ref<NSAlert> alert = NSAlert::
            alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
                LocalizedString("error"), nullptr, nullptr, nullptr,
                NSString::stringWithUTF8String(
                    "The workspace configuration conf/cro.qel cannot be read."));
        alert->runModal();
        return 1;
    }
    // A pair set aside or held elsewhere: the user hears it once and works
    // on; the set-aside files keep what the sheet does not show.
    std::vector<std::string> problems = LXContainer::openProblems();
    if (!problems.empty()) {
        std::string text;
        for (const std::string& problem : problems)
            text += (text.empty() ? "" : "\n") + problem;
        Ref<NSAlert> alert = NSAlert::
            alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
                LocalizedString("error"), nullptr, nullptr, nullptr,
                NSString::stringWithStdString(text));
        alert->runModal();
    }
    windows_ = Q3MainWindows::alloc()->initWithWorkspace_userInfo(space, startUp_->userInfo());
    if (!windows_->build()) return 1;
    // From now on a user record that disappears ends the client as the
    // missing one did at the start (here the routine still ends with 1).
    space->setEndsWithoutUserRow(true);
    // Exclusive creation: of two clients started together only one goes on.
    if (!startUp_->createLock()) return fail("alreadyrunning");
    // Served once the window is up; the login reads what is still left.
    Ref<Q3Workspace> loading(space);
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [loading] { loading->loadRemainingSheets(); });
    appDelegate_ = Q3AppDelegate::alloc()->initWithStartUp(startUp_);
    windows_->setAppDelegate(appDelegate_);
    appDelegate_->setWindows(windows_);
    app->setDelegate(appDelegate_);
    if (const char* script = std::getenv(Q3ClientScript::kVariable)) {
        Ref<Q3ClientScript> runner = Q3ClientScript::scriptWithFile_windows(script, windows_);
        if (runner) {
            runner->start();
            script_ = runner;
        }
    }
    return -1;
}

int Q3Client::run() {
    installTerminationSignals();
    NSApplication::sharedApplication()->run();
    if (startUp_) startUp_->removeLock();
    return 0;
}

int Q3Client::main() {
    int result = prepare();
    if (result < 0) result = run();
    // A start that failed after the workspace was opened ends in order too.
    Status closed = LXContainer::closeAll();
    if (!closed.ok()) LogWarning("%s", closed.message().c_str());
    return result;
}

void Q3Client::installTerminationSignals() {
    std::signal(SIGTERM, askTermination);
    std::signal(SIGINT, askTermination);
    std::signal(SIGHUP, askTermination);
    // A signal handler may do next to nothing; the event loop looks.
    auto* watch = new QTimer(QCoreApplication::instance());
    QObject::connect(watch, &QTimer::timeout, [] {
        if (!terminationAsked.exchange(false)) return;
        NSApplication* app = NSApplication::sharedApplication();
        if (auto* delegate = as<Q3AppDelegate>(app->delegate()))
            delegate->setEndsWithoutQuestions(true);
        app->terminate(nullptr);
    });
    watch->start(100);
}
