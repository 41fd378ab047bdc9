// Handing native work to the graphical thread: a loop that ends while other
// threads call in, and calls made while no loop runs.
#include "UiTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "ui/NSTableColumn.h"
#include "ui/NSTableView.h"
#include "ui/QtGuiThread.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QTableView>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <vector>

namespace {

class QtGuiThreadTest : public UiTest {};

TEST_F(QtGuiThreadTest, CallsRacingTheEndOfTheLoopNeverHang) {
    // Workers call in without pause while the loop starts and ends again and
    // again; each call either runs on the graphical thread or is told at
    // once that no loop runs. After each end, with no events handled here,
    // every worker must still get through its calls: one that was carried
    // after the last drain would wait for a loop that is not coming.
    constexpr int kWorkers = 2;
    std::atomic<bool> stop{false};
    std::atomic<int> carried{0}, refused{0}, wrongThread{0};
    std::atomic<long> done[kWorkers] = {0, 0};
    QThread* gui = QThread::currentThread();
    auto hammer = [&](int who) {
        while (!stop.load()) {
            bool ran = QtGuiThread::now([&] {
                if (QThread::currentThread() != gui) ++wrongThread;
            });
            ++(ran ? carried : refused);
            ++done[who];
        }
    };
    auto allGoOn = [&] {
        long before[kWorkers];
        for (int w = 0; w < kWorkers; ++w)
            before[w] = done[w].load();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            bool all = true;
            for (int w = 0; w < kWorkers; ++w)
                all = all && done[w].load() > before[w];
            if (all) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back(hammer, w);
    bool stuck = false;
    for (int round = 0; round < 200 && !stuck; ++round) {
        QTimer::singleShot(round % 3, [] { QCoreApplication::exit(0); });
        app->run();
        stuck = !allGoOn();
    }
    stop = true;
    if (stuck) {
        // A caller is stuck for good; leave it to the process end.
        for (std::thread& t : workers)
            t.detach();
        FAIL() << "a call into the graphical thread never returned";
    }
    for (std::thread& t : workers)
        t.join();
    EXPECT_GT(carried.load(), 0);
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(wrongThread.load(), 0);
}

TEST_F(QtGuiThreadTest, WithoutALoopAFieldChangesAtOnceAndItsWidgetFollowsHere) {
    Ref<NSWindow> window = makeWindow();
    Ref<NSTextField> field = addField(window, MakeRect(10, 100, 100, 20));
    field->setStringValue(NSSTR("before"));
    auto* edit = static_cast<QLineEdit*>(field->hWnd());
    QThread* changedOn = nullptr;
    QObject::connect(edit, &QLineEdit::textChanged, [&] { changedOn = QThread::currentThread(); });
    std::string readThere;
    std::thread worker([&] {
        field->setStringValue(NSSTR("from the worker"));
        readThere = field->stringValue()->stdString();
        field->setEnabled(false);
    });
    worker.join();
    EXPECT_EQ(readThere, "from the worker");
    // The widget has not been touched yet: nobody ran it.
    EXPECT_EQ(edit->text(), QStringLiteral("before"));
    EXPECT_EQ(changedOn, nullptr);
    ASSERT_TRUE(waitUntil([&] { return edit->text() == QStringLiteral("from the worker"); }));
    EXPECT_EQ(changedOn, QThread::currentThread());
    EXPECT_FALSE(field->isEnabled());
    EXPECT_TRUE(waitUntil([&] { return !edit->isEnabled(); }));
    EXPECT_EQ(field->stringValue()->stdString(), "from the worker");
}

TEST_F(QtGuiThreadTest, ControlsMadeOnAnotherThreadWithoutALoopGetTheirWidgetsHere) {
    Ref<NSWindow> window = makeWindow();
    window->hWnd();
    Ref<NSTextField> field;
    Ref<NSTableView> table;
    Ref<UiDataSource> rows = UiDataSource::alloc();
    rows->rows = 3;
    std::thread worker([&] {
        field = addField(window, MakeRect(10, 250, 100, 20));
        field->setStringValue(NSSTR("typed there"));
        table = NSTableView::alloc()->initWithFrame(MakeRect(10, 10, 300, 200));
        window->contentView()->addSubview(table);
        for (const char* name : {"a", "b"})
            table->addTableColumn(
                NSTableColumn::alloc()->initWithIdentifier(NSString::stringWithUTF8String(name)));
        table->setDataSource(rows);
    });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return field->currentHWnd() && table->currentHWnd(); }));
    auto* edit = static_cast<QLineEdit*>(field->currentHWnd());
    EXPECT_EQ(edit->thread(), QThread::currentThread());
    EXPECT_EQ(edit->parentWidget(), window->clientHWnd());
    EXPECT_EQ(edit->text(), QStringLiteral("typed there"));
    // Columns added before the list existed are all in it.
    auto* list = static_cast<QTableView*>(table->currentHWnd());
    EXPECT_EQ(list->model()->columnCount(), 2);
    table->reloadData();
    EXPECT_EQ(list->model()->rowCount(), 3);
    EXPECT_EQ(list->model()->data(list->model()->index(2, 1)).toString(), QStringLiteral("r2b"));
}

TEST_F(QtGuiThreadTest, WorkQueuedForAWidgetThatIsGoneIsSkipped) {
    auto* widget = new QWidget;
    bool ran = false;
    std::thread worker([&] { QtGuiThread::perform(widget, [&ran] { ran = true; }); });
    worker.join();
    delete widget;
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

} // namespace
