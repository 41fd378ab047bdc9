/*
 * Keeps a list of titles and a selected index, and mirrors both into a read-only QComboBox once
 * that exists. Before then the changes touch only items_ and selection_, and hWnd fills the new
 * list from them. Afterwards each change is also carried to the native list through QtGuiThread,
 * with its signals blocked. Both lists must keep the same order, since an index read from the
 * native one is used to look up a title in items_.
 */
#include "ui/NSPopUpButton.h"

#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/QtGuiThread.h"

#include <QComboBox>
#include <QSignalBlocker>

#include <algorithm>

QEL_DEFINE_CLASS(NSPopUpButton)

NSPopUpButton::NSPopUpButton() = default;
NSPopUpButton::~NSPopUpButton() = default;

Ref<NSPopUpButton> NSPopUpButton::initWithFrame(NSRect frame) {
    NSButton::initWithFrame(frame);
    // The other methods use items_ without a null check, so this must run before any of them.
    items_ = NSMutableArray::arrayWithCapacity(10);
    return Ref<NSPopUpButton>(this);
}

QWidget* NSPopUpButton::hWnd() {
    auto make = [](QWidget* parent) { return new QComboBox(parent); };
    return createNative(make, [this](QComboBox* list) {
        list->setEditable(false);
        // The frame includes the dropped-down list; the closed field keeps
        // its natural height at the frame's top.
        QRect rect = nativeRect();
        int fieldHeight = list->sizeHint().height();
        list->setGeometry(rect.x(), rect.y(), rect.width(), fieldHeight);
        // The frame height sets how many entries show before the list scrolls: a frame 120 high
        // with a field of 24 gives 5, and a frame lower than one field still gives 1.
        if (fieldHeight > 0) list->setMaxVisibleItems(std::max(1, rect.height() / fieldHeight));
        unicode_ = true;
        {
            QSignalBlocker quiet(list);
            for (uint32_t i = 0; i < items_->count(); ++i)
                list->addItem(toQString(static_cast<NSString*>(items_->objectAtIndex(i))));
            // Set after the loop, because a QComboBox moves from -1 to 0 by itself when its first
            // entry is added.
            list->setCurrentIndex(selection_);
        }
        if (!enabled_) list->setEnabled(false);
        if (NSApplication* app = NSApplication::shared()) {
            app->registerControl(this);
            NSApplication::installListHandler(list);
        }
        applyToolTip(list);
    });
}

void NSPopUpButton::addItemWithTitle(NSString* title) {
    // A null title becomes an empty entry, so it still takes up an index in both lists.
    Ref<NSString> text = title ? NSString::stringWithString(title) : NSString::string();
    if (auto* list = qobject_cast<QComboBox*>(currentHWnd())) {
        // The lambda carries its own QString and so needs nothing from this call's locals.
        QString q = toQString(text);
        QtGuiThread::perform(list, [list, q] {
            QSignalBlocker quiet(list);
            int selected = list->currentIndex();
            list->addItem(q);
            // A native list selects nothing until told to.
            list->setCurrentIndex(selected);
        });
    }
    items_->addObject(text);
}

void NSPopUpButton::removeAllItems() {
    if (auto* list = qobject_cast<QComboBox*>(currentHWnd()))
        QtGuiThread::perform(list, [list] {
            QSignalBlocker quiet(list);
            while (list->count() > 0)
                list->removeItem(0);
        });
    items_->removeAllObjects();
    // No index is valid in an empty list, so the stored selection goes with the titles.
    selection_ = -1;
}

uint32_t NSPopUpButton::numberOfItems() const {
    return items_->count();
}

int NSPopUpButton::indexOfSelectedItem() {
    // A user's choice is not written back to selection_, so the native list is asked whenever it
    // exists.
    if (auto* list = qobject_cast<QComboBox*>(currentHWnd()))
        return QtGuiThread::read([list] { return list->currentIndex(); }, selection_);
    return selection_;
}

NSString* NSPopUpButton::titleOfSelectedItem() {
    int index = indexOfSelectedItem();
    // The sign is tested first, because -1 cast to unsigned would become a huge number.
    if (index < 0 || static_cast<uint32_t>(index) >= items_->count()) return nullptr;
    return static_cast<NSString*>(items_->objectAtIndex(static_cast<uint32_t>(index)));
}

void NSPopUpButton::selectItemAtIndex(int index) {
    // With three items, 3 and -5 both become -1, so the value stored and shown is either a valid
    // index or none.
    if (index < 0 || static_cast<uint32_t>(index) >= items_->count()) index = -1;
    selection_ = index;
    if (auto* list = qobject_cast<QComboBox*>(currentHWnd()))
        QtGuiThread::perform(list, [list, index] {
            QSignalBlocker quiet(list);
            list->setCurrentIndex(index);
        });
}

// Searches from the front, so the first of several equal titles wins. A null title matches nothing
// and clears the selection.
void NSPopUpButton::selectItemWithTitle(NSString* title) {
    int found = -1;
    for (uint32_t i = 0; i < items_->count(); ++i) {
        auto* item = static_cast<NSString*>(items_->objectAtIndex(i));
        if (title && item->isEqualToString(title)) {
            found = static_cast<int>(i);
            break;
        }
    }
    selectItemAtIndex(found);
}
