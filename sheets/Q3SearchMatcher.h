// Q3SearchMatcher: the quick search of a table. A query is split at blanks
// into words; a text matches when it contains every word, compared without
// regard to case or accents ("cafe" finds "Café", "STRASSE" finds "Straße").
// The empty query matches everything.
//
// fold gives the form texts are compared in, so a caller that asks many
// queries of the same texts folds them once and uses matchesFolded. A
// plain value: owns its folded words; any thread may use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class Q3SearchMatcher {
public:
    Q3SearchMatcher() = default;
    explicit Q3SearchMatcher(std::string_view query);

    // True when the query has no words.
    bool isEmpty() const { return words_.empty(); }
    // text, folded by fold, contains every word of the query.
    bool matchesFolded(std::string_view foldedText) const;
    bool matches(std::string_view text) const { return matchesFolded(fold(text)); }

    // UTF-8 text in lower case without accents (case folding, compatibility
    // decomposition, marks dropped, letters with strokes made plain).
    static std::string fold(std::string_view text);

private:
    std::vector<std::string> words_;
};
