/*
 * Shows a data source's answers as rows of text in a QTableView. reloadData asks for the texts and
 * stores them in a QtTableRows, which the model shows directly or, when the caller is not on the
 * graphical thread, receives later as a new object. selection_ mirrors the list's selected rows in
 * ascending order, while selectedRow_ is the one row last recorded; the list's signals refresh the
 * mirror and inform the application. Columns with a width above 0 are fixed and the others share
 * the rest. Code that changes rows must first ask showsOwnRows whether it may do so in place.
 */
#include "ui/NSTableView.h"

#include "foundation/NSArray.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSIndexSet.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableIndexSet.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableDataSource.h"
#include "ui/NSTableHeaderCell.h"
#include "ui/QtGuiThread.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QSignalBlocker>
#include <QTableView>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

QEL_DEFINE_CLASS(NSTableView)

// The texts a table shows, one flat array of rows by columns. The table
// view holds the current rows (its object side); the native list's model
// holds the rows it shows. They are the same object except while changes
// made on another thread without a running loop wait for the graphical
// thread; then each change is a new object, so the model never sees rows
// change under it.
struct QtTableRows {
    // Stored row after row: with a stride of 3, row 2 column 1 is at 2 * 3 + 1 = 7. A null entry
    // shows as empty text.
    std::vector<Ref<NSString>> cells;
    int rows = 0;
    // The number of columns when the rows were filled, which can be less than the table has now.
    // cell() returns null for a column added since.
    int stride = 0;

    NSString* cell(int row, int column) const {
        if (row < 0 || row >= rows || column < 0 || column >= stride) return nullptr;
        size_t at = static_cast<size_t>(row) * stride + column;
        return at < cells.size() ? cells[at].get() : nullptr;
    }
    bool insertRow(int row, std::vector<Ref<NSString>> texts, int columns) {
        if (row < 0 || row > rows) return false;
        // An empty table takes the current column count; otherwise the stride stays, because the
        // rows already stored are laid out by it. The new texts are fitted to it: with a stride of
        // 3, two texts gain a null and a fourth is dropped.
        if (rows == 0) stride = columns;
        texts.resize(stride);
        cells.insert(cells.begin() + static_cast<ptrdiff_t>(row) * stride,
                     std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
        ++rows;
        return true;
    }
    bool setCell(int row, int column, Ref<NSString> text) {
        if (row < 0 || row >= rows || column < 0 || column >= stride) return false;
        cells[static_cast<size_t>(row) * stride + column] = std::move(text);
        return true;
    }
};

// The native list's rows. Texts become QStrings only when painted, so a
// reload costs one pass over the answers. Graphical thread only.
class QtTableModel : public QAbstractTableModel {
public:
    QtTableModel(std::shared_ptr<QtTableRows> rows, QObject* parent)
        : QAbstractTableModel(parent), shown_(std::move(rows)) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        // Qt asks for the children of a cell with a valid parent; a flat table has none.
        return parent.isValid() ? 0 : shown_->rows;
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        // Counts the headers rather than the stride, so a column appended after a fill is there at
        // once, with empty cells until the next reload.
        return parent.isValid() ? 0 : static_cast<int>(headers_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid()) return QVariant();
        NSString* text = shown_->cell(index.row(), index.column());
        return text ? NSControl::toQString(text) : QString();
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 ||
            section >= static_cast<int>(headers_.size()))
            return QVariant();
        return headers_[section];
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

    const QtTableRows* shown() const { return shown_.get(); }

    void appendColumn(const QString& title) {
        int n = static_cast<int>(headers_.size());
        // The view must hear of the column before the header list grows, and again afterwards, or
        // its sections would not match columnCount.
        beginInsertColumns(QModelIndex(), n, n);
        headers_.push_back(title);
        endInsertColumns();
    }

    // Changes of the rows shown; rows is the new object (or the shown one,
    // changed in place by change() between the model's notices).
    void reset(std::shared_ptr<QtTableRows> rows, const std::function<void()>& change = {}) {
        beginResetModel();
        if (change) change();
        shown_.swap(rows);
        endResetModel();
        // The old texts are released here, after the view let go of them.
    }
    void insertRow(std::shared_ptr<QtTableRows> rows, int row,
                   const std::function<void()>& change = {}) {
        beginInsertRows(QModelIndex(), row, row);
        if (change) change();
        shown_ = std::move(rows);
        endInsertRows();
    }
    void cellChanged(std::shared_ptr<QtTableRows> rows, int row, int column) {
        // Fits when the new object has as many rows as the one shown, because dataChanged tells
        // the view nothing about a changed row count.
        shown_ = std::move(rows);
        QModelIndex at = index(row, column);
        emit dataChanged(at, at, {Qt::DisplayRole});
    }

private:
    std::shared_ptr<QtTableRows> shown_;
    std::vector<QString> headers_;
};

