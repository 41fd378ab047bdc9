// NSTask: hands a program or a document to the desktop, without waiting.
//
// A path that names an executable program (on the search path or as a
// file) is started detached with the arguments as separate words (no shell,
// no quoting); any other path is opened with the desktop's viewer for its
// type. hInstance follows the shell's convention: above 32 for success.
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

    int hInstance() const { return hInstance_; }

private:
    int hInstance_ = 0;
};
