#include "workspace/Q3RelayStatus.h"

std::optional<std::string> Q3RelayStatus::noteCycle(const LXTransceiver::CycleResult& result) {
    // The written protocol names no cause when nothing answers.
    std::string failure = !result.failure.empty() ? result.failure
                          : result.receiveReached ? std::string()
                                                  : std::string(kNoAnswer);
    if (failure == toldFailure_) return std::nullopt;
    toldFailure_ = failure;
    if (failure.empty()) return std::string(kWorkingAgain);
    return failureLine(failure);
}

std::string Q3RelayStatus::failureLine(const std::string& cause) {
    // Nothing is lost meanwhile: the queue keeps every change.
    return "Not synchronised: " + cause + " (your changes wait and go when the relay takes them)";
}
