#include "sheets/Q3SearchMatcher.h"

#include <QString>

namespace {

// The folded letter of each of U+00C0 to U+017F (Latin-1 letters and
// Latin Extended-A, which cover the languages of Western and Central
// Europe), "?" where folding gives no single plain letter.
constexpr char kLatinFolded[] = "aaaaaa?ceeeeiiii?nooooo?ouuuuy??"
                                "aaaaaa?ceeeeiiii?nooooo?ouuuuy?y"
                                "aaaaaaccccccccddddeeeeeeeeeegggg"
                                "gggghhhhiiiiiiiiii??jjkk?llllll?"
                                "?llnnnnnn???oooooo??rrrrrrssssss"
                                "sstttt??uuuuuuuuuuuuwwyyyzzzzzzs";
static_assert(sizeof(kLatinFolded) == 0x180 - 0xC0 + 1);

// Folds ASCII and the letters of the table above without the toolkit;
// false, with out unfinished, at the first other character.
bool foldLatin(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
            out.push_back(static_cast<char>(c));
            continue;
        }
        if ((c & 0xE0) != 0xC0 || i + 1 >= text.size()) return false;
        auto next = static_cast<unsigned char>(text[i + 1]);
        if ((next & 0xC0) != 0x80) return false;
        unsigned point = ((c & 0x1Fu) << 6) | (next & 0x3Fu);
        if (point < 0xC0 || point >= 0x180 || kLatinFolded[point - 0xC0] == '?') return false;
        out.push_back(kLatinFolded[point - 0xC0]);
        ++i;
    }
    return true;
}

// Letters that carry their mark in the letter itself and so do not
// decompose.
char16_t plainLetter(char16_t c) {
    switch (c) {
    case u'ł':
    case u'Ł':
        return u'l';
    case u'đ':
    case u'Đ':
        return u'd';
    case u'ø':
    case u'Ø':
        return u'o';
    case u'ħ':
    case u'Ħ':
        return u'h';
    case u'ı':
        return u'i';
    default:
        return c;
    }
}

} // namespace

Q3SearchMatcher::Q3SearchMatcher(std::string_view query) {
    std::string folded = fold(query);
    size_t at = 0;
    while (at < folded.size()) {
        size_t end = folded.find(' ', at);
        if (end == std::string::npos) end = folded.size();
        if (end > at) words_.emplace_back(folded.substr(at, end - at));
        at = end + 1;
    }
}

bool Q3SearchMatcher::matchesFolded(std::string_view foldedText) const {
    for (const std::string& word : words_)
        if (foldedText.find(word) == std::string_view::npos) return false;
    return true;
}

std::string Q3SearchMatcher::fold(std::string_view text) {
    // Most texts are ASCII or European letters: a table folds them.
    std::string out;
    if (foldLatin(text, out)) return out;
    QString decomposed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
                             .toCaseFolded()
                             .normalized(QString::NormalizationForm_KD);
    QString folded;
    folded.reserve(decomposed.size());
    for (QChar c : decomposed) {
        if (c.category() == QChar::Mark_NonSpacing) continue;
        if (c.isSpace()) {
            folded.append(u' ');
            continue;
        }
        // Full case folding, which the toolkit's folding leaves out.
        if (c == u'ß' || c == u'ẞ') {
            folded.append(u"ss");
            continue;
        }
        folded.append(QChar(plainLetter(c.unicode())));
    }
    // Folding again catches capitals that decomposition made.
    return folded.toCaseFolded().toStdString();
}
