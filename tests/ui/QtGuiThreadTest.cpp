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
#include <future>

namespace {

class QtGuiThreadTest : public UiTest {};

TEST_F(QtGuiThreadTest, CallsRacingTheEndOfTheLoopNeverHang) {
    // Workers call in without pause while the loop starts and ends again and
    // again; each call either runs on the graphical thread or is told at
    // once that no loop runs. None may be left waiting after the last round.
    std::atomic<bool> stop{false};
    std::atomic<int> carried{0}, refused{0}, wrongThread{0};
    QThread* gui = QThread::currentThread();
    auto hammer = [&] {
        while (!stop.load()) {
            bool ran = QtGuiThread::now([&] {
                if (QThread::currentThread() != gui) ++wrongThread;
            });
            ++(ran ? carried : refused);
        }
    };
    std::promise<void> firstDone, secondDone;
    std::future<void> first = firstDone.get_future(), second = secondDone.get_future();
    std::thread a([&] {
        hammer();
        firstDone.set_value();
    });
    std::thread b([&] {
        hammer();
        secondDone.set_value();
    });
    for (int round = 0; round < 200; ++round) {
        QTimer::singleShot(round % 3, [] { QCoreApplication::exit(0); });
        app->run();
    }
    stop = true;
    bool finished = first.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                    second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!finished) {
        // A caller is stuck for good; leave it to the process end.
        a.detach();
        b.detach();
        FAIL() << "a call into the graphical thread never returned";
    }
    a.join();
    b.join();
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
