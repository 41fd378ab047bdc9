// Q3UserRights: who the current user is and what they may do in a sheet, as
// the sheets ask it of the workspace above them. The answers read the
// "user", "group" and "role" sheets afresh on every call.
//
// An interface: owns nothing. Called on the interface thread (and by the
// tools on their one thread).
#pragma once

#include "foundation/Ref.h"

class NSMutableArray;
class NSMutableDictionary;
class NSMutableSet;
class NSString;
class Q3Sheet;

class Q3UserRights {
public:
    // The user info of the user key ("UserID", "UniqueID", ...), or nothing.
    virtual NSMutableDictionary* userInfo() const = 0;
    // The user info's "UserID", or nothing without user info.
    virtual Ref<NSString> currentUserId() = 0;
    // The "role" field of the current user's row, or nothing.
    virtual Ref<NSString> currentUserRole() = 0;
    // The names of the roles granted by the current user's groups.
    virtual Ref<NSMutableSet> rolesForCurrentUser() = 0;
    // The rights by the ladder (deposit follows from update / update own).
    virtual bool currentUserCanUpdate(Q3Sheet* sheet) = 0;
    virtual bool currentUserCanUpdateOwn(Q3Sheet* sheet) = 0;
    virtual bool currentUserCanRemove(Q3Sheet* sheet) = 0;
    virtual bool currentUserCanRemoveOwn(Q3Sheet* sheet) = 0;
    virtual bool currentUserCanDeposit(Q3Sheet* sheet) = 0;
    // The right of that name by the ladder; false for any other word.
    virtual bool currentUserHasRight_inSheet(NSString* right, Q3Sheet* sheet) = 0;
    // The role names that give the right on the sheet by the ladder, sorted.
    virtual Ref<NSMutableArray> rolesGivingRight_inSheet(NSString* right, Q3Sheet* sheet) = 0;

protected:
    ~Q3UserRights() = default;
};
