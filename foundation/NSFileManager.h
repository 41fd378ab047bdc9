// NSFileManager: existence tests, directory listings, whole-file reads and
// the few file operations start-up and the actions need. Paths are handed
// to the C library unchanged (relative to the working directory). No state:
// the shared instance may be used from any thread.
#pragma once

#include "foundation/NSObject.h"

class NSMutableArray;
class NSMutableData;
class NSString;

class NSFileManager : public NSObject {
    QEL_CLASS(NSFileManager, NSObject)
public:
    static NSFileManager* defaultManager();

    // True when path names an existing file or directory; out (when given)
    // then says whether it is a directory, and is false otherwise.
    bool fileExistsAtPath_isDirectory(NSString* path, bool* isDirectory);
    bool fileExistsAtPath(NSString* path) { return fileExistsAtPath_isDirectory(path, nullptr); }
    // The entry names not starting with "." in file-system order, or nothing
    // (after the line "Couldn't open the directory") when it cannot be opened.
    Ref<NSMutableArray> directoryContentsAtPath(NSString* path);
    // The whole file, or nothing when it cannot be opened.
    Ref<NSMutableData> contentsAtPath(NSString* path);

    // Makes the directory and any missing parents; true when it exists as a
    // directory afterwards.
    bool createDirectoryAtPath(NSString* path);
    // Removes a file, or a directory with everything in it; false when
    // nothing was there or something could not be removed.
    bool removeFileAtPath(NSString* path);
    // Copies a file (or a directory tree) to a new path. Never overwrites:
    // false when the target exists. A file appears under the target name
    // only complete, so an interrupted copy leaves no partial target.
    bool copyPath_toPath(NSString* source, NSString* destination);
    // Renames source to destination, copying across file systems. Never
    // overwrites: false when the target exists.
    bool movePath_toPath(NSString* source, NSString* destination);
};
