// NSApplication: the one application object, its registries and the event
// loop, and the routing of native events to targets, delegates and
// notification observers.
//
// sharedApplication makes the object (and the Qt application when none
// exists yet). The registries map native handles (the QWidget behind a
// toolkit object) to toolkit objects; entries are never removed. The
// handle* operations are the toolkit's native handlers: the widgets' signals
// and event filters call them on the event-loop thread. Everything here runs
// on the event-loop thread; toolkit calls from other threads carry their
// native work to it (QtGuiThread).
#pragma once

#include "ui/NSResponder.h"

#include <cstdint>

class NSButton;
class NSControl;
class NSMutableArray;
class NSMutableDictionary;
class NSString;
class NSTabView;
class NSTableView;
class NSTextField;
class NSWindow;
class QWidget;

class NSApplication : public NSResponder {
    QEL_CLASS(NSApplication, NSResponder)
public:
    NSApplication();
    ~NSApplication() override;

    // The process-wide application object, made on the first call. Makes a
    // QtApplication first when the process has no Qt application yet (on
    // the offscreen platform when no display is set).
    static NSApplication* sharedApplication();
    // The application object if it has been made, else nullptr.
    static NSApplication* shared();

    Ref<NSApplication> init();

    // The event loop; returns when the quit message arrives.
    void run();
    // Asks the delegate; if allowed, ends the process at once with status 0.
    void terminate(NSObject* sender);

    NSObject* delegate() const { return delegate_.get(); }
    void setDelegate(NSObject* delegate) { delegate_ = delegate; }

    // The main window is process-wide: the first window ever made becomes it.
    NSWindow* mainWindow() const;
    void setMainWindow(NSWindow* window);
    // Called by every new window: it becomes the main window if there is none.
    static void windowWasMade(NSWindow* window);

    NSTextField* hintField() const { return hintField_.get(); }
    void setHintField(NSTextField* field);

    NSMutableArray* controls() const { return controls_.get(); }
    void addControl(NSControl* control);
    void registerControl(NSControl* control);
    NSMutableDictionary* mapOfControls() const { return mapOfControls_.get(); }
    void registerTableView(NSTableView* tableView);
    NSMutableDictionary* tableViews() const { return tableViews_.get(); }
    void registerTabView(NSTabView* tabView);
    NSMutableDictionary* tabViews() const { return tabViews_.get(); }
    void registerWindow(NSWindow* window);
    NSMutableDictionary* windows() const { return windows_.get(); }
    // Buttons are registered under "\r" (Return) and "\x1b" (Escape).
    void registerButton_forKeyEquiv(NSButton* button, NSString* key);
    // The buttons registered under key, in order of registration, or nullptr.
    NSMutableArray* buttonsForKeyEquiv(NSString* key) const;

    bool isShiftDown() const { return shiftDown_; }

    // Lookups by native handle; nullptr when the handle is not registered.
    NSWindow* windowForHandle(QWidget* handle) const;
    NSControl* controlForHandle(QWidget* handle) const;
    NSTableView* tableViewForHandle(QWidget* handle) const;
    NSTabView* tabViewForHandle(QWidget* handle) const;

    // Native handlers. Close: true when the native window may close (the
    // main window, allowed to end the application); otherwise the window
    // either stays or has been hidden here.
    bool handleClose(QWidget* window);
    void handleResize(QWidget* window);
    void handleActivate(QWidget* window);
    // A menu command (fromMenu) or a button press arriving at a window or a
    // tab page: the window's menu is triggered first, then every button with
    // that control identifier performs its action.
    void handleCommand(QWidget* window, uint32_t command, bool fromMenu);
    void handleTabChanging(QWidget* tabControl);
    void handleTabChange(QWidget* tabControl);
    void handleListItemChanged(QWidget* list);
    void handleColumnClick(QWidget* list, int column);
    // The notification-area callback message; lParam 0x201 is a left click.
    void handleStatusItemMessage(QWidget* window, uint32_t lParam);
    // Text field keys: Shift, Tab, Return, Escape. True when the key goes
    // no further.
    bool handleEditKey(NSControl* control, int key, bool press);
    // The mouse moved over a control with a handler (its tool tip becomes
    // the hint) or over a tab page's background (control nullptr: the hint
    // is emptied).
    void handleMouseMove(NSControl* control);

    // Installs the toolkit's handlers on native widgets.
    static void installWindowHandler(QWidget* window);
    static void installPageHandler(QWidget* page);
    static void installEditHandler(QWidget* field);
    static void installListHandler(QWidget* list);

    // The status item message number (WM_APP + 1234).
    static constexpr uint32_t kStatusItemMessage = 0x84D2;
    static constexpr uint32_t kLeftButtonUp = 0x201;

private:
    void performKeyEquivalent(NSString* key, NSControl* field);
    // The native page of the tab control's current selection, if it has one.
    QWidget* selectedPage(QWidget* tabControl) const;

    Ref<NSMutableArray> controls_;
    Ref<NSMutableDictionary> tableViews_;
    Ref<NSMutableDictionary> tabViews_;
    Ref<NSMutableDictionary> mapOfControls_;
    Ref<NSMutableDictionary> windows_;
    Ref<NSObject> delegate_;
    Ref<NSMutableDictionary> keyEquivalents_;
    Ref<NSTextField> hintField_;
    bool shiftDown_ = false;
};
