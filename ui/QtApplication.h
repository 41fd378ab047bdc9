// QtApplication: the Qt application object of the toolkit.
//
// Wraps every event that an event loop dispatches in an autorelease pool,
// so whatever one event autoreleases is released before the next one is
// handled. Events sent synchronously from inside a handler share the pool of
// the event being handled, as messages sent from a window procedure do.
#pragma once

#include <QApplication>

class QtApplication : public QApplication {
public:
    QtApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