namespace {

// Set while the program itself sets a native column width, so that only
// the user's drags count as resizing. Graphical thread.
bool settingWidths = false;

// Column widths go to the native list as 16-bit pixel counts; negative
// shares (a list narrower than its fixed columns) become 0.
int nativeWidth(float width) {
    // The fraction is cut off before the limits apply: 80.9 becomes 80, -12 becomes 0 and 40000
    // becomes 32767.
    int pixels = static_cast<int>(width);
    return std::clamp(pixels, 0, 32767);
}

// The text a value shows: an immutable string is its own text, so it is
// kept without asking.
Ref<NSString> textOf(Ref<NSObject> value) {
    static Class* const plain = NSString::classObject();
    static Class* const constant = NSConstantString::classObject();
    if (!value) return {};
    // The exact class is compared, so a subclass, whose text might change later, goes through
    // description(). In the quick case the reference held by value passes to the result.
    Class* cls = value->class_();
    if (cls == plain || cls == constant)
        return Ref<NSString>::adopt(static_cast<NSString*>(value.leak()));
    return value->description();
}

QString columnTitle(NSTableColumn* column) {
    // The header cell's title wins, then the identifier's description; a column with neither gets
    // an empty title.
    NSString* title = column->headerCell() ? column->headerCell()->stringValue() : nullptr;
    if (title) return NSControl::toQString(title);
    if (NSObject* identifier = column->identifier())
        return NSControl::toQString(identifier->description());
    return QString();
}

} // namespace

NSTableView::NSTableView() = default;
NSTableView::~NSTableView() = default;

Ref<NSTableView> NSTableView::initWithFrame(NSRect frame) {
    NSControl::initWithFrame(frame);
    columns_ = NSMutableArray::array();
    // Must exist before the native list is made: the model is built on this object, and the row
    // methods use it without a null check.
    rows_ = std::make_shared<QtTableRows>();
    return Ref<NSTableView>(this);
}

QWidget* NSTableView::hWnd() {
    auto make = [this](QWidget* parent) {
        auto* list = new QTableView(parent);
        // The model starts on the very object the table holds, so the graphical thread can change
        // rows in place from the start. The list is its parent and deletes it.
        model_ = new QtTableModel(rows_, list);
        list->setModel(model_);
        return list;
    };
    return createNative(make, [this](QTableView* list) {
        // Report view: headers, several rows selectable, full-row selection,
        // grid lines, selection visible without the focus.
        list->setSelectionBehavior(QAbstractItemView::SelectRows);
        list->setSelectionMode(QAbstractItemView::ExtendedSelection);
        list->setEditTriggers(QAbstractItemView::NoEditTriggers);
        list->setShowGrid(true);
        list->setWordWrap(false);
        list->verticalHeader()->hide();
        list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 4);
        QHeaderView* header = list->horizontalHeader();
        // A share can come out as 0 pixels, which the header's default minimum would not allow.
        header->setMinimumSectionSize(0);
        header->setStretchLastSection(false);
        header->setSectionsClickable(true);
        header->setHighlightSections(false);
        header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        QPalette palette = list->palette();
        palette.setColor(QPalette::Inactive, QPalette::Highlight,
                         palette.color(QPalette::Active, QPalette::Highlight));
        palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                         palette.color(QPalette::Active, QPalette::HighlightedText));
        list->setPalette(palette);
        unicode_ = true;
        if (!enabled_) list->setEnabled(false);
        // A new list has nothing selected, so whatever was recorded before it existed is dropped.
        selectedRow_ = -1;
        selection_.clear();
        // Columns added while the list was being made elsewhere.
        for (uint32_t i = 0; i < columns_->count(); ++i)
            addNativeColumn(list, i);
        if (NSApplication* app = NSApplication::shared()) {
            app->registerTableView(this);
            app->registerControl(this);
            // Both are needed: Qt delivers mouse events to the viewport and key events to the list
            // itself.
            NSApplication::installListHandler(list);
            NSApplication::installListHandler(list->viewport());
        }
        // The table is looked up by its list on each signal, and its mirror is refreshed before
        // the application is told, so code called from there sees the new rows. A model reset
        // empties the selection without this signal, which is why reloadData and deleteAllItems
        // clear selection_ themselves.
        QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, list,
                         [list] {
                             NSApplication* app = NSApplication::shared();
                             if (!app) return;
                             if (NSTableView* table = app->tableViewForHandle(list))
                                 table->selection_ = nativeSelection(list);
                             app->handleListItemChanged(list);
                         });
        QObject::connect(header, &QHeaderView::sectionClicked, list, [list](int column) {
            if (NSApplication* app = NSApplication::shared()) app->handleColumnClick(list, column);
        });
        QObject::connect(header, &QHeaderView::sectionResized, list,
                         [list](int column, int, int width) {
                             if (settingWidths) return;
                             NSApplication* app = NSApplication::shared();
                             if (NSTableView* table = app ? app->tableViewForHandle(list) : nullptr)
                                 table->userResizedColumn(column, width);
                         });
        // A click on a title flips the header's own indicator; the data
        // source's order is what it shows.
        QObject::connect(header, &QHeaderView::sortIndicatorChanged, list, [list] {
            NSApplication* app = NSApplication::shared();
            if (NSTableView* table = app ? app->tableViewForHandle(list) : nullptr)
                applySortIndicator(list, table->sortColumn_, table->sortDescending_);
        });
        applySortIndicator(list, sortColumn_, sortDescending_);
        // A strip set before the list existed takes its space now. A frame recorded by
        // setNativeFrame is preferred; without one, the rectangle the list was created with is the
        // outer one.
        if (topStrip_ > 0) {
            QRect outer =
                placed_ ? QRect(outer_[0], outer_[1], outer_[2], outer_[3]) : nativeRect();
            list->setGeometry(outer.x(), outer.y() + topStrip_, outer.width(),
                              std::max(0, outer.height() - topStrip_));
            if (placeStrip_) placeStrip_(outer.x(), outer.y(), outer.width());
        }
        // Tries a fit requested before the list existed. If there are no rows yet it stays
        // pending, and reloadData asks again.
        fitColumnsToContent(list);
        applyToolTip(list);
    });
}

