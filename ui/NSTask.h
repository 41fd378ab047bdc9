// NSTask: hands a program or a document to the desktop, without waiting.
//
// A bare name found on the search path is a program, started detached with
// the arguments as separate words (no shell, no quoting); any other path is
// a document, handed to the desktop's opener (xdg-open through
// QDesktopServices) and never executed, even with an executable bit.
// hInstance follows the shell's convention: above 32 for success.
// Interface thread.
#pragma once

#include "foundation/NSObject.h"

class NSArray;
class NSString;

class NSTask : public NSObject {
    QEL_CLASS(NSTask, NSObject)
public:
    static constexpr int kLaunched = 42;
    static constexpr int kFileNotFound = 2;
    static constexpr int kNoAssociation = 31;

    static Ref<NSTask> launchedTaskWithLaunchPath_arguments(NSString* path, NSArray* arguments);
    // The document at path opened with the desktop's viewer for its type;
    // kFileNotFound when nothing is there, kNoAssociation when the opener
    // fails.
    static Ref<NSTask> openDocument(NSString* path);

    int hInstance() const { return hInstance_; }

private:
    int hInstance_ = 0;
};
