#include "tools/pos/pending.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "include/ledro.h"
#include "tools/pos/amount.h"
#include "tools/pos/decode.h"
#include "tools/pos/exit_codes.h"
#include "tools/pos/library.h"
#include "tools/pos/text.h"

namespace ledro::pos {
namespace {

constexpr int kProfileValueSize = 256;
constexpr off_t kMaxJournalSize = 1024 * 1024;  // the library reads no larger journal
constexpr int kLockTries = 8;                   // the file replaced under a waiting writer

const char kRecipe[] =
    "the host kept the charge: refund it by its reference (or give the customer the money back), then take "
    "the entry out with `ledro-pos pending --drop ID`";

// The library's record check: CRC-32 (zlib's polynomial).
unsigned Crc32(const std::string& data)
{
    unsigned crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool IsDigits(const std::string& s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// "31303030" -> "1000"; nullopt when it is not upper-case hex; "-" is "".
std::optional<std::string> FromHex(const std::string& hex)
{
    if (hex == "-") return std::string();
    if (hex.empty() || hex.size() % 2 ||
        hex.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

bool IsLast(const std::string& s)
{
    return s == "-" || s == "0" || s == "1" ||
           (s.size() == 4 && s.find_first_not_of("0123456789ABCDEF") == std::string::npos);
}

// One line (its '\n' included) as its kind and key=value tokens; nullopt
// when it is not a whole record with the right check value.
struct Record {
    std::string kind;
    std::map<std::string, std::string> values;
};

std::optional<Record> SplitRecord(const std::string& line)
{
    const size_t n = line.size();
    if (n < 12 || line[n - 1] != '\n' || line[n - 10] != '#' || line[n - 11] != ' ')
        return std::nullopt;
    const std::string crc = line.substr(n - 9, 8);
    if (crc.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
    if (Crc32(line.substr(0, n - 10)) != std::stoul(crc, nullptr, 16)) return std::nullopt;
    std::vector<std::string> words;
    const std::string body = line.substr(0, n - 11);
    for (size_t at = 0;;) {
        size_t sp = body.find(' ', at);
        words.push_back(body.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    if (words.size() < 2 || words[0] != "J1") return std::nullopt;
    Record r{words[1], {}};
    for (size_t i = 2; i < words.size(); i++) {
        size_t eq = words[i].find('=');
        if (eq == std::string::npos) return std::nullopt;
        r.values[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return r;
}

std::optional<PendingEntry> ParseOpen(const Record& r)
{
    auto get = [&](const char* key) -> std::string {
        auto it = r.values.find(key);
        return it == r.values.end() ? std::string("\x01") : it->second;
    };
    PendingEntry e;
    e.kind = get("kind");
    if (e.kind != "rev" && e.kind != "signin" && e.kind != "settle") return std::nullopt;
    for (const char* key : {"id", "op", "amt", "time", "tries"})
        if (!IsDigits(get(key)) || get(key).size() > 18) return std::nullopt;
    e.id = std::stoul(get("id"));
    e.op = std::stol(get("op"));
    e.amount_fen = std::stoll(get("amt"));
    e.time = std::stoll(get("time"));
    e.tries = static_cast<int>(std::stoll(get("tries")));
    e.term = get("term");
    e.trace = get("trace");
    e.batch = get("batch");
    e.last = get("last");
    if (e.id == 0 || !IsDigits(e.term) || !IsDigits(e.trace) || !IsDigits(e.batch) ||
        !IsLast(e.last))
        return std::nullopt;
    auto f2 = FromHex(get("f2"));
    auto orig = FromHex(get("orig"));
    if (!f2 || !orig) return std::nullopt;
    // Field 2 is its two-digit length and the card number.
    std::string card = *f2;
    if (card.size() > 2 && IsDigits(card.substr(0, 2)) &&
        std::stoul(card.substr(0, 2)) == card.size() - 2)
        card = card.substr(2);
    e.card = MaskCard(card);
    e.orig = Visible(*orig);
    return e;
}

// The lines of fd from its start, applied as the library applies them.
void Fold(int fd, JournalScan* scan)
{
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            scan->error = std::strerror(errno);
            return;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > static_cast<size_t>(kMaxJournalSize)) {
            scan->damaged_lines.push_back(0);
            return;
        }
    }
    std::vector<int> bad;
    int number = 0;
    for (size_t at = 0; at < data.size();) {
        size_t nl = data.find('\n', at);
        const size_t end = nl == std::string::npos ? data.size() : nl + 1;
        const std::string line = data.substr(at, end - at);
        at = end;
        ++number;
        std::optional<Record> r = SplitRecord(line);
        bool ok = false;
        if (r && r->kind == "open") {
            auto e = ParseOpen(*r);
            ok = e.has_value();
            for (const auto& have : scan->entries) ok = ok && have.id != e->id;
            if (ok) scan->entries.push_back(*e);
        } else if (r && (r->kind == "try" || r->kind == "done") && r->values.count("id") &&
                   IsDigits(r->values["id"]) && r->values["id"].size() <= 18) {
            const unsigned long id = std::stoul(r->values["id"]);
            const std::string last = r->values.count("last") ? r->values["last"] : "";
            ok = r->kind == "try" ? r->values.size() == 3 && IsLast(last) && r->values.count("time")
                                  : r->values.size() == 2 && r->values.count("how");
            for (size_t i = 0; ok && i < scan->entries.size(); i++) {
                if (scan->entries[i].id != id) continue;
                if (r->kind == "try") {
                    scan->entries[i].tries++;
                    scan->entries[i].last = last;
                } else {
                    scan->entries.erase(scan->entries.begin() + static_cast<long>(i));
                }
                break;
            }
        }
        if (ok) {
            scan->damaged_lines.insert(scan->damaged_lines.end(), bad.begin(), bad.end());
            bad.clear();
            scan->good_end = static_cast<long long>(at);
        } else {
            bad.push_back(number);
        }
    }
    // Invalid lines at the very end: a write cut by a crash (left out).
    scan->cut_tail = !bad.empty();
}

// Opens the journal (O_NONBLOCK: a FIFO never blocks), checks it is a
// regular file and takes the lock; -1 and scan->error/regular otherwise.
int OpenLocked(const std::string& path, int flags, int lock, JournalScan* scan)
{
    for (int attempt = 0; attempt < kLockTries; attempt++) {
        int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) scan->error = std::strerror(errno);
            return -1;
        }
        scan->exists = true;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            scan->regular = false;
            close(fd);
            return -1;
        }
        int rc;
        while ((rc = flock(fd, lock)) != 0 && errno == EINTR) {
        }
        if (rc != 0 && !(lock & LOCK_NB)) {
            scan->error = std::strerror(errno);
            close(fd);
            return -1;
        }
        // The library replaces the file when it compacts it: take the new one.
        struct stat now {};
        if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            return fd;
        close(fd);
    }
    scan->error = "the file keeps being replaced";
    return -1;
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
    if (last.size() != 4) return "";
    auto code = FromHex(last);
    return code ? *code : "";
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

// A readable refusal the host will give again: the reversal cannot be applied.
bool NeedsPerson(const PendingEntry& e)
{
    const std::string code = LastCode(e.last);
    return e.kind == "rev" && !code.empty() && code != "00" && code != "22" && code != "25";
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

void PrintEntries(const std::string& name, const JournalScan& scan,
                  const std::vector<std::string>& aside, bool json)
{
    const long long now = static_cast<long long>(std::time(nullptr));
    for (const PendingEntry& e : scan.entries) {
        const std::string code = LastCode(e.last);
        if (json) {
            nlohmann::ordered_json j = {{"id", e.id},
                                        {"kind", e.kind},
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
                                        {"last", e.last},
                                        {"last_answer", LastInWords(e.last)},
                                        {"response", code.empty()
                                                         ? nlohmann::ordered_json()
                                                         : nlohmann::ordered_json(Visible(code))},
                                        {"names", Names(e)},
                                        {"needs_person", NeedsPerson(e)}};
            if (NeedsPerson(e)) j["recipe"] = kRecipe;
            std::cout << JsonText(j) << "\n";
            continue;
        }
        std::cout << "  " << e.id << "  " << OperationWord(e.op) << ", terminal " << e.term
                  << ", trace " << e.trace << ", batch " << e.batch;
        if (e.kind == "rev") std::cout << ", " << FormatAmount(e.amount_fen) << ", card " << e.card;
        if (!Names(e).empty()) std::cout << ", " << Names(e);
        std::cout << "\n      written " << Age(now - e.time) << " ago, " << e.tries << " attempt"
                  << (e.tries == 1 ? "" : "s") << ", last answer " << LastInWords(e.last) << "\n";
        if (NeedsPerson(e)) std::cout << "      needs a person: " << kRecipe << "\n";
    }
    if (json) {
        std::cout << JsonText({{"journal", name},
                               {"entries", scan.entries.size()},
                               {"damaged_lines", scan.damaged_lines},
                               {"cut_tail", scan.cut_tail},
                               {"moved_aside", aside}})
                  << "\n";
        return;
    }
    if (!scan.damaged_lines.empty()) {
        std::cout << "damaged: line";
        for (int n : scan.damaged_lines) std::cout << " " << n;
        std::cout
            << " (the library moves the journal aside at its next call and starts a new one)\n";
    }
    if (scan.cut_tail) std::cout << "the last record was cut by a crash: it is left out\n";
    for (const auto& a : aside)
        std::cout << "moved aside earlier: " << a << " (damaged; read it by hand)\n";
}

// Appends "J1 done id=ID how=dropped" under the exclusive lock; as the
// library does, a crash's cut tail is cut off first, and a journal with
// nothing left open is cut to nothing.
int Drop(const std::string& name, const std::string& id_text)
{
    if (!IsDigits(id_text) || id_text.size() > 10) {
        std::cerr << "ledro-pos: --drop takes an entry id (the number 'ledro-pos pending' shows)\n";
        return 64;
    }
    JournalScan scan;
    int fd = OpenLocked(name, O_RDWR | O_APPEND, LOCK_EX, &scan);
    if (fd < 0) {
        std::cerr << "ledro-pos: journal " << name << ": "
                  << (!scan.regular        ? "not a regular file"
                      : scan.error.empty() ? "no such file"
                                           : scan.error)
                  << "\n";
        return kExitNoInput;
    }
    Fold(fd, &scan);
    const unsigned long id = std::stoul(id_text);
    bool open = false;
    for (const auto& e : scan.entries) open = open || e.id == id;
    int rc = 0;
    if (!scan.error.empty() || !scan.damaged_lines.empty()) {
        std::cerr << "ledro-pos: journal " << name << " is damaged: nothing changed\n";
        rc = kExitDataErr;
    } else if (!open) {
        std::cerr << "ledro-pos: journal " << name << " has no open entry " << id_text << "\n";
        rc = kExitDataErr;
    } else {
        std::string line = "J1 done id=" + id_text + " how=dropped ";
        char crc[16];
        std::snprintf(crc, sizeof crc, "#%08X\n", Crc32(line));
        line += crc;
        bool ok;
        if (scan.entries.size() == 1) {
            ok = ftruncate(fd, 0) == 0;  // nothing left open: no card number stays behind
        } else {
            ok = !scan.cut_tail || ftruncate(fd, scan.good_end) == 0;
            for (size_t at = 0; ok && at < line.size();) {
                ssize_t n = write(fd, line.data() + at, line.size() - at);
                if (n < 0 && errno == EINTR) continue;
                ok = n > 0;
                if (ok) at += static_cast<size_t>(n);
            }
            if (!ok) (void)ftruncate(fd, scan.good_end);
        }
        ok = ok && fsync(fd) == 0;
        if (ok) {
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

JournalScan ScanJournal(const std::string& path, bool wait)
{
    JournalScan scan;
    int fd = OpenLocked(path, O_RDONLY, wait ? LOCK_SH : LOCK_SH | LOCK_NB, &scan);
    if (fd < 0) return scan;
    Fold(fd, &scan);
    close(fd);
    return scan;
}

std::vector<std::string> DamagedBeside(const std::string& path)
{
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    const fs::path p(path);
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    const std::string prefix = p.filename().string() + ".damaged-";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(it->path().string());
    std::sort(found.begin(), found.end());
    return found;
}

std::string JournalSetting(Ledro& ledro)
{
    auto get = ledro.fn<int(const char*, const char*, char*, char*, int, char*)>(
        "_Z23GetPrivateProfileStringPKcS0_PcS1_iS1_");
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
        // Any call that talks to the host sends every due entry first.
        char dest[513] = {};
        balance = ledro.handle(LEDRO_OP_BALANCE_NOPIN, dest, 0, nullptr);
    }
    JournalScan scan = ScanJournal(name, true);
    if (!scan.regular || !scan.error.empty()) {
        std::cerr
            << "ledro-pos: journal " << name << ": "
            << (!scan.regular
                    ? "not a regular file (the library refuses every purchase, void and refund)"
                    : scan.error)
            << "\n";
        return kExitNoInput;
    }
    const std::vector<std::string> aside = DamagedBeside(name);
    if (!o.json) {
        if (o.send)
            std::cout << "sent: a balance inquiry (result " << balance << " " << ResultName(balance)
                      << "), each due entry before it\n";
        std::cout << "journal " << name << ": " << scan.entries.size() << " entr"
                  << (scan.entries.size() == 1 ? "y" : "ies") << " waiting"
                  << (scan.entries.empty() ? "" : " (ID, what, and what is known)") << "\n";
    }
    PrintEntries(name, scan, aside, o.json);
    return o.send && !scan.entries.empty() ? 1 : 0;
}

}  // namespace ledro::pos
