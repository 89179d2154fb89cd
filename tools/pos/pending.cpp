#include "tools/pos/pending.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "include/ledro.h"
#include "lib/txn/journal.h"
#include "tools/pos/amount.h"
#include "tools/pos/decode.h"
#include "tools/pos/exit_codes.h"
#include "tools/pos/library.h"
#include "tools/pos/text.h"

namespace ledro::pos {
namespace {

constexpr int kProfileValueSize = 256;
constexpr int kExitTempFail = 75;

const char kRecipe[] =
    "the host kept the charge: refund it by its reference (or give the customer the money back), then take "
    "the entry out with `ledro-pos pending --drop ID`";

bool IsDigits(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// 1 when another open file description holds lane l's lock: its call runs.
bool Held(int fd, int l)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = JOURNAL_HEADER_SIZE + static_cast<off_t>(l) * JOURNAL_LANE_SIZE;
    lock.l_len = JOURNAL_LANE_SIZE;
    return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

PendingEntry EntryOf(const JournalEntry& e, int lane, int slot)
{
    static const char* const kKinds[] = {"rev", "signin", "settle"};
    static const char* const kSlots[] = {"money", "marker", "parked"};
    PendingEntry p;
    p.id = static_cast<unsigned long>(lane * JOURNAL_SLOTS + slot + 1);
    p.slot = kSlots[slot];
    p.kind = e.nState == JOURNAL_DAMAGED   ? "damaged"
             : e.nKind >= 0 && e.nKind < 3 ? kKinds[e.nKind]
                                           : "?";
    p.op = e.lOp;
    p.term = e.szTerm;
    p.trace = e.szTrace;
    p.batch = e.szBatch;
    p.amount_fen = e.lAmount;
    p.time = e.llTime;
    p.tries = e.nTries;
    p.refused = e.nRefused;
    p.last = e.szLast;
    p.orig = e.szOrig;
    char masked[JOURNAL_FIELD2_SIZE];
    Journal_MaskCard(masked, e.szField2);
    p.card = masked;
    return p;
}

const char* OperationWord(long op)
{
    switch (op) {
    case 1105: return "purchase";
    case 3105: return "void";
    case 5105: return "refund";
    case LEDRO_OP_SIGN_IN: return "sign-in";
    case LEDRO_OP_SETTLE: return "settlement";
    default: return "operation";
    }
}

// The 2-character response code of a last answer, "" when it is none.
std::string LastCode(const std::string& last)
{
    if (last.size() != 4 || last.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return "";
    return {static_cast<char>(std::stoi(last.substr(0, 2), nullptr, 16)),
            static_cast<char>(std::stoi(last.substr(2, 2), nullptr, 16))};
}

std::string LastInWords(const std::string& last)
{
    if (last == "-") return "not tried yet";
    if (last == "0") return "no answer";
    if (last == "1") return "an unreadable answer";
    const std::string code = LastCode(last);
    const std::string english = ResponseMeaning(code);
    return Visible(code) + " (" + (english.empty() ? "not in the catalogue" : english) + ")";
}

// Parked by the library after the host refused it again and again, or a
// slot neither of whose copies is whole.
bool NeedsPerson(const PendingEntry& e)
{
    return e.slot == "parked" || e.kind == "damaged";
}

std::string Names(const PendingEntry& e)
{
    if (e.orig.empty()) return "";
    if (e.op == 3105) return "voids trace " + e.orig;
    if (e.op == 5105) return "refunds reference " + e.orig;
    return "names " + e.orig;
}

std::string Age(long long seconds)
{
    if (seconds < 0) seconds = 0;
    char buf[32];
    if (seconds < 60)
        std::snprintf(buf, sizeof buf, "%llds", seconds);
    else if (seconds < 3600)
        std::snprintf(buf, sizeof buf, "%lldm %llds", seconds / 60, seconds % 60);
    else if (seconds < 86400)
        std::snprintf(buf, sizeof buf, "%lldh %lldm", seconds / 3600, seconds % 3600 / 60);
    else
        std::snprintf(buf, sizeof buf, "%lldd %lldh", seconds / 86400, seconds % 86400 / 3600);
    return buf;
}

void PrintEntries(const std::string& name, const JournalScan& scan, bool json)
{
    const long long now = static_cast<long long>(std::time(nullptr));
    for (const PendingEntry& e : scan.entries) {
        const std::string code = LastCode(e.last);
        if (json) {
            nlohmann::ordered_json j = {{"id", e.id},
                                        {"kind", e.kind},
                                        {"slot", e.slot},
                                        {"operation", OperationWord(e.op)},
                                        {"op", e.op},
                                        {"terminal", e.term},
                                        {"trace", e.trace},
                                        {"batch", e.batch},
                                        {"amount_fen", e.amount_fen},
                                        {"card_no", e.card},
                                        {"time", e.time},
                                        {"age_s", now > e.time ? now - e.time : 0},
                                        {"attempts", e.tries},
                                        {"refused", e.refused},
                                        {"last", e.last},
                                        {"last_answer", LastInWords(e.last)},
                                        {"response", code.empty()
                                                         ? nlohmann::ordered_json()
                                                         : nlohmann::ordered_json(Visible(code))},
                                        {"names", Names(e)},
                                        {"held", e.held},
                                        {"needs_person", NeedsPerson(e)}};
            if (NeedsPerson(e)) j["recipe"] = kRecipe;
            std::cout << JsonText(j) << "\n";
            continue;
        }
        if (e.kind == "damaged") {
            std::cout << "  " << e.id << "  damaged " << e.slot << " slot of terminal " << e.term
                      << ": neither copy is whole; what it held is not known\n"
                      << "      needs a person: check the host's books for this terminal, then "
                         "`ledro-pos pending --drop "
                      << e.id << "`\n";
            continue;
        }
        std::cout << "  " << e.id << "  " << OperationWord(e.op) << ", terminal " << e.term
                  << ", trace " << e.trace << ", batch " << e.batch;
        if (e.kind == "rev") std::cout << ", " << FormatAmount(e.amount_fen) << ", card " << e.card;
        if (!Names(e).empty()) std::cout << ", " << Names(e);
        std::cout << "\n      written " << Age(now - e.time) << " ago, " << e.tries << " attempt"
                  << (e.tries == 1 ? "" : "s") << ", last answer " << LastInWords(e.last);
        if (e.held) std::cout << "; its call is still running";
        std::cout << "\n";
        if (e.kind == "rev" && e.slot == "money")
            std::cout << "      a reversal waits: no purchase, void, refund or settlement of this "
                         "terminal is sent until the host acknowledges it\n";
        if (NeedsPerson(e)) std::cout << "      needs a person: " << kRecipe << "\n";
    }
    nlohmann::ordered_json decided = nlohmann::ordered_json::array();
    for (const DecidedCall& d : scan.decided) {
        decided.push_back({{"terminal", d.term},
                           {"operation", OperationWord(d.op)},
                           {"op", d.op},
                           {"amount_fen", d.amount_fen},
                           {"result", d.result},
                           {"how", d.how},
                           {"trace", d.trace},
                           {"reference", d.ref},
                           {"card_no", d.card},
                           {"time", d.time}});
        if (json) continue;
        char when[32] = "";
        const std::time_t t = static_cast<std::time_t>(d.time);
        std::tm tm{};
        if (localtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
        std::cout << "last decided call of terminal " << d.term << ": " << OperationWord(d.op)
                  << " " << FormatAmount(d.amount_fen) << ", card " << d.card << ", trace "
                  << d.trace << ", result " << d.result << " (" << d.how << ")"
                  << (d.ref.empty() ? "" : ", reference " + d.ref) << ", at " << when << "\n";
    }
    if (json)
        std::cout << JsonText({{"journal", name},
                               {"entries", scan.entries.size()},
                               {"decided", decided},
                               {"bad_copies", scan.bad_copies}})
                  << "\n";
    else if (scan.bad_copies > 0)
        std::cout << scan.bad_copies << " slot cop" << (scan.bad_copies == 1 ? "y is" : "ies are")
                  << " damaged; the other copy of each is read\n";
}

// Clears an entry a person has settled: its slot written empty with the
// library's own code, under its lane's lock.
int Drop(const std::string& name, const std::string& id_text)
{
    if (!IsDigits(id_text) || id_text.size() > 3 || std::stoul(id_text) == 0 ||
        std::stoul(id_text) > JOURNAL_LANES * JOURNAL_SLOTS) {
        std::cerr << "ledro-pos: --drop takes an entry id (the number 'ledro-pos pending' shows)\n";
        return id_text.size() > 0 && IsDigits(id_text) ? kExitDataErr : 64;
    }
    const int id = static_cast<int>(std::stoul(id_text)) - 1;
    const int lane = id / JOURNAL_SLOTS, slot = id % JOURNAL_SLOTS;
    int why = 0, err = 0;
    int fd = Journal_Open(name.c_str(), 0, 0, &why, &err);
    if (fd < 0) {
        std::cerr << "ledro-pos: journal " << name << " " << Journal_WhyText(why)
                  << (err ? std::string(": ") + std::strerror(err) : "") << "\n";
        return kExitNoInput;
    }
    int rc = 0;
    JournalLane l{};
    if (Journal_Lock(fd, lane, 1, 0) != 0) {
        std::cerr << "ledro-pos: entry " << id_text << "'s call is still running: try again\n";
        rc = kExitTempFail;
    } else if (Journal_ReadLane(fd, lane, &l, 1) != 0 || l.aSlot[slot].nState == JOURNAL_EMPTY) {
        std::cerr << "ledro-pos: journal " << name << " has no open entry " << id_text << "\n";
        rc = kExitDataErr;
    } else {
        JournalEntry e{};
        std::memcpy(e.szTerm, l.szTerm, sizeof e.szTerm);
        if (slot == JOURNAL_SLOT_MONEY) e.stDecided = l.aSlot[slot].stDecided;
        if (Journal_Write(fd, lane, slot, &l, &e) == 0) {
            std::cout << "entry " << id_text << " dropped from " << name << "\n";
        } else {
            std::cerr << "ledro-pos: journal " << name << " not written: " << std::strerror(errno)
                      << "\n";
            rc = kExitNoInput;
        }
    }
    close(fd);
    return rc;
}

}  // namespace

JournalScan ScanJournal(const std::string& path)
{
    JournalScan scan;
    int why = 0, err = 0;
    int fd = Journal_OpenReadOnly(path.c_str(), &why, &err);
    scan.exists = why != JOURNAL_WHY_MISSING;
    if (fd < 0) {
        if (scan.exists) scan.why = Journal_WhyText(why);
        if (err) scan.error = std::strerror(err);
        return scan;
    }
    for (int l = 0; l < JOURNAL_LANES; ++l) {
        JournalLane lane{};
        if (Journal_ReadLane(fd, l, &lane, 0) != 0) {
            scan.why = Journal_WhyText(JOURNAL_WHY_IO);
            scan.error = std::strerror(errno);
            break;
        }
        const bool held = Held(fd, l);
        for (int s = 0; s < JOURNAL_SLOTS; ++s) {
            scan.bad_copies += lane.aBadCopies[s];
            const JournalEntry& e = lane.aSlot[s];
            if (e.nState == JOURNAL_EMPTY) continue;
            PendingEntry p = EntryOf(e, l, s);
            if (p.term.empty()) p.term = lane.szTerm;
            p.held = held;
            scan.entries.push_back(p);
        }
        const JournalDecided& d = lane.aSlot[JOURNAL_SLOT_MONEY].stDecided;
        if (d.lOp != 0)
            scan.decided.push_back({lane.szTerm, d.szTrace, d.szRef, d.szCard, d.szHow, d.lOp,
                                    d.nResult, d.lAmount, d.llTime});
    }
    close(fd);
    return scan;
}

// Reads the setting through the library's own function, so the tool and the library agree on the
// path. A failed read gives "", which RunPending treats as the journal being off. A trailing '\r'
// from a file with CRLF line ends is removed, as it would otherwise become part of the file name.
std::string JournalSetting(Ledro& ledro)
{
    auto get = ledro.fn<int(const char*, const char*, char*, char*, int, char*)>(
        "_Z23GetPrivateProfileStringPKcS0_PcS1_iS1_");
    // The parameters are plain char*, so the default and the file name are passed as writable
    // arrays and not as literals.
    char def[1] = "";
    char out[kProfileValueSize] = {};
    char name[] = "./Ledro.ini";
    int rc = -1;
    WithStdoutOnStderr([&] { rc = get("RECOVERY", "Journal", def, out, sizeof out, name); });
    std::string value = rc == 0 ? std::string(out) : "";
    while (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
}

int RunPending(const PendingOptions& o)
{
    if (access("Ledro.ini", R_OK) != 0) {
        std::cerr
            << "ledro-pos: no readable Ledro.ini in the working directory: run pending where the register "
               "runs\n";
        return kExitNoInput;
    }
    Ledro ledro(o.device, o.library);
    const std::string name = JournalSetting(ledro);
    if (name.empty()) {
        if (o.json)
            std::cout << "{\"journal\":null,\"entries\":0,\"text\":\"the journal is off\"}\n";
        else
            std::cout
                << "the journal is off (no [RECOVERY] Journal entry in Ledro.ini): nothing is stored\n";
        return 0;
    }
    if (!o.drop.empty()) return Drop(name, o.drop);
    int balance = -1;
    if (o.send) {
        // A call that talks to the host sends what this terminal's lane
        // holds first, unless the call that wrote it still runs.
        char dest[513] = {};
        balance = ledro.handle(LEDRO_OP_BALANCE_NOPIN, dest, 0, nullptr);
    }
    JournalScan scan = ScanJournal(name);
    if (!scan.why.empty()) {
        std::cerr << "ledro-pos: journal " << name << " " << scan.why
                  << (scan.error.empty() ? "" : " (" + scan.error + ")")
                  << ": the library refuses every purchase, void, refund and settlement\n";
        return kExitNoInput;
    }
    if (!o.json) {
        if (o.send)
            std::cout << "sent: a balance inquiry (result " << balance << " " << ResultName(balance)
                      << "), what its terminal's lane holds before it\n";
        std::cout << "journal " << name << ": " << scan.entries.size() << " entr"
                  << (scan.entries.size() == 1 ? "y" : "ies") << " waiting"
                  << (scan.entries.empty() ? "" : " (ID, what, and what is known)") << "\n";
    }
    PrintEntries(name, scan, o.json);
    int waiting = 0;
    for (const PendingEntry& e : scan.entries) waiting += !NeedsPerson(e);
    return o.send && waiting > 0 ? 1 : 0;
}

}  // namespace ledro::pos
