// Q3ComposeWindow: the "New instant message" window of the Instant
// messages menu: the addressee chosen from the "user" sheet, the text and
// Send, which stores a record in the "message" sheet through that sheet's
// form exactly as its Save does (status "sent", synchronised to the others).
//
// Owns its window and controls once made; refers to the workspace. Target
// of the menu item "Compose...". Interface thread only.
#pragma once

#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"

class NSButton;
class NSPopUpButton;
class NSTextView;
class NSWindow;
class Q3Workspace;

class Q3ComposeWindow : public NSObject {
    QEL_CLASS(Q3ComposeWindow, NSObject)
public:
    Q3ComposeWindow();
    ~Q3ComposeWindow() override;

    Ref<Q3ComposeWindow> initWithWorkspace(Q3Workspace* workspace);

    // The menu action: makes the window the first time (360 x 230 at 80, 80,
    // moved by the main windows' QEL_WINDOW_OFFSET), fills the addressees afresh, empties the text
    // and shows it.
    void menuIMCompose(NSObject* sender);
    // Stores the message and hides the window. False (the window stays)
    // without an addressee or text, without a "message" sheet, or when the
    // store fails; the reason is one alert.
    bool send();

    NSWindow* window() const { return window_.get(); }
    NSPopUpButton* addresseeButton() const { return addressee_.get(); }
    NSTextView* textView() const { return text_.get(); }
    NSButton* sendButton() const { return sendButton_.get(); }
    // The user record ids behind the addressee items, in item order.
    NSMutableArray* addresseeIds() const { return addresseeIds_.get(); }

private:
    void build();
    void fillAddressees();
    bool refuse(const char* text);

    Q3Workspace* workspace_ = nullptr; // not owned
    Ref<NSWindow> window_;
    Ref<NSPopUpButton> addressee_;
    Ref<NSTextView> text_;
    Ref<NSButton> sendButton_;
    Ref<NSMutableArray> addresseeIds_;
};
