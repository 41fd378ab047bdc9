// QtGuiThread: carries work that touches native widgets to the graphical
// thread.
//
// Native widgets are only ever touched by the thread that runs the event
// loop. A toolkit call made on another thread while the loop runs is handed
// to the graphical thread and the caller waits for it (a blocking queued
// call); without a running loop (tests, admin tools) the work runs on the
// calling thread, as it would on a single-threaded program.
#pragma once

#include "foundation/NSAutoreleasePool.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <type_traits>
#include <utility>

class QtGuiThread {
public:
    // True on the thread that owns the application object, or when there is
    // none.
    static bool isGuiThread();
    // Set by NSApplication's run while its loop is active.
    static void setLoopRunning(bool running);
    static bool isLoopRunning();

    template <class F> static auto call(F&& f) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        QCoreApplication* app = QCoreApplication::instance();
        if (!app || isGuiThread() || !isLoopRunning()) return f();
        // Carried work gets a pool of its own: it may run inside a modal
        // loop whose dispatch pool drains only when the loop ends.
        auto pooled = [&f]() -> R {
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            return f();
        };
        if constexpr (std::is_void_v<R>) {
            QMetaObject::invokeMethod(app, pooled, Qt::BlockingQueuedConnection);
        } else {
            R result{};
            QMetaObject::invokeMethod(app, pooled, Qt::BlockingQueuedConnection, &result);
            return result;
        }
    }

    // The widget in slot, made by make() on the graphical thread when there
    // is none yet. The slot is looked at again there, so two threads asking
    // at once never make two widgets.
    template <class F> static QWidget* createOnce(QPointer<QWidget>& slot, F&& make) {
        if (slot) return slot.data();
        return call([&slot, &make]() -> QWidget* { return slot ? slot.data() : make(); });
    }
};
