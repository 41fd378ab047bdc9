// Q3MainWindows: builds the client's two top-level windows: the login
// window (user id, password field, Login button on Return, five lines of
// product information) and the main window (menus File -> Quit, Record ->
// New, Save, Remove and Instant messages -> Compose..., the tab view, the hint field, which also
// shows the progress of a push), and computes the sheets the current user may see.
//
// Owns the windows, their controls, the menus and the list of visible
// sheets; refers to the workspace and the user info without owning them.
// Interface thread only.
#pragma once

#include "foundation/Geometry.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"

class NSButton;
class NSDictionary;
class NSMenu;
class NSNotification;
class NSSecureTextField;
class NSTabView;
class NSTextField;
class NSWindow;
class Q3AppDelegate;
class Q3ComposeWindow;
class Q3Login;
class Q3Sheet;
class Q3SheetDelegate;
class Q3SheetForm;
class Q3Workspace;

class Q3MainWindows : public NSObject {
    QEL_CLASS(Q3MainWindows, NSObject)
public:
    Q3MainWindows();
    ~Q3MainWindows() override;

    Ref<Q3MainWindows> initWithWorkspace_userInfo(Q3Workspace* workspace, NSDictionary* userInfo);

    // Window construction up to the filled login window, in order: both
    // windows, the main menu, the login window shown, the main window's
    // content, the visible sheets, the login controls. False when no record
    // of the "user" sheet matches the user id: the "Error" / "No match
    // between user key and database." alert has been shown and the client
    // must end with 1.
    [[nodiscard]] bool build();

    // The tab view's delegate: the tab left may go when its form holds no
    // unsaved changes, or once the user saved or discarded them.
    bool tabView_shouldSelectTabViewItem(NSObject* tabView, NSObject* item);
    // The Record menu: New, Save and Remove of the form of the tab shown,
    // when its button is enabled.
    void menuRecordNew(NSObject* sender);
    void menuRecordSave(NSObject* sender);
    void menuRecordRemove(NSObject* sender);
    // The built form of the tab shown, or nothing.
    Q3SheetForm* shownForm() const;
    // Observer of "Q3SheetSeenNotification": the tab of a message sheet
    // carries the number of unread messages its table shows ("Messages
    // (2)"), the plain title when none.
    void sheetSeen(NSNotification* notification);
    // The text the tab of the sheet shows, or nothing without its tab.
    Ref<NSString> tabLabelOfSheet(Q3Sheet* sheet) const;
    // Asks about the unsaved changes of every form, in tab order; false when
    // the user chose to stay (Cancel, or a save that failed).
    [[nodiscard]] bool mayLeaveEveryRecord();

    // Observer of "Q3PushProgressNotification" (object: {"queued", "total"}):
    // the hint field says how far a push of all records has come.
    void pushProgress(NSNotification* notification);
    // Observer of "Q3ParkedDeltasNotification" (object: the number parked):
    // the hint field says how many incoming changes wait aside, once, with
    // no question to answer.
    void parkedDeltas(NSNotification* notification);
    // Observer of "Q3RelayStatusNotification" (object: the line): the hint
    // field says that synchronising stopped, with its cause, or works again.
    void relayStatus(NSNotification* notification);

    // Where both windows go on the screen relative to their usual places:
    // "DX,DY" in QEL_WINDOW_OFFSET (pixels), so that two clients on one
    // desktop (the demo) do not cover each other; (0, 0) without it.
    static constexpr const char* kOffsetVariable = "QEL_WINDOW_OFFSET";
    static NSPoint windowOffset();

    // "QEL 3.0 alpha - First Last/Unit/Company".
    Ref<NSString> windowTitle() const;

    Q3Workspace* workspace() const { return workspace_; }
    NSDictionary* userInfo() const { return userInfo_; }
    NSWindow* loginWindow() const { return loginWindow_.get(); }
    NSWindow* mainWindow() const { return mainWindow_.get(); }
    NSMenu* mainMenu() const { return mainMenu_.get(); }
    NSSecureTextField* passwordField() const { return passwordField_.get(); }
    NSButton* loginButton() const { return loginButton_.get(); }
    NSTextField* userLabel() const { return userLabel_.get(); }
    NSTabView* tabView() const { return tabView_.get(); }
    NSTextField* hintField() const { return hintField_.get(); }
    NSMutableArray* visibleSheets() const { return visibleSheets_.get(); }
    Q3Login* login() const { return login_.get(); }
    Q3SheetDelegate* mainDelegate() const { return mainDelegate_.get(); }
    void setMainDelegate(Q3SheetDelegate* delegate);
    Q3ComposeWindow* composer() const { return composer_.get(); }
    // Where the status item made at login is kept until termination.
    Q3AppDelegate* appDelegate() const { return appDelegate_; }
    void setAppDelegate(Q3AppDelegate* delegate) { appDelegate_ = delegate; }

private:
    void buildMenu();
    void buildMainContent();
    void buildLoginContent();

    Q3Workspace* workspace_ = nullptr;     // not owned
    NSDictionary* userInfo_ = nullptr;     // not owned
    Q3AppDelegate* appDelegate_ = nullptr; // not owned
    Ref<NSWindow> loginWindow_;
    Ref<NSWindow> mainWindow_;
    Ref<NSMenu> mainMenu_;
    Ref<NSSecureTextField> passwordField_;
    Ref<NSButton> loginButton_;
    Ref<NSTextField> userLabel_;
    Ref<NSMutableArray> infoLabels_;
    Ref<NSTabView> tabView_;
    Ref<NSTextField> hintField_;
    Ref<NSMutableArray> visibleSheets_;
    Ref<Q3Login> login_;
    Ref<Q3SheetDelegate> mainDelegate_;
    Ref<Q3ComposeWindow> composer_;
};