void NSTableView::setTopStrip(int height, std::function<void(int x, int y, int width)> place) {
    topStrip_ = std::max(0, height);
    placeStrip_ = std::move(place);
    if (!currentHWnd()) return;
    // outer_ is the frame with the strip included. The list's own rectangle already lacks the
    // strip, so starting from that would take it off twice.
    if (placed_) {
        setNativeFrame(outer_[0], outer_[1], outer_[2], outer_[3]);
        return;
    }
    QRect outer = nativeRect();
    setNativeFrame(outer.x(), outer.y(), outer.width(), outer.height());
}

void NSTableView::setNativeFrame(int x, int y, int width, int height) {
    placed_ = true;
    // Keeps the whole frame as given, then passes on what the strip leaves: 0, 0, 300, 200 with a
    // strip of 24 puts the list at 0, 24 with a size of 300 by 176.
    outer_[0] = x;
    outer_[1] = y;
    outer_[2] = width;
    outer_[3] = height;
    NSView::setNativeFrame(x, y + topStrip_, width, height - topStrip_);
    if (topStrip_ > 0 && placeStrip_) placeStrip_(x, y, width);
}

void NSTableView::sizeColumnsToContent(float minimum, float maximum) {
    fitPending_ = true;
    fitMinimum_ = minimum;
    // std::clamp needs a lower limit no greater than the upper one, so a minimum of 80 with a
    // maximum of 50 makes both 80.
    fitMaximum_ = std::max(minimum, maximum);
    requestFit();
}

void NSTableView::requestFit() {
    QWidget* list = currentHWnd();
    if (!fitPending_ || !list) return;
    // The work may run after this call has returned; the reference keeps the table alive until
    // then.
    Ref<NSTableView> self(this);
    QtGuiThread::perform(list, [self, list] { self->fitColumnsToContent(list); });
}

void NSTableView::fitColumnsToContent(QWidget* widget) {
    // Measures the rows the model shows, not rows_, which can be ahead of it. With no rows the
    // request stays pending.
    const QtTableRows* rows = model_ ? model_->shown() : nullptr;
    if (!fitPending_ || !rows || rows->rows == 0) return;
    // One request gives one fit, so later reloads do not undo the widths a user has dragged.
    fitPending_ = false;
    auto* list = static_cast<QTableView*>(widget);
    QFontMetrics cellFont = list->fontMetrics();
    QFontMetrics titleFont = list->horizontalHeader()->fontMetrics();
    // The first rows stand for the rest: measuring every text of a long
    // sheet would cost more than the look is worth.
    constexpr int kMeasuredRows = 200;
    int measured = std::min(rows->rows, kMeasuredRows);
    for (uint32_t c = 0; c < columns_->count(); ++c) {
        auto* column = static_cast<NSTableColumn*>(columns_->objectAtIndex(c));
        if (column->width() > 0) continue;
        // Room for the sort indicator beside the title and for the cell's
        // margins.
        int widest = titleFont.horizontalAdvance(columnTitle(column)) + 28;
        for (int row = 0; row < measured; ++row)
            if (NSString* text = rows->cell(row, static_cast<int>(c)))
                widest = std::max(widest, cellFont.horizontalAdvance(toQString(text)) + 14);
        float width = std::clamp(static_cast<float>(widest), fitMinimum_, fitMaximum_);
        // From here on the column counts as fixed: it is skipped by the next fit and takes no part
        // in sharing.
        column->setWidth(width);
        setNativeColumnWidth(list, static_cast<int>(c), width);
    }
}

