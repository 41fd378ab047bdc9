#include "ui/NSTableView.h"

#include "foundation/NSArray.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSIndexSet.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableIndexSet.h"
#include "foundation/NSString.h"
#include "ui/NSApplication.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableDataSource.h"
#include "ui/NSTableHeaderCell.h"
#include "ui/QtGuiThread.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>

#include <algorithm>
#include <cmath>
#include <vector>

QEL_DEFINE_CLASS(NSTableView)

// The native list's rows: the texts the data source answered, one flat
// array of rows by columns. Texts become QStrings only when painted, so a
// reload costs one pass over the answers.
class QtTableModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : rows_;
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(headers_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid()) return QVariant();
        NSString* text = cell(index.row(), index.column());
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

    NSString* cell(int row, int column) const {
        if (row < 0 || row >= rows_ || column < 0 || column >= stride_) return nullptr;
        size_t at = static_cast<size_t>(row) * stride_ + column;
        return at < cells_.size() ? cells_[at].get() : nullptr;
    }

    void appendColumn(const QString& title) {
        int n = static_cast<int>(headers_.size());
        beginInsertColumns(QModelIndex(), n, n);
        headers_.push_back(title);
        endInsertColumns();
    }

    void setContent(std::vector<Ref<NSString>> cells, int rows, int stride) {
        beginResetModel();
        cells_.swap(cells);
        rows_ = rows;
        stride_ = stride;
        endResetModel();
        // The old texts are released here, after the view let go of them.
    }

    void clear() { setContent({}, 0, columnCount()); }

    // A reload that writes the new texts over the old ones; the views hear
    // of it as of a reset.
    std::vector<Ref<NSString>>& beginReload() {
        beginResetModel();
        return cells_;
    }
    void endReload(int rows, int stride) {
        rows_ = rows;
        stride_ = stride;
        endResetModel();
    }

    bool insertRow(int row, std::vector<Ref<NSString>> texts) {
        if (row < 0 || row > rows_) return false;
        if (rows_ == 0) stride_ = columnCount();
        texts.resize(stride_);
        beginInsertRows(QModelIndex(), row, row);
        cells_.insert(cells_.begin() + static_cast<ptrdiff_t>(row) * stride_,
                      std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
        ++rows_;
        endInsertRows();
        return true;
    }

    void setCell(int row, int column, Ref<NSString> text) {
        if (row < 0 || row >= rows_ || column < 0 || column >= stride_) return;
        cells_[static_cast<size_t>(row) * stride_ + column] = std::move(text);
        QModelIndex at = index(row, column);
        emit dataChanged(at, at, {Qt::DisplayRole});
    }

private:
    std::vector<Ref<NSString>> cells_;
    std::vector<QString> headers_;
    int rows_ = 0;
    int stride_ = 0;
};

namespace {

// Column widths go to the native list as 16-bit pixel counts; negative
// shares (a list narrower than its fixed columns) become 0.
int nativeWidth(float width) {
    int pixels = static_cast<int>(width);
    return std::clamp(pixels, 0, 32767);
}

// The text a value shows: an immutable string is its own text, so it is
// kept without asking.
Ref<NSString> textOf(Ref<NSObject> value) {
    static Class* const plain = NSString::classObject();
    static Class* const constant = NSConstantString::classObject();
    if (!value) return {};
    Class* cls = value->class_();
    if (cls == plain || cls == constant)
        return Ref<NSString>::adopt(static_cast<NSString*>(value.leak()));
    return value->description();
}

QString columnTitle(NSTableColumn* column) {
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
    return Ref<NSTableView>(this);
}

QWidget* NSTableView::hWnd() {
    auto make = [this](QWidget* parent) {
        auto* list = new QTableView(parent);
        model_ = new QtTableModel(list);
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
        selectedRow_ = -1;
        if (NSApplication* app = NSApplication::shared()) {
            app->registerTableView(this);
            app->registerControl(this);
            NSApplication::installListHandler(list);
            NSApplication::installListHandler(list->viewport());
        }
        QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, list,
                         [list] {
                             if (NSApplication* app = NSApplication::shared())
                                 app->handleListItemChanged(list);
                         });
        QObject::connect(header, &QHeaderView::sectionClicked, list, [list](int column) {
            if (NSApplication* app = NSApplication::shared()) app->handleColumnClick(list, column);
        });
        applyToolTip(list);
    });
}

