// Q3ActionWindow: the small window the interactive actions share: a
// 300 x 150 frame at (200, 200) with a title, read-only labels, text fields
// and a row of two buttons, the first pressed by Return and "Close" by
// Escape. The window keeps its action object alive until it is closed.
//
// Helpers over one process-wide screen offset; event-loop thread only (they
// make toolkit objects).
#pragma once

#include "foundation/Geometry.h"
#include "foundation/Ref.h"

#include <initializer_list>
#include <string>

class NSObject;
class NSString;
class NSTextField;
class NSWindow;

class Q3ActionWindow {
public:
    // The content view's height: the frame less the title bar and borders.
    static float contentHeight();
    // A new window, not yet shown, moved by the screen offset.
    static Ref<NSWindow> windowWithTitle(const char* title);
    // Where the windows go relative to (200, 200): the client sets the offset
    // of its own main windows, so that the windows of two clients on one
    // desktop (the demo) open beside their own client. (0, 0) until set.
    static void setScreenOffset(NSPoint offset);
    static NSPoint screenOffset();
    // A read-only, borderless text at frame.
    static Ref<NSTextField> addLabel(NSWindow* window, NSRect frame, const char* text);
    // The two buttons at the bottom: title performing action on target
    // (Return), and "Close" performing "close" (Escape).
    static void addButtons(NSWindow* window, NSObject* target, const char* title,
                           const char* action);
    // Shows the window with the keyboard focus in field.
    static void showWithFocus(NSWindow* window, NSTextField* field);
    // The sheet keeps no action object, so the window does: the action
    // becomes its delegate (retained) until it is closed.
    static void holdAction(NSWindow* window, NSObject* action);
    // Ends that hold once the current event is done (the action may be
    // running an action of the window right now). Nothing when not held.
    static void releaseAction(NSWindow* window, NSObject* action);

    // Says what an action did in the main window's hint line ("Exported 12
    // records to export/contacts.csv") and keeps it as lastMessage.
    static void tell(NSString* message);
    static NSString* lastMessage();
    // The localised text with each "%s" replaced by the next argument.
    static Ref<NSString> localized(const char* key, std::initializer_list<std::string> arguments);
};
