// Misbehaviour planned per request: by request number (1-based, in the
// order requests are read), for the next request of an operation, or for
// the next request of an operation carrying a given trace number.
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
        Cut,             // the first `arg` bytes of the framed answer (length text included), close
        Reset,           // the same, then a reset (RST) instead of a close
        Drip,            // the framed answer one byte every `arg` milliseconds
        ApprovedShort,   // the answer's first 20 bytes, framed with their own length
    };
    Kind kind = Normal;
    std::string arg;
    int number = 0;  // Cut, Reset: bytes; Drip: milliseconds

    // Whether the request is processed (applied to the ledger) at all.
    bool applies() const { return kind != Close && kind != Stall && kind != Refuse; }
    std::string text() const;
};

// "close", "lie:0150", "refuse:51", "cut:7", "drip:200"...; nullopt and a
// message when wrong.  The 4 characters of a lie are taken as they are
// (blanks, signs and letters included).
std::optional<FaultAction> ParseFaultAction(const std::string& text, std::string* error);

class FaultPlan {
public:
    void ForRequest(int number, const FaultAction& action);
    // Operation names of OpName(), plus "reversal" for any reversal and
    // "any" for any request.
    bool ForOperation(const std::string& op, const FaultAction& action, std::string* error);
    // The next request of operation `op` (a name as for ForOperation) whose
    // trace number is `trace`.
    bool ForTrace(const std::string& op, const std::string& trace, const FaultAction& action,
                  std::string* error);
    // "N:ACTION" as given on the command line.
    bool AddCommandLine(const std::string& text, std::string* error);
    // Scenario text: "N ACTION", "OP ACTION" or "OP@TRACE ACTION" per
    // line, '#' comments.
    bool AddScenario(const std::string& text, std::string* error);

    // The action for request `number` of operation `op` with trace number
    // `trace` ("" when it has none): a numbered entry wins, then the first
    // entry for the operation and trace, then the first entry for the
    // operation alone; the entry used is used up.
    FaultAction Next(int number, Op op, const std::string& trace = "");

private:
    std::mutex mutex_;
    std::map<int, FaultAction> numbered_;
    std::vector<std::pair<std::string, FaultAction>> pending_;
    std::vector<std::pair<std::pair<std::string, std::string>, FaultAction>> byTrace_;
};

}  // namespace ledro::hostsim