NSTableDataSource* NSTableView::source() const {
    return dynamic_cast<NSTableDataSource*>(dataSource_.get());
}

int NSTableView::numberOfRows() {
    NSTableDataSource* ds = source();
    return ds ? ds->numberOfRowsInTableView(this) : 0;
}

void NSTableView::setNativeColumnWidth(QWidget* list, int column, float width) {
    static_cast<QTableView*>(list)->setColumnWidth(column, nativeWidth(width));
}

std::pair<uint32_t, float> NSTableView::fixedColumns() const {
    uint32_t count = 0;
    float sum = 0;
    for (uint32_t i = 0; i < columns_->count(); ++i) {
        float w = static_cast<NSTableColumn*>(columns_->objectAtIndex(i))->width();
        if (w > 0) {
            ++count;
            sum += w;
        }
    }
    return {count, sum};
}

void NSTableView::setSharedColumnWidths(QWidget* list, float share) {
    for (uint32_t i = 0; i < columns_->count(); ++i)
        if (static_cast<NSTableColumn*>(columns_->objectAtIndex(i))->width() == 0)
            setNativeColumnWidth(list, static_cast<int>(i), share);
}

void NSTableView::addTableColumn(NSTableColumn* column) {
    if (!column) return;
    QWidget* list = hWnd();
    uint32_t existing = columns_->count();
    auto [fixedCount, fixedSum] = fixedColumns();
    float share = std::trunc(((bounds_.size.width - fixedSum) - 1) /
                             static_cast<float>((existing - fixedCount) + 1));
    float own = column->width() > 0 ? std::trunc(column->width()) : share;
    QString title = columnTitle(column);
    if (list) {
        QtGuiThread::call([this, list, existing, share, own, title] {
            setSharedColumnWidths(list, share);
            model_->appendColumn(title);
            setNativeColumnWidth(list, static_cast<int>(existing), own);
        });
    }
    columns_->addObject(column);
    column->setTableView(this);
}

