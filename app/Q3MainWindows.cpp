/*
 * Builds the login and main windows with their menu, tabs and hint line, and afterwards passes
 * commands and notifications on to the right sheet or control. build() runs once before login and
 * fills both windows, except for the tabs, which Q3Login adds when the password matches. From then
 * on the selected tab's index is also the index into the visible sheets, and that is how the
 * record commands find their form. Several notifications share the hint line, where the latest
 * text replaces the one before.
 */
#include "app/Q3MainWindows.h"

#include "actions/Q3ActionWindow.h"
#include "app/Q3ComposeWindow.h"
#include "app/Q3Login.h"
#include "app/Q3Version.h"
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDictionary.h"
#include "foundation/NSNotification.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSNumber.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetDelegate.h"
#include "sheets/Q3SheetForm.h"
#include "ui/NSAlert.h"
#include "ui/NSApplication.h"
#include "ui/NSButton.h"
#include "ui/NSMenu.h"
#include "ui/NSMenuItem.h"
#include "ui/NSSecureTextField.h"
#include "ui/NSTabView.h"
#include "ui/NSTextField.h"
#include "ui/NSView.h"
#include "ui/NSWindow.h"
#include "workspace/Q3Workspace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Menu items, the notification centre and the tab view call these methods by selector name, so a
// string here must match its SELNAME below.
QEL_DEFINE_CLASS(Q3MainWindows,
                 QEL_METHOD("pushProgress:", &Q3MainWindows::pushProgress)
                     QEL_METHOD("parkedDeltas:", &Q3MainWindows::parkedDeltas)
                     QEL_METHOD("relayStatus:", &Q3MainWindows::relayStatus)
                         QEL_METHOD("tabView:shouldSelectTabViewItem:",
                                    &Q3MainWindows::tabView_shouldSelectTabViewItem)
                             QEL_METHOD("menuRecordNew:", &Q3MainWindows::menuRecordNew)
                                 QEL_METHOD("menuRecordSave:", &Q3MainWindows::menuRecordSave)
                                     QEL_METHOD("menuRecordRemove:",
                                                &Q3MainWindows::menuRecordRemove)
                                         QEL_METHOD("sheetSeen:", &Q3MainWindows::sheetSeen))

namespace {

Ref<NSTextField> makeLabel(NSView* host, NSRect frame, NSString* text) {
    Ref<NSTextField> label = NSTextField::alloc()->initWithFrame(frame);
    // A missing text becomes an empty one, as with a user info that has no "UserID".
    label->setStringValue(text ? text : NSString::string().get());
    label->setEditable(false);
    label->setBordered(false);
    host->addSubview(label);
    return label;
}

// Without a target the item is left as it was made, which suits the titles that only open a
// submenu. An empty key string means no shortcut.
Ref<NSMenuItem> makeItem(NSString* title, SEL action, NSObject* target, const char* keys = "") {
    Ref<NSMenuItem> item = NSMenuItem::alloc()->initWithTitle_action_keyEquivalent(
        title, action, NSString::stringWithUTF8String(keys));
    if (target) item->setTarget(target);
    return item;
}

Ref<NSString> workingDirectory() {
    char path[4096];
    // getcwd returns null when the path does not fit the buffer or cannot be determined; the login
    // window then shows "?".
    return NSString::stringWithUTF8String(getcwd(path, sizeof path) ? path : "?");
}

} // namespace

Q3MainWindows::Q3MainWindows() = default;
Q3MainWindows::~Q3MainWindows() = default;

Ref<Q3MainWindows> Q3MainWindows::initWithWorkspace_userInfo(Q3Workspace* workspace,
                                                             NSDictionary* userInfo) {
    workspace_ = workspace;
    userInfo_ = userInfo;
    infoLabels_ = NSMutableArray::array();
    // Starts as an empty list, so the index checks below hold before build() fetches the real
    // sheets.
    visibleSheets_ = NSMutableArray::array();
    return Ref<Q3MainWindows>(this);
}

// Gives the product title alone, or followed by the user: with the user "anna" it is the title,
// then " - anna".
Ref<NSString> Q3MainWindows::windowTitle() const {
    auto* user = userInfo_ ? as<NSString>(userInfo_->objectForKey(NSSTR("UserID"))) : nullptr;
    Ref<NSString> product = Q3Version::productTitle();
    if (!user) return product;
    return NSString::stringWithFormat("%s - %s", product->UTF8String(), user->UTF8String());
}

void Q3MainWindows::setMainDelegate(Q3SheetDelegate* delegate) {
    mainDelegate_ = delegate;
}

