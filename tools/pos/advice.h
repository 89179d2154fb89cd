// What ledro-pos tells a clerk or technician after a result, from what the
// library leaves behind: the day's logs, the journal and the device's
// record.  The library's own texts are not changed; these are the tool's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/pos/logview.h"

namespace ledro::pos {

class Ledro;

// The calls of the library's daily logs (LedroDll.log.YYYYMMDD in the log
// folder), oldest first: today's file and the days before it, at most
// kLogDays files.
inline constexpr int kLogDays = 7;
std::vector<Call> RecentCalls();

// The batch number the device holds now ("000041"); none when its record
// cannot be read.  The soft terminal's is read from its state file,
// another device's through its own read call (no trace number is used).
std::optional<std::string> DeviceBatch(Ledro& ledro, const std::string& device);

// The batch before this one ("000041" before "000042"; 999999 before 000001).
std::string PreviousBatch(const std::string& batch);

// After result 3 with response 96: whether the call came right after a
// sign-in (no card operation approved since the last approved sign-in,
// calls being the logs, this call last), and the next step.
bool RightAfterSignIn(const std::vector<Call>& calls);
std::string After96(bool afterSignIn);

// Result 2 of a purchase, void or refund with the journal on: the next
// step when the journal holds the reversal of this trace; "" otherwise
// (the journal is off, or holds no entry for it: the recipe applies).
// command is "purchase", "void" or "refund".
std::string DoubtfulWithJournal(const std::string& journal, const std::string& trace,
                                const std::string& command);

// A settlement the host refused: which batch it still holds open and what
// to do.  batch is the one the refused settlement carried, next the one the
// device went on to.
std::string RefusedSettlementStep(const std::string& journal, const std::string& batch,
                                  const std::string& next);

// Before a settlement: a warning when the batch about to be settled holds
// nothing and the settlement of the batch before it was refused (the host
// still holds that one open); "" otherwise.
std::string EmptyBatchWarning(const std::vector<Call>& calls, const std::string& journal,
                              const std::string& batch);

// A register's totals for one batch: purchases, then credits (voids and
// refunds), as a settlement's answer gives them.
struct Totals {
    long long purchases_fen = 0;
    long purchases = 0;
    long long credits_fen = 0;
    long credits = 0;
    long doubtful = 0;  // calls of the batch with result 2, not counted
    int days = 0;       // log files read
};
// Counted from the logs: the approved purchases, voids and refunds whose
// request carried the batch number.
Totals CountedTotals(const std::vector<Call>& calls, const std::string& batch);

// The differences between the register's totals and the host's answer
// (fields of the decoded settlement), one text each; none when they agree.
std::vector<std::string> TotalsDifferences(const Totals& mine, long long hostPurchasesFen,
                                           long hostPurchases, long long hostCreditsFen,
                                           long hostCredits);

}  // namespace ledro::pos
