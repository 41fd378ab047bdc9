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

// The program a path names, or empty when it names none (a document).
QString programFor(const QString& path) {
    if (!path.contains(QLatin1Char('/'))) {
        QString found = QStandardPaths::findExecutable(path);
        if (!found.isEmpty()) return found;
    }
    QFileInfo info(path);
    if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
    return QString();
}

} // namespace

Ref<NSTask> NSTask::launchedTaskWithLaunchPath_arguments(NSString* path, NSArray* arguments) {
    Ref<NSTask> task = NSTask::alloc();
    task->hInstance_ = kFileNotFound;
    if (!path) return task;
    QString target = NSControl::toQString(path);
    QStringList words;
    if (arguments)
        for (NSObject* argument : *arguments)
            if (argument) words << NSControl::toQString(argument->description());
    // Each argument reaches the program as one word: no shell in between.
    QString program = programFor(target);
    if (!program.isEmpty() && QProcess::startDetached(program, words, QStringLiteral("."))) {
        task->hInstance_ = kLaunched;
        return task;
    }
    QFileInfo document(target);
    if (!document.exists()) return task;
    bool opened = QDesktopServices::openUrl(QUrl::fromLocalFile(document.absoluteFilePath()));
    task->hInstance_ = opened ? kLaunched : kNoAssociation;
    return task;
}
