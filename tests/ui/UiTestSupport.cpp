/*
 * Implements the shared helpers: method tables through which the recorder is called by selector
 * name, cell texts built from row and column, and the fixture's handling of the process-wide
 * application. SetUp remembers the main window that TearDown puts back, so a test that overrides
 * either must still call the base method.
 */
#include "UiTestSupport.h"

#include "foundation/Functions.h"
#include "ui/NSTableColumn.h"
#include "ui/NSView.h"

#include <QCoreApplication>
#include <QTest>

// clang-format off
QEL_DEFINE_CLASS(UiRecorder,
                 QEL_METHOD("pressed:", &UiRecorder::pressed)
                 QEL_METHOD("other:", &UiRecorder::other)
                 QEL_METHOD("windowShouldClose:", &UiRecorder::windowShouldClose)
                 QEL_METHOD("applicationShouldTerminate:", &UiRecorder::applicationShouldTerminate)
                 QEL_METHOD("windowDidResize:", &UiRecorder::windowDidResize)
                 QEL_METHOD("windowDidBecomeKey:", &UiRecorder::windowDidBecomeKey)
                 QEL_METHOD("rowSelected:", &UiRecorder::rowSelected)
                 QEL_METHOD("objectReleased:", &UiRecorder::objectReleased))
// clang-format on

QEL_DEFINE_CLASS(UiDataSource)

Ref<NSObject> UiDataSource::tableView_objectValueForTableColumn_row(NSTableView*,
                                                                    NSTableColumn* column,
                                                                    int row) {
    // Noted before the early return, so a row that answers nothing still shows which thread asked
    // for it.
    valueThread = std::this_thread::get_id();
    if (row == nullRow) return {};
    Ref<NSString> key =
        column && column->identifier() ? column->identifier()->description() : NSString::string();
    // Row 3 of a column whose identifier describes itself as "name" gives "r3name".
    return NSString::stringWithFormat("r%d%s", row, key->UTF8String());
}

void UiTest::SetUp() {
    app = NSApplication::sharedApplication();
    savedMain = app->mainWindow();
}

void UiTest::TearDown() {
    // The application outlives the test, so a delegate or hint field belonging to this test must
    // not stay set for the next one.
    app->setDelegate(nullptr);
    app->setHintField(nullptr);
    app->setMainWindow(savedMain);
    NSAlert::setTestResponder({});
}

Ref<NSWindow> makeWindow(float contentHeight, float width) {
    Ref<NSWindow> window = NSWindow::alloc()->initWithContentRect_styleMask_backing_defer(
        MakeRect(40, 40, width, contentHeight + NSWindow::kFrameAllowance), 1, 2, true);
    window->orderFront(nullptr);
    return window;
}

Ref<NSTextField> addField(NSWindow* window, NSRect frame) {
    Ref<NSTextField> field = NSTextField::alloc()->initWithFrame(frame);
    window->contentView()->addSubview(field);
    return field;
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    // Qt events are processed while waiting; false means the condition still did not hold at the
    // timeout.
    return QTest::qWaitFor(condition, timeoutMs);
}
