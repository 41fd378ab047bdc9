// The resize layout of the main window and of a sheet's own window, and
// closing a sheet's window.
#include "tests/client/ClientTestSupport.h"

#include "app/Q3MainWindows.h"
#include "foundation/Functions.h"
#include "sheets/Q3SearchBar.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetForm.h"
#include "ui/NSTabView.h"
#include "ui/NSTabViewItem.h"
#include "ui/NSTableView.h"
#include "ui/NSTextField.h"
#include "ui/NSWindow.h"

#include <QLineEdit>
#include <QWidget>

namespace {

// Gives an empty rectangle while the view or its native widget is missing, so a waitUntil
// condition can poll it before the widget exists: width 0 matches none of the expected widths.
QRect nativeGeometry(NSView* view) {
    QWidget* widget = view ? view->currentHWnd() : nullptr;
    return widget ? widget->geometry() : QRect();
}

} // namespace

using SheetDelegateTest = ClientTest;

TEST_F(SheetDelegateTest, MainWindowOfThousandByEightHundred) {
    startAndLogin();
    NSWindow* main = windows()->mainWindow();
    main->setFrame_display(MakeRect(55, 55, 1000, 800), true);
    // Waiting on the width alone lets the next line compare the settled rectangle and report all
    // four numbers if one is off. The tabs end at 721, so the hint at 726 leaves a gap of 5.
    EXPECT_TRUE(waitUntil([&] { return nativeGeometry(windows()->tabView()).width() == 993; }));
    EXPECT_EQ(nativeGeometry(windows()->tabView()), QRect(-1, 0, 993, 721));
    EXPECT_EQ(nativeGeometry(windows()->hintField()), QRect(5, 726, 982, 20));
    NSTabView* tabs = windows()->tabView();
    ASSERT_GT(tabs->numberOfTabViewItems(), 0u);
    for (uint32_t i = 0; i < tabs->numberOfTabViewItems(); ++i)
        EXPECT_EQ(nativeGeometry(tabs->tabViewItemAtIndex(i)->view()), QRect(0, 20, 992, 700));
    for (NSObject* item : *windows()->visibleSheets()) {
        auto* sheet = as<Q3Sheet>(item);
        SCOPED_TRACE(sheet->name()->UTF8String());
        // The top of the table's frame holds its search strip.
        EXPECT_EQ(nativeGeometry(sheet->tableView()),
                  QRect(330, 45 + Q3SearchBar::kHeight, 650, 650 - Q3SearchBar::kHeight));
        // Its search field sits in that strip, on tab pages made late too.
        QWidget* page = sheet->tableView()->currentHWnd()->parentWidget();
        QLineEdit* search = nullptr;
        // The search field is told from other line edits by its clear button. findChildren looks
        // through the whole subtree, and the wait allows for a page that gets its children late.
        EXPECT_TRUE(waitUntil([&] {
            for (QLineEdit* line : page->findChildren<QLineEdit*>())
                if (line->isClearButtonEnabled()) search = line;
            return search != nullptr;
        }));
        ASSERT_NE(search, nullptr);
        EXPECT_EQ(search->geometry().x(), 330);
        // The strip begins at 45, where the table would start without it, so 48 is 3 pixels
        // inside.
        EXPECT_EQ(search->geometry().y(), 48);
        EXPECT_LT(search->geometry().right(), 330 + 650);
    }
}

TEST_F(SheetDelegateTest, SheetWindowOfThousandByEightHundredAndClosing) {
    ASSERT_EQ(prepareClient(), -1);
    Q3SheetForm* contacts = form("contacts");
    contacts->show();
    NSWindow* window = contacts->window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(std::string(window->title()->UTF8String()), "Customer contacts");
    window->setFrame_display(MakeRect(55, 55, 1000, 800), true);
    NSTableView* table = sheet("contacts")->tableView();
    EXPECT_TRUE(waitUntil([&] { return nativeGeometry(table).width() == 650; }));
    // The strip's height is added to the top and taken off the height, so the bottom edge stays at
    // 35 + 720 = 755 whatever kHeight is.
    EXPECT_EQ(nativeGeometry(table),
              QRect(330, 35 + Q3SearchBar::kHeight, 650, 720 - Q3SearchBar::kHeight));

    QWidget* native = window->currentHWnd();
    ASSERT_NE(native, nullptr);
    // The widget pointer is used again below, so closing must hide the native window and not
    // destroy it. Showing the form again has to bring back the same widget and the same NSWindow.
    native->close();
    EXPECT_TRUE(waitUntil([&] { return !native->isVisible(); }));
    contacts->show();
    EXPECT_TRUE(waitUntil([&] { return native->isVisible(); }));
    EXPECT_EQ(contacts->window(), window);
}
