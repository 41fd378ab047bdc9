// Q3Client: the qel program's start-up routine: the localised texts, the
// single-instance check, first-start seeding, the user key, the workspace,
// the windows, the delegate and the lock, then the event loop. The
// window-free steps are Q3StartUp's, shared with qel-admin.
//
// Owns the start-up state, the windows and the delegate for the life of
// the process. Main thread only.
#pragma once

#include "foundation/NSObject.h"

class Q3AppDelegate;
class Q3ClientScript;
class Q3MainWindows;
class Q3StartUp;
class Q3Workspace;

class Q3Client : public NSObject {
    QEL_CLASS(Q3Client, NSObject)
public:
    Q3Client();
    ~Q3Client() override;

    // Everything up to the event loop. -1 when the loop may run; else the
    // process result (1): another instance holds "qel.lock", no user key,
    // no readable configuration, or the user key matches no user record;
    // the alert has been shown and the lock is left as it was. A container
    // set aside or held by another process is said in one alert, and the
    // start goes on.
    [[nodiscard]] int prepare();
    // Runs the event loop; 0 when it ends.
    int run();
    // prepare, then run: the program's result. Every container is closed
    // at the end (the pairs alone hold every change).
    int main();

    // Asks the application to end as the Quit item does (the delegate
    // deletes the lock); used for SIGTERM.
    static void installTerminationSignals();

    Q3StartUp* startUp() const { return startUp_.get(); }
    Q3MainWindows* windows() const { return windows_.get(); }
    Q3AppDelegate* appDelegate() const { return appDelegate_.get(); }
    Q3Workspace* workspace() const;

private:
    int fail(const char* key);

    Ref<Q3StartUp> startUp_;
    Ref<Q3MainWindows> windows_;
    Ref<Q3AppDelegate> appDelegate_;
    Ref<Q3ClientScript> script_;
};
