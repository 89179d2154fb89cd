/*
 * Turns the host's books into lines of text and back, prints them for people, and replaces the
 * file they are kept in. Each saved record is one line, a tag and then values split by blanks, so
 * writer and reader must name the values in the same order. Loading collects the records in local
 * containers and hands them to the host after the last line has parsed, so a refused text leaves
 * the host as it was. Saved text holds working keys, PINs and whole card numbers, where the
 * display shows check values and masked numbers.
 */
#include "sim/host/state.h"

#include "sim/host/answer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace ledro::hostsim {
namespace {

// Compared with the whole first line on loading, so changing it makes the reader refuse files
// saved before the change.
constexpr const char* kMagic = "ledro-hostsim-state 1";

// Hex keeps blanks and control bytes out of the line, which is read back word by word. An empty
// string becomes "-", since no word at all would shift the values after it.
std::string HexOf(const std::string& raw)
{
    if (raw.empty()) return "-";
    return ledro::sim::ToHex(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

std::string RawOf(const std::string& hex)
{
    if (hex == "-") return "";
    Bytes b = ledro::sim::FromHex(hex);
    return std::string(b.begin(), b.end());
}

// Throws on a wrong length instead of returning a flag; LoadState's handler adds the line number.
// The check comes before the copy, which writes as many bytes as were decoded.
Block BlockOf(const std::string& hex)
{
    Bytes b = ledro::sim::FromHex(hex);
    if (b.size() != 8) throw std::invalid_argument("key is not 8 bytes");
    Block k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// A kind added to the enum is written as R until it gets a letter here, and the reader needs the
// same letter.
char KindLetter(EntryKind k)
{
    return k == EntryKind::Purchase ? 'P' : k == EntryKind::Void ? 'V' : 'R';
}

// 'P', 'V' or 'R'; false for any other letter.
bool KindFromLetter(char letter, EntryKind* kind)
{
    // Refused before anything is stored, so *kind keeps its value on false.
    if (letter != 'P' && letter != 'V' && letter != 'R') return false;
    *kind = letter == 'V'   ? EntryKind::Void
            : letter == 'R' ? EntryKind::Refund
                            : EntryKind::Purchase;
    return true;
}

const char* KindName(EntryKind k)
{
    return k == EntryKind::Purchase ? "purchase" : k == EntryKind::Void ? "void" : "refund";
}

// The sign is printed apart from the digits because dividing drops it for small amounts: -5 / 100
// is 0, yet -5 must show as "-0.05". Likewise -1234 gives "-12.34".
std::string Money(int64_t fen)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s%lld.%02lld", fen < 0 ? "-" : "",
                  static_cast<long long>(std::llabs(fen) / 100),
                  static_cast<long long>(std::llabs(fen) % 100));
    return text;
}

// Terminal ids and card faces as text when printable, as hex otherwise.
std::string ShownText(const std::string& raw)
{
    // A blank (0x20) counts as unprintable too, because blanks separate the columns: "AB 1" is
    // shown as hex:41422031.
    for (unsigned char c : raw)
        if (c < 0x21 || c > 0x7E) return "hex:" + HexOf(raw);
    return raw.empty() ? "-" : raw;
}

// Shows the first four bytes of the check value, enough to compare keys without printing them.
std::string Kcv(const Block& key)
{
    Block kcv = CheckValue(key);
    return ledro::sim::ToHex(kcv.data(), 4);
}

}  // namespace

std::string ShowState(const Host& host)
{
    std::ostringstream out;
    out << "terminals:\n";
    if (host.terminals().all().empty()) out << "  none\n";
    for (const auto& [id, t] : host.terminals().all()) {
        char batch[8];
        std::snprintf(batch, sizeof batch, "%06u", t.batch);
        out << "  " << ShownText(id) << "  batch " << batch;
        if (t.keys)
            out << "  signed in, PIN key check value " << Kcv(t.keys->pinKey)
                << ", MAC key check value " << Kcv(t.keys->macKey);
        else
            out << "  not signed in";
        out << "\n";
    }
    out << "cards:\n";
    for (const Card& c : host.ledger().cards())
        out << "  " << MaskedCard(c.number) << "  face " << ShownText(c.face) << "  public account "
            << Money(c.publicAccount.balance) << " (limit " << Money(c.publicAccount.limit)
            << ")  voucher account " << Money(c.voucherAccount.balance) << " (limit "
            << Money(c.voucherAccount.limit) << ")\n";
    const auto& journal = host.ledger().journal();
    out << "journal: " << journal.size() << " entr" << (journal.size() == 1 ? "y" : "ies")
        << ", next reference " << Ledger::ReferenceText(host.ledger().nextReference()) << "\n";
    // The position is printed because an entry names its original by it ("of #0").
    for (size_t i = 0; i < journal.size(); ++i) {
        const Entry& e = journal[i];
        // The words are padded to the eight letters of "purchase" so that the columns line up;
        // KindName gives them bare.
        out << "  #" << i << " "
            << (e.kind == EntryKind::Purchase ? "purchase"
                : e.kind == EntryKind::Void   ? "void    "
                                              : "refund  ")
            << "  terminal " << ShownText(e.terminal) << " batch " << e.batch << " trace "
            << e.trace << "  card " << MaskedCard(e.card) << "  ref " << e.reference << "  "
            << Money(e.amount) << (e.account == kVoucherAccount ? " voucher" : " public");
        // Position 0 is a real entry, so a negative number stands for no original.
        if (e.original >= 0) out << "  of #" << e.original;
        if (e.reversed) out << "  reversed";
        if (e.voided) out << "  voided";
        if (e.refunded) out << "  refunded " << Money(e.refunded);
        if (e.settled) out << "  settled";
        out << "\n";
    }
    const auto& closed = host.ledger().closedBatches();
    if (!closed.empty()) out << "settled batches:\n";
    for (const ClosedBatch& c : closed) {
        char batch[8];
        std::snprintf(batch, sizeof batch, "%06u", c.batch);
        out << "  terminal " << ShownText(c.terminal) << " batch " << batch << "  purchases "
            << c.totals.debitCount << " " << Money(c.totals.debitAmount) << "  voids and refunds "
            << c.totals.creditCount << " " << Money(c.totals.creditAmount) << "\n";
    }
    const auto& early = host.earlyReversals();
    if (!early.empty())
        out << "reversals that came before their original (refused if it comes): " << early.size()
            << "\n";
    for (const EarlyReversal& e : early)
        out << "  terminal " << ShownText(e.terminal) << " batch " << e.batch << " trace "
            << e.trace << "  " << KindName(e.kind) << " " << Money(e.amount) << "\n";
    return out.str();
}

// LoadState reads these values back with matching >> chains; a value added or moved here must
// change there too. The journal must go out in its own order, because an entry's original is a
// position in it.
std::string SaveState(const Host& host)
{
    std::ostringstream out;
    out << kMagic << "\n";
    out << "next_ref " << host.ledger().nextReference() << "\n";
    // A terminal without keys gets two dashes, so the line has the same number of words either
    // way.
    for (const auto& [id, t] : host.terminals().all()) {
        out << "terminal " << HexOf(id) << " " << t.batch;
        if (t.keys)
            out << " " << ledro::sim::ToHex(t.keys->pinKey.data(), 8) << " "
                << ledro::sim::ToHex(t.keys->macKey.data(), 8);
        else
            out << " - -";
        out << "\n";
    }
    // Number and PIN go out as they are, not as hex, so the line reads back right only if neither
    // is empty or holds a blank.
    for (const Card& c : host.ledger().cards())
        out << "card " << c.number << " " << c.pin << " " << HexOf(c.face) << " "
            << c.publicAccount.balance << " " << c.publicAccount.limit << " "
            << c.voucherAccount.balance << " " << c.voucherAccount.limit << "\n";
    for (const Entry& e : host.ledger().journal())
        out << "entry " << KindLetter(e.kind) << " " << HexOf(e.terminal) << " " << e.trace << " "
            << e.batch << " " << e.card << " " << e.reference << " " << e.amount << " " << e.account
            << " " << e.reversed << " " << e.voided << " " << e.refunded << " " << e.settled << " "
            << e.original << "\n";
    for (const ClosedBatch& c : host.ledger().closedBatches())
        out << "closed " << HexOf(c.terminal) << " " << c.batch << " " << c.totals.debitAmount
            << " " << c.totals.debitCount << " " << c.totals.creditAmount << " "
            << c.totals.creditCount << "\n";
    // Written only when there are any, so that such a file is the one an
    // older host wrote and reads.
    for (const EarlyReversal& e : host.earlyReversals())
        out << "early_reversal " << HexOf(e.terminal) << " " << e.batch << " " << e.trace << " "
            << KindLetter(e.kind) << " " << e.amount << "\n";
    return out.str();
}

bool LoadState(const std::string& text, Host& host, std::string* error)
{
    std::istringstream in(text);
    std::string line;
    // An empty text fails here too, and so does a first line with a carriage return at its end,
    // which getline keeps.
    if (!std::getline(in, line) || line != kMagic) {
        if (error) *error = "not a ledro-hostsim state file";
        return false;
    }
    std::map<std::string, Terminal> terminals;
    std::vector<Card> cards;
    std::vector<Entry> journal;
    std::vector<ClosedBatch> closed;
    std::vector<EarlyReversal> early;
    // Stays 1 when the text has no next_ref line.
    uint64_t nextRef = 1;
    int lineNo = 1;
    try {
        while (std::getline(in, line)) {
            ++lineNo;
            std::istringstream w(line);
            std::string tag;
            // A blank line is skipped but still counted, so reported numbers match the file.
            if (!(w >> tag)) continue;
            bool ok = true;
            if (tag == "next_ref") {
                ok = static_cast<bool>(w >> nextRef);
            } else if (tag == "terminal") {
                std::string id, pin, mac;
                Terminal t;
                ok = static_cast<bool>(w >> id >> t.batch >> pin >> mac);
                // A dash in place of the PIN key leaves the keys unset: the terminal loads as not
                // signed in.
                if (ok && pin != "-") t.keys = WorkingKeys{BlockOf(pin), BlockOf(mac)};
                // A later line for the same id replaces the earlier one.
                if (ok) terminals[RawOf(id)] = t;
            } else if (tag == "card") {
                Card c;
                std::string face;
                ok = static_cast<bool>(w >> c.number >> c.pin >> face >> c.publicAccount.balance >>
                                       c.publicAccount.limit >> c.voucherAccount.balance >>
                                       c.voucherAccount.limit);
                c.face = RawOf(face);
                if (ok) cards.push_back(c);
            } else if (tag == "entry") {
                Entry e;
                char kind = 0;
                std::string term;
                ok = static_cast<bool>(w >> kind >> term >> e.trace >> e.batch >> e.card >>
                                       e.reference >> e.amount >> e.account >> e.reversed >>
                                       e.voided >> e.refunded >> e.settled >> e.original);
                e.kind = kind == 'V'   ? EntryKind::Void
                         : kind == 'R' ? EntryKind::Refund
                                       : EntryKind::Purchase;
                e.terminal = RawOf(term);
                // The journal's size is the position this entry is about to get, so an original
                // must come earlier: the entry at position 2 may name 0 or 1, not 2. Negative
                // values pass as no original.
                if (ok && e.original >= static_cast<int64_t>(journal.size())) ok = false;
                if (ok) journal.push_back(e);
            } else if (tag == "closed") {
                ClosedBatch c;
                std::string term;
                ok = static_cast<bool>(w >> term >> c.batch >> c.totals.debitAmount >>
                                       c.totals.debitCount >> c.totals.creditAmount >>
                                       c.totals.creditCount);
                c.terminal = RawOf(term);
                if (ok) closed.push_back(c);
            } else if (tag == "early_reversal") {
                EarlyReversal e;
                std::string term;
                char kind = 0;
                // The letter is looked at only after the whole line has been read.
                ok = static_cast<bool>(w >> term >> e.batch >> e.trace >> kind >> e.amount) &&
                     KindFromLetter(kind, &e.kind);
                e.terminal = RawOf(term);
                if (ok) early.push_back(e);
            } else {
                // An unknown tag refuses the text; skipping it would drop that record from the
                // next save.
                ok = false;
            }
            // Thrown so that short lines, bad keys and unknown tags leave by the same handler,
            // which knows the line number.
            if (!ok) throw std::invalid_argument("bad line");
        }
    } catch (const std::exception& ex) {
        if (error) *error = "state line " + std::to_string(lineNo) + ": " + ex.what();
        return false;
    }
    // Reached only when each line has parsed; the host is not touched before this point.
    host.terminals().Restore(std::move(terminals));
    host.ledger().Restore(std::move(cards), std::move(journal), nextRef, std::move(closed));
    host.RestoreEarlyReversals(early);
    return true;
}

// The temporary file lies beside the target, so the rename stays within one directory and swaps
// the file in one step: a reader finds the old text or the new one, not a part. On failure the
// temporary file is removed and the target keeps its old content.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error)
{
    std::string tmp = path + ".tmp";
    // O_TRUNC clears what an interrupted run may have left under this name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    size_t done = 0;
    // write may take less than it is given: if 4096 of 10000 bytes go out, the next turn offers
    // the remaining 5904 from there.
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal came before anything was written; the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes count as failure, or the loop could turn forever.
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename; otherwise a power loss could leave the new name
    // on an empty or partial file.
    if (ok) ok = ::fsync(fd) == 0;
    // Closed after a failed write as well, so the descriptor does not leak; an error reported only
    // at close still stops the rename.
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
    }
    return ok;
}

}  // namespace ledro::hostsim
