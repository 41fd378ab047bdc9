// LXRevocationList: the certificates a relay no longer accepts, from the
// text of its "revoked.txt": one entry a line, a user's unique id (every
// certificate naming it) or "serial:HEX" (one certificate, by its serial
// number in hexadecimal); blank lines and lines starting with "#" are
// ignored. A line is at most 1 KiB and the text at most 4 MiB.
//
// A value; any thread may read it.
#pragma once

#include "foundation/Status.h"
#include "sync/LXCertificate.h"

#include <string>
#include <string_view>
#include <unordered_set>

class LXRevocationList {
public:
    static constexpr const char* kSerialPrefix = "serial:";
    static constexpr size_t kMaxBytes = 4 << 20;
    static constexpr size_t kMaxLineBytes = 1024;

    [[nodiscard]] static Status fromText(std::string_view text, LXRevocationList* out);

    bool revokes(const LXCertificate& certificate) const;
    bool isEmpty() const { return uniqueIds_.empty() && serials_.empty(); }

private:
    std::unordered_set<std::string> uniqueIds_;
    std::unordered_set<std::string> serials_; // upper-case hexadecimal, no leading zeros
};
