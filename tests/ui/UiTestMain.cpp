// Makes the Qt application (offscreen unless a platform is named), a first
// window that stays the main window, and the toolkit's application object,
// before any test runs.
#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"
#include "ui/NSApplication.h"
#include "ui/NSWindow.h"
#include "ui/QtApplication.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    QtApplication qt(argc, argv);
    NSApplication::sharedApplication();
    // The first window becomes the main window; tests that need another
    // main window set it and the fixture puts this one back.
    Ref<NSWindow> main = NSWindow::alloc()->initWithContentRect_styleMask_backing_defer(
        MakeRect(0, 0, 200, 100), 1, 2, true);
    return RUN_ALL_TESTS();
}
