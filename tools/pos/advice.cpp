#include "tools/pos/advice.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "include/ledro.h"
#include "sim/termfiles/termfiles.h"
#include "tools/pos/amount.h"
#include "tools/pos/library.h"
#include "tools/pos/operations.h"
#include "tools/pos/pending.h"
#include "tools/pos/terminal.h"

namespace ledro::pos {
namespace {

namespace fs = std::filesystem;

// The counts a settlement's answer carries have three digits.
constexpr long kMaxAnswerCount = 999;

bool IsCardOperation(long op)
{
    return CarriesAmount(op) || op == LEDRO_OP_BALANCE || op == LEDRO_OP_BALANCE_NOPIN;
}

bool IsPurchase(long op)
{
    return op == LEDRO_OP_PURCHASE || op == LEDRO_OP_PURCHASE_NOPIN;
}

// The open journal entry of this kind whose trace or batch is the one
// given.
std::optional<PendingEntry> OpenEntry(const std::string& journal, const std::string& kind,
                                      const std::string& trace, const std::string& batch)
{
    if (journal.empty()) return std::nullopt;
    const JournalScan scan = ScanJournal(journal);
    for (const PendingEntry& e : scan.entries)
        if (e.kind == kind && (trace.empty() || e.trace == trace) &&
            (batch.empty() || e.batch == batch))
            return e;
    return std::nullopt;
}

}  // namespace

std::vector<Call> RecentCalls()
{
    const fs::path today = TodayLogFile();
    const fs::path dir = today.parent_path();
    const std::string prefix = "LedroDll.log.";
    std::vector<std::string> days;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() == prefix.size() + 8 && name.rfind(prefix, 0) == 0 &&
            name.substr(prefix.size()).find_first_not_of("0123456789") == std::string::npos &&
            name <= today.filename().string())
            days.push_back(name);
    }
    std::sort(days.begin(), days.end());
    if (days.size() > static_cast<size_t>(kLogDays))
        days.erase(days.begin(), days.end() - kLogDays);
    std::vector<Call> calls;
    for (const std::string& day : days) {
        std::ifstream in(dir / day, std::ios::binary);
        for (Call& c : GroupCalls(ParseLog(in)))
            if (!c.time.empty()) calls.push_back(std::move(c));
    }
    return calls;
}

