/*
 * Answers questions about right and role words by comparing them with constant texts; each right
 * lists its givers in full, so one scan of the table finds the answer without climbing the ladder.
 */
#include "sheets/Q3Rights.h"

#include "foundation/NSString.h"

#include <string_view>

namespace {

// Each right and the rights that give it (itself first).
struct RightLadder {
    const char* right;
    std::initializer_list<const char*> givenBy;
};
// The givers are not derived from each other: updateown gives deposit, so it also has to be
// written under read and see. A new right must be added to each list it gives.
constexpr RightLadder kLadder[] = {
    {"update", {"update"}},
    {"updateown", {"updateown"}},
    {"remove", {"remove"}},
    {"removeown", {"removeown"}},
    {"deposit", {"deposit", "update", "updateown"}},
    {"read", {"read", "deposit", "update", "updateown", "remove", "removeown"}},
    {"see", {"see", "read", "deposit", "update", "updateown", "remove", "removeown"}},
};

const RightLadder* ladderOf(NSString* right) {
    if (!right) return nullptr;
    for (const RightLadder& step : kLadder)
        if (right->view() == step.right) return &step;
    return nullptr;
}

} // namespace

bool Q3Rights::isRightName(NSString* word) {
    return ladderOf(word) != nullptr;
}

std::initializer_list<const char*> Q3Rights::rightsGiving(NSString* right) {
    const RightLadder* step = ladderOf(right);
    return step ? step->givenBy : std::initializer_list<const char*>{};
}

int Q3Rights::roleWithString(NSString* name) {
    if (!name) return 0;
    std::string_view text = name->view();
    if (text == "manager") return 4;
    if (text == "editor") return 3;
    if (text == "author") return 2;
    if (text == "depositor") return 1;
    return 0;
}
