/*
 * Holds a domain, a code and a details dictionary; the factory allocates an object and passes its
 * arguments to the initialiser, which stores them and returns that same object.
 */
#include "foundation/NSError.h"

#include "foundation/NSDictionary.h"
#include "foundation/NSString.h"

QEL_DEFINE_CLASS(NSError)

NSError::NSError() = default;
NSError::~NSError() = default;

Ref<NSError> NSError::errorWithDomain_code_userInfo(NSString* domain, int32_t code,
                                                    NSDictionary* userInfo) {
    return alloc()->initWithDomain_code_userInfo(domain, code, userInfo);
}

Ref<NSError> NSError::initWithDomain_code_userInfo(NSString* domain, int32_t code,
                                                   NSDictionary* userInfo) {
    domain_ = domain;
    code_ = code;
    userInfo_ = userInfo;
    return Ref<NSError>(this);
}