void NSTableView::applyColumnWidths() {
    QWidget* list = currentHWnd();
    if (!list) return;
    Ref<NSTableView> self(this);
    // Sets the fixed widths; columns with a width of 0 are skipped here and get their share from
    // relayoutColumns below.
    QtGuiThread::perform(list, [self, list] {
        for (uint32_t c = 0; c < self->columns_->count(); ++c) {
            float width = static_cast<NSTableColumn*>(self->columns_->objectAtIndex(c))->width();
            if (width > 0) setNativeColumnWidth(list, static_cast<int>(c), width);
        }
    });
    relayoutColumns();
}

void NSTableView::userResizedColumn(int index, int width) {
    if (index < 0 || static_cast<uint32_t>(index) >= columns_->count()) return;
    auto* column = static_cast<NSTableColumn*>(columns_->objectAtIndex(index));
    // A dragged column becomes a fixed one. Dragged down to 0 it shares again, since 0 is the mark
    // for sharing.
    column->setWidth(static_cast<float>(width));
    if (columnResized_) columnResized_(column);
}

void NSTableView::applySortIndicator(QWidget* list, int column, bool descending) {
    QHeaderView* header = static_cast<QTableView*>(list)->horizontalHeader();
    Qt::SortOrder order = descending ? Qt::DescendingOrder : Qt::AscendingOrder;
    // Stops when the header already shows the wanted state. A column of -1 means no indicator, and
    // then the section and order do not matter.
    if (header->isSortIndicatorShown() == (column >= 0) &&
        (column < 0 ||
         (header->sortIndicatorSection() == column && header->sortIndicatorOrder() == order)))
        return;
    // setSortIndicator emits sortIndicatorChanged, whose handler calls this function; with the
    // signal blocked it does not come back here.
    QSignalBlocker quiet(header);
    header->setSortIndicatorShown(column >= 0);
    if (column >= 0) header->setSortIndicator(column, order);
    header->viewport()->update();
}

void NSTableView::showSortIndicator() {
    NSTableDataSource* ds = source();
    bool descending = false;
    NSObject* sorted = ds ? ds->sortIndicatorColumn(this, &descending) : nullptr;
    int index = -1;
    // Identifiers are compared with isEqual, so an equal object will do, and the first match ends
    // the search. If none matches, the index stays -1 and the indicator is hidden.
    for (uint32_t c = 0; sorted && c < columns_->count(); ++c)
        if (NSObject* identifier =
                static_cast<NSTableColumn*>(columns_->objectAtIndex(c))->identifier();
            identifier && identifier->isEqual(sorted)) {
            index = static_cast<int>(c);
            break;
        }
    // Kept for two later uses: a list made afterwards starts with this indicator, and a click that
    // flips the header's own arrow is put back to it.
    sortColumn_ = index;
    sortDescending_ = index >= 0 && descending;
    if (QWidget* list = currentHWnd())
        QtGuiThread::perform(
            list, [list, index, d = sortDescending_] { applySortIndicator(list, index, d); });
}

NSTableDataSource* NSTableView::source() const {
    // Gives null when there is no source or the object lacks the interface; the table then counts
    // as having no rows.
    return dynamic_cast<NSTableDataSource*>(dataSource_.get());
}

int NSTableView::numberOfRows() {
    NSTableDataSource* ds = source();
    // Asks the source each time, so the answer can differ from the rows shown until the next
    // reloadData.
    return ds ? ds->numberOfRowsInTableView(this) : 0;
}

void NSTableView::setNativeColumnWidth(QWidget* list, int column, float width) {
    // setColumnWidth emits sectionResized before it returns, and the handler reads this flag. The
    // former value is put back rather than false, so a nested call does not end the outer one's
    // cover.
    bool before = settingWidths;
    settingWidths = true;
    static_cast<QTableView*>(list)->setColumnWidth(column, nativeWidth(width));
    settingWidths = before;
}

