// LXUser: a synchronisation user, parsed from and printed as the user string
// "First Last/OrgUnit/Company-UniqueId". Only the unique id addresses the
// user on the relay; everything after the first "-" belongs to it.
//
// Owns its five strings, which are never absent (a missing piece is the
// empty text). Immutable after init; any thread may read it.
#pragma once

#include "foundation/NSObject.h"

class NSString;

class LXUser : public NSObject {
    QEL_CLASS(LXUser, NSObject)
public:
    LXUser();

    // The user parsed from a user string; an absent string gives a user with
    // empty fields.
    static Ref<LXUser> userWithString(NSString* userString);
    Ref<LXUser> initWithString(NSString* userString);
    Ref<LXUser> init() { return Ref<LXUser>(this); }

    NSString* firstName() const { return firstName_.get(); }
    NSString* lastName() const { return lastName_.get(); }
    NSString* orgUnit() const { return orgUnit_.get(); }
    NSString* organization() const { return organization_.get(); }
    NSString* uniqueId() const { return uniqueId_.get(); }

    // True for an LXUser whose five fields are equal strings.
    bool isEqual(NSObject* other) override;
    uint32_t hash() override;
    // The user string.
    Ref<NSString> description() override;

    // Five objects: first name, last name, org unit, organization, unique id.
    void encodeWithCoder(NSCoder* coder) override;
    Ref<NSObject> initWithCoder(NSCoder* coder) override;

private:
    Ref<NSString> firstName_;
    Ref<NSString> lastName_;
    Ref<NSString> orgUnit_;
    Ref<NSString> organization_;
    Ref<NSString> uniqueId_;
};
