// NSError: a domain, a signed code and a dictionary of details. Nothing in
// the system makes one; kept for callers that want an error value.
// Immutable after init.
#pragma once

#include "foundation/NSObject.h"

#include <cstdint>

class NSDictionary;
class NSString;

class NSError : public NSObject {
    QEL_CLASS(NSError, NSObject)
public:
    NSError(); // out of line: members are of classes only declared here
    ~NSError() override;

    static Ref<NSError> errorWithDomain_code_userInfo(NSString* domain, int32_t code,
                                                      NSDictionary* userInfo);
    Ref<NSError> initWithDomain_code_userInfo(NSString* domain, int32_t code,
                                              NSDictionary* userInfo);

    NSString* domain() const { return domain_.get(); }
    int32_t code() const { return code_; }
    NSDictionary* userInfo() const { return userInfo_.get(); }

private:
    Ref<NSString> domain_;
    int32_t code_ = 0;
    Ref<NSDictionary> userInfo_;
};
