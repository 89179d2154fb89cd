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
        KindCount        // not an action: the number of kinds
    };
    Kind kind = Normal;
    std::string arg;
    int number = 0;  // Cut, Reset: bytes; Drip: milliseconds

    // Whether the request is processed (applied to the ledger) at all.
    bool applies() const;
    std::string text() const;
};

// What follows an action's name after the colon.
enum class FaultArg {
    None,    // no argument
    Text4,   // exactly 4 characters, taken as they are (blanks included)
    Code2,   // a 2-character response code
    Count,   // a byte count, 0 or more
    Millis,  // milliseconds, 1 or more
};

// One fault action: the one table that the parser, the names, the help
// text and the documentation checks come from.
struct FaultSpec {
    FaultAction::Kind kind;
    const char* name;
    FaultArg arg;
    bool applied;      // the request is applied to the ledger
    const char* help;  // what goes back
};

inline constexpr FaultSpec kFaultTable[] = {
    {FaultAction::Normal, "normal", FaultArg::None, true, "the answer"},
    {FaultAction::Close, "close", FaultArg::None, false,
     "nothing; the connection is closed after reading the request"},
    {FaultAction::Stall, "stall", FaultArg::None, false,
     "nothing; the connection is held open until the client closes it (or the host stops)"},
    {FaultAction::Lie, "lie", FaultArg::Text4, true,
     "the 4 characters XXXX as length text, then the real answer"},
    {FaultAction::BadMac, "badmac", FaultArg::None, true,
     "the answer with every MAC character moved on by one hex digit (answers without a MAC are sent unchanged)"},
    {FaultAction::Garbage, "garbage", FaultArg::None, true,
     "the right length text, then as many pseudo-random bytes (seeded by the request number: the same every run)"},
    {FaultAction::Truncate, "truncate", FaultArg::None, true,
     "the full length text, the first half of the answer, close"},
    {FaultAction::Refuse, "refuse", FaultArg::Code2, false, "just the response code CC"},
    {FaultAction::ApplyThenClose, "apply-then-close", FaultArg::None, true,
     "nothing; closed (the demo's \"lose the answer to the purchase\")"},
    {FaultAction::Cut, "cut", FaultArg::Count, true,
     "the first N bytes of the framed answer (length text included), then a close"},
    {FaultAction::Reset, "reset", FaultArg::Count, true,
     "the same, then a reset (RST, SO_LINGER 0) instead of a close"},
    {FaultAction::Drip, "drip", FaultArg::Millis, true,
     "the framed answer one byte every MS milliseconds (until the client goes away)"},
    {FaultAction::ApprovedShort, "approved-short", FaultArg::None, true,
     "the answer's first 20 bytes, framed with their own length 0020 (an approval too short for its MAC check); "
     "shorter answers unchanged"},
};

// Every kind has its row, in the order of the enumeration.
constexpr bool FaultTableInKindOrder()
{
    for (size_t i = 0; i < sizeof kFaultTable / sizeof kFaultTable[0]; ++i)
        if (kFaultTable[i].kind != static_cast<FaultAction::Kind>(i)) return false;
    return true;
}
static_assert(sizeof kFaultTable / sizeof kFaultTable[0] == FaultAction::KindCount,
              "one kFaultTable row per FaultAction::Kind");
static_assert(FaultTableInKindOrder(), "kFaultTable rows in the order of FaultAction::Kind");

const FaultSpec& SpecOf(FaultAction::Kind kind);

// "cut:N", "lie:XXXX", "close": the action as the help text writes it.
std::string FaultUsage(const FaultSpec& row);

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
