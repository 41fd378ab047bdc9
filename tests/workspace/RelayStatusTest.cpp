// What the hint line says about the relay over a run of cycles: a failure
// once per cause, and the return once.
#include "workspace/Q3RelayStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RelayStatusTest, EachChangeIsToldOnceAndNothingElse) {
    const std::string down = Q3RelayStatus::kNoAnswer;
    const std::string revoked = "the relay refused this user's certificate";
    // The failure of each cycle in turn, and what the user is told after it
    // ("" for nothing).
    // reached: the fetch connection was opened (the written protocol names
    // no cause when nothing answers).
    struct Cycle {
        std::string failure;
        bool reached;
        std::string told;
    };
    const std::vector<Cycle> cycles = {
        {"", true, ""}, // working from the start: nothing to say
        {"", true, ""},
        {down, false, Q3RelayStatus::failureLine(down)},
        {down, false, ""}, // an hour offline is told once
        {"", false, ""},   // the same, in the written protocol's words
        {revoked, false, Q3RelayStatus::failureLine(revoked)},
        {"", true, Q3RelayStatus::kWorkingAgain},
        {"", true, ""},
        {"", false, Q3RelayStatus::failureLine(Q3RelayStatus::kNoAnswer)},
    };
    Q3RelayStatus status;
    for (size_t i = 0; i < cycles.size(); ++i) {
        LXTransceiver::CycleResult result;
        result.failure = cycles[i].failure;
        result.receiveReached = cycles[i].reached;
        std::optional<std::string> line = status.noteCycle(result);
        EXPECT_EQ(line.value_or(""), cycles[i].told) << "cycle " << i;
    }
    EXPECT_NE(Q3RelayStatus::failureLine(down).find(down), std::string::npos);
}

} // namespace
