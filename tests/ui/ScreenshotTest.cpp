// Renders one window holding every kind of control to a PNG in the build
// folder, for a person to look at.
#include "UiTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "ui/NSButton.h"
#include "ui/NSDatePicker.h"
#include "ui/NSMenu.h"
#include "ui/NSMenuItem.h"
#include "ui/NSPopUpButton.h"
#include "ui/NSSecureTextField.h"
#include "ui/NSTabView.h"
#include "ui/NSTabViewItem.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableHeaderCell.h"
#include "ui/NSTableView.h"
#include "ui/NSTextView.h"
#include "ui/NSView.h"

#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace {

// Builds a window from the outside in: menu, tab view, hint line, then a form and a table on the
// first tab. Frames count y upward from the bottom edge, so rows are placed by subtracting from
// the page height. Controls on a tab page get their native widgets only after a delay, so the
// window is ordered front and the test waits before it grabs the image. The automatic checks are
// weak by design: the file must be written and the picture must not be a single colour.
class ScreenshotTest : public UiTest {};

// Makes a caption out of an ordinary text field by switching off editing and the border. The calls
// below drop the returned reference, so they rely on the host view to keep the field.
Ref<NSTextField> label(NSView* host, NSRect frame, const char* text) {
    Ref<NSTextField> field = NSTextField::alloc()->initWithFrame(frame);
    field->setStringValue(NSString::stringWithUTF8String(text));
    field->setEditable(false);
    field->setBordered(false);
    host->addSubview(field);
    return field;
}