// Counts and sums the columns before upTo that have their own width: widths of 100, 0 and 50 give
// 2 and 150 for upTo 3, but 1 and 100 for upTo 1.
std::pair<uint32_t, float> NSTableView::fixedColumns(uint32_t upTo) const {
    uint32_t count = 0;
    float sum = 0;
    for (uint32_t i = 0; i < columns_->count() && i < upTo; ++i) {
        float w = static_cast<NSTableColumn*>(columns_->objectAtIndex(i))->width();
        if (w > 0) {
            ++count;
            sum += w;
        }
    }
    return {count, sum};
}

void NSTableView::setSharedColumnWidths(QWidget* list, float share, uint32_t upTo) {
    // upTo limits the work to sections the native list has: addNativeColumn calls this before its
    // new column is appended.
    for (uint32_t i = 0; i < columns_->count() && i < upTo; ++i)
        if (static_cast<NSTableColumn*>(columns_->objectAtIndex(i))->width() == 0)
            setNativeColumnWidth(list, static_cast<int>(i), share);
}

void NSTableView::addNativeColumn(QWidget* list, uint32_t index) {
    auto* column = static_cast<NSTableColumn*>(columns_->objectAtIndex(index));
    auto [fixedCount, fixedSum] = fixedColumns(index);
    // For a table 300 wide that has three columns, one of them fixed at 100, a fourth gives (300 -
    // 100 - 1) / (2 + 1), cut to 66. The two earlier sharing columns shrink to 66 as well. The
    // added 1 stands for the new column and keeps the divisor above 0.
    float share = std::trunc(((bounds_.size.width - fixedSum) - 1) /
                             static_cast<float>((index - fixedCount) + 1));
    float own = column->width() > 0 ? std::trunc(column->width()) : share;
    setSharedColumnWidths(list, share, index);
    // The section has to exist before its width can be set, so the append comes between the two
    // width steps.
    model_->appendColumn(columnTitle(column));
    setNativeColumnWidth(list, static_cast<int>(index), own);
}

void NSTableView::addTableColumn(NSTableColumn* column) {
    if (!column) return;
    // The list is made before the column is recorded. Making it adds a native column for each one
    // in columns_, so the other order would add this column twice.
    QWidget* list = hWnd();
    uint32_t existing = columns_->count();
    columns_->addObject(column);
    column->setTableView(this);
    if (list) {
        Ref<NSTableView> self(this);
        QtGuiThread::perform(list,
                             [self, list, existing] { self->addNativeColumn(list, existing); });
    }
}

void NSTableView::showOnList(QtTableModel* model, const std::shared_ptr<QtTableRows>& rows,
                             Shown how, int row, int column) {
    // The row matters for Insert and Cell, the column for Cell alone; Reset ignores both.
    switch (how) {
    case Shown::Reset:
        model->reset(rows);
        break;
    case Shown::Insert:
        model->insertRow(rows, row);
        break;
    case Shown::Cell:
        model->cellChanged(rows, row, column);
        break;
    }
}

void NSTableView::adoptRows(const std::shared_ptr<QtTableRows>& rows, Shown how, int row,
                            int column) {
    // The table's side changes at once, so reads such as cellText_row_column see the new rows even
    // while the model waits. The object must be a new one here, as the model may still be showing
    // the old.
    rows_ = rows;
    if (!model_) return;
    if (QtGuiThread::isGuiThread()) {
        showOnList(model_, rows, how, row, column);
        return;
    }
    // The list may be gone by the time the queued work runs, and its model with it; the pointer is
    // then null and the change is dropped. The lambda's own reference keeps the rows alive
    // meanwhile.
    QPointer<QtTableModel> model(model_);
    QtGuiThread::later(
        [model, rows, how, row, column] {
            if (model) showOnList(model, rows, how, row, column);
        },
        model);
}

bool NSTableView::showsOwnRows() const {
    // Tells whether rows may be changed in place: the caller is on the graphical thread and no
    // newer object is waiting for the model.
    return model_ && QtGuiThread::isGuiThread() && model_->shown() == rows_.get();
}

void NSTableView::reloadData() {
    QWidget* list = hWnd();
    int remembered = selectedRow_;
    selectedRow_ = -1;
    // The data source is asked on the calling thread, the count anew before
    // every row. On the graphical thread the answers go straight into the
    // rows shown: an unchanged text is then released while it is still hot,
    // instead of in a second pass over the old rows.
    NSTableDataSource* ds = list ? source() : nullptr;
    if (list && showsOwnRows()) {
        model_->reset(rows_, [&] { fillRows(*rows_, ds); });
        // A reset list has nothing selected.
        selection_.clear();
    } else {
        // Filled before entering serialized, so the data source is not called from inside it.
        // Publishing the rows and clearing the selection then happen as one step.
        auto rows = std::make_shared<QtTableRows>();
        fillRows(*rows, ds);
        QtGuiThread::serialized([&] {
            if (list)
                adoptRows(rows, Shown::Reset);
            else
                rows_ = rows;
            selection_.clear();
        });
    }
    if (remembered >= 0) {
        // The row selected before is kept by number, not by content. Row 7 of a table that now has
        // 5 rows becomes row 4; with no rows it becomes -1 and nothing is selected.
        int count = numberOfRows();
        if (remembered >= count) remembered = count - 1;
        // selectedRow is -1 now, so the list reports the restored selection
        // and observers are told as for a user's choice.
        if (remembered >= 0) setSelectedRow(remembered);
    }
    showSortIndicator();
    // Comes after the new rows are handed over, because the fit measures what the model shows. The
    // callback runs last, when the selection has been restored.
    requestFit();
    if (reloaded_) reloaded_();
}

