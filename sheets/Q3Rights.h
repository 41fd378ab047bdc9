// Q3Rights: the words of the rights and roles a sheet grants, and the
// ladder between the rights: deposit follows from update / update own, read
// from deposit / remove / remove own, see from read.
//
// Static helpers over constant tables: no state, any thread.
#pragma once

#include <initializer_list>

class NSString;

class Q3Rights {
public:
    // True for the seven right names ("see", "read", "deposit", "update",
    // "updateown", "remove", "removeown").
    static bool isRightName(NSString* word);
    // The rights that give the named one by the ladder, itself first; empty
    // for any other word.
    static std::initializer_list<const char*> rightsGiving(NSString* right);
    // "manager" 4, "editor" 3, "author" 2, "depositor" 1, anything else 0.
    static int roleWithString(NSString* name);
};
