// Alerts answered through the test seam, and tasks handed to the desktop.
#include "UiTestSupport.h"

#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "ui/NSButton.h"
#include "ui/NSTask.h"
#include "ui/NSWindow.h"
#include "ui/QtGuiThread.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QUrl>

namespace {

// Checks what runModal() answers and how NSTask hands work to the system. An alert builds a
// QMessageBox and passes it to the responder set on NSAlert; the button returned becomes the
// numeric result, and null stands for closing the box. The responder is shared by all alerts, so
// each test sets or clears it before asking. Where no box can be shown, the alert is printed to
// stdout and answered by itself. Tasks either start a program or pass a document to
// QDesktopServices, and report success as an hInstance above 32.
class AlertTest : public UiTest {};

// The alternate title decides whether the box has a Cancel button; null leaves OK alone. The
// percent sign in the text is a probe, as "% d" would be read as a conversion by printf-style
// formatting.
Ref<NSAlert> alertWith(NSString* alternate) {
    return NSAlert::
        alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
            NSSTR("Error"), NSSTR("Yes please"), alternate, NSSTR("Other"), NSSTR("100% done"));
}

TEST_F(AlertTest, AnswersAreOneForOkAndZeroForCancel) {
    // Closing the box counts as Cancel only where there is one: with a null alternate, press -1
    // still gives 1, while with "No" it gives 0. The third title adds no button, so the count
    // stays at one or two.
    struct Case {
        NSString* alternate;
        int press; // 1 OK, 0 Cancel, -1 close the box
        int result;
        int buttons;
    } cases[] = {
        {nullptr, 1, 1, 1},     {nullptr, -1, 1, 1},     {NSSTR("No"), 1, 1, 2},
        {NSSTR("No"), 0, 0, 2}, {NSSTR("No"), -1, 0, 2},
    };
    for (const Case& c : cases) {
        QString caption, message;
        qsizetype buttons = 0;
        QStringList labels;
        // Installed anew in each pass because it captures that pass's locals by reference.
        NSAlert::setTestResponder([&](QMessageBox* box) -> QAbstractButton* {
            caption = box->windowTitle();
            message = box->text();
            buttons = box->buttons().size();
            for (QAbstractButton* b : box->buttons())
                labels << b->text();
            if (c.press == 1) return box->button(QMessageBox::Ok);
            if (c.press == 0) return box->button(QMessageBox::Cancel);
            return nullptr;
        });
        EXPECT_EQ(alertWith(c.alternate)->runModal(), c.result);
        EXPECT_EQ(caption, QStringLiteral("Error"));
        // Shown unchanged: no format substitution.
        EXPECT_EQ(message, QStringLiteral("100% done"));
        EXPECT_EQ(buttons, c.buttons);
        // The given titles are not used.
        EXPECT_FALSE(labels.contains(QStringLiteral("Yes please")));
        EXPECT_FALSE(labels.contains(QStringLiteral("No")));
    }
}

TEST_F(AlertTest, AThreeAnswerQuestionNamesItsButtonsAndTellsThemApart) {
    // Buttons are found by their standard role and not by title: the one labelled "Save" is
    // QMessageBox::Ok and gives 1, Discard gives -1, and both Cancel and closing give 0.
    struct Case {
        QMessageBox::StandardButton press; // NoButton: close the box
        int result;
    } cases[] = {{QMessageBox::Ok, 1},
                 {QMessageBox::Discard, -1},
                 {QMessageBox::Cancel, 0},
                 {QMessageBox::NoButton, 0}};
    for (const Case& c : cases) {
        QStringList labels;
        NSAlert::setTestResponder([&](QMessageBox* box) -> QAbstractButton* {
            for (QAbstractButton* b : box->buttons())
                labels << b->text();
            return c.press == QMessageBox::NoButton ? nullptr : box->button(c.press);
        });
        Ref<NSAlert> alert =
            NSAlert::alertWithMessageText_firstButton_secondButton_thirdButton_informativeText(
                NSSTR("Unsaved"), NSSTR("Save"), NSSTR("Discard"), NSSTR("Cancel"),
                NSSTR("Save it?"));
        EXPECT_EQ(alert->runModal(), c.result);
        // The order of buttons in a QMessageBox depends on the platform, so the labels are sorted
        // before comparing.
        labels.sort();
        EXPECT_EQ(labels, QStringList({"Cancel", "Discard", "Save"}));
    }
    NSAlert::setTestResponder(nullptr);
    // Capturing keeps the logged alert out of the test output; only the answer matters here.
    testing::internal::CaptureStdout();
    EXPECT_EQ(
        NSAlert::alertWithMessageText_firstButton_secondButton_thirdButton_informativeText(
            NSSTR("Unsaved"), NSSTR("Save"), NSSTR("Discard"), NSSTR("Cancel"), NSSTR("Save it?"))
            ->runModal(),
        0)
        << "nobody to ask: the careful answer";
    testing::internal::GetCapturedStdout();
}

