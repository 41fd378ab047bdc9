/*
 * Shows an icon in the notification area and passes left clicks on to the application. setImage
 * does most of the work: it gathers the identifier, title, image and main window into one record,
 * then replaces the native icon with a new one built from it. Later changes to the title or main
 * window therefore take effect only at the next setImage. init has to run first, since it supplies
 * the identifier.
 */
#include "ui/NSStatusItem.h"

#include "foundation/Functions.h"
#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/NSControl.h"
#include "ui/NSImage.h"
#include "ui/NSMenu.h"
#include "ui/NSWindow.h"

#include <QApplication>
#include <QIcon>
#include <QSystemTrayIcon>

QEL_DEFINE_CLASS(NSStatusItem)

NSStatusItem::NSStatusItem() = default;

NSStatusItem::~NSStatusItem() {
    removeIcon();
}

Ref<NSStatusItem> NSStatusItem::init() {
    uid_ = NSApplication::kStatusItemMessage;
    return Ref<NSStatusItem>(this);
}

uint32_t NSStatusItem::trayMessage() {
    return NSApplication::kStatusItemMessage;
}

void NSStatusItem::setMenu(NSMenu* menu) {
    menu_ = menu;
}

QSystemTrayIcon* NSStatusItem::trayIcon() const {
    return tray_;
}

namespace {
NSStatusItem::Recorder testRecorder;
} // namespace

void NSStatusItem::setTestRecorder(Recorder recorder) {
    testRecorder = std::move(recorder);
}

bool NSStatusItem::showMessage(NSString* title, NSString* text) {
    if (testRecorder) {
        testRecorder(title, text);
        return true;
    }
    // The icon is not visible if setImage found no notification area, because show was not called
    // then.
    if (!tray_ || !QSystemTrayIcon::isSystemTrayAvailable() || !tray_->isVisible()) return false;
    tray_->showMessage(NSControl::toQString(title), NSControl::toQString(text),
                       QSystemTrayIcon::Information);
    return true;
}

// Clears tray_ at the end, so calling it again, as the destructor does after an earlier removal,
// does nothing.
void NSStatusItem::removeIcon() {
    if (!tray_) return;
    // Later, by the event loop: the icon may be the sender of the signal
    // being handled right now.
    tray_->hide();
    // deleteLater relies on the application's event loop; without an application object the icon
    // is deleted at once.
    if (QCoreApplication::instance())
        tray_->deleteLater();
    else
        delete tray_;
    tray_ = nullptr;
}

void NSStatusItem::setImage(NSImage* image) {
    image_ = image;
    NSApplication* app = NSApplication::shared();
    NSWindow* main = app ? app->mainWindow() : nullptr;
    NotifyIconData data;
    data.owner = main ? main->hWnd() : nullptr;
    data.id = uid_;
    data.flags = kFlags;
    data.callbackMessage = NSApplication::kStatusItemMessage;
    data.icon = image ? image->icon() : nullptr;
    if (title_) {
        std::u16string tip(title_->UTF16String());
        // The length counts UTF-16 units: a title of 70 units is cut to 63, and a character
        // outside the basic plane counts as two.
        if (tip.size() > kMaxTip) tip.resize(kMaxTip);
        data.tip = tip;
    }
    // Stored before the check for a QApplication, so the record can be read even where no icon can
    // be made.
    notifyIconData_ = data;

    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // Takes away the former icon first, so a new image replaces it and does not add a second one.
    removeIcon();
    tray_ = new QSystemTrayIcon();
    if (data.icon) tray_->setIcon(*data.icon);
    tray_->setToolTip(QString::fromUtf16(data.tip.data(), static_cast<qsizetype>(data.tip.size())));
    // Only the main window of this moment hears the clicks.
    QPointer<QWidget> owner(data.owner);
    // The lambda holds a QPointer to the window and nothing of this item. Once the window is
    // destroyed the pointer is null and clicks are dropped, and the connection ends with the icon.
    QObject::connect(tray_, &QSystemTrayIcon::activated, tray_,
                     [owner](QSystemTrayIcon::ActivationReason reason) {
                         // Only the window that owned the icon hears its clicks.
                         if (reason != QSystemTrayIcon::Trigger || !owner) return;
                         // Looked up at the time of the click, as the application object may be
                         // gone by then.
                         if (NSApplication* app = NSApplication::shared())
                             app->handleStatusItemMessage(owner.data(),
                                                          NSApplication::kLeftButtonUp);
                     });
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_->show();
    } else {
        // Static, so the message is logged once for the whole process and not once for each item.
        static bool told = false;
        if (!told) {
            told = true;
            LogMessage("no notification area: the status item works without an icon");
        }
    }
}
