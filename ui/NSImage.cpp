/*
 * Wraps copies of QIcon in objects, so callers keep ownership of the icons they pass in. Loading a
 * file and drawing the built-in badge both wait for a QGuiApplication, which QPixmap needs. The
 * application icon is one process-wide pointer, and an image made from it holds its own copy.
 */
#include "ui/NSImage.h"

#include "foundation/NSString.h"
#include "ui/NSControl.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>

QEL_DEFINE_CLASS(NSImage)

namespace {
QIcon* theApplicationIcon = nullptr; // owned, never freed

// The program's own icon: a plain badge, so windows and the notification
// area always have one.
QIcon programIcon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x2a, 0x5d, 0xb0));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(1, 1, 30, 30, 6, 6);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(20);
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, QStringLiteral("Q"));
    // Painting must end before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}
} // namespace

NSImage::NSImage() = default;

NSImage::~NSImage() {
    delete icon_;
}

Ref<NSImage> NSImage::initWithIcon(const QIcon* icon) {
    delete icon_;
    // An icon that isNull() counts as none, so icon() gives either nullptr or a usable icon.
    icon_ = icon && !icon->isNull() ? new QIcon(*icon) : nullptr;
    return Ref<NSImage>(this);
}

Ref<NSImage> NSImage::imageNamed(NSString* path) {
    // Returned on failure, so callers test icon() rather than the image.
    Ref<NSImage> image = NSImage::alloc()->initWithIcon(nullptr);
    if (!path || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return image;
    QImage loaded;
    if (!loaded.load(NSControl::toQString(path))) return image;
    QIcon icon(QPixmap::fromImage(loaded));
    return NSImage::alloc()->initWithIcon(&icon);
}

Ref<NSImage> NSImage::applicationIcon() {
    return NSImage::alloc()->initWithIcon(theApplicationIcon);
}

void NSImage::setApplicationIcon(const QIcon* icon) {
    delete theApplicationIcon;
    theApplicationIcon = icon ? new QIcon(*icon) : nullptr;
}

void NSImage::ensureApplicationIcon() {
    if (theApplicationIcon || !qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    // An icon already set on the Qt application wins; the badge is the fallback.
    QIcon icon = QGuiApplication::windowIcon();
    if (icon.isNull()) icon = programIcon();
    setApplicationIcon(&icon);
}
