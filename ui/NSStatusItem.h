// NSStatusItem: an icon in the notification area (a QSystemTrayIcon). A
// left click reaches the window that was the main window when the icon was
// added, which performs the item's action (if the target answers it) and
// shows the item's menu. Where the desktop has no notification area the item
// works without an icon and the log says so once. Event-loop thread only.
#pragma once

#include "foundation/NSString.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

class NSImage;
class NSMenu;
class NSString;
class QIcon;
class QSystemTrayIcon;
class QWidget;

class NSStatusItem : public NSObject {
    QEL_CLASS(NSStatusItem, NSObject)
public:
    // What is handed to the notification area when the icon is added.
    struct NotifyIconData {
        uint32_t size = 152;
        QWidget* owner = nullptr;
        uint32_t id = 0;
        uint32_t flags = 0; // message, icon and tip
        uint32_t callbackMessage = 0;
        const QIcon* icon = nullptr;
        std::u16string tip; // at most 63 characters
    };
    static constexpr uint32_t kFlags = 1 | 2 | 4;
    static constexpr size_t kMaxTip = 63;

    NSStatusItem();
    ~NSStatusItem() override;

    Ref<NSStatusItem> init();
    static uint32_t trayMessage();

    // Set before setImage to be shown.
    void setTitle(NSString* title) { title_ = title; }
    NSString* title() const { return title_.get(); }
    // Adds the icon to the notification area.
    void setImage(NSImage* image);
    NSImage* image() const { return image_.get(); }
    uint32_t uid() const { return uid_; }
    NotifyIconData notifyIconData() const { return notifyIconData_; }
    void setTarget(NSObject* target) { target_ = target; }
    NSObject* target() const { return target_.get(); }
    void setAction(SEL action) { action_ = action; }
    SEL action() const { return action_; }
    void setMenu(NSMenu* menu);
    NSMenu* menu() const { return menu_.get(); }

    // The native icon while it is added; nullptr otherwise.
    QSystemTrayIcon* trayIcon() const;
    // Takes the icon out of the notification area.
    void removeIcon();

    // A passing notification beside the icon (title and text); true when it
    // was shown. Nothing, false, while no icon is shown or the desktop has no
    // notification area.
    bool showMessage(NSString* title, NSString* text);
    // Test seam: every notification is handed to recorder instead of the
    // notification area, as if one were there; an empty function ends it.
    using Recorder = std::function<void(NSString* title, NSString* text)>;
    static void setTestRecorder(Recorder recorder);

private:
    Ref<NSImage> image_;
    Ref<NSString> title_;
    uint32_t uid_ = 0;
    NotifyIconData notifyIconData_;
    Ref<NSObject> target_;
    SEL action_ = nullptr;
    Ref<NSMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr; // owned
};
