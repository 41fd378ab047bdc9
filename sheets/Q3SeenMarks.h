// Q3SeenMarks: the records the current user has seen, per matrix, as the
// sheets keep them through the workspace that stores them.
//
// An interface: owns nothing. Called on the interface thread.
#pragma once

class NSMutableSet;
class NSString;

class Q3SeenMarks {
public:
    // The set of seen record ids of that matrix name, made empty when absent.
    virtual NSMutableSet* setForSeenForKey(NSString* matrixName) = 0;
    // Stores every set; false when the store did not record them.
    virtual bool saveSetsForSeen() = 0;

protected:
    ~Q3SeenMarks() = default;
};