void NSTableView::reloadData() {
    QWidget* list = hWnd();
    int remembered = selectedRow_;
    selectedRow_ = -1;
    // The data source is asked on the calling thread, the count anew before
    // every row. On the graphical thread the answers go straight into the
    // list's rows: an unchanged text is then released while it is still
    // hot, instead of in a second pass over the old rows.
    bool inPlace = list && model_ && QtGuiThread::isGuiThread();
    std::vector<Ref<NSString>> gathered;
    std::vector<Ref<NSString>>& cells = inPlace ? model_->beginReload() : gathered;
    size_t filled = 0;
    int rows = 0;
    int stride = static_cast<int>(columns_->count());
    // Without a native list (no window yet, or no display) there is nowhere
    // to put the answers, so the cells are not asked for.
    NSTableDataSource* ds = list ? source() : nullptr;
    if (ds) {
        std::vector<NSTableColumn*> columns;
        for (uint32_t c = 0; c < columns_->count(); ++c)
            columns.push_back(static_cast<NSTableColumn*>(columns_->objectAtIndex(c)));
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
    if (inPlace) {
        model_->endReload(rows, stride);
    } else if (list && model_) {
        QtGuiThread::call([this, &gathered, rows, stride] {
            model_->setContent(std::move(gathered), rows, stride);
        });
    }
    if (remembered >= 0) {
        int count = numberOfRows();
        if (remembered >= count) remembered = count - 1;
        // selectedRow is -1 now, so the list reports the restored selection
        // and observers are told as for a user's choice.
        if (remembered >= 0) setSelectedRow(remembered);
    }
}

bool NSTableView::insertTableRow_atIndex(NSArray* strings, int index) {
    hWnd();
    if (!model_ || !hWnd_) return false;
    std::vector<Ref<NSString>> texts;
    if (strings)
        for (NSObject* s : *strings)
            texts.push_back(s ? s->description() : Ref<NSString>());
    return QtGuiThread::call(
        [this, &texts, index] { return model_->insertRow(index, std::move(texts)); });
}

void NSTableView::deleteAllItems() {
    if (!hWnd_ || !model_) return;
    QtGuiThread::call([this] { model_->clear(); });
}

void NSTableView::setSelectedRow(int row) {
    auto* list = static_cast<QTableView*>(currentHWnd());
    if (row == -1) {
        if (list) QtGuiThread::call([list] { list->selectionModel()->clearSelection(); });
        selectedRow_ = -1;
        return;
    }
    if (row >= 0 && row < numberOfRows() && row != selectedRow_ && list) {
        QtGuiThread::call([list, row] {
            QModelIndex at = list->model()->index(row, 0);
            if (!at.isValid()) return;
            QItemSelectionModel* selection = list->selectionModel();
            selection->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
            // Other selected rows keep their state; the list reports the
            // change, which records the first selected row.
            selection->select(at, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            list->scrollTo(at, QAbstractItemView::EnsureVisible);
        });
    }
    selectedRow_ = row;
}

int NSTableView::firstSelectedNativeRow() {
    auto* list = static_cast<QTableView*>(currentHWnd());
    if (!list) return -1;
    return QtGuiThread::call([list] {
        int first = -1;
        for (const QItemSelectionRange& range : list->selectionModel()->selection())
            if (first == -1 || range.top() < first) first = range.top();
        return first;
    });
}

void NSTableView::selectRowIndexes_byExtendingSelection(NSIndexSet* indexes, bool extend) {
    auto* list = static_cast<QTableView*>(currentHWnd());
    if (!list) return;
    QtGuiThread::call([list, indexes, extend] {
        QAbstractItemModel* model = list->model();
        int rows = model->rowCount();
        QItemSelection chosen;
        int start = -1;
        for (int row = 0; row <= rows; ++row) {
            bool in = row < rows && indexes && indexes->containsIndex(static_cast<uint32_t>(row));
            if (in && start < 0) start = row;
            if (!in && start >= 0) {
                chosen.select(model->index(start, 0), model->index(row - 1, 0));
                start = -1;
            }
        }
        auto mode = (extend ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect) |
                    QItemSelectionModel::Rows;
        list->selectionModel()->select(chosen, mode);
    });
}

Ref<NSMutableIndexSet> NSTableView::selectedRowIndexes() {
    Ref<NSMutableIndexSet> set = NSMutableIndexSet::indexSet();
    auto* list = static_cast<QTableView*>(currentHWnd());
    if (!list) return set;
    std::vector<int> rows = QtGuiThread::call([list] {
        std::vector<int> out;
        for (const QItemSelectionRange& range : list->selectionModel()->selection())
            for (int row = range.top(); row <= range.bottom(); ++row)
                out.push_back(row);
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    });
    for (int row : rows)
        set->addIndex(static_cast<uint32_t>(row));
    return set;
}

void NSTableView::relayoutColumns() {
    QWidget* list = hWnd();
    if (!list) return;
    QtGuiThread::call([this, list] {
        float outerWidth = static_cast<float>(list->frameGeometry().width());
        uint32_t n = columns_->count();
        auto [fixedCount, fixedSum] = fixedColumns();
        if (n == fixedCount) return;
        float share = std::trunc((outerWidth - fixedSum - 3) / static_cast<float>(n - fixedCount));
        setSharedColumnWidths(list, share);
    });
}

void NSTableView::setSortDescriptors(NSArray* descriptors) {
    sortDescriptors_ = descriptors;
}

void NSTableView::setCellText_row_column(NSString* text, int row, int column) {
    if (!hWnd_ || !model_) return;
    Ref<NSString> copy = text ? NSString::stringWithString(text) : NSString::string();
    QtGuiThread::call([this, copy, row, column] { model_->setCell(row, column, copy); });
}

Ref<NSString> NSTableView::cellText_row_column(int row, int column) {
    if (!hWnd_ || !model_) return NSString::string();
    Ref<NSString> text =
        QtGuiThread::call([this, row, column] { return Ref<NSString>(model_->cell(row, column)); });
    return text ? text : NSString::string();
}

int NSTableView::numberOfNativeRows() {
    if (!hWnd_ || !model_) return 0;
    return QtGuiThread::call([this] { return model_->rowCount(); });
}
