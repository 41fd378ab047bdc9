#include "sheets/Q3SearchMatcher.h"

#include <QString>

namespace {

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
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
    // Most texts are plain ASCII: lower case is then the whole folding.
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        }
        return out;
    }
    QString decomposed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
                             .toCaseFolded()
                             .normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (QChar c : decomposed) {
        if (c.category() == QChar::Mark_NonSpacing) continue;
        if (c.isSpace()) {
            out.append(u' ');
            continue;
        }
        // Full case folding, which the toolkit's folding leaves out.
        if (c == u'ß' || c == u'ẞ') {
            out.append(u"ss");
            continue;
        }
        out.append(QChar(plainLetter(c.unicode())));
    }
    // Folding again catches capitals that decomposition made.
    return out.toCaseFolded().toStdString();
}
