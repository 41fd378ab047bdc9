#include "ui/QtGuiThread.h"

#include <QThread>

#include <atomic>

namespace {
std::atomic<bool> loopRunning{false};
}

bool QtGuiThread::isGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void QtGuiThread::setLoopRunning(bool running) {
    loopRunning.store(running);
}

bool QtGuiThread::isLoopRunning() {
    return loopRunning.load();
}