void NSTableView::fillRows(QtTableRows& into, NSTableDataSource* ds) {
    // Existing entries are overwritten, further ones appended and the rest cut off at the end:
    // going from 3 rows of 2 columns to 2 rows replaces four cells and drops two.
    std::vector<Ref<NSString>>& cells = into.cells;
    size_t filled = 0;
    int rows = 0;
    int stride = static_cast<int>(columns_->count());
    // Without a native list (no window yet, or no display) there is nowhere
    // to put the answers, so the cells are not asked for.
    if (ds) {
        // The columns are listed once up front, so each row gets the same number of cells.
        std::vector<NSTableColumn*> columns;
        for (uint32_t c = 0; c < columns_->count(); ++c)
            columns.push_back(static_cast<NSTableColumn*>(columns_->objectAtIndex(c)));
        // This count merely reserves memory; the loop asks again before each row and stops when
        // the source says so.
        int expected = ds->numberOfRowsInTableView(this);
        if (expected > 0) cells.reserve(static_cast<size_t>(expected) * columns.size());
        for (int row = 0; row < ds->numberOfRowsInTableView(this); ++row) {
            for (NSTableColumn* column : columns) {
                Ref<NSString> text =
                    textOf(ds->tableView_objectValueForTableColumn_row(this, column, row));
                if (filled < cells.size())
                    cells[filled] = std::move(text);
                else
                    cells.push_back(std::move(text));
                ++filled;
            }
            ++rows;
        }
    }
    cells.resize(filled);
    into.rows = rows;
    into.stride = stride;
}

bool NSTableView::insertTableRow_atIndex(NSArray* strings, int index) {
    QWidget* list = hWnd();
    if (!list || !model_) return false;
    // Descriptions are taken before entering serialized. A null entry stays null and shows as
    // empty text.
    std::vector<Ref<NSString>> texts;
    if (strings)
        for (NSObject* s : *strings)
            texts.push_back(s ? s->description() : Ref<NSString>());
    int columns = static_cast<int>(columns_->count());
    return QtGuiThread::serialized([&] {
        bool inserted = false;
        if (showsOwnRows()) {
            // Checked before the model is involved, because model_->insertRow announces the new
            // row before the change runs and could not take that back. An index equal to the row
            // count appends.
            if (index < 0 || index > rows_->rows) return false;
            model_->insertRow(rows_, index, [&] {
                inserted = rows_->insertRow(index, std::move(texts), columns);
            });
        } else {
            // The model may still show the old object or have it queued, so the change is made on
            // a copy. A refused index leaves both untouched.
            auto rows = std::make_shared<QtTableRows>(*rows_);
            inserted = rows->insertRow(index, std::move(texts), columns);
            if (!inserted) return false;
            adoptRows(rows, Shown::Insert, index);
        }
        // Selected rows below the new one move down with it, as the list's do.
        for (int& selected : selection_)
            if (selected >= index) ++selected;
        return inserted;
    });
}

void NSTableView::deleteAllItems() {
    if (!currentHWnd() || !model_) return;
    auto rows = std::make_shared<QtTableRows>();
    // The columns stay, so the empty rows keep their count as stride.
    rows->stride = static_cast<int>(columns_->count());
    QtGuiThread::serialized([&] {
        adoptRows(rows, Shown::Reset);
        selection_.clear();
    });
}

