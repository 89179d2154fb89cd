// The card host's decisions: one request in, one answer out.  Decodes the
// request, checks sign-in, MAC and PIN, applies it to the ledger and builds
// the answer.  Not thread-safe; the server serialises calls.
#pragma once

#include "sim/host/answer.h"
#include "sim/host/ledger.h"
#include "sim/host/message.h"
#include "sim/host/terminals.h"

#include <ctime>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace ledro::hostsim {

// Response codes for conditions the error catalogue has no own code for.
constexpr const char* kCodeBadFormat = "30";   // undecodable request
constexpr const char* kCodeUnknownTxn = "12";  // unknown message/processing code
constexpr const char* kCodeNotSignedIn = "08";
constexpr const char* kCodeBadMac = "96";  // MAC of the request wrong
constexpr const char* kCodeWrongPin = "55";
constexpr const char* kCodeBadPinBlock = "99";  // PIN block not format 0
// A reversal whose original can no longer be taken back (its batch is
// settled, or it was partly refunded): "invalid transaction".
constexpr const char* kCodeCannotReverse = "12";
// A purchase, void or refund whose reversal came before it: "invalid
// transaction", booked nothing.
constexpr const char* kCodeReversedFirst = "12";

// A reversal that came before its original: the request it names, by the
// same terminal, batch, trace and kind a reversal finds its original by.
struct EarlyReversal {
    std::string terminal;  // raw 8 bytes
    std::string batch;
    std::string trace;
    EntryKind kind = EntryKind::Purchase;
    int64_t amount = 0;  // of the reversal; shown, not matched
};

struct Outcome {
    Op op = Op::Unknown;
    Bytes answer;
    bool answerHasMac = false;  // the answer ends in its 8-character MAC
    std::string code;           // response code of the answer
    std::string summary;        // one log text, no keys, PIN or PIN block
};

class Host {
  public:
    using Clock = std::function<std::tm()>;

    Host(const Block& masterKey, Ledger ledger, TerminalRegistry terminals, Clock clock);

    Outcome Handle(const Bytes& request);
    // A request read but not processed (a fault that drops it): a later
    // reversal of it finds that nothing was booked.
    void Saw(const Bytes& request);

    const Ledger& ledger() const { return ledger_; }
    Ledger& ledger() { return ledger_; }
    const TerminalRegistry& terminals() const { return terminals_; }
    TerminalRegistry& terminals() { return terminals_; }

    // Reversals answered "25" (their original not read yet), oldest first:
    // the original that comes after one is refused.  The latest
    // kEarlyReversalLimit are kept.
    const std::deque<EarlyReversal>& earlyReversals() const { return early_; }
    // Replaces them (the --state file); duplicates and all but the latest
    // kEarlyReversalLimit are dropped.
    void RestoreEarlyReversals(const std::vector<EarlyReversal>& list);

    static constexpr size_t kEarlyReversalLimit = 10000;

  private:
    Outcome Decide(const Bytes& request);
    Outcome SignIn(const Request& r);
    Outcome SignOff(const Request& r);
    Outcome Balance(const Request& r, const WorkingKeys& keys);
    Outcome CardTxn(const Request& r, const WorkingKeys& keys);
    Outcome Reversal(const Request& r);
    Outcome Settlement(const Request& r);
    // "" when the PIN block is the no-PIN marker or carries the card's PIN.
    std::string CheckPin(const Request& r, const Card& card, const WorkingKeys& keys) const;
    // Purchase, void and refund requests that booked nothing, by terminal,
    // batch, trace and kind; the oldest are forgotten past kSeenLimit.
    void RememberUnbooked(const Request& r);
    bool SawUnbooked(const Request& reversal, EntryKind kind) const;
    void RememberEarlyReversal(const EarlyReversal& e);
    bool ReversedFirst(const Request& original) const;

    static constexpr size_t kSeenLimit = 100000;

    Block masterKey_;
    Ledger ledger_;
    TerminalRegistry terminals_;
    Clock clock_;
    std::set<std::string> seen_;
    std::deque<std::string> seenOrder_;
    std::deque<EarlyReversal> early_;
    std::unordered_set<std::string> earlyKeys_;
};

// "purchase term=12345678 trace=000012 ..." for a request's bytes, as far
// as they decode.
std::string DescribeRequest(const Bytes& request);

// Local time now.
std::tm LocalNow();

}  // namespace ledro::hostsim
