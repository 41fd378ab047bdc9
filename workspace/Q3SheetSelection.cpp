/*
 * Works out which sheet lists a command needs by starting from the wanted names and following each
 * list's source and reference targets until no new name turns up. The constructor does all the
 * walking, over an index from name to lists, and leaves its result in a name set and an all-sheets
 * flag. The lookups afterwards only read these two, so they need no second look at the
 * configuration.
 */
#include "workspace/Q3SheetSelection.h"

#include "foundation/NSArray.h"
#include "foundation/NSString.h"

#include <map>
#include <vector>

namespace {

// A null entry, a short one or an element that is no string gives "", so callers can probe
// positions freely.
std::string wordAt(NSArray* entry, uint32_t i) {
    auto* word = entry && i < entry->count() ? as<NSString>(entry->objectAtIndex(i)) : nullptr;
    return word ? word->stdString() : "";
}

// The sheets one sheet list builds on: its source and the targets of its
// reference fields.
std::vector<std::string> neededBy(NSArray* sheetList) {
    std::vector<std::string> needed;
    for (NSObject* item : *sheetList) {
        auto* entry = as<NSArray>(item);
        std::string keyword = wordAt(entry, 0);
        if (keyword == "source") {
            needed.push_back(wordAt(entry, 1));
        } else if (keyword == "field" || keyword == "formfield" || keyword == "hiddenfield") {
            std::string kind = wordAt(entry, 3);
            if (kind == "reference" || kind == "multireference") needed.push_back(wordAt(entry, 4));
        }
    }
    return needed;
}

} // namespace

std::string Q3SheetSelection::nameOf(NSArray* sheetList) {
    if (!sheetList) return "";
    for (NSObject* item : *sheetList) {
        auto* entry = as<NSArray>(item);
        if (wordAt(entry, 0) == "name") return wordAt(entry, 1);
    }
    return "";
}

Q3SheetSelection::Q3SheetSelection(NSArray* topLevel, const std::set<std::string>& wanted) {
    std::multimap<std::string, NSArray*> byName;
    if (topLevel)
        for (NSObject* item : *topLevel)
            if (auto* list = as<NSArray>(item)) byName.emplace(nameOf(list), list);
    std::vector<std::string> todo(wanted.begin(), wanted.end());
    for (const char* always : {"user", "group", "role"})
        todo.emplace_back(always);
    // The walk below still runs when this sets the flag, so names() is filled either way.
    for (const std::string& name : wanted)
        if (!byName.count(name)) all_ = true;
    while (!todo.empty()) {
        std::string name = std::move(todo.back());
        todo.pop_back();
        // A name already in the set is not expanded again, which ends the loop when two sheets
        // refer to each other.
        if (name.empty() || !names_.insert(name).second) continue;
        auto [from, to] = byName.equal_range(name);
        for (auto it = from; it != to; ++it)
            for (std::string& needed : neededBy(it->second))
                todo.push_back(std::move(needed));
    }
}

bool Q3SheetSelection::includes(NSArray* sheetList) const {
    std::string name = nameOf(sheetList);
    return all_ || name.empty() || names_.count(name) > 0;
}
