#include "ui/NSTask.h"

#include "foundation/NSArray.h"
#include "foundation/NSString.h"
#include "ui/NSControl.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

QEL_DEFINE_CLASS(NSTask)

namespace {

// The program a bare name names on the search path, or empty. A path with
// a folder is never a program: a file that arrived from elsewhere must not
// run because it has an executable bit.
QString programFor(const QString& path) {
    if (path.contains(QLatin1Char('/'))) return QString();
    return QStandardPaths::findExecutable(path);
}

} // namespace

Ref<NSTask> NSTask::launchedTaskWithLaunchPath_arguments(NSString* path, NSArray* arguments) {
    if (!path) return openDocument(nullptr);
    QString target = NSControl::toQString(path);
    QStringList words;
    if (arguments)
        for (NSObject* argument : *arguments)
            if (argument) words << NSControl::toQString(argument->description());
    // Each argument reaches the program as one word: no shell in between.
    QString program = programFor(target);
    if (program.isEmpty()) return openDocument(path);
    Ref<NSTask> task = NSTask::alloc();
    task->hInstance_ =
        QProcess::startDetached(program, words, QStringLiteral(".")) ? kLaunched : kFileNotFound;
    return task;
}

Ref<NSTask> NSTask::openDocument(NSString* path) {
    Ref<NSTask> task = NSTask::alloc();
    task->hInstance_ = kFileNotFound;
    if (!path) return task;
    QFileInfo document(NSControl::toQString(path));
    if (!document.exists()) return task;
    bool opened = QDesktopServices::openUrl(QUrl::fromLocalFile(document.absoluteFilePath()));
    task->hInstance_ = opened ? kLaunched : kNoAssociation;
    return task;
}
