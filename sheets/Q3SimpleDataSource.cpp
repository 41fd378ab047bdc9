/*
 * Serves a list of texts as table rows out of one array, which filling, searching and the table
 * callbacks share. Each access copes with the array being absent, so an object whose init has not
 * run acts as an empty list.
 */
#include "sheets/Q3SimpleDataSource.h"

#include "foundation/NSString.h"

QEL_DEFINE_CLASS(Q3SimpleDataSource)

Q3SimpleDataSource::~Q3SimpleDataSource() = default;

Ref<Q3SimpleDataSource> Q3SimpleDataSource::init() {
    items_ = NSMutableArray::array();
    return Ref<Q3SimpleDataSource>(this);
}

void Q3SimpleDataSource::addAnItem(NSString* item) {
    if (!item) return;
    // Makes the list on first use, so adding works before init too.
    if (!items_) items_ = NSMutableArray::array();
    items_->addObject(item);
}

void Q3SimpleDataSource::removeAllItems() {
    if (items_) items_->removeAllObjects();
}

int Q3SimpleDataSource::indexOfItem(NSString* item) const {
    if (!items_ || !item) return -1;
    for (uint32_t i = 0; i < items_->count(); ++i)
        if (item->isEqual(items_->objectAtIndex(i))) return static_cast<int>(i);
    return -1;
}

int Q3SimpleDataSource::numberOfRowsInTableView(NSTableView*) {
    return items_ ? static_cast<int>(items_->count()) : 0;
}

Ref<NSObject> Q3SimpleDataSource::tableView_objectValueForTableColumn_row(NSTableView*,
                                                                          NSTableColumn*, int row) {
    // The row is checked before the unsigned cast, so objectAtIndex only gets an index inside the
    // list.
    if (!items_ || row < 0 || static_cast<uint32_t>(row) >= items_->count()) return {};
    return Ref<NSObject>(items_->objectAtIndex(static_cast<uint32_t>(row)));
}
