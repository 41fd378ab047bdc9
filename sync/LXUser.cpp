/*
 * Cuts a user string into five texts, joins them again, and carries the same five through an
 * archive. Text and archive both enter through helpers that put the empty text where a piece is
 * missing or is no string, so hash and description use the fields without a null check. The
 * archive holds no field names: encoding and decoding must keep the same order.
 */
#include "sync/LXUser.h"

#include "foundation/NSArray.h"
#include "foundation/NSCharacterSet.h"
#include "foundation/NSCoder.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSString.h"

QEL_DEFINE_CLASS(LXUser, QEL_ARCHIVABLE)

namespace {

// An index past the end gives the empty text: a name of one word leaves the last name empty.
Ref<NSString> piece(NSArray* pieces, uint32_t i) {
    if (!pieces || i >= pieces->count()) return NSString::string();
    auto* s = as<NSString>(pieces->objectAtIndex(i));
    return s ? Ref<NSString>(s) : NSString::string();
}

Ref<NSString> textOrEmpty(NSObject* o) {
    auto* s = as<NSString>(o);
    return s ? Ref<NSString>(s) : NSString::string();
}

bool sameText(NSString* a, NSString* b) {
    return a && b && a->isEqualToString(b);
}

} // namespace

LXUser::LXUser()
    : firstName_(NSString::string()), lastName_(NSString::string()), orgUnit_(NSString::string()),
      organization_(NSString::string()), uniqueId_(NSString::string()) {}

Ref<LXUser> LXUser::userWithString(NSString* userString) {
    return alloc()->initWithString(userString);
}

Ref<LXUser> LXUser::initWithString(NSString* userString) {
    if (!userString) return Ref<LXUser>(this);
    // The id is cut off before the split at "/", so it may itself hold "/" or "-". In "First
    // Last/OrgUnit/Company-u-1" the first dash is at 26: the id is "u-1", the rest is split.
    NSRange dash = userString->rangeOfString(NSSTR("-"));
    Ref<NSString> userId = userString;
    if (dash.length) {
        uniqueId_ = userString->substringFromIndex(dash.location + 1);
        userId = userString->substringToIndex(dash.location);
    }
    Ref<NSMutableArray> parts =
        userId->splitBy(NSCharacterSet::characterSetWithCharactersInString(NSSTR("/")));
    orgUnit_ = piece(parts, 1);
    organization_ = piece(parts, 2);
    Ref<NSMutableArray> words = piece(parts, 0)->split();
    firstName_ = piece(words, 0);
    lastName_ = piece(words, 1);
    return Ref<LXUser>(this);
}

bool LXUser::isEqual(NSObject* other) {
    auto* u = as<LXUser>(other);
    if (!u) return false;
    return sameText(firstName_, u->firstName_) && sameText(lastName_, u->lastName_) &&
           sameText(orgUnit_, u->orgUnit_) && sameText(organization_, u->organization_) &&
           sameText(uniqueId_, u->uniqueId_);
}

// Equal users have equal ids and so equal hashes; users differing only in other fields share a
// hash, and isEqual tells them apart.
uint32_t LXUser::hash() {
    return uniqueId_->hash();
}

// The dash is printed even without an id; "First Last/OrgUnit/Company-" parses back to the same
// fields.
Ref<NSString> LXUser::description() {
    return NSString::stringWithFormat("%s %s/%s/%s-%s", firstName_->UTF8String(),
                                      lastName_->UTF8String(), orgUnit_->UTF8String(),
                                      organization_->UTF8String(), uniqueId_->UTF8String());
}

void LXUser::encodeWithCoder(NSCoder* coder) {
    coder->encodeObject(firstName_);
    coder->encodeObject(lastName_);
    coder->encodeObject(orgUnit_);
    coder->encodeObject(organization_);
    coder->encodeObject(uniqueId_);
}

Ref<NSObject> LXUser::initWithCoder(NSCoder* coder) {
    // All five are decoded before a field is set, so an archive that ends early gives null and
    // leaves the fields as they were.
    Ref<NSObject> parts[5];
    for (auto& part : parts) {
        part = coder->decodeObject();
        if (!part) return {};
    }
    firstName_ = textOrEmpty(parts[0]);
    lastName_ = textOrEmpty(parts[1]);
    orgUnit_ = textOrEmpty(parts[2]);
    organization_ = textOrEmpty(parts[3]);
    uniqueId_ = textOrEmpty(parts[4]);
    return Ref<NSObject>(this);
}
