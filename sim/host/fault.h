// Misbehaviour planned per request: by request number (1-based, in the
// order requests are read) or for the next request of an operation.
#pragma once

#include "sim/host/message.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ledro::hostsim {

struct FaultAction {
    enum Kind {
        Normal,          // answer as usual
        Close,           // read the request, close without answering (not applied)
        Stall,           // keep the connection open, never answer (not applied)
        Lie,             // send `arg` (4 characters) as the length text, then the answer
        BadMac,          // answer with a wrong MAC (answers that carry one)
        Garbage,         // the right length text, then as many random bytes
        Truncate,        // the full length text, half the answer, close
        Refuse,          // answer only the response code `arg` (not applied)
        ApplyThenClose,  // apply the request, close without answering
    };
    Kind kind = Normal;
    std::string arg;

    // Whether the request is processed (applied to the ledger) at all.
    bool applies() const { return kind != Close && kind != Stall && kind != Refuse; }
    std::string text() const;
};

// "close", "lie:0150", "refuse:51"...; nullopt and a message when wrong.
std::optional<FaultAction> ParseFaultAction(const std::string& text, std::string* error);

class FaultPlan {
public:
    void ForRequest(int number, const FaultAction& action);
    // Operation names of OpName(), plus "reversal" for any reversal and
    // "any" for any request.
    bool ForOperation(const std::string& op, const FaultAction& action, std::string* error);
    // "N:ACTION" as given on the command line.
    bool AddCommandLine(const std::string& text, std::string* error);
    // Scenario text: "N ACTION" or "OP ACTION" per line, '#' comments.
    bool AddScenario(const std::string& text, std::string* error);

    // The action for request `number` of operation `op`: a numbered entry
    // wins; otherwise the first pending entry for the operation is used up.
    FaultAction Next(int number, Op op);

private:
    std::mutex mutex_;
    std::map<int, FaultAction> numbered_;
    std::vector<std::pair<std::string, FaultAction>> pending_;
};

}  // namespace ledro::hostsim
