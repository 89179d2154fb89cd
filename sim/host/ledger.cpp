/*
 * Keeps card balances and the journal in step: an approved purchase, void or refund changes one
 * account and appends one entry, while a reversal or settlement only changes entries already
 * there. A void finds its purchase by terminal, batch and trace, a refund by reference number, and
 * both store the purchase's journal index. Those indexes also fill the reference lookup, so
 * entries must keep their positions and may not be erased or reordered. Settling closes entries to
 * voids and reversals, but not to refunds. Requests that are turned down leave balances and
 * journal as they were.
 */
#include "sim/host/ledger.h"

#include <cstdio>
#include <sstream>

namespace ledro::hostsim {
namespace {

constexpr size_t kCardDigits = 10;
constexpr size_t kMinPin = 4;
constexpr size_t kMaxPin = 12;
constexpr size_t kFaceLength = 9;
constexpr int64_t kMaxAmount = 999999999999;  // 12 digits

// Empty text fails, and so do signs and blanks, so a string that passes can go to std::stoll
// without its own sign or space handling coming into play.
bool AllDigits(const std::string& s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "BALANCE/LIMIT" in fen.
bool ParseAccount(const std::string& text, Account* out)
{
    size_t slash = text.find('/');
    if (slash == std::string::npos) return false;
    std::string bal = text.substr(0, slash), lim = text.substr(slash + 1);
    // Twelve digits at most keep std::stoll within 64 bits, so it cannot throw here. A second
    // slash, as in "100/200/300", ends up in the limit part and fails the digit test.
    if (!AllDigits(bal) || !AllDigits(lim) || bal.size() > 12 || lim.size() > 12) return false;
    out->balance = std::stoll(bal);
    out->limit = std::stoll(lim);
    // By now *out is filled even when the answer is false, as for "500/400"; Parse gives up the
    // whole card list in that case.
    return out->balance <= out->limit;
}

// The host reports 9 characters; a shorter face number is left-padded
// with '0' (an 8-character face F0000001 becomes 0F0000001).
std::string PadFace(const std::string& face)
{
    // The subtraction is unsigned, so a face must have at most kFaceLength characters; Parse
    // checks this before calling. An empty face becomes nine zeros.
    return std::string(kFaceLength - face.size(), '0') + face;
}

// A journal entry for the request `key` on `number`'s account `account`.
Entry NewEntry(EntryKind kind, const TxnKey& key, const std::string& number, int64_t amount,
               int account, int64_t original = -1)
{
    // The reference stays empty here because Append assigns it; a purchase keeps -1 as its
    // original.
    Entry e;
    e.kind = kind;
    e.terminal = key.terminal;
    e.trace = key.trace;
    e.batch = key.batch;
    e.card = number;
    e.amount = amount;
    e.account = account;
    e.original = original;
    return e;
}

}  // namespace

Card DefaultCard()
{
    Card c;
    c.number = "1000000001";
    c.pin = "123456";
    c.face = PadFace("F0000001");
    c.publicAccount = {10000000, 20000000};  // 100000.00 of 200000.00
    c.voucherAccount = {1000000, 2000000};   // 10000.00 of 20000.00
    return c;
}

std::string MaskedCard(const std::string& number)
{
    constexpr size_t kShown = 4;
    // Numbers this short come back unmasked, and the unsigned subtraction below cannot wrap.
    if (number.size() <= kShown) return number;
    return std::string(number.size() - kShown, '*') + number.substr(number.size() - kShown);
}

Ledger::Ledger(std::vector<Card> cards) : cards_(std::move(cards)) {}

// The result is all or nothing: one bad line discards the cards read before it. Text without any
// card line gives an empty list rather than a failure. When a key is repeated on a line, its last
// value wins.
std::optional<std::vector<Card>> Ledger::Parse(const std::string& text, std::string* error)
{
    std::vector<Card> cards;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // Captures lineNo by reference, so the message names the line being read at the time of the
    // call; a null error pointer just drops the message.
    auto fail = [&](const std::string& why) {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
        return std::nullopt;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        size_t hash = line.find('#');
        // The cut is made wherever '#' stands, even inside a value: "pin=12#34" is read as
        // "pin=12" and refused as too short.
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string word;
        Card card;
        card.face = PadFace("");
        bool any = false, havePin = false;
        while (words >> word) {
            any = true;
            size_t eq = word.find('=');
            if (eq == std::string::npos) return fail("expected key=value, got '" + word + "'");
            std::string key = word.substr(0, eq), value = word.substr(eq + 1);
            if (key == "card") {
                if (value.size() != kCardDigits || !AllDigits(value))
                    return fail("card must be 10 digits");
                card.number = value;
            } else if (key == "pin") {
                if (value.size() < kMinPin || value.size() > kMaxPin || !AllDigits(value))
                    return fail("pin must be 4 to 12 digits");
                card.pin = value;
                havePin = true;
            } else if (key == "public") {
                if (!ParseAccount(value, &card.publicAccount))
                    return fail("public must be BALANCE/LIMIT in fen, balance <= limit");
            } else if (key == "voucher") {
                if (!ParseAccount(value, &card.voucherAccount))
                    return fail("voucher must be BALANCE/LIMIT in fen, balance <= limit");
            } else if (key == "face") {
                if (value.empty() || value.size() > kFaceLength)
                    return fail("face must be 1 to 9 characters");
                card.face = PadFace(value);
            } else {
                return fail("unknown key '" + key + "'");
            }
        }
        if (!any) continue;
        if (card.number.empty()) return fail("card= missing");
        if (!havePin) return fail("pin= missing");
        // Lookups stop at the first card with a number, so a second one could never be reached.
        for (const Card& c : cards)
            if (c.number == card.number)
                return fail("card " + MaskedCard(card.number) + " listed twice");
        cards.push_back(card);
    }
    return cards;
}

// The pointer leads into cards_ and is good only until Restore replaces that vector.
const Card* Ledger::FindCard(const std::string& number) const
{
    for (const Card& c : cards_)
        if (c.number == number) return &c;
    return nullptr;
}

Card* Ledger::MutableCard(const std::string& number)
{
    for (Card& c : cards_)
        if (c.number == number) return &c;
    return nullptr;
}

Account& Ledger::AccountFor(Card& card, int account)
{
    // Any code other than kVoucherAccount selects the public account; AccountOf follows the same
    // rule.
    return account == kVoucherAccount ? card.voucherAccount : card.publicAccount;
}

const Account& Ledger::AccountOf(const Entry& e) const
{
    const Card* c = FindCard(e.card);
    // Static, so the returned reference outlives the call; an entry whose card is gone reports
    // zero balance and limit.
    static const Account none;
    if (!c) return none;
    return e.account == kVoucherAccount ? c->voucherAccount : c->publicAccount;
}

std::string Ledger::ReferenceText(uint64_t number)
{
    char text[16];
    // The remainder has 12 digits at most, which with the terminator fits the buffer. Numbers wrap
    // after 999999999999 to "000000000000".
    std::snprintf(text, sizeof text, "%012llu",
                  static_cast<unsigned long long>(number % 1000000000000ULL));
    return text;
}

std::string Ledger::NextReference()
{
    return ReferenceText(nextReference_++);
}

int64_t Ledger::Append(Entry e)
{
    e.reference = NextReference();
    // Taken before push_back, the size is the index the entry is about to get. Should a reference
    // occur twice, the lookup keeps the later entry.
    int64_t index = static_cast<int64_t>(journal_.size());
    byReference_[e.reference] = index;
    journal_.push_back(std::move(e));
    return index;
}

LedgerResult Ledger::Purchase(const TxnKey& key, const std::string& number, int64_t amount)
{
    Card* card = MutableCard(number);
    if (!card) return {"14"};
    // "13" means neither account could ever hold the amount, "51" that neither holds it now. With
    // the default card, 25000000 fen gives "13", while 15000000 fits the public limit but exceeds
    // both balances and gives "51".
    if (amount <= 0 || amount > kMaxAmount ||
        (amount > card->publicAccount.limit && amount > card->voucherAccount.limit))
        return {"13"};
    int account;
    // A purchase is never split between accounts. With balances of 10000000 and 1000000, an amount
    // of 10500000 is refused although the sum would cover it.
    if (card->publicAccount.balance >= amount)
        account = kPublicAccount;
    else if (card->voucherAccount.balance >= amount)
        account = kVoucherAccount;
    else
        return {"51"};
    AccountFor(*card, account).balance -= amount;
    return {"00", Append(NewEntry(EntryKind::Purchase, key, number, amount, account))};
}

LedgerResult Ledger::Void(const TxnKey& key, const std::string& number, int64_t amount,
                          const std::string& origBatch, const std::string& origTrace)
{
    Card* card = MutableCard(number);
    if (!card) return {"14"};
    if (amount <= 0 || amount > kMaxAmount) return {"13"};
    // Newest first, so a trace used again in the batch means its latest purchase. Settled
    // purchases are passed over, and with nothing else matching the answer is "25". Testing before
    // the decrement lets the unsigned index reach 0 and copes with an empty journal.
    for (size_t i = journal_.size(); i-- > 0;) {
        Entry& p = journal_[i];
        if (p.kind != EntryKind::Purchase || p.terminal != key.terminal || p.batch != origBatch ||
            p.trace != origTrace || p.card != number || p.settled)
            continue;
        if (p.reversed || p.voided) return {"22"};
        if (p.amount != amount || p.refunded != 0) return {"64"};
        p.voided = true;
        AccountFor(*card, p.account).balance += amount;
        // Append may reallocate the journal and leave p dangling, so p is updated first and its
        // account is copied into the new entry before the push.
        return {"00", Append(NewEntry(EntryKind::Void, key, number, amount, p.account,
                                      static_cast<int64_t>(i)))};
    }
    return {"25"};
}

LedgerResult Ledger::Refund(const TxnKey& key, const std::string& number, int64_t amount,
                            const std::string& reference)
{
    Card* card = MutableCard(number);
    if (!card) return {"14"};
    if (amount <= 0 || amount > kMaxAmount) return {"13"};
    auto found = byReference_.find(reference);
    if (found != byReference_.end()) {
        size_t i = static_cast<size_t>(found->second);
        Entry& p = journal_[i];
        // The lookup holds references of voids and refunds too, and these cannot be refunded.
        // Terminal and settled flag are not compared, so a purchase can be refunded from another
        // terminal or after settlement.
        if (p.kind != EntryKind::Purchase || p.card != number) return {"25"};
        if (p.reversed || p.voided) return {"22"};
        // Partial refunds add up: of a 1000 purchase with 300 refunded, 700 can still go back and
        // 701 gives "64".
        if (amount > p.amount - p.refunded) return {"64"};
        p.refunded += amount;
        AccountFor(*card, p.account).balance += amount;
        return {"00", Append(NewEntry(EntryKind::Refund, key, number, amount, p.account,
                                      static_cast<int64_t>(i)))};
    }
    return {"25"};
}

// Adds no journal entry of its own: it moves the balance back and flags the entry, so a repeated
// reversal finds AlreadyUndone and moves nothing.
ReversalResult Ledger::Reverse(const std::string& terminal, const std::string& batch,
                               const std::string& trace, EntryKind kind)
{
    for (size_t i = journal_.size(); i-- > 0;) {
        Entry& e = journal_[i];
        if (e.kind != kind || e.terminal != terminal || e.trace != trace || e.batch != batch)
            continue;
        // Only the latest entry with this terminal, batch and trace is the
        // one the terminal means.
        ReversalResult r{ReversalFinding::AlreadyUndone, static_cast<int64_t>(i)};
        // A purchase already voided has been given back once.
        if (e.reversed || (e.kind == EntryKind::Purchase && e.voided)) return r;
        // Set ahead of the checks below, so each early return reports CannotUndo until the entry
        // is really undone.
        r.finding = ReversalFinding::CannotUndo;
        // Settled, or partly given back by a refund: it can no longer be
        // taken back whole.
        if (e.settled || (e.kind == EntryKind::Purchase && e.refunded != 0)) return r;
        Card* card = MutableCard(e.card);
        if (!card) return r;
        Account& account = AccountFor(*card, e.account);
        if (e.kind == EntryKind::Purchase) {
            account.balance += e.amount;
        } else {
            account.balance -= e.amount;
            // The purchase gets its earlier state back and can be voided or refunded again:
            // reversing a 300 refund takes its refunded total from 300 to 0.
            Entry& original = journal_.at(static_cast<size_t>(e.original));
            if (e.kind == EntryKind::Void)
                original.voided = false;
            else
                original.refunded -= e.amount;
        }
        e.reversed = true;
        r.finding = ReversalFinding::Undone;
        return r;
    }
    return {};
}

// Takes in all unsettled entries of the terminal, whatever batch they carry; the batch argument
// only labels the stored totals.
Totals Ledger::Settle(const std::string& terminal, uint32_t batch)
{
    Totals t;
    for (Entry& e : journal_) {
        if (e.terminal != terminal || e.settled) continue;
        e.settled = true;
        // Reversed entries are closed but not counted. A voided purchase does count, balanced by
        // its void: purchases of 1000 (voided) and 500 give debits of 1500 and credits of 1000.
        if (e.reversed) continue;
        if (e.kind == EntryKind::Purchase) {
            t.debitAmount += e.amount;
            ++t.debitCount;
        } else {
            t.creditAmount += e.amount;
            ++t.creditCount;
        }
    }
    for (ClosedBatch& c : closed_) {
        if (c.terminal != terminal || c.batch != batch) continue;
        c.totals = t;  // the batch number came round again
        return t;
    }
    closed_.push_back({terminal, batch, t});
    return t;
}

// An empty result means the batch was never closed, which differs from a closed batch whose totals
// are zero.
std::optional<Totals> Ledger::ClosedTotals(const std::string& terminal, uint32_t batch) const
{
    for (const ClosedBatch& c : closed_)
        if (c.terminal == terminal && c.batch == batch) return c.totals;
    return std::nullopt;
}

// The journal must come in its saved order, since voids and refunds refer to purchases by index.
// The reference lookup is rebuilt from it, and nextReference should lie past the numbers in use,
// or a new entry would take over an old one's lookup.
void Ledger::Restore(std::vector<Card> cards, std::vector<Entry> journal, uint64_t nextReference,
                     std::vector<ClosedBatch> closed)
{
    cards_ = std::move(cards);
    closed_ = std::move(closed);
    journal_ = std::move(journal);
    nextReference_ = nextReference;
    byReference_.clear();
    for (size_t i = 0; i < journal_.size(); ++i)
        byReference_[journal_[i].reference] = static_cast<int64_t>(i);
}

}  // namespace ledro::hostsim