namespace {

void selectNativeRow(QTableView* list, int row) {
    QModelIndex at = list->model()->index(row, 0);
    // The list can show fewer rows than the table holds while a change is waiting; a row it does
    // not have is ignored.
    if (!at.isValid()) return;
    QItemSelectionModel* selection = list->selectionModel();
    selection->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
    // Other selected rows keep their state; the list reports the change,
    // which records the first selected row.
    selection->select(at, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list->scrollTo(at, QAbstractItemView::EnsureVisible);
}

} // namespace

void NSTableView::setSelectedRow(int row) {
    auto* list = static_cast<QTableView*>(currentHWnd());
    if (row == -1) {
        // Runs at once where possible; when now() returns false, the same work is queued for the
        // graphical thread.
        auto clear = [list] { list->selectionModel()->clearSelection(); };
        // The list's report empties selection_ there; without a loop it is
        // emptied here.
        if (list && !QtGuiThread::now(clear)) {
            selection_.clear();
            QtGuiThread::later(clear, list);
        }
        selectedRow_ = -1;
        return;
    }
    // A row already recorded is not selected again, so observers get no second notice for it.
    if (row >= 0 && row < numberOfRows() && row != selectedRow_ && list) {
        if (!QtGuiThread::now([list, row] { selectNativeRow(list, row); })) {
            // Nobody runs the list now: the row is recorded at once and the
            // list follows on the graphical thread. Its report then finds the
            // row recorded already, so observers are told from there.
            auto at = std::lower_bound(selection_.begin(), selection_.end(), row);
            // Keeps the mirror sorted and free of duplicates, as firstSelectedNativeRow takes its
            // front as the lowest row: 5 added to 2 and 7 gives 2, 5, 7.
            if (at == selection_.end() || *at != row) selection_.insert(at, row);
            Ref<NSTableView> self(this);
            QtGuiThread::later(
                [self, list, row] {
                    // The counter shows whether the list's report posted the notice by itself; if
                    // so, no second one is sent. If another row has been recorded since, this one
                    // is out of date and nothing is posted for it.
                    uint64_t before = self->selectionPosts_;
                    selectNativeRow(list, row);
                    if (self->selectionPosts_ == before && self->selectedRow_ == row)
                        self->postSelectionDidChange();
                },
                list);
        }
    }
    selectedRow_ = row;
}

void NSTableView::showSelectedRow(int row) {
    auto* list = static_cast<QTableView*>(currentHWnd());
    // A row outside the table counts as none, so the selection is just cleared.
    if (row < -1 || row >= numberOfRows()) row = -1;
    // Recorded first: the list's report then finds nothing new to tell.
    selectedRow_ = row;
    if (!list) return;
    QtGuiThread::perform(list, [list, row] {
        // Clearing first leaves the given row as the sole selected one, whereas setSelectedRow
        // adds to the rows already selected.
        list->selectionModel()->clearSelection();
        if (row >= 0) selectNativeRow(list, row);
    });
}

void NSTableView::postSelectionDidChange() {
    // Lets the work queued by setSelectedRow notice that a report has already been posted.
    ++selectionPosts_;
    NSNotificationCenter::defaultCenter()->postNotificationName_object(
        NSSTR("NSTableViewSelectionDidChangeNotification"), this);
}

std::vector<int> NSTableView::nativeSelection(QWidget* widget) {
    auto* list = static_cast<QTableView*>(widget);
    std::vector<int> out;
    for (const QItemSelectionRange& range : list->selectionModel()->selection())
        for (int row = range.top(); row <= range.bottom(); ++row)
            out.push_back(row);
    // Selection ranges come in no fixed order and may repeat a row, so 5 to 6 followed by 1
    // becomes 1, 5, 6. Users of selection_ rely on this order.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

int NSTableView::firstSelectedNativeRow() {
    auto* list = static_cast<QTableView*>(currentHWnd());
    if (!list) return -1;
    // Two kinds of nothing are kept apart: an empty optional means the list could not be asked, so
    // the mirror answers, while -1 inside it means the list has no selected row.
    std::optional<int> first = QtGuiThread::read(
        [list] {
            int top = -1;
            for (const QItemSelectionRange& range : list->selectionModel()->selection())
                if (top == -1 || range.top() < top) top = range.top();
            return std::optional<int>(top);
        },
        std::optional<int>());
    if (first) return *first;
    return selection_.empty() ? -1 : selection_.front();
}

void NSTableView::selectRowIndexes_byExtendingSelection(NSIndexSet* indexes, bool extend) {
    auto* list = static_cast<QTableView*>(currentHWnd());
    if (!list) return;
    // Walks the table's own rows, so indexes past the end are dropped and the result is ascending,
    // as selectNativeRows needs. A null set chooses nothing, which clears the selection unless
    // extending.
    auto chosenRows = [this, indexes] {
        std::vector<int> chosen;
        for (int row = 0; row < rows_->rows; ++row)
            if (indexes && indexes->containsIndex(static_cast<uint32_t>(row)))
                chosen.push_back(row);
        return chosen;
    };
    if (QtGuiThread::now([&] { selectNativeRows(list, chosenRows(), extend); })) return;
    // Nobody runs the list now: the object side takes the rows at once.
    std::vector<int> chosen = chosenRows();
    // The merged rows are for the mirror alone. The queued work gets just the chosen ones, because
    // the native list does its own merging when extend is set.
    std::vector<int> merged = chosen;
    if (extend) {
        merged.insert(merged.end(), selection_.begin(), selection_.end());
        std::sort(merged.begin(), merged.end());
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    }
    selection_ = std::move(merged);
    QtGuiThread::later([list, chosen, extend] { selectNativeRows(list, chosen, extend); }, list);
}

void NSTableView::selectNativeRows(QWidget* widget, const std::vector<int>& chosen, bool extend) {
    auto* list = static_cast<QTableView*>(widget);
    QAbstractItemModel* model = list->model();
    int count = model->rowCount();
    QItemSelection ranges;
    for (size_t i = 0; i < chosen.size();) {
        // Joins neighbouring rows into one range; chosen must be ascending without duplicates.
        // With 3 rows in the list, a choice of 1, 2, 3 and 7 becomes the range 1 to 2, and 7 is
        // skipped.
        size_t j = i;
        while (j + 1 < chosen.size() && chosen[j + 1] == chosen[j] + 1)
            ++j;
        if (chosen[i] < count)
            ranges.select(model->index(chosen[i], 0),
                          model->index(std::min(chosen[j], count - 1), 0));
        i = j + 1;
    }
    auto mode = (extend ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect) |
                QItemSelectionModel::Rows;
    // Everything is selected in one call, so the list reports one change rather than one for each
    // range.
    list->selectionModel()->select(ranges, mode);
}

Ref<NSMutableIndexSet> NSTableView::selectedRowIndexes() {
    Ref<NSMutableIndexSet> set = NSMutableIndexSet::indexSet();
    auto* list = static_cast<QTableView*>(currentHWnd());
    if (!list) return set;
    // If the list cannot be asked, the result is built from the mirror. Without a list the set is
    // empty.
    std::optional<std::vector<int>> rows =
        QtGuiThread::read([list] { return std::optional<std::vector<int>>(nativeSelection(list)); },
                          std::optional<std::vector<int>>());
    for (int row : rows ? *rows : selection_)
        set->addIndex(static_cast<uint32_t>(row));
    return set;
}

void NSTableView::relayoutColumns() {
    QWidget* list = hWnd();
    if (!list) return;
    Ref<NSTableView> self(this);
    QtGuiThread::perform(list, [self, list] {
        float outerWidth = static_cast<float>(list->frameGeometry().width());
        uint32_t n = self->columns_->count();
        auto [fixedCount, fixedSum] = self->fixedColumns(n);
        // With every column fixed, or none at all, there is nothing to share and the division
        // below would be by zero.
        if (n == fixedCount) return;
        // A list 403 wide with one column fixed at 100 and two sharing gives (403 - 100 - 3) / 2 =
        // 150 each.
        float share = std::trunc((outerWidth - fixedSum - 3) / static_cast<float>(n - fixedCount));
        self->setSharedColumnWidths(list, share, n);
    });
}

void NSTableView::setSortDescriptors(NSArray* descriptors) {
    // Stored without touching the rows; their order is whatever the data source answers at
    // reloadData.
    sortDescriptors_ = descriptors;
}

void NSTableView::setCellText_row_column(NSString* text, int row, int column) {
    if (!currentHWnd() || !model_) return;
    Ref<NSString> copy = text ? NSString::stringWithString(text) : NSString::string();
    QtGuiThread::serialized([&] {
        if (showsOwnRows()) {
            // A cell outside the table changes nothing, and the model sends no notice for it.
            if (rows_->setCell(row, column, copy)) model_->cellChanged(rows_, row, column);
            return;
        }
        // Even a single cell needs a copy of the whole array here, since the model may be reading
        // the old one on the graphical thread.
        auto rows = std::make_shared<QtTableRows>(*rows_);
        if (rows->setCell(row, column, copy)) adoptRows(rows, Shown::Cell, row, column);
    });
}

Ref<NSString> NSTableView::cellText_row_column(int row, int column) {
    if (!currentHWnd() || !model_) return NSString::string();
    return QtGuiThread::serialized([&] {
        // Read from the table's side, so a text set on another thread is returned before the list
        // shows it. The reference is taken inside serialized, so the string survives a replacement
        // of the rows right after.
        NSString* text = rows_->cell(row, column);
        return text ? Ref<NSString>(text) : NSString::string();
    });
}

int NSTableView::numberOfNativeRows() {
    if (!currentHWnd() || !model_) return 0;
    // Counts the rows last filled, inserted or cleared, without asking the data source.
    return QtGuiThread::serialized([this] { return rows_->rows; });
}