TEST_F(ScreenshotTest, AWindowWithEveryControlRendersToAPng) {
    Ref<NSWindow> window = NSWindow::alloc()->initWithContentRect_styleMask_backing_defer(
        MakeRect(30, 30, 850, 560), 1, 2, true);
    window->setTitle(NSSTR("QEL toolkit"));
    Ref<NSMenu> mainMenu = NSMenu::alloc()->initWithTitle(NSSTR("Main menu"));
    // The item has neither action nor key, because it only opens the submenu set on it below.
    Ref<NSMenuItem> file =
        NSMenuItem::alloc()->initWithTitle_action_keyEquivalent(NSSTR("File"), nullptr, nullptr);
    Ref<NSMenu> fileMenu = NSMenu::alloc()->initWithTitle(NSSTR("File"));
    fileMenu->addItem(NSMenuItem::alloc()->initWithTitle_action_keyEquivalent(
        NSSTR("Quit"), SELNAME("pressed:"), nullptr));
    file->setSubmenu(fileMenu);
    mainMenu->addItem(file);
    window->setMenu(mainMenu);

    NSView* content = window->contentView();
    float h = content->bounds().size.height;
    // The lowest 40 units stay free for the hint line, which covers y 22 to 40 and so ends exactly
    // where the tab view begins.
    Ref<NSTabView> tabs = NSTabView::alloc()->initWithFrame(MakeRect(0, 40, 850, h - 40));
    content->addSubview(tabs);
    for (const char* name : {"Customers", "Orders", "Messages"})
        tabs->addTabViewItem(
            NSTabViewItem::alloc()->initWithIdentifier(NSString::stringWithUTF8String(name)));
    Ref<NSTextField> hint = NSTextField::alloc()->initWithFrame(MakeRect(10, 22, 800, 18));
    content->addSubview(hint);
    hint->setEditable(false);
    hint->setBordered(false);
    hint->setStringValue(NSSTR("Hint: the tool tip of the control under the mouse"));

    // Only the first page gets controls. The positions below hang from its height, so the form
    // stays at the top edge if the page size changes.
    NSView* page = tabs->tabViewItemAtIndex(0)->view();
    float ph = page->bounds().size.height;
    const char* buttons[] = {"New", "Save", "Remove"};
    // A step of 105 with a width of 100 leaves gaps of 5: the buttons start at x 10, 115 and 220.
    for (int i = 0; i < 3; ++i) {
        Ref<NSButton> b =
            NSButton::alloc()->initWithFrame(MakeRect(10 + 105 * i, ph - 30, 100, 25));
        b->setTitle(NSString::stringWithUTF8String(buttons[i]));
        page->addSubview(b);
    }
    label(page, MakeRect(10, ph - 75, 100, 20), "Name");
    Ref<NSTextField> name = NSTextField::alloc()->initWithFrame(MakeRect(120, ph - 75, 200, 20));
    // The value has a letter outside ASCII, so a wrong text encoding would show in the picture.
    name->setStringValue(NSSTR("Jan Novák"));
    page->addSubview(name);
    label(page, MakeRect(10, ph - 100, 100, 20), "Password");
    Ref<NSSecureTextField> secret =
        NSSecureTextField::alloc()->initWithFrame(MakeRect(120, ph - 100, 200, 20));
    secret->setStringValue(NSSTR("secret"));
    page->addSubview(secret);
    label(page, MakeRect(10, ph - 125, 100, 20), "Born");
    Ref<NSDatePicker> born = NSDatePicker::alloc()->initWithFrame(MakeRect(120, ph - 125, 200, 20));
    // Set before the picker joins the page, so that it is made as one date field and not as a date
    // half and a time half.
    born->setDateOnly(true);
    born->setDateValue(NSDate::dateWithString(NSSTR("1975-03-14 00:00:00 +0100")));
    page->addSubview(born);
    label(page, MakeRect(10, ph - 150, 100, 20), "Visit");
    Ref<NSDatePicker> visit =
        NSDatePicker::alloc()->initWithFrame(MakeRect(120, ph - 150, 200, 20));
    // Without the date-only setting the time of day is shown too, in a second native field beside
    // the date.
    visit->setDateValue(NSDate::dateWithString(NSSTR("2008-05-05 09:07:03 +0100")));
    page->addSubview(visit);
    label(page, MakeRect(10, ph - 175, 100, 20), "Kind");
    // The frame is 120 high, but the closed field takes only its natural height at the top. That
    // top is ph - 275 + 120 = ph - 155, the same as the top of its caption (ph - 175 + 20). The
    // note's frame below may therefore overlap this one, from ph - 275 to ph - 205, without
    // covering the closed field.
    Ref<NSPopUpButton> kind =
        NSPopUpButton::alloc()->initWithFrame(MakeRect(120, ph - 275, 200, 120));
    for (const char* k : {"private", "business", "public"})
        kind->addItemWithTitle(NSString::stringWithUTF8String(k));
    kind->selectItemWithTitle(NSSTR("business"));
    page->addSubview(kind);
    label(page, MakeRect(10, ph - 200, 100, 20), "Note");
    Ref<NSTextView> note = NSTextView::alloc()->initWithFrame(MakeRect(120, ph - 300, 200, 95));
    page->addSubview(note);

    Ref<NSTableView> table = NSTableView::alloc()->initWithFrame(MakeRect(330, 10, 500, ph - 55));
    page->addSubview(table);
    for (const char* id : {"_seen_", "name", "city", "phone"}) {
        Ref<NSTableColumn> column =
            NSTableColumn::alloc()->initWithIdentifier(NSString::stringWithUTF8String(id));
        // Wrapping the id in std::string compares the characters; comparing two char pointers
        // would compare addresses.
        if (std::string(id) == "_seen_") {
            column->setWidth(20);
            column->headerCell()->setStringValue(NSSTR(""));
        }
        table->addTableColumn(column);
    }
    Ref<UiDataSource> source = UiDataSource::alloc();
    source->rows = 30;
    // The source must be set before the reload, which asks it for the 30 rows.
    table->setDataSource(source);
    table->reloadData();
    table->setSelectedRow(2);

    window->orderFront(nullptr);
    // The page makes its native controls from a timer, so a grab right after ordering the window
    // front could miss them. The wait handles events until both widgets exist.
    ASSERT_TRUE(waitUntil([&] { return note->currentHWnd() && kind->currentHWnd(); }));
    note->setString(NSSTR("A note of moderate length\nabout this record."));

    QImage shot = window->hWnd()->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    // The macro must expand to a string literal, as it is joined with the file name at compile
    // time. Qt picks the PNG format from the suffix, and saving fails if the folder does not
    // exist.
    QString path = QStringLiteral(QEL_UI_SHOT_DIR "/toolkit-window.png");
    ASSERT_TRUE(shot.save(path));
    // Something was drawn: not one flat colour.
    QRgb first = shot.pixel(0, 0);
    // Every seventh pixel in each direction is compared with the top left one, and both loops stop
    // at the first difference. Skipping pixels keeps the scan short; a row 850 wide needs 122
    // samples.
    bool varied = false;
    for (int y = 0; y < shot.height() && !varied; y += 7)
        for (int x = 0; x < shot.width() && !varied; x += 7)
            varied = shot.pixel(x, y) != first;
    EXPECT_TRUE(varied);
}

} // namespace
