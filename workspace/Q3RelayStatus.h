// Q3RelayStatus: what the user is told about synchronising with the relay.
// Each cycle's result goes in; a line comes out only when what the user
// should know changes: the first cycle that fails (a cause in the result,
// or no fetch connection), a failure with another cause, and the first
// cycle that works again after one failed. A failure
// repeated every cycle (a relay down for an hour) is told once.
//
// Owns only the cause last told. Called on the transceiver's thread, one
// cycle at a time.
#pragma once

#include "sync/LXTransceiver.h"

#include <optional>
#include <string>

class Q3RelayStatus {
public:
    // The line for the hint field after this cycle, or nothing when the
    // user already knows.
    [[nodiscard]] std::optional<std::string> noteCycle(const LXTransceiver::CycleResult& result);

    // The line telling a failure with its cause.
    static std::string failureLine(const std::string& cause);
    static constexpr const char* kWorkingAgain = "Synchronising with the relay again";
    // The cause told when the relay was not reached and no cause is known.
    static constexpr const char* kNoAnswer = "the relay does not answer";

private:
    std::string toldFailure_;
};