// Reads an offset written as "x,y" from the environment. With "1920,0" the login window opens at
// 1950, 30 and the main window at 1975, 55.
NSPoint Q3MainWindows::windowOffset() {
    NSPoint offset;
    const char* text = std::getenv(kOffsetVariable);
    float x = 0, y = 0;
    // Both numbers must parse. A value such as "1920" converts only one, and is then ignored as a
    // whole rather than moving the windows along one axis.
    if (text && std::sscanf(text, "%f,%f", &x, &y) == 2) offset = NSPoint{x, y};
    return offset;
}

// Returns false, after an alert, when the workspace is missing or has no row for the current user.
// The login content is not built in that case, so there is no password field or button to log in
// with.
bool Q3MainWindows::build() {
    NSPoint offset = windowOffset();
    // Action windows get the same offset, so that they open beside this client's other windows.
    Q3ActionWindow::setScreenOffset(offset);
    loginWindow_ = NSWindow::alloc()->initWithContentRect_styleMask_backing_defer(
        MakeRect(30 + offset.x, 30 + offset.y, 360, 230), 1, 2, true);
    mainWindow_ = NSWindow::alloc()->initWithContentRect_styleMask_backing_defer(
        MakeRect(55 + offset.x, 55 + offset.y, 850, 690), 1, 2, true);
    // The login window is the application's main window for now; Q3Login::perform hands that role
    // to the real one.
    NSApplication::sharedApplication()->setMainWindow(loginWindow_);
    Ref<NSString> title = windowTitle();
    loginWindow_->setTitle(title);
    mainWindow_->setTitle(title);

    // The menu is attached to the main window, so that window must exist by now, although it stays
    // hidden until login.
    buildMenu();
    loginWindow_->orderFront(nullptr);
    buildMainContent();

    // A negative row means that the user of the key was not found among the users.
    if (!workspace_ || workspace_->currentUserRow() < 0) {
        Ref<NSAlert> alert = NSAlert::
            alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
                LocalizedString("error"), nullptr, nullptr, nullptr,
                LocalizedString("nouserrow_error"));
        alert->runModal();
        return false;
    }
    // Replaces the empty list from the initialiser. Q3Login builds its tabs from this one, so it
    // must be set before a login can happen.
    visibleSheets_ = workspace_->visibleSheets();
    // The tab shown first is ready with the window; the others follow.
    if (visibleSheets_->count() > 0)
        if (NSString* first = as<Q3Sheet>(visibleSheets_->objectAtIndex(0))->name())
            workspace_->loadSheetsFor({first->stdString()});
    buildLoginContent();
    return true;
}

void Q3MainWindows::buildMenu() {
    mainMenu_ = NSMenu::alloc()->initWithTitle(NSSTR("Main menu"));

    Ref<NSMenuItem> file = makeItem(LocalizedString("m_File"), nullptr, nullptr);
    Ref<NSMenu> fileMenu = NSMenu::alloc()->initWithTitle(NSSTR("File"));
    // Quit goes straight to the workspace, and unlike the record commands below it has a real
    // shortcut.
    fileMenu->addItem(
        makeItem(LocalizedString("m_Quit"), SELNAME("menuFileQuit:"), workspace_, "Ctrl+Q"));
    file->setSubmenu(fileMenu);
    mainMenu_->addItem(file);

    // The commands of the tab shown. The keys belong to its buttons (each
    // tab has its own); the menu only names them.
    Ref<NSMenuItem> record = makeItem(LocalizedString("m_Record"), nullptr, nullptr);
    Ref<NSMenu> recordMenu = NSMenu::alloc()->initWithTitle(NSSTR("Record"));
    // The key names are joined to the title after a tab character, while the item's own shortcut
    // stays empty. Registering them here too would give one key press two receivers.
    struct Command {
        const char* key;
        const char* keys;
        SEL action;
    } commands[] = {{"bt_new", Q3SheetForm::kNewKeys, SELNAME("menuRecordNew:")},
                    {"bt_save", Q3SheetForm::kSaveKeys, SELNAME("menuRecordSave:")},
                    {"bt_remove", Q3SheetForm::kRemoveKeys, SELNAME("menuRecordRemove:")}};
    for (const Command& c : commands)
        recordMenu->addItem(makeItem(
            NSString::stringWithFormat("%s\t%s", LocalizedString(c.key)->UTF8String(), c.keys),
            c.action, this));
    record->setSubmenu(recordMenu);
    mainMenu_->addItem(record);

    // Messages get a compose window of their own rather than the empty one.
    composer_ = Q3ComposeWindow::alloc()->initWithWorkspace(workspace_);
    Ref<NSMenuItem> messages = makeItem(NSSTR("Instant messages"), nullptr, nullptr);
    Ref<NSMenu> messagesMenu = NSMenu::alloc()->initWithTitle(NSSTR("Instant messages"));
    messagesMenu->addItem(makeItem(NSSTR("Compose..."), SELNAME("menuIMCompose:"), composer_));
    messages->setSubmenu(messagesMenu);
    mainMenu_->addItem(messages);

    mainWindow_->setMenu(mainMenu_);
}

