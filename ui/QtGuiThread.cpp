#include "ui/QtGuiThread.h"

#include "foundation/NSAutoreleasePool.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// Guards the loop state together with every carried post, so no call can be
// carried after the loop's last drain.
std::mutex gate;
std::atomic<bool> loopRunning{false};

// Set when a carried call has run, or when its event was dropped unrun (the
// application went away): the caller is released either way.
struct Completion {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool ran = false;

    void finish(bool didRun) {
        std::lock_guard<std::mutex> hold(mutex);
        finished = true;
        ran = didRun;
        changed.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [this] { return finished; });
        return ran;
    }
};

QEvent::Type carriedType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class CarriedEvent : public QEvent {
public:
    CarriedEvent(std::function<void()> work, std::shared_ptr<Completion> done, QObject* guard)
        : QEvent(carriedType()), work_(std::move(work)), done_(std::move(done)), guard_(guard),
          guarded_(guard != nullptr) {}
    ~CarriedEvent() override {
        if (done_) done_->finish(ran_);
    }
    void run() {
        if (guarded_ && !guard_) return;
        // Carried work gets a pool of its own: it may run inside a modal
        // loop whose dispatch pool drains only when the loop ends.
        Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
        work_();
        ran_ = true;
    }

private:
    std::function<void()> work_;
    std::shared_ptr<Completion> done_;
    QPointer<QObject> guard_;
    bool guarded_;
    bool ran_ = false;
};

class Carrier : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() != carriedType()) return QObject::event(event);
        static_cast<CarriedEvent*>(event)->run();
        return true;
    }
};

// The receiver of carried work, living on the graphical thread; made once,
// under the gate.
QObject* carrier(QCoreApplication* app) {
    static Carrier* made = nullptr;
    if (!made) {
        made = new Carrier;
        if (made->thread() != app->thread()) made->moveToThread(app->thread());
    }
    return made;
}

} // namespace

bool QtGuiThread::isGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void QtGuiThread::setLoopRunning(bool running) {
    std::lock_guard<std::mutex> hold(gate);
    loopRunning.store(running);
}

bool QtGuiThread::isLoopRunning() {
    return loopRunning.load();
}

bool QtGuiThread::now(const std::function<void()>& work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || isGuiThread()) {
        work();
        return true;
    }
    auto done = std::make_shared<Completion>();
    {
        std::lock_guard<std::mutex> hold(gate);
        if (!loopRunning.load()) return false;
        // The caller waits, so the work may refer to its frame.
        QCoreApplication::postEvent(carrier(app),
                                    new CarriedEvent([&work] { work(); }, done, nullptr));
    }
    return done->wait();
}

void QtGuiThread::later(std::function<void()> work, QObject* guard) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    std::lock_guard<std::mutex> hold(gate);
    QCoreApplication::postEvent(carrier(app), new CarriedEvent(std::move(work), nullptr, guard));
}
