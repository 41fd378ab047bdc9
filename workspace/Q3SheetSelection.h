// Q3SheetSelection: which sheet lists of a configuration a command needs
// when it works on a few sheets only: the sheets named, the sheets those
// show through (their source) or refer to (reference and multireference
// fields), again for those, and always "user", "group" and "role" (the
// current user and his rights). A name that no configured sheet carries
// may be a released form, which may refer to any sheet: then every sheet
// is needed.
//
// Value object over the parsed configuration (not owned); any thread.
#pragma once

#include "foundation/NSObject.h"

#include <set>
#include <string>

class NSArray;

class Q3SheetSelection {
public:
    // topLevel: the configuration's list of sheet lists.
    Q3SheetSelection(NSArray* topLevel, const std::set<std::string>& wanted);

    // Whether the sheet list must be built (a list without a name entry is
    // built, so that it reports its problem as usual).
    bool includes(NSArray* sheetList) const;
    // Whether the sheet of that name is needed.
    bool includesName(const std::string& name) const { return all_ || names_.count(name) > 0; }
    // The sheets chosen (when not all of them are).
    const std::set<std::string>& names() const { return names_; }

    // The word of the sheet list's name entry, or "".
    static std::string nameOf(NSArray* sheetList);

private:
    std::set<std::string> names_;
    bool all_ = false;
};
