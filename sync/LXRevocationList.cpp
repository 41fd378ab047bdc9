/*
 * Parses the text of revoked ids and serials into two sets and checks certificates against them.
 * Serials are brought to one spelling while parsing, so the check is a plain set lookup.
 */
#include "sync/LXRevocationList.h"

#include <cctype>

namespace {

// Also removes the carriage return that a file with CRLF line ends leaves. The casts matter
// because isspace is undefined for negative char values.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The serial as LXCertificate::serial() spells it; empty when no hex.
std::string canonicalSerial(std::string_view hex) {
    std::string out;
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        // Skips zeros only until the first other digit: "00a10" becomes "A10".
        if (out.empty() && c == '0') continue;
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    // A serial of nothing but zeros has lost all its digits by now and becomes "0"; an empty input
    // stays empty and is refused by the caller.
    return out.empty() && !hex.empty() ? "0" : out;
}

} // namespace

Status LXRevocationList::fromText(std::string_view text, LXRevocationList* out) {
    if (text.size() > kMaxBytes)
        return Status::Error("the list of revoked certificates is too long");
    // Built aside, so an error on a later line leaves *out unchanged.
    LXRevocationList list;
    size_t number = 0;
    while (!text.empty()) {
        // Blank and comment lines count too, so the number in an error is the one an editor shows.
        ++number;
        size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.size() > kMaxLineBytes)
            return Status::Error("line " + std::to_string(number) + " is too long");
        std::string_view prefix(kSerialPrefix);
        if (line.substr(0, prefix.size()) == prefix) {
            std::string serial = canonicalSerial(trimmed(line.substr(prefix.size())));
            if (serial.empty())
                return Status::Error("line " + std::to_string(number) + ": not a serial number");
            list.serials_.insert(serial);
        } else {
            list.uniqueIds_.insert(std::string(line));
        }
    }
    *out = std::move(list);
    return Status::OK();
}

bool LXRevocationList::revokes(const LXCertificate& certificate) const {
    if (isEmpty() || certificate.isNull()) return false;
    std::string id = certificate.uniqueId();
    // A match in either set is enough. A certificate without a unique id can still be revoked by
    // its serial.
    return (!id.empty() && uniqueIds_.count(id)) || serials_.count(certificate.serial());
}
