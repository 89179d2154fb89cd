/*
 * Turns the bytes of one request into an answer and a summary line, changing the ledger on the
 * way. Handle calls Decide, which decodes, serves sign-in and sign-off, and demands the terminal's
 * working keys and a valid MAC before it passes on to the balance, card, reversal or settlement
 * method. Two bounded memories link originals and reversals: seen_ holds card requests that were
 * read but not approved, so that their reversal can be confirmed, and early_ holds reversals that
 * arrived first, so that their original is refused. Both use a key of terminal, batch, trace and
 * kind.
 */
#include "sim/host/host.h"

#include <cstdio>
#include <cstring>

namespace ledro::hostsim {
namespace {

// Field 52 of a request sent without PIN entry: the 8 characters "00000000".
const Block kNoPinMarker = {'0', '0', '0', '0', '0', '0', '0', '0'};

// The card number is masked here, so a summary should take it from this text and not from the
// request.
std::string Describe(const Request& r)
{
    std::string s =
        std::string(OpName(r.op)) + " term=" + Printable(r.terminal) + " trace=" + r.trace;
    if (!r.cardNo.empty()) s += " card=" + MaskedCard(r.cardNo);
    switch (r.op) {
    case Op::Purchase:
    case Op::Void:
    case Op::Refund:
    case Op::PurchaseReversal:
    case Op::VoidReversal:
    case Op::RefundReversal: s += " amount=" + std::to_string(r.amount); break;
    default: break;
    }
    if (r.op == Op::Void) s += " orig=" + r.originalBatch + "/" + r.originalTrace;
    if (r.op == Op::Refund) s += " orig_ref=" + Printable(r.reference);
    return s;
}

// The terminal gets the bare code; why goes into the summary and is not sent.
Outcome Refusal(const Request& r, const std::string& code, const std::string& why = "")
{
    Outcome o;
    o.op = r.op;
    o.code = code;
    o.answer = CodeAnswer(code);
    o.summary = Describe(r) + " -> " + code + (why.empty() ? "" : " (" + why + ")");
    return o;
}

// Reads decimal, so 000007 is 7. stoul throws when the text does not start with a number, so the
// caller must pass digits.
uint32_t BatchNumber(const std::string& digits)
{
    return static_cast<uint32_t>(std::stoul(digits));
}

bool IsCardTxn(Op op)
{
    return op == Op::Purchase || op == Op::Void || op == Op::Refund;
}

// A reversal maps to the kind of its original, so that a void and its reversal build the same key.
EntryKind KindOf(Op op)
{
    switch (op) {
    case Op::Void:
    case Op::VoidReversal: return EntryKind::Void;
    case Op::Refund:
    case Op::RefundReversal: return EntryKind::Refund;
    default: return EntryKind::Purchase;
    }
}

// SeenKey and EarlyKey both end here because ReversedFirst looks up a SeenKey in the set filled
// with EarlyKeys; a change of format on one side would stop them matching. The kind keeps a
// purchase and a void with the same trace apart.
std::string TxnKeyText(const std::string& terminal, const std::string& batch,
                       const std::string& trace, EntryKind kind)
{
    return terminal + "|" + batch + "|" + trace + "|" + std::to_string(static_cast<int>(kind));
}

std::string SeenKey(const Request& r, EntryKind kind)
{
    return TxnKeyText(r.terminal, r.batch, r.trace, kind);
}

std::string EarlyKey(const EarlyReversal& e)
{
    return TxnKeyText(e.terminal, e.batch, e.trace, e.kind);
}

}  // namespace

// When decoding fails there are no fields to show, so the text falls back to the operation the
// decoder could name and the length.
std::string DescribeRequest(const Bytes& request)
{
    DecodeResult d = DecodeRequest(request);
    if (d.request) return Describe(*d.request);
    return std::string(OpName(d.op)) + " len=" + std::to_string(request.size());
}

std::tm LocalNow()
{
    time_t now = time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

Host::Host(const Block& masterKey, Ledger ledger, TerminalRegistry terminals, Clock clock)
    : masterKey_(masterKey), ledger_(std::move(ledger)), terminals_(std::move(terminals)),
      clock_(std::move(clock))
{
}

// Notes a card request without processing it: the ledger is untouched and no answer is made, but a
// later reversal of it will be confirmed.
void Host::Saw(const Bytes& bytes)
{
    DecodeResult d = DecodeRequest(bytes);
    if (d.request && IsCardTxn(d.request->op)) RememberUnbooked(*d.request);
}

void Host::RememberUnbooked(const Request& r)
{
    std::string key = SeenKey(r, KindOf(r.op));
    // A known key keeps its place in the order. Queued twice, its first eviction would remove it
    // from the set while the queue still listed it.
    if (!seen_.insert(key).second) return;
    seenOrder_.push_back(key);
    if (seenOrder_.size() > kSeenLimit) {
        // Set and queue drop the same oldest key together, which keeps the set within kSeenLimit.
        seen_.erase(seenOrder_.front());
        seenOrder_.pop_front();
    }
}

bool Host::SawUnbooked(const Request& reversal, EntryKind kind) const
{
    return seen_.count(SeenKey(reversal, kind)) != 0;
}

void Host::RememberEarlyReversal(const EarlyReversal& e)
{
    // A repeated reversal is recorded once and does not become newer by repeating.
    if (!earlyKeys_.insert(EarlyKey(e)).second) return;
    early_.push_back(e);
    if (early_.size() > kEarlyReversalLimit) {
        // The key is rebuilt from the stored record, so this must happen before the record is
        // popped.
        earlyKeys_.erase(EarlyKey(early_.front()));
        early_.pop_front();
    }
}

// Adding through RememberEarlyReversal rebuilds the key set, drops duplicates and applies the
// limit, so of a list that is too long the last entries survive.
void Host::RestoreEarlyReversals(const std::vector<EarlyReversal>& list)
{
    early_.clear();
    earlyKeys_.clear();
    for (const EarlyReversal& e : list) RememberEarlyReversal(e);
}

// The amount is not part of the key, so the original is refused whatever amount it carries.
bool Host::ReversedFirst(const Request& original) const
{
    return earlyKeys_.count(SeenKey(original, KindOf(original.op))) != 0;
}

Outcome Host::Handle(const Bytes& bytes)
{
    Outcome o = Decide(bytes);
    DecodeResult d = DecodeRequest(bytes);
    // Runs after Decide because the code is needed: a refused card request has booked nothing, and
    // its reversal should be answered 00.
    if (d.request && IsCardTxn(d.request->op) && o.code != "00") RememberUnbooked(*d.request);
    return o;
}

Outcome Host::Decide(const Bytes& bytes)
{
    DecodeResult d = DecodeRequest(bytes);
    if (!d.request) {
        Outcome o;
        o.op = d.op;
        // An operation that was recognised but failed to decode is a format error; the other code
        // is for one that was not recognised.
        o.code = d.op == Op::Unknown ? kCodeUnknownTxn : kCodeBadFormat;
        o.answer = CodeAnswer(o.code);
        o.summary = std::string(OpName(d.op)) + " len=" + std::to_string(bytes.size()) + " -> " +
                    o.code + " (" + d.error + ")";
        return o;
    }
    const Request& r = *d.request;
    // These two come before the key check because sign-in is what issues the keys, and sign-off is
    // accepted without them.
    if (r.op == Op::SignIn) return SignIn(r);
    if (r.op == Op::SignOff) return SignOff(r);

    const WorkingKeys* keys = terminals_.Keys(r.terminal);
    if (!keys) return Refusal(r, kCodeNotSignedIn, "not signed in");
    if (!RequestMacValid(keys->macKey, bytes)) return Refusal(r, kCodeBadMac, "MAC wrong");

    switch (r.op) {
    case Op::Balance: return Balance(r, *keys);
    case Op::Purchase:
    case Op::Void:
    case Op::Refund: return CardTxn(r, *keys);
    case Op::PurchaseReversal:
    case Op::VoidReversal:
    case Op::RefundReversal: return Reversal(r);
    case Op::Settlement: return Settlement(r);
    default: return Refusal(r, kCodeUnknownTxn);
    }
}

Outcome Host::SignIn(const Request& r)
{
    const Terminal& t = terminals_.SignIn(r.terminal);
    Outcome o;
    o.op = r.op;
    o.code = "00";
    // The answer carries the working keys wrapped under the master key. It dereferences t.keys, so
    // SignIn of the registry must have set them.
    o.answer = SignInAnswer(t.batch, masterKey_, t.keys->pinKey, t.keys->macKey);
    char batch[8];
    std::snprintf(batch, sizeof batch, "%06u", t.batch);
    o.summary = Describe(r) + " -> 00 batch=" + batch + " (new working keys)";
    return o;
}

Outcome Host::SignOff(const Request& r)
{
    terminals_.SignOff(r.terminal);
    Outcome o;
    o.op = r.op;
    o.code = "00";
    o.answer = CodeAnswer("00");
    o.summary = Describe(r) + " -> 00";
    return o;
}

// Returns the refusal code, or an empty string to go on: either the PIN matches or the request
// carries none.
std::string Host::CheckPin(const Request& r, const Card& card, const WorkingKeys& keys) const
{
    // The marker means no PIN was entered, so it must be caught before decryption, which would
    // treat it as an encrypted block.
    if (!r.pinBlock || *r.pinBlock == kNoPinMarker) return "";
    Block clear = ledro::sim::DesDecrypt(keys.pinKey, *r.pinBlock);
    std::optional<std::string> pin = ledro::sim::PinFromBlockFormat0(clear, r.cardNo);
    if (!pin) return kCodeBadPinBlock;
    return *pin == card.pin ? "" : kCodeWrongPin;
}

Outcome Host::Balance(const Request& r, const WorkingKeys& keys)
{
    const Card* card = ledger_.FindCard(r.cardNo);
    if (!card) return Refusal(r, "14", "unknown card");
    std::string pin = CheckPin(r, *card, keys);
    if (!pin.empty()) return Refusal(r, pin, pin == kCodeWrongPin ? "wrong PIN" : "bad PIN block");
    Outcome o;
    o.op = r.op;
    o.code = "00";
    o.answer = BalanceAnswer(card->publicAccount.balance, card->face);
    o.summary = Describe(r) + " -> 00 balance=" + std::to_string(card->publicAccount.balance);
    return o;
}

Outcome Host::CardTxn(const Request& r, const WorkingKeys& keys)
{
    // This pointer is read again for the face text after the booking, so it has to stay valid
    // across the ledger calls in between.
    const Card* card = ledger_.FindCard(r.cardNo);
    if (!card) return Refusal(r, "14", "unknown card");
    std::string pin = CheckPin(r, *card, keys);
    if (!pin.empty()) return Refusal(r, pin, pin == kCodeWrongPin ? "wrong PIN" : "bad PIN block");
    // Its reversal came first and was told there was nothing: booking it
    // now would take money the terminal has written off.
    if (ReversedFirst(r)) return Refusal(r, kCodeReversedFirst, "its reversal came first");

    TxnKey key{r.terminal, r.trace, r.batch};
    int64_t amount = static_cast<int64_t>(r.amount);
    LedgerResult res;
    if (r.op == Op::Purchase)
        res = ledger_.Purchase(key, r.cardNo, amount);
    else if (r.op == Op::Void)
        res = ledger_.Void(key, r.cardNo, amount, r.originalBatch, r.originalTrace);
    else
        res = ledger_.Refund(key, r.cardNo, amount, r.reference);
    // A ledger refusal ends here, before res.entry is used as an index.
    if (res.code != "00") return Refusal(r, res.code);

    const Entry& e = ledger_.entry(res.entry);
    // Read after the booking, so the balance sent to the terminal already includes this
    // transaction.
    const Account& account = ledger_.AccountOf(e);
    CardAnswerFields f;
    f.reference = e.reference;
    f.accountType = e.account;
    f.balance = account.balance;
    f.maxBalance = account.limit;
    f.face = card->face;
    f.when = clock_();
    Outcome o;
    o.op = r.op;
    o.code = "00";
    o.answer = CardAnswer(r, f, keys.macKey);
    o.answerHasMac = true;
    o.summary = Describe(r) + " -> 00 ref=" + e.reference +
                " account=" + std::to_string(e.account) +
                " balance=" + std::to_string(account.balance);
    return o;
}

// The ledger is asked first, and the two memories matter just when it finds no entry. Take a
// reversal that overtakes its purchase: it gets 25 and is remembered, the purchase is then refused
// and noted by Handle, and a repeat of the reversal finds that note and gets 00.
Outcome Host::Reversal(const Request& r)
{
    EntryKind kind = KindOf(r.op);
    ReversalResult found = ledger_.Reverse(r.terminal, r.batch, r.trace, kind);
    // A negative entry means the ledger has no record to name, so the reference is left out.
    std::string ref = found.entry >= 0 ? " ref=" + ledger_.entry(found.entry).reference : "";
    switch (found.finding) {
    case ReversalFinding::Undone: break;
    case ReversalFinding::AlreadyUndone: return Refusal(r, "22", "already undone" + ref);
    case ReversalFinding::CannotUndo:
        return Refusal(r, kCodeCannotReverse, "cannot be undone, settled or refunded" + ref);
    case ReversalFinding::NotFound:
        // Read before but not booked (dropped by a fault, or refused):
        // nothing to undo, and the reversal is confirmed.
        if (SawUnbooked(r, kind)) break;
        // Not read at all: the original may still be on its way.  It is
        // refused when it comes.
        RememberEarlyReversal({r.terminal, r.batch, r.trace, kind, static_cast<int64_t>(r.amount)});
        return Refusal(r, "25", "no such original, refused if it comes");
    }
    Outcome o;
    o.op = r.op;
    o.code = "00";
    o.answer = ReversalAnswer(r);
    o.summary = Describe(r) + " -> 00 " +
                (found.entry >= 0 ? "undone" + ref : std::string("nothing to undo"));
    return o;
}

Outcome Host::Settlement(const Request& r)
{
    uint32_t batch = BatchNumber(r.batch);
    const Terminal* open = terminals_.Find(r.terminal);
    // Fetched before Settle and CloseBatch can run, so it tells whether the batch was closed
    // before this request.
    std::optional<Totals> closed = ledger_.ClosedTotals(r.terminal, batch);
    // Closed totals alone do not make a repeat. A terminal now in batch 8 that settles 7 again
    // gets the old totals, but if it is still in a batch numbered 7, that batch is settled.
    bool repeated = closed && (!open || open->batch != batch);
    Totals t = repeated ? *closed : ledger_.Settle(r.terminal, batch);
    // A repeated settlement of a batch already closed changes nothing: the
    // same totals again, and the terminal stays in the batch after it.
    if (!repeated) terminals_.CloseBatch(r.terminal, batch);
    Outcome o;
    o.op = r.op;
    o.code = "00";
    // Sends the batch that was settled, not the one the terminal moves on to.
    o.answer = SettlementAnswer(t, batch);
    o.summary = Describe(r) + " batch=" + r.batch + " -> 00 " +
                (repeated ? "already closed, " : "") + "purchases=" + std::to_string(t.debitCount) +
                "/" + std::to_string(t.debitAmount) + " credits=" + std::to_string(t.creditCount) +
                "/" + std::to_string(t.creditAmount);
    return o;
}

}  // namespace ledro::hostsim
