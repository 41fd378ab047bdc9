// NSImage: holds an icon (a QIcon owned by the image; nullptr for none).
// Class-wide: the application icon, set when the first window is made.
#pragma once

#include "foundation/NSObject.h"

class NSString;
class QIcon;

class NSImage : public NSObject {
    QEL_CLASS(NSImage, NSObject)
public:
    NSImage();
    ~NSImage() override;

    // Keeps a copy of the icon; nullptr gives an image without an icon.
    Ref<NSImage> initWithIcon(const QIcon* icon);
    // The icon file at path; an image without an icon when it does not load.
    static Ref<NSImage> imageNamed(NSString* path);
    // A new image holding the application icon.
    static Ref<NSImage> applicationIcon();
    static void setApplicationIcon(const QIcon* icon);
    // Sets the program's own icon as the application icon unless one is set.
    static void ensureApplicationIcon();

    const QIcon* icon() const { return icon_; }

private:
    QIcon* icon_ = nullptr;
};
