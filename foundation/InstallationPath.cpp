/*
 * Judges names and paths from their bytes alone, without looking at the file system, so symbolic
 * links are not considered. whyNoWord decodes a name one code point at a time and returns the
 * first objection. isWord only asks whether that objection is empty, so the two cannot disagree.
 */
#include "foundation/InstallationPath.h"

#include <locale.h>
#include <wctype.h>

namespace {

// One code point from valid UTF-8 (shortest form, no surrogates); false for
// anything else. Advances i past it.
bool nextCodePoint(std::string_view text, size_t& i, char32_t& out) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    // The lead byte's high bits give the sequence length. A stray continuation byte (0x80 to 0xBF)
    // or a lead from 0xF8 up gives 0 and is refused.
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    if (length == 0 || i + length > text.size()) return false;
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2 to 4. For C3 BC
    // that leaves 3, and the loop makes it 0xFC.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refusing overlong forms matters: C0 AF would otherwise decode to 0x2F, a slash.
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += length;
    out = c;
    return true;
}

// The Unicode classes of the C library's UTF-8 locale, independent of the
// process's own locale; without it only ASCII letters count.
bool isLetterOrDigit(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    return unicode && iswalnum_l(static_cast<wint_t>(c), unicode);
}

} // namespace

std::string InstallationPath::whyNoWord(std::string_view name) {
    if (name.empty()) return "is empty";
    if (name.size() > kMaxWordBytes)
        return "is longer than " + std::to_string(kMaxWordBytes) + " bytes";
    for (size_t i = 0; i < name.size();) {
        size_t at = i;
        char32_t c = 0;
        if (!nextCodePoint(name, i, c)) return "is not valid UTF-8";
        if (c == '_' || c == '-' || isLetterOrDigit(c)) continue;
        // Printable ASCII is quoted in the message; controls and signs beyond ASCII are reported
        // by byte position instead.
        if (c >= 0x20 && c < 0x7F) return std::string("holds '") + static_cast<char>(c) + "'";
        return "holds the character at byte " + std::to_string(at) +
               ", which is no letter or digit";
    }
    return {};
}

bool InstallationPath::isWord(std::string_view name) {
    return whyNoWord(name).empty();
}

bool InstallationPath::staysInside(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
        return false;
    // Only a whole part equal to ".." is refused: "a/.." fails, "a..b" passes.
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}
