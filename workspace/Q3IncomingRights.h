// Q3IncomingRights: whether the sender of an incoming change holds the right
// for it here, judged as the form would judge that sender: deposit for a
// record new to this copy, update (or update own for a record the sender
// created) for a change, remove (or remove own) for a deletion, and each
// field's access roles. The sender is the user record whose record id is
// the delta's unique id; the groups and roles are this copy's.
//
// Two exceptions keep the pool working: the administrator named by the
// key file's "Issuer" (who issued this installation's key) holds every
// right, so the first records can arrive at an installation that knows no
// one yet; and the addressee of a message moves it through delivered and
// read (status and dummy only).
//
// Borrows the workspace; made and used on the thread that applies incoming
// changes.
#pragma once

#include "foundation/NSObject.h"

#include <string>

class NSDictionary;
class NSMutableSet;
class NSString;
class Q3Sheet;
class Q3Workspace;

class Q3IncomingRights : public NSObject {
    QEL_CLASS(Q3IncomingRights, NSObject)
public:
    // What the check came to: allowed; refused (the reason); or the sender
    // is not a user of this copy yet (waits for their user record).
    enum class Verdict { allowed, refused, unknownSender };
    struct Judgement {
        Verdict verdict = Verdict::allowed;
        std::string reason;
    };

    Q3IncomingRights();
    ~Q3IncomingRights() override;

    // The rights of the sender with that unique id in the workspace.
    static Ref<Q3IncomingRights> rightsOfSender_inWorkspace(NSString* uniqueId,
                                                            Q3Workspace* workspace);

    // Judges the contents ("set" or "delete") for the data sheet.
    Judgement judge_inSheet(NSDictionary* contents, Q3Sheet* sheet);

private:
    bool has(const char* right, Q3Sheet* sheet) const;
    bool created(NSDictionary* record) const;
    Judgement judgeSet(NSDictionary* contents, Q3Sheet* sheet);
    Judgement judgeDelete(NSDictionary* contents, Q3Sheet* sheet);
    std::string fieldRefused(Q3Sheet* sheet, NSDictionary* incoming, NSDictionary* local,
                             NSString* field) const;
    bool isReceiptOfOwnMessage(Q3Sheet* sheet, NSDictionary* contents, NSDictionary* local) const;

    Q3Workspace* workspace_ = nullptr;
    Ref<NSString> uniqueId_;
    Ref<NSString> userId_;
    Ref<NSMutableSet> roles_;
    bool issuer_ = false;
    Judgement standing_;
};
