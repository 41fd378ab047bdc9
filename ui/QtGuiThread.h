// QtGuiThread: carries work that touches native widgets to the graphical
// thread.
//
// Native widgets are only ever touched by the thread that runs the event
// loop. On that thread (or in a process without a Qt application) native
// work runs at once. From another thread while the loop runs it is carried
// there and the caller waits, as a message sent to another thread's window
// does. From another thread when no loop runs nobody would answer, so the
// object side changes at once and the native work is queued for the
// graphical thread (it runs when that thread next handles events; run
// drains the queue when its loop ends). Owns nothing but the work it
// carries; any thread may call.
#pragma once

#include "foundation/NSObject.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

class QtGuiThread {
public:
    // True on the thread that owns the application object, or when there is
    // none.
    static bool isGuiThread();
    // Set by NSApplication's run while its loop is active. Clearing it waits
    // for no one: every call carried before it is still handled by the drain
    // that follows, and none is carried after it.
    static void setLoopRunning(bool running);
    static bool isLoopRunning();

    // Runs work on the graphical thread and returns true once it has run.
    // False, with nothing done, on another thread when no loop runs.
    [[nodiscard]] static bool now(const std::function<void()>& work);
    // Queues work for the graphical thread without waiting. With a guard the
    // work is skipped if the guard has been deleted meanwhile.
    static void later(std::function<void()> work, QObject* guard = nullptr);
    // Native work whose object side is already done: at once (or carried)
    // where it can be, else queued; skipped once guard is deleted. The work
    // must capture by value.
    static void perform(QObject* guard, std::function<void()> work) {
        QPointer<QObject> alive(guard);
        if (!now([&] {
                if (!guard || alive) work();
            }))
            later(std::move(work), guard);
    }
    // A reading of native state, or fallback (the object side's value) when
    // the native side cannot be asked now.
    template <class F, class R> static R read(F&& f, R fallback) {
        std::optional<R> result;
        if (now([&] { result.emplace(f()); }) && result) return std::move(*result);
        return fallback;
    }
    // Object-side state that the graphical thread also changes: f runs
    // there while its loop runs (the caller waiting), else right here.
    template <class F> static auto serialized(F&& f) -> decltype(f()) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            if (!now(f)) f();
        } else {
            std::optional<R> result;
            if (now([&] { result.emplace(f()); }) && result) return std::move(*result);
            return f();
        }
    }

    // The widget in slot, made by make() on the graphical thread when there
    // is none yet. The slot is looked at again there, so two threads asking
    // at once never make two widgets. Without a running loop on another
    // thread the widget is made later (owner is kept alive until then) and
    // nullptr is returned now; make must then capture by value.
    template <class F>
    static QWidget* createOnce(NSObject* owner, QPointer<QWidget>& slot, F make) {
        if (slot) return slot.data();
        QWidget* made = nullptr;
        if (now([&] { made = slot ? slot.data() : make(); })) return made;
        Ref<NSObject> keep(owner);
        QPointer<QWidget>* where = &slot;
        later([keep, where, make]() mutable {
            if (!*where) make();
        });
        return nullptr;
    }
};
