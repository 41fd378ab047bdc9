// Status: the outcome of an operation that can fail. ok() on success;
// otherwise message() says what failed and why, in words fit for the user
// ("sheet contacts: cannot write data/contacts.qcd: File too large").
// A Status must be looked at: dropping one is a compile warning.
//
// Cheap to copy on success (no allocation); any thread.
#pragma once

#include <string>
#include <utility>

class [[nodiscard]] Status {
public:
    Status() = default;
    static Status OK() { return Status(); }
    static Status Error(std::string message) {
        Status s;
        s.failed_ = true;
        s.message_ = message.empty() ? std::string("unknown error") : std::move(message);
        return s;
    }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Empty on success.
    const std::string& message() const { return message_; }

    // The same failure with context in front: "what: cause".
    Status prefixed(const std::string& what) const {
        return ok() ? *this : Error(what + ": " + message_);
    }
    // Keeps the first failure of several steps.
    void update(const Status& next) {
        if (ok() && !next.ok()) *this = next;
    }

private:
    bool failed_ = false;
    std::string message_;
};
