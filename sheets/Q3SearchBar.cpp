#include "sheets/Q3SearchBar.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"
#include "sheets/Q3ColumnWidths.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetHost.h"
#include "sheets/Q3TableDataSource.h"
#include "ui/NSSearchField.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableView.h"
#include "ui/NSTextField.h"

#include <algorithm>
#include <map>

QEL_DEFINE_CLASS(Q3SearchBar)

namespace {

constexpr int kCountWidth = 120;
constexpr int kGap = 6;

// A localised text, or the English one while the table has no entry.
Ref<NSString> textFor(const char* key, const char* english) {
    Ref<NSString> text = LocalizedString(key);
    std::string missing = std::string("[") + key + "]";
    return text->view() == missing ? NSString::stringWithUTF8String(english) : text;
}

// The marks of unread and conflicting records are no text to search.
bool isMarkColumn(NSString* identifier) {
    return identifier->view() == "_seen_" || identifier->view() == "_conflict_";
}

// Moves a control of the strip; one whose native control is made later (on
// a tab page) is then made at the same place.
void place(NSView* view, int x, int y, int width, int height) {
    if (NSView* super = view->superview()) {
        float superHeight = super->bounds().size.height;
        view->setBounds(MakeRect(static_cast<float>(x),
                                 superHeight - static_cast<float>(y + height),
                                 static_cast<float>(width), static_cast<float>(height)));
    }
    view->setNativeFrame(x, y, width, height);
}

} // namespace

Q3SearchBar::Q3SearchBar() = default;
Q3SearchBar::~Q3SearchBar() = default;

Ref<Q3SearchBar> Q3SearchBar::attachToSheet_host(Q3Sheet* sheet, NSView* host) {
    NSTableView* table = sheet ? sheet->tableView() : nullptr;
    if (!table || !host) return {};
    Ref<Q3SearchBar> bar = alloc();
    bar->sheet_ = sheet;
    bar->table_ = table;
    bar->sheetName_ = sheet->name() ? sheet->name()->stdString() : std::string();
    Ref<NSString> user = sheet->workspace() ? sheet->workspace()->currentUserId() : nullptr;
    bar->user_ = user ? user->stdString() : std::string();
    bar->build(host);
    return bar;
}

void Q3SearchBar::configure(Q3TableDataSource* ds) {
    configured_ = ds;
    if (!ds) return;
    Ref<NSMutableArray> columns = NSMutableArray::array();
    for (NSObject* o : *table_->tableColumns())
        if (auto* identifier = as<NSString>(static_cast<NSTableColumn*>(o)->identifier()))
            if (!isMarkColumn(identifier)) columns->addObject(identifier);
    ds->setSearchColumns(columns);
}

Q3TableDataSource* Q3SearchBar::source() const {
    return table_ ? as<Q3TableDataSource>(table_->dataSource()) : nullptr;
}

void Q3SearchBar::build(NSView* host) {
    // The strip is the top of the table's frame: the table gives it up.
    NSRect frame = table_->bounds();
    float top = frame.origin.y + frame.size.height;
    float fieldWidth = frame.size.width - kCountWidth - kGap;
    field_ = NSSearchField::alloc()->initWithFrame(
        MakeRect(frame.origin.x, top - kHeight + 3, fieldWidth, kHeight - 6));
    field_->setPlaceholderString(textFor("search_placeholder", "Find (Ctrl+F)"));
    field_->setToolTip(textFor("search_tooltip", "Shows only the records that contain every "
                                                 "word typed here, in any column. Escape clears."));
    count_ = NSTextField::alloc()->initWithFrame(
        MakeRect(frame.origin.x + fieldWidth + kGap, top - kHeight + 5, kCountWidth, kHeight - 10));
    count_->setEditable(false);
    count_->setBordered(false);

    Ref<Q3SearchBar> self(this);
    // The field is the bar's own: it refers back without owning the bar,
    // which the table's callbacks keep.
    field_->setTextChanged([this](NSString* text) { search(text); });
    host->addSubview(field_);
    host->addSubview(count_);
    table_->setTopStrip(kHeight, [self](int x, int y, int width) {
        int fieldWidth = std::max(0, width - kCountWidth - kGap);
        place(self->field_, x, y + 3, fieldWidth, kHeight - 6);
        place(self->count_, x + fieldWidth + kGap, y + 5, kCountWidth, kHeight - 10);
    });
    table_->setReloaded([self] { self->updateCount(); });
    table_->setColumnResized([self](NSTableColumn* column) { self->rememberColumnWidth(column); });

    configure(source());
    restoreColumnWidths();
    table_->sizeColumnsToContent(kMinimumColumnWidth, kMaximumColumnWidth);
    updateCount();
}

void Q3SearchBar::restoreColumnWidths() {
    std::map<std::string, int> widths = Q3ColumnWidths().widthsOf(user_, sheetName_);
    if (widths.empty()) return;
    for (NSObject* o : *table_->tableColumns()) {
        auto* column = static_cast<NSTableColumn*>(o);
        auto* identifier = as<NSString>(column->identifier());
        if (!identifier || isMarkColumn(identifier)) continue;
        auto found = widths.find(identifier->stdString());
        if (found != widths.end()) column->setWidth(static_cast<float>(found->second));
    }
    table_->applyColumnWidths();
}

void Q3SearchBar::rememberColumnWidth(NSObject* object) {
    auto* column = as<NSTableColumn>(object);
    auto* identifier = column ? as<NSString>(column->identifier()) : nullptr;
    if (!identifier || isMarkColumn(identifier) || user_.empty() || sheetName_.empty()) return;
    Status kept = Q3ColumnWidths().remember(user_, sheetName_, identifier->stdString(),
                                            static_cast<int>(column->width()));
    // A lost width costs the user one drag next time; the cause goes to the
    // log rather than interrupting the drag with an alert.
    if (!kept.ok()) LogMessage("%s", kept.message().c_str());
}

void Q3SearchBar::search(NSString* text) {
    Q3TableDataSource* ds = source();
    if (!ds || !table_) return;
    // A data source made afresh for the table learns the columns first.
    if (ds != configured_.get()) configure(ds);
    // The form keeps the record it shows; the table follows with the
    // selection when the record is among those found.
    int shown = sheet_ ? sheet_->activeRow() : -1;
    table_->showSelectedRow(-1);
    ds->setSearchText(text);
    table_->reloadData();
    table_->showSelectedRow(shown >= 0 ? ds->translateIndexReversely(shown) : -1);
}

Ref<NSString> Q3SearchBar::countText(int shown, int total) {
    Ref<NSString> format = textFor("search_count", "%d of %d");
    // Only a format with two numbers is used, whatever the table holds.
    std::string_view f = format->view();
    bool usable = f.find("%d") != std::string_view::npos &&
                  f.find("%d", f.find("%d") + 2) != std::string_view::npos &&
                  std::count(f.begin(), f.end(), '%') == 2;
    return NSString::stringWithFormat(usable ? format->UTF8String() : "%d of %d", shown, total);
}

void Q3SearchBar::updateCount() {
    Q3TableDataSource* ds = source();
    if (!ds || !count_) return;
    count_->setStringValue(
        countText(ds->numberOfRowsInTableView(table_), ds->numberOfFilteredRecords()));
}
