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
#include <set>
#include <functional>
#include <string>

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

    static constexpr size_t kSeenLimit = 100000;

    Block masterKey_;
    Ledger ledger_;
    TerminalRegistry terminals_;
    Clock clock_;
    std::set<std::string> seen_;
    std::deque<std::string> seenOrder_;
};

// "purchase term=12345678 trace=000012 ..." for a request's bytes, as far
// as they decode.
std::string DescribeRequest(const Bytes& request);

// Local time now.
std::tm LocalNow();

}  // namespace ledro::hostsim
