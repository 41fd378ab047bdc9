// Helpers shared by the toolkit tests: a recorder that serves as target,
// delegate and observer, a data source, and a fixture that restores the
// process-wide toolkit state after each test.
#pragma once

#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSNotification.h"
#include "foundation/NSString.h"
#include "ui/NSAlert.h"
#include "ui/NSApplication.h"
#include "ui/NSTableDataSource.h"
#include "ui/NSTextField.h"
#include "ui/NSWindow.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

class UiRecorder : public NSObject {
    QEL_CLASS(UiRecorder, NSObject)
public:
    void pressed(NSObject* sender) { record("pressed", sender); }
    void other(NSObject* sender) { record("other", sender); }
    bool windowShouldClose(NSObject* window) {
        record("windowShouldClose", window);
        return allow;
    }
    bool applicationShouldTerminate(NSObject* app) {
        record("applicationShouldTerminate", app);
        return allow;
    }
    void windowDidResize(NSNotification* note) { record("windowDidResize", note); }
    void windowDidBecomeKey(NSNotification* note) { record("windowDidBecomeKey", note); }
    void rowSelected(NSNotification* note) {
        record("rowSelected", note ? note->object() : nullptr);
    }
    void objectReleased(NSObject* object) { record("objectReleased", object); }

    int count(const std::string& what) const {
        int n = 0;
        for (auto& c : calls)
            n += c == what;
        return n;
    }

    bool allow = true;
    std::vector<std::string> calls;
    std::vector<NSObject*> senders;
    std::vector<std::thread::id> threads;
    std::vector<Ref<NSObject>> kept; // keeps notifications readable

private:
    void record(const char* what, NSObject* sender) {
        calls.emplace_back(what);
        senders.push_back(sender);
        kept.emplace_back(sender);
        threads.push_back(std::this_thread::get_id());
    }
};

// Rows of "r<row>c<column>" texts; rows can change between reloads.
class UiDataSource : public NSObject, public NSTableDataSource {
    QEL_CLASS(UiDataSource, NSObject)
public:
    int numberOfRowsInTableView(NSTableView*) override {
        countThread = std::this_thread::get_id();
        return rows;
    }
    Ref<NSObject> tableView_objectValueForTableColumn_row(NSTableView*, NSTableColumn*,
                                                          int row) override;
    int rows = 0;
    int nullRow = -1; // answers nothing for this row
    std::thread::id countThread;
    std::thread::id valueThread; // the last cell asked for
};

class UiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    NSApplication* app = nullptr;
    NSWindow* savedMain = nullptr;
};

// A shown window with the content height given (the frame is 35 taller).
Ref<NSWindow> makeWindow(float contentHeight = 300, float width = 400);
Ref<NSTextField> addField(NSWindow* window, NSRect frame);
// Waits (bounded) until the condition holds, handling events meanwhile.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 3000);