std::optional<std::string> DeviceBatch(Ledro& ledro, const std::string& device)
{
    namespace tf = ledro::termfiles;
    auto digits = [](const std::string& s) {
        return s.size() == tf::kBatchLen && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (device.empty()) {
        const TerminalView v = ShowTerminal(TermDir());
        if (!v.error.empty() || !digits(v.batch)) return std::nullopt;
        return v.batch;
    }
    try {
        auto init = ledro.deviceFn<int()>("_Z10DeviceInitv");
        auto exit = ledro.deviceFn<int()>("_Z10DeviceExitv");
        auto rw = ledro.deviceFn<int(char, int, int, unsigned char*)>("_Z15Handle_RWDeviceciiPh");
        if (init() != 0) return std::nullopt;
        unsigned char rec[tf::kRecordSize + 1] = {};
        const int status = rw('2', 0, static_cast<int>(tf::kRecordSize), rec);
        exit();
        if (status != 0) return std::nullopt;
        const std::string batch(reinterpret_cast<char*>(rec) + tf::kBatchOffset, tf::kBatchLen);
        if (!digits(batch)) return std::nullopt;
        return batch;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string PreviousBatch(const std::string& batch)
{
    const long n = std::strtol(batch.c_str(), nullptr, 10);
    char out[16];
    std::snprintf(out, sizeof out, "%06ld", n <= 1 ? 999999L : n - 1);
    return out;
}

bool RightAfterSignIn(const std::vector<Call>& calls)
{
    // calls.back() is the call being explained.
    for (size_t i = calls.size() > 0 ? calls.size() - 1 : 0; i-- > 0;) {
        const Call& c = calls[i];
        if (!c.ended || c.result != ERROR_NONE) continue;
        if (c.op == LEDRO_OP_SIGN_IN) return true;
        if (IsCardOperation(c.op)) return false;
    }
    return false;
}

std::string After96(bool afterSignIn)
{
    if (afterSignIn)
        return "96 right after a sign-in most often means a wrong terminal master key: the "
               "working keys the host sent at the sign-in were decrypted with a master key "
               "that is not the host's, so every PIN block and MAC is wrong and the host "
               "answers 96. Run 'ledro-pos doctor --sign-in': it compares the keys' check "
               "values. Give the terminal the host's master key (the soft terminal: "
               "'ledro-pos terminal init --pos-id ID --master-key HEX16'), then sign in again";
    return "96 is the host's system error: try again in a while; if every call gets it, run "
           "'ledro-pos doctor --sign-in', which checks the terminal's keys against the host's";
}

std::string DoubtfulWithJournal(const std::string& journal, const std::string& trace,
                                const std::string& command)
{
    const std::optional<PendingEntry> e = OpenEntry(journal, "rev", trace, "");
    if (!e) return "";
    // A confirmed reversal undoes the call itself: what stands afterwards.
    const std::string after =
        command == "purchase" ? "the card ends up not charged; sell again if the sale stands"
        : command == "void"   ? "the void is undone and the purchase stays charged; void it "
                                "again if it is still to be voided"
                              : "the refund is undone and the card not credited; refund again "
                                "if it is still due";
    return "the outcome is unknown at this moment: keep this text and do not hand out the goods "
           "or money on it. The journal is on and holds the reversal (entry " +
           std::to_string(e->id) +
           "): the library sends it again at every next call that talks to the host until the "
           "host confirms it, and no void by hand is needed. Once 'ledro-pos pending' no longer "
           "shows the entry ('ledro-pos pending --send' sends it now), " +
           after +
           ". An entry marked as needing a person: do what 'ledro-pos pending' says "
           "(doc/after-a-crash.md, \"Needs a person\")";
}

std::string RefusedSettlementStep(const std::string& journal, const std::string& batch,
                                  const std::string& next)
{
    const std::string open = "the host still holds batch " + batch +
                             " open (its purchases and credits are not settled); the device has "
                             "gone on to batch " +
                             next + ", so 'ledro-pos settle' now would close " + next + ", not " +
                             batch + ". ";
    if (OpenEntry(journal, "settle", "", batch))
        return open + "The journal keeps the settlement of " + batch +
               " and the library sends it again at the next call that talks to the host, until "
               "the host closes it ('ledro-pos pending' shows it, 'ledro-pos pending --send' "
               "sends it now). Find out why the host refused it first (the code above)";
    return open +
           "Find out why the host refused it (the code above), then have the acquirer "
           "close batch " +
           batch + "; keep the totals of " + batch +
           " ('ledro-pos log --summary' of its days) for that";
}

std::string EmptyBatchWarning(const std::vector<Call>& calls, const std::string& journal,
                              const std::string& batch)
{
    const std::string previous = PreviousBatch(batch);
    // The last settlement in the logs, and what came after it.
    size_t last = calls.size();
    for (size_t i = calls.size(); i-- > 0;)
        if (calls[i].ended && calls[i].op == LEDRO_OP_SETTLE && calls[i].sent) {
            last = i;
            break;
        }
    if (last == calls.size()) return "";
    const Call& s = calls[last];
    if (!s.refused || s.batch != previous) return "";
    for (size_t i = last + 1; i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (CarriesAmount(c.op) && c.sent &&
            (c.result == ERROR_NONE || c.result == ERROR_DOUBT_TXN))
            return "";
    }
    std::string text = "not settled: batch " + batch +
                       " holds no purchase, void or refund, and the host refused the settlement "
                       "of batch " +
                       previous + " at " + s.time + " (response " + s.resp +
                       "): the host still holds " + previous +
                       " open. Settling now would close the empty batch " + batch + ", not " +
                       previous + ". ";
    if (OpenEntry(journal, "settle", "", previous))
        text += "The journal keeps the settlement of " + previous +
                ": 'ledro-pos pending --send' sends it again without settling " + batch + ".";
    else
        text += "Have the acquirer close batch " + previous + ".";
    return text + " To settle the empty batch " + batch + " all the same: ledro-pos settle --force";
}

Totals CountedTotals(const std::vector<Call>& calls, const std::string& batch)
{
    Totals t;
    for (const Call& c : calls) {
        if (!c.ended || !c.sent || c.batch != batch || !CarriesAmount(c.op)) continue;
        if (c.result == ERROR_DOUBT_TXN) ++t.doubtful;
        if (c.result != ERROR_NONE || c.own_amount_fen <= 0) continue;
        if (IsPurchase(c.op)) {
            t.purchases_fen += c.own_amount_fen;
            ++t.purchases;
        } else {
            t.credits_fen += c.own_amount_fen;
            ++t.credits;
        }
    }
    return t;
}

std::vector<std::string> TotalsDifferences(const Totals& mine, long long hostPurchasesFen,
                                           long hostPurchases, long long hostCreditsFen,
                                           long hostCredits)
{
    std::vector<std::string> out;
    auto amount = [&](const char* what, long long register_fen, long long host_fen) {
        if (register_fen != host_fen)
            out.push_back(std::string(what) + ": register " + FormatAmount(register_fen) +
                          ", host " + FormatAmount(host_fen) + ", difference " +
                          (register_fen > host_fen ? "" : "-") +
                          FormatAmount(register_fen > host_fen ? register_fen - host_fen
                                                               : host_fen - register_fen));
    };
    auto count = [&](const char* what, long register_count, long host_count) {
        if (std::min(register_count, kMaxAnswerCount) != host_count)
            out.push_back(std::string(what) + ": register " + std::to_string(register_count) +
                          ", host " + std::to_string(host_count));
    };
    amount("purchases amount", mine.purchases_fen, hostPurchasesFen);
    count("purchases count", mine.purchases, hostPurchases);
    amount("credits (voids, refunds) amount", mine.credits_fen, hostCreditsFen);
    count("credits count", mine.credits, hostCredits);
    return out;
}

}  // namespace ledro::pos