void Q3MainWindows::buildMainContent() {
    NSView* content = mainWindow_->contentView();
    tabView_ = NSTabView::alloc()->initWithFrame(MakeRect(0, 0, 842, 645));
    // As delegate, this object is asked before a tab change and can refuse it.
    tabView_->setDelegate(this);
    content->addSubview(tabView_);
    hintField_ = NSTextField::alloc()->initWithFrame(MakeRect(10, 5, 800, 30));
    hintField_->setEditable(false);
    hintField_->setBordered(false);
    content->addSubview(hintField_);
    // The application gets the same field, so hints from elsewhere share the line with the
    // notifications below.
    NSApplication::sharedApplication()->setHintField(hintField_);
    // A null object means that the notification is accepted from any sender. The handlers
    // therefore check the type of what they receive before using it.
    NSNotificationCenter::defaultCenter()->addObserver_selector_name_object(
        this, SELNAME("pushProgress:"), NSSTR("Q3PushProgressNotification"), nullptr);
    NSNotificationCenter::defaultCenter()->addObserver_selector_name_object(
        this, SELNAME("parkedDeltas:"), NSSTR("Q3ParkedDeltasNotification"), nullptr);
    NSNotificationCenter::defaultCenter()->addObserver_selector_name_object(
        this, SELNAME("sheetSeen:"), NSSTR("Q3SheetSeenNotification"), nullptr);
    NSNotificationCenter::defaultCenter()->addObserver_selector_name_object(
        this, SELNAME("relayStatus:"), NSSTR("Q3RelayStatusNotification"), nullptr);
}

// Asks the form of the tab being left whether its record may be left; false keeps the user there.
// Neither argument is used, as the answer depends on the old tab, which is still the selected one
// at this point.
bool Q3MainWindows::tabView_shouldSelectTabViewItem(NSObject*, NSObject*) {
    int left = tabView_ ? tabView_->nativeSelectedIndex() : -1;
    // With no tab selected, or an index without a sheet, there is nothing to protect and the
    // change is allowed. The negative case is tested before the cast to unsigned.
    if (left < 0 || uint32_t(left) >= visibleSheets_->count()) return true;
    auto* sheet = as<Q3Sheet>(visibleSheets_->objectAtIndex(uint32_t(left)));
    Q3SheetForm* form = sheet ? sheet->currentForm() : nullptr;
    return !form || form->mayLeaveRecord();
}

// Finds the form behind the selected tab, or null if there is none. The record commands use it and
// touch the form's buttons at once, so a form that is not built yet counts as none.
Q3SheetForm* Q3MainWindows::shownForm() const {
    int shown = tabView_ ? tabView_->nativeSelectedIndex() : -1;
    if (shown < 0 || uint32_t(shown) >= visibleSheets_->count()) return nullptr;
    auto* sheet = as<Q3Sheet>(visibleSheets_->objectAtIndex(uint32_t(shown)));
    Q3SheetForm* form = sheet ? sheet->currentForm() : nullptr;
    return form && form->isBuilt() ? form : nullptr;
}

void Q3MainWindows::menuRecordNew(NSObject*) {
    Q3SheetForm* form = shownForm();
    // The button's state decides whether the command is allowed, so the menu cannot do what the
    // button would refuse.
    if (form && form->newButton()->isEnabled()) form->newRecord();
}

void Q3MainWindows::menuRecordSave(NSObject*) {
    Q3SheetForm* form = shownForm();
    // The result is dropped because a menu action has nobody to return it to.
    if (form && form->saveButton()->isEnabled()) (void)form->save();
}

void Q3MainWindows::menuRecordRemove(NSObject*) {
    Q3SheetForm* form = shownForm();
    if (form && form->removeButton()->isEnabled()) (void)form->remove();
}

// The label is the sheet's title, with the number of unread records when there are some:
// "Messages" with three unread becomes "Messages (3)". Null comes back for a sheet that is not
// among the visible ones.
Ref<NSString> Q3MainWindows::tabLabelOfSheet(Q3Sheet* sheet) const {
    for (uint32_t i = 0; sheet && tabView_ && i < visibleSheets_->count(); ++i) {
        if (visibleSheets_->objectAtIndex(i) != sheet) continue;
        int unread = sheet->numberOfUnseenShownRecords();
        // The plain title also removes an earlier count once everything has been read.
        if (unread == 0) return Ref<NSString>(sheet->title());
        return NSString::stringWithFormat("%s (%d)", sheet->title()->UTF8String(), unread);
    }
    return {};
}

