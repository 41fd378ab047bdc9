/*
 * Makes a pool only for the outermost notify() on a thread, tracked by dispatchDepth; nested calls
 * go straight to QApplication.
 */
#include "ui/QtApplication.h"

#include "foundation/NSAutoreleasePool.h"

namespace {
thread_local int dispatchDepth = 0;
}

QtApplication::QtApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool QtApplication::notify(QObject* receiver, QEvent* event) {
    if (dispatchDepth > 0) return QApplication::notify(receiver, event);
    ++dispatchDepth;
    bool handled;
    {
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        handled = QApplication::notify(receiver, event);
    }
    // Lowered after the pool's block, so events sent while it is released still count as nested.
    --dispatchDepth;
    return handled;
}