TEST_F(AlertTest, WithoutADisplayAndWithoutASeamTheAlertIsLoggedNotLeftWaiting) {
    // Offscreen nobody could ever press a button: the alert must not block.
    NSAlert::setTestResponder(nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(alertWith(nullptr)->runModal(), 1);
    EXPECT_EQ(alertWith(NSSTR("No"))->runModal(), 0);
    std::string log = testing::internal::GetCapturedStdout();
    // One line for each alert, caption and text joined by a colon, whatever the answer was.
    EXPECT_EQ(log, "Error: 100% done\nError: 100% done\n");
}

TEST_F(AlertTest, AnAlertFromAnotherThreadIsShownOnTheGraphicalThread) {
    Qt::HANDLE shownOn = nullptr;
    NSAlert::setTestResponder([&](QMessageBox* box) {
        shownOn = QThread::currentThreadId();
        return box->button(QMessageBox::Cancel);
    });
    // No alert returns -2, so a worker that never got its answer shows up.
    int result = -2;
    std::thread worker([&] {
        // Asking before the loop runs would get the alert logged and answered without a box, and
        // the responder would never be called.
        while (!QtGuiThread::isLoopRunning())
            std::this_thread::yield();
        result = alertWith(NSSTR("No"))->runModal();
        // Queued to the application object, so the loop ends on its own thread and only after
        // runModal() has returned.
        QMetaObject::invokeMethod(
            qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    // Ends the loop with another code if the worker never does, so that run() cannot wait forever.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    app->run();
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(shownOn, QThread::currentThreadId());
}

TEST_F(AlertTest, AnAlertWithoutAnOwnerLeavesTheOtherWindowsUsable) {
    Ref<NSWindow> window = makeWindow();
    Ref<UiRecorder> rec = UiRecorder::alloc();
    Ref<NSButton> button = NSButton::alloc()->initWithFrame(MakeRect(10, 10, 80, 25));
    button->setTarget(rec);
    button->setAction(SELNAME("pressed:"));
    window->contentView()->addSubview(button);
    // Starts as true so that the check below fails if the responder is never called.
    bool modal = true;
    QWidget* blocking = nullptr;
    NSAlert::setTestResponder([&](QMessageBox* box) {
        modal = box->isModal();
        blocking = QApplication::activeModalWidget();
        // The other window still takes a click while the box is up.
        QTest::mouseClick(button->hWnd(), Qt::LeftButton);
        return box->button(QMessageBox::Ok);
    });
    EXPECT_EQ(alertWith(NSSTR("No"))->runModal(), 1);
    EXPECT_FALSE(modal);
    EXPECT_EQ(blocking, nullptr);
    EXPECT_EQ(rec->count("pressed"), 1);
}

TEST_F(AlertTest, AnAlertFromAnotherThreadWithoutALoopIsLoggedAndAnsweredCarefully) {
    // No loop runs, so no box can be shown for the worker: it must neither
    // make one there nor wait for a loop that may never come.
    bool shown = false;
    // This responder would answer OK, giving 1, so the 0 expected for the alert with a Cancel
    // button also proves that it was not asked.
    NSAlert::setTestResponder([&](QMessageBox* box) {
        shown = true;
        return box->button(QMessageBox::Ok);
    });
    int withCancel = -2, withOk = -2;
    testing::internal::CaptureStdout();
    std::thread worker([&] {
        withCancel = alertWith(NSSTR("No"))->runModal();
        withOk = alertWith(nullptr)->runModal();
    });
    // join() handles no events, so a runModal() that waited for this thread would hang right here.
    worker.join();
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(withCancel, 0);
    EXPECT_EQ(withOk, 1);
    EXPECT_FALSE(shown);
    EXPECT_EQ(log, "Error: 100% done\nError: 100% done\n");
}

TEST(TaskTest, AProgramGetsEachArgumentAsOneWord) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The space is the point: if the arguments were joined and split again, touch would create "a"
    // in this directory instead of "a b".
    QString target = dir.filePath(QStringLiteral("a b"));
    Ref<NSMutableArray> arguments = NSMutableArray::array();
    arguments->addObject(NSString::stringWithStdString(target.toStdString()));
    Ref<NSTask> task = NSTask::launchedTaskWithLaunchPath_arguments(NSSTR("touch"), arguments);
    EXPECT_GT(task->hInstance(), 32);
    // The program runs on its own after the launch returns, so its file has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(target); }));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("a"))));
}

// A report or file from elsewhere may carry an executable bit: opening it
// hands it to the desktop's opener and never runs it.
TEST(TaskTest, ADocumentGoesToTheDesktopsOpenerAndNeverRuns) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString marker = dir.filePath(QStringLiteral("ran"));
    QString document = dir.filePath(QStringLiteral("report.pdf"));
    {
        // The inner scope closes the file, so the script is fully written before it is made
        // executable and opened. Running it would create the marker.
        QFile file(document);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("#!/bin/sh\ntouch '" + marker.toStdString() + "'\n").c_str());
    }
    QFile::setPermissions(document, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A text browser stands in for the desktop's opener: it keeps the
    // address it is handed (its setSource slot).
    QTextBrowser opener;
    // Only addresses opened through QDesktopServices reach this handler, so a filled source shows
    // which way the document went.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "setSource");
    Ref<NSString> path = NSString::stringWithStdString(document.toStdString());
    Ref<NSTask> opened = NSTask::openDocument(path);
    EXPECT_GT(opened->hInstance(), 32);
    EXPECT_EQ(opener.source(), QUrl::fromLocalFile(document));
    // Cleared so that the second check cannot pass on the address left by the first.
    opener.setSource(QUrl());
    // The shell's "open" on a path is a document too.
    Ref<NSTask> launched = NSTask::launchedTaskWithLaunchPath_arguments(path, nullptr);
    EXPECT_GT(launched->hInstance(), 32);
    EXPECT_EQ(opener.source(), QUrl::fromLocalFile(document));
    // The handler refers to a local object, so it is removed before the test ends.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    // A started script would need time to leave its marker, so a passing test spends the full
    // second waiting.
    EXPECT_FALSE(waitUntil([&] { return QFileInfo::exists(marker); }, 1000));
}

TEST(TaskTest, AMissingPathIsReportedAsAFailure) {
    Ref<NSTask> task = NSTask::launchedTaskWithLaunchPath_arguments(
        NSSTR("/nonexistent/qel-no-such-program"), nullptr);
    // Failure shows in the number alone: a task object still comes back and can be queried.
    EXPECT_LE(task->hInstance(), 32);
}

} // namespace
