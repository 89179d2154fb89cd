// Cards with their two accounts, and the journal of card transactions the
// host approved: purchases lower a balance, voids, refunds and confirmed
// reversals give it back, settlement totals a terminal's open entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ledro::hostsim {

// Account-type codes the host reports in its approved answers.
constexpr int kPublicAccount = 1;
constexpr int kVoucherAccount = 2;

struct Account {
    int64_t balance = 0;  // fen
    int64_t limit = 0;    // maximum balance, fen
};

struct Card {
    std::string number;  // 10 digits
    std::string pin;     // 4 to 12 digits
    std::string face;    // card face number as the host reports it (9 chars)
    Account publicAccount;
    Account voucherAccount;
};

// The default card, matching the soft terminal's defaults.
Card DefaultCard();

// A card number as the host shows it: every character but the last 4
// replaced by '*' ("******0001").
std::string MaskedCard(const std::string& number);

enum class EntryKind { Purchase, Void, Refund };

struct Entry {
    EntryKind kind = EntryKind::Purchase;
    std::string terminal;  // raw 8 bytes
    std::string trace;
    std::string batch;
    std::string card;
    std::string reference;  // 12 characters, unique
    int64_t amount = 0;
    int account = kPublicAccount;
    bool reversed = false;  // undone by a confirmed reversal
    bool voided = false;    // purchases: voided
    int64_t refunded = 0;   // purchases: total refunded so far
    bool settled = false;
    int64_t original = -1;  // voids/refunds: index of the purchase
};

// What a ledger operation decided: "00" with the entry it wrote, or a
// response code of the error catalogue.
struct LedgerResult {
    std::string code;
    int64_t entry = -1;
};

// Identity of one request in the journal.
struct TxnKey {
    std::string terminal;
    std::string trace;
    std::string batch;
};

struct Totals {
    int64_t debitAmount = 0;  // purchases
    int debitCount = 0;
    int64_t creditAmount = 0;  // voids and refunds
    int creditCount = 0;
};

// What a reversal found for its original.
enum class ReversalFinding {
    Undone,         // booked and open: undone now
    AlreadyUndone,  // reversed before, or (a purchase) voided: given back already
    CannotUndo,     // settled, or (a purchase) partly refunded: it stays booked
    NotFound,       // nothing booked under this terminal, batch and trace
};

struct ReversalResult {
    ReversalFinding finding = ReversalFinding::NotFound;
    int64_t entry = -1;  // the original, unless NotFound
};

// A batch a settlement closed: its terminal, number and the totals the
// settlement's answer gave.
struct ClosedBatch {
    std::string terminal;  // raw 8 bytes
    uint32_t batch = 0;
    Totals totals;
};

class Ledger {
  public:
    Ledger() = default;
    explicit Ledger(std::vector<Card> cards);

    // Parses a ledger file text (format in README.md); nullopt and a message
    // on the first bad line.
    static std::optional<std::vector<Card>> Parse(const std::string& text, std::string* error);

    const Card* FindCard(const std::string& number) const;
    const std::vector<Card>& cards() const { return cards_; }
    const std::vector<Entry>& journal() const { return journal_; }
    const Entry& entry(int64_t i) const { return journal_.at(static_cast<size_t>(i)); }
    // Balance and limit of the account an entry used.
    const Account& AccountOf(const Entry& e) const;

    // Pays from the public-card account, or from the voucher account when
    // only that one covers the amount.  "13" for 0 or an amount above the
    // account limits, "14" unknown card, "51" insufficient balance.
    LedgerResult Purchase(const TxnKey& key, const std::string& card, int64_t amount);
    // Voids the purchase with trace `origTrace` in batch `origBatch` of the
    // same terminal: "25" not found (or another card), "22" already voided
    // or reversed, "64" amount differs from the purchase or it was refunded.
    LedgerResult Void(const TxnKey& key, const std::string& card, int64_t amount,
                      const std::string& origBatch, const std::string& origTrace);
    // Refunds (part of) the purchase with this reference number: "25" not
    // found (or another card), "22" voided or reversed, "64" more than what
    // is left to refund, "13" amount 0.
    LedgerResult Refund(const TxnKey& key, const std::string& card, int64_t amount,
                        const std::string& reference);
    // Undoes the latest entry of this kind with terminal, batch and trace,
    // when it is open.
    ReversalResult Reverse(const std::string& terminal, const std::string& batch,
                           const std::string& trace, EntryKind kind);
    // Totals of the terminal's open (unsettled, not reversed) entries; marks
    // them settled and remembers the totals as those of `batch`.
    Totals Settle(const std::string& terminal, uint32_t batch);
    // The totals a settlement of this terminal's batch gave, if one closed it.
    std::optional<Totals> ClosedTotals(const std::string& terminal, uint32_t batch) const;
    const std::vector<ClosedBatch>& closedBatches() const { return closed_; }

    // Unique 12-digit reference numbers, counting from `next`.
    void SetNextReference(uint64_t next) { nextReference_ = next; }
    uint64_t nextReference() const { return nextReference_; }
    // A reference number as the answers carry it: 12 digits ("007696000001").
    static std::string ReferenceText(uint64_t number);

    // Persistence of the whole ledger (used by the --state file).
    void Restore(std::vector<Card> cards, std::vector<Entry> journal, uint64_t nextReference,
                 std::vector<ClosedBatch> closed = {});

  private:
    Card* MutableCard(const std::string& number);
    Account& AccountFor(Card& card, int account);
    std::string NextReference();
    int64_t Append(Entry e);

    std::vector<Card> cards_;
    std::vector<Entry> journal_;
    std::unordered_map<std::string, int64_t> byReference_;  // journal index
    std::vector<ClosedBatch> closed_;                       // in settlement order
    uint64_t nextReference_ = 1;
};

}  // namespace ledro::hostsim