// Refreshes the tab label of a message sheet when its seen state may have changed.
void Q3MainWindows::sheetSeen(NSNotification* notification) {
    auto* sheet = notification ? as<Q3Sheet>(notification->object()) : nullptr;
    // Sheets whose primary source is not the "message" view show no count, so their labels are
    // left alone.
    if (!sheet || !sheet->primarySourceName() || sheet->primarySourceName()->view() != "message")
        return;
    for (uint32_t i = 0; tabView_ && i < visibleSheets_->count(); ++i)
        if (visibleSheets_->objectAtIndex(i) == sheet && i < tabView_->numberOfTabViewItems())
            tabView_->setLabel_ofItemAtIndex(tabLabelOfSheet(sheet), i);
}

// Asks every sheet of the workspace, not just the visible ones, since a form outside the tabs may
// hold changes too. The first refusal ends the round, and the forms after it are not asked.
// Without a workspace there is nothing to lose and the answer is true.
bool Q3MainWindows::mayLeaveEveryRecord() {
    if (!workspace_ || !workspace_->listOfSheets()) return true;
    for (NSObject* item : *workspace_->listOfSheets()) {
        auto* sheet = as<Q3Sheet>(item);
        Q3SheetForm* form = sheet ? sheet->currentForm() : nullptr;
        if (form && !form->mayLeaveRecord()) return false;
    }
    return true;
}

// Expects the count as an NSNumber in the notification's object; anything else is ignored and
// leaves the hint line as it was.
void Q3MainWindows::parkedDeltas(NSNotification* notification) {
    auto* count = notification ? as<NSNumber>(notification->object()) : nullptr;
    if (!count || !hintField_) return;
    hintField_->setStringValue(NSString::stringWithFormat(
        "%d incoming change(s) could not be applied and are kept aside (qel-admin parked)",
        count->intValue()));
}

// The sender supplies the finished line, which is shown unchanged.
void Q3MainWindows::relayStatus(NSNotification* notification) {
    auto* line = notification ? as<NSString>(notification->object()) : nullptr;
    if (line && hintField_) hintField_->setStringValue(line);
}

void Q3MainWindows::pushProgress(NSNotification* notification) {
    auto* counts = notification ? as<NSDictionary>(notification->object()) : nullptr;
    auto* queued = counts ? as<NSNumber>(counts->objectForKey(NSSTR("queued"))) : nullptr;
    auto* total = counts ? as<NSNumber>(counts->objectForKey(NSSTR("total"))) : nullptr;
    // Both numbers are needed for the sentence. With queued 50 and total 200 the line reads "Push:
    // queued 50 of 200 records".
    if (!queued || !total || !hintField_) return;
    hintField_->setStringValue(NSString::stringWithFormat("Push: queued %d of %d records",
                                                          queued->intValue(), total->intValue()));
}

// Fills the login window from the top down and must run after the user row has been found. Q3Login
// reads the password field and button through this object, so both are created here before anyone
// can press Return.
void Q3MainWindows::buildLoginContent() {
    NSView* content = loginWindow_->contentView();
    float height = content->bounds().size.height;
    auto* user = userInfo_ ? as<NSString>(userInfo_->objectForKey(NSSTR("UserID"))) : nullptr;
    userLabel_ = makeLabel(content, MakeRect(20, height - 30, 300, 20), user);

    passwordField_ = NSSecureTextField::alloc()->initWithFrame(MakeRect(20, height - 50, 200, 20));
    content->addSubview(passwordField_);

    // Kept in a member, as it is the target of the login button and remembers whether the login
    // has taken place.
    login_ = Q3Login::alloc()->initWithWindows(this);
    loginButton_ = NSButton::alloc()->initWithFrame(MakeRect(230, height - 50, 100, 25));
    loginButton_->setTitle(LocalizedString("login"));
    loginButton_->setTarget(login_);
    loginButton_->setAction(SELNAME("perform"));
    loginButton_->setBezelStyle(1);
    // The carriage return is what the Return key sends, so Return presses this button.
    loginButton_->setKeyEquivalent(NSSTR("\r"));
    content->addSubview(loginButton_);

    Ref<NSString> lines[] = {
        Q3Version::productTitle(),
        NSString::stringWithUTF8String("Shared records, up to date for every member."),
        NSString::stringWithUTF8String("Type your password and press Return."),
        NSString::stringWithFormat("Working directory: %s", workingDirectory()->UTF8String()),
        NSString::stringWithFormat("API %s", Q3VersionExt::alloc()->APIVersion()->UTF8String()),
    };
    // The bound must equal the number of entries in lines. Each row sits 20 lower than the last:
    // with a height of 230 the first is at 130 and the fifth at 50.
    for (int i = 0; i < 5; ++i)
        infoLabels_->addObject(makeLabel(
            content, MakeRect(30, height - 100 - 20 * static_cast<float>(i), 310, 20), lines[i]));

    // Focus goes to the password field, so the user can type without clicking first.
    loginWindow_->setInitialFirstResponder(passwordField_);
    loginWindow_->makeFirstResponder(passwordField_);
}
