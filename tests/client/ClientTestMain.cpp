// Makes the Qt application (offscreen unless a platform is named) and the
// toolkit's application object before any test runs. The relay and data
// ports point at free ports of this machine, so a login reaches no relay
// of the developer's and several suites can run at once.
#include "foundation/NSAutoreleasePool.h"
#include "tests/LoopbackPort.h"
#include "ui/NSApplication.h"
#include "ui/QtApplication.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("QEL_RELAY_PORT", freeLoopbackPortText().c_str(), 1);
    setenv("QEL_DATA_PORT", freeLoopbackPortText().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    QtApplication qt(argc, argv);
    NSApplication::sharedApplication();
    return RUN_ALL_TESTS();
}
