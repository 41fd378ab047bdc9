/*
 * Checks the typed password and, once it matches, turns the login window into the running
 * application. After a match the steps run in a fixed order: sheets are loaded, the transceiver
 * and data server start, the tabs are built, and then the main window gets its delegate and is
 * shown. A flag makes later calls return at once, so none of this happens twice. The windows
 * object supplies the controls, workspace and user info, and must outlive this one.
 */
#include "app/Q3Login.h"

#include "app/Q3AppDelegate.h"
#include "app/Q3MainWindows.h"
#include "app/Q3StartUp.h"
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableDictionary.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetDelegate.h"
#include "sheets/Q3SheetForm.h"
#include "ui/NSApplication.h"
#include "ui/NSButton.h"
#include "ui/NSImage.h"
#include "ui/NSSecureTextField.h"
#include "ui/NSStatusBar.h"
#include "ui/NSStatusItem.h"
#include "ui/NSTabView.h"
#include "ui/NSTabViewItem.h"
#include "ui/NSWindow.h"
#include "workspace/Q3Password.h"
#include "workspace/Q3UserKey.h"
#include "workspace/Q3Workspace.h"

QEL_DEFINE_CLASS(Q3Login, QEL_METHOD("perform", &Q3Login::perform))

Q3Login::Q3Login() = default;
Q3Login::~Q3Login() = default;

Ref<Q3Login> Q3Login::initWithWindows(Q3MainWindows* windows) {
    windows_ = windows;
    return Ref<Q3Login>(this);
}

bool Q3Login::perform() {
    if (loggedIn_) return true;
    // There is no password field until the login content is built; until then a login simply
    // fails.
    if (!windows_ || !windows_->passwordField()) return false;
    NSDictionary* info = windows_->userInfo();
    auto* stored = info ? as<NSString>(info->objectForKey(NSSTR("Password"))) : nullptr;
    Ref<NSString> typed = windows_->passwordField()->stringValue();
    bool storedIsHash = false;
    // Besides the verdict, the check reports whether the stored password was already a hash, which
    // decides below whether the key is rewritten.
    if (!Q3Password::checkPassword_against_storedIsHash(typed, stored, &storedIsHash)) {
        Beep();
        windows_->passwordField()->setStringValue(NSString::string());
        return false;
    }
    // Set before the services start, so a second press of the button returns at the top and does
    // not start them again.
    loggedIn_ = true;
    // A key from before hashing keeps its password as plain text no longer
    // than this login (the info is the one the workspace holds).
    if (auto* mutableInfo = as<NSMutableDictionary>(info); mutableInfo && !storedIsHash) {
        Ref<NSString> keyPath = Q3StartUp::userKeyPath();
        Status hashed = Q3UserKey::hashPlainPassword_typed_path(mutableInfo, typed, keyPath);
        // A failed rewrite is logged but does not stop the login, since the password itself was
        // right.
        if (!hashed.ok())
            LogMessage("the user key keeps its plain password: %s", hashed.message().c_str());
    }
    windows_->passwordField()->setHidden(true);
    windows_->loginButton()->setHidden(true);

    Q3Workspace* workspace = windows_->workspace();
    // Every tab and every incoming change finds its sheet's records.
    workspace->loadRemainingSheets();
    workspace->startTransceiver();
    workspace->startDataServer();
    buildTabs();

    NSApplication* app = NSApplication::sharedApplication();
    windows_->loginWindow()->close();
    app->setMainWindow(windows_->mainWindow());
    Ref<Q3SheetDelegate> delegate = Q3SheetDelegate::alloc()->init();
    delegate->setTabView(windows_->tabView());
    delegate->setHintField(windows_->hintField());
    delegate->setVisibleSheets(windows_->visibleSheets());
    windows_->setMainDelegate(delegate);
    windows_->mainWindow()->setDelegate(delegate);
    windows_->mainWindow()->orderFront(nullptr);
    // Laid out last, once the delegate knows the tab view, hint field and sheets, and the tabs
    // exist.
    delegate->layoutWindow(windows_->mainWindow());
    createStatusItem();
    return true;
}

// Adds tabs in the order of visibleSheets. Q3MainWindows uses a tab's index as the index of its
// sheet, so the two orders must stay equal.
void Q3Login::buildTabs() {
    NSTabView* tabView = windows_->tabView();
    for (NSObject* item : *windows_->visibleSheets()) {
        auto* sheet = as<Q3Sheet>(item);
        if (!sheet) continue;
        Ref<NSTabViewItem> tab = NSTabViewItem::alloc()->initWithIdentifier(sheet->title());
        tabView->addTabViewItem(tab);
        sheet->form()->show(tab->view());
    }
    // The tabs that count unread records do so from the start.
    for (NSObject* item : *windows_->visibleSheets())
        if (auto* sheet = as<Q3Sheet>(item)) sheet->postSeenMayHaveChanged();
}

void Q3Login::createStatusItem() {
    Ref<NSStatusItem> item = NSStatusBar::systemStatusBar()->statusItemWithLength(0);
    item->setTitle(NSSTR("QEL"));
    NSApplication* app = NSApplication::sharedApplication();
    // The click goes to the application's delegate, not to this object.
    item->setTarget(app->delegate());
    item->setAction(SELNAME("statusItemClicked:"));
    item->setImage(NSImage::applicationIcon());
    if (Q3AppDelegate* delegate = windows_->appDelegate()) delegate->setStatusItem(item);
}
