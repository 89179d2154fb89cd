#include "tools/pos/logview.h"

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <istream>
#include <ostream>

#include <map>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "tools/pos/amount.h"
#include "tools/pos/decode.h"
#include "tools/pos/iso_message.h"
#include "tools/pos/operations.h"
#include "tools/pos/text.h"

namespace ledro::pos {

namespace {

constexpr size_t kDumpHexStart = 5;  // columns 5-53 hold the hex bytes
// One past the last hex column, so 54 - 5 = 49 characters are read and whatever stands to their
// right is ignored.
constexpr size_t kDumpHexEnd = 54;

bool IsSeparator(const std::string& line)
{
    // Exactly 80 dashes. A shorter or longer rule is not taken as the border of a dump.
    return line.size() == 80 && line.find_first_not_of('-') == std::string::npos;
}

// Splits "[a][b][c]rest" into its bracketed parts and the rest.
std::vector<std::string> Brackets(const std::string& line, std::string* rest)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    // Stops after four parts, so a bracket that belongs to the message stays in the rest:
    // [a][b][c][d]respMsg[51] leaves respMsg[51]. A bracket that is never closed is left in the
    // rest too.
    while (pos < line.size() && line[pos] == '[' && parts.size() < 4) {
        size_t end = line.find(']', pos);
        if (end == std::string::npos) break;
        parts.push_back(line.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    *rest = line.substr(pos);
    return parts;
}

// Takes capital letters only; a lower-case digit gives -1 like any other character.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string DumpBytes(const std::string& line)
{
    std::string bytes;
    const std::string hex =
        line.substr(std::min(kDumpHexStart, line.size()), kDumpHexEnd - kDumpHexStart);
    for (size_t i = 0; i + 1 < hex.size(); ++i) {
        int hi = HexValue(hex[i]);
        int lo = HexValue(hex[i + 1]);
        if (hi >= 0 && lo >= 0) {
            bytes += static_cast<char>(hi * 16 + lo);
            ++i;
        }
    }
    return bytes;
}

}  // namespace

std::vector<LogEntry> ParseLog(std::istream& in)
{
    std::vector<LogEntry> entries;
    std::string line;
    while (std::getline(in, line)) {
        std::string rest;
        auto parts = Brackets(line, &rest);
        // Every kind of entry has at least three bracketed parts. Other lines, such as
        // continuation text, are dropped without an error.
        if (parts.size() < 3) continue;
        LogEntry e;
        e.time = parts[0];
        // Three parts followed by len= mark a dump. The length given there is not used: the size
        // reported later is the number of bytes actually read.
        if (parts.size() == 3 && rest.rfind("len=", 0) == 0) {
            // A hex dump: first line, separator, dump lines, separator.
            e.unit = parts[1];
            e.line = parts[2];
            e.is_dump = true;
            std::string dump_line;
            bool started = false;
            // Consumes the dump's lines from the same stream, so the outer loop goes on after the
            // closing separator. If the log ends inside a dump, the bytes read so far are kept.
            while (std::getline(in, dump_line)) {
                if (IsSeparator(dump_line)) {
                    if (started) break;
                    started = true;
                    continue;
                }
                e.dump += DumpBytes(dump_line);
            }
        } else if (parts.size() >= 4) {
            // Ordinary lines carry one part more than dumps, so unit and line number sit one place
            // further on. The second part is not kept.
            e.unit = parts[2];
            e.line = parts[3];
            e.message = rest;
        } else {
            continue;
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

std::string TodayLogFile()
{
    std::string dir;
    if (const char* p = std::getenv("LOG_FILE_PATH"); p && *p)
        dir = p;
    else
        dir = std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/log";
    char date[16];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(date, sizeof date, "%Y%m%d", &local);
    return dir + "/LedroDll.log." + date;
}

namespace {

// A log message for a terminal: control bytes written raw by an older
// library as "\xNN", GBK as UTF-8.
// A host's code the message names ("TXN Error respMsg[51]") gets its
// meaning.
std::string MessageText(const std::string& message)
{
    std::string text = GbkToUtf8(Visible(message));
    const std::string tag = "respMsg[";
    const size_t at = text.find(tag);
    if (at != std::string::npos && text.size() >= at + tag.size() + 3 &&
        text[at + tag.size() + 2] == ']')
        if (const std::string e = ResponseMeaning(text.substr(at + tag.size(), 2)); !e.empty())
            text.insert(at + tag.size() + 3, " (" + e + ")");
    return text;
}

std::string FieldNumbers(const std::vector<int>& numbers)
{
    std::string out;
    for (int n : numbers) out += (out.empty() ? "" : " ") + std::to_string(n);
    return out;
}

void PrintEntries(std::ostream& out, const std::vector<LogEntry>& entries)
{
    const std::string indent(26, ' ');
    for (const auto& e : entries) {
        const std::string clock = e.time.size() >= 19 ? e.time.substr(11) : e.time;
        const std::string where = e.unit + ":" + e.line;
        out << clock << "  " << std::left << std::setw(16) << where;
        if (!e.is_dump) {
            out << MessageText(e.message) << "\n";
            continue;
        }
        RequestView v = DecodeRequest(e.dump);
        out << "request, " << e.dump.size() << " bytes: " << RequestName(v);
        if (!v.original_trace.empty())
            out << " of trace " << v.original_trace << " (batch " << v.original_batch << ")";
        if (!v.original_reference.empty()) out << " of reference " << v.original_reference;
        out << "\n";
        if (!v.message_type.empty())
            out << indent << "MTI " << v.message_type << ", bitmap " << v.bitmap << ": fields "
                << FieldNumbers(v.flagged) << "\n";
        for (const IsoField& f : v.fields) {
            out << indent << std::right << std::setw(3) << f.number << " " << std::left
                << std::setw(25) << f.name << (f.value.empty() ? "(empty)" : f.value);
            if (!f.note.empty()) out << " (" << f.note << ")";
            out << "\n";
        }
        if (!v.error.empty()) out << indent << "    note: " << v.error << "\n";
    }
}

// The entry unit's two lines, exactly as the library writes them.
constexpr const char* kEntryUnit = "LedroDll";
// Both texts must match what the library writes, character for character. If either changed there,
// calls would no longer be opened or closed here.
constexpr const char* kBanner = "************ LedroDll begin ... ************";
constexpr const char* kEnd = "Ledro_Handle end: op=";

std::string TrimEnd(const std::string& text)
{
    // Removes blanks and the carriage return that getline leaves on a line ended by CR LF. Text
    // made of nothing else becomes empty.
    size_t end = text.find_last_not_of(" \r");
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

bool IsBanner(const LogEntry& e)
{
    return !e.is_dump && e.unit == kEntryUnit && TrimEnd(e.message) == kBanner;
}
bool IsEnd(const LogEntry& e)
{
    return !e.is_dump && e.unit == kEntryUnit && e.message.rfind(kEnd, 0) == 0;
}

// The outcome line's words after "Ledro_Handle end:".
void ParseEnd(const std::string& text, Call* c)
{
    std::istringstream in(text.substr(std::string("Ledro_Handle end:").size()));
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        std::string key = eq == std::string::npos ? "" : word.substr(0, eq);
        std::string value = eq == std::string::npos ? word : word.substr(eq + 1);
        if (key == "op")
            c->op = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "result")
            c->result = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
        else if (key == "resp")
            c->resp = value;
        else if (key == "trace")
            c->trace = value;
        else if (key == "ref")
            c->ref = value;
        else if (key.empty())
            c->result_name = value;
    }
    c->ended = true;
    c->refused = c->op == LEDRO_OP_SETTLE && c->result == 0 && !c->resp.empty() && c->resp != "00";
}

std::string Clock(const std::string& time)
{
    return time.size() >= 19 ? time.substr(11) : time;
}

// Plain words for the outcome.
std::string OutcomeText(const Call& c)
{
    if (!c.ended)
        return "no outcome line (the call did not finish, or the library does not write it)";
    std::string text = "result " + std::to_string(c.result) + " " + c.result_name;
    if (c.refused)
        text += ", but the host refused the settlement";
    else if (c.result >= 0 && c.result <= 7)
        text += " (" + ResultMeaning(c.result) + ")";
    if (!c.resp.empty()) {
        const std::string english = ResponseMeaning(c.resp);
        text += ", response " + c.resp + " (" +
                (english.empty() ? "not in the catalogue" : english) + ")";
    }
    if (!c.trace.empty()) text += ", trace " + c.trace;
    if (!c.ref.empty()) text += ", reference " + c.ref;
    if (c.result == ERROR_TXN_ERROR && CarriesAmount(c.op) && !c.sent)
        text += "; refused by the library itself, nothing sent (an amount of 0, or above 99999.99)";
    if (c.refused) text += "; the device started the next batch all the same";
    if (c.reversals) text += "; " + std::to_string(c.reversals) + " reversal(s) sent";
    if (c.result == ERROR_DOUBT_TXN)
        text += "; outcome unknown: follow the result-2 recipe before selling again";
    return text;
}

std::string CallName(const Call& c)
{
    // The operation code appears only in the outcome line, so an unfinished call has no better
    // name.
    if (!c.ended) return "call";
    return c.operation + " (op " + std::to_string(c.op) + ")";
}

// The code's name; a void/refund call is named by the request it sent.
std::string NameOf(const Call& c)
{
    // These codes serve both voids and refunds, so the first dump that decodes as one of the two
    // decides. PrintSummary sorts the money by the beginning of this name, so the words void and
    // refund must stay in front.
    std::string name = OperationName(c.op);
    if (c.op != LEDRO_OP_VOID_REFUND && c.op != LEDRO_OP_VOID_REFUND_NOPIN) return name;
    for (const LogEntry& e : c.entries)
        if (e.is_dump) {
            std::string sent = RequestName(DecodeRequest(e.dump));
            if (sent == "void" || sent == "refund")
                return sent + (c.op == LEDRO_OP_VOID_REFUND_NOPIN ? " (no PIN)" : "");
        }
    return name;
}

// The request names an operation code sends as its own.
bool OwnKind(long op, const std::string& name)
{
    switch (op) {
    case LEDRO_OP_PURCHASE:
    case LEDRO_OP_PURCHASE_NOPIN: return name == "purchase";
    case LEDRO_OP_VOID_REFUND:
    case LEDRO_OP_VOID_REFUND_NOPIN: return name == "void" || name == "refund";
    case LEDRO_OP_SETTLE: return name == "settlement";
    case LEDRO_OP_BALANCE:
    case LEDRO_OP_BALANCE_NOPIN: return name == "balance inquiry";
    default: return false;
    }
}

void OwnRequest(Call* c)
{
    for (auto e = c->entries.rbegin(); e != c->entries.rend(); ++e) {
        if (!e->is_dump) continue;
        const RequestView v = DecodeRequest(e->dump);
        if (IsReversal(v) || !OwnKind(c->op, RequestName(v))) continue;
        c->own_request = true;
        c->batch = v.batch_no;
        c->own_amount_fen = v.amount_fen;
        return;
    }
}

}  // namespace

void PrintLog(std::ostream& out, const std::vector<LogEntry>& entries)
{
    PrintEntries(out, entries);
}

std::vector<Call> GroupCalls(const std::vector<LogEntry>& entries)
{
    std::vector<Call> calls;
    Call* open = nullptr;
    for (const LogEntry& e : entries) {
        if (IsBanner(e)) {
            calls.emplace_back();
            open = &calls.back();
            open->time = e.time;
            continue;
        }
        if (!open) {  // lines before the first banner
            calls.emplace_back();
            open = &calls.back();
        }
        if (IsEnd(e)) {
            ParseEnd(e.message, open);
            open->operation = NameOf(*open);
            OwnRequest(open);
            open = nullptr;
            continue;
        }
        if (e.is_dump) {
            RequestView v = DecodeRequest(e.dump);
            if (!open->sent) {
                open->amount_fen = v.amount_fen;
                open->original_batch = v.original_batch;
                open->original_trace = v.original_trace;
                open->original_reference = v.original_reference;
            }
            if (IsReversal(v)) ++open->reversals;
            open->sent = true;
        }
        open->entries.push_back(e);
    }
    return calls;
}

void PrintCalls(std::ostream& out, const std::vector<Call>& calls)
{
    for (const Call& c : calls) {
        out << "\n== "
            << (c.time.empty() ? "before the first call" : Clock(c.time) + " " + CallName(c))
            << "\n";
        PrintEntries(out, c.entries);
        if (!c.time.empty()) out << "   outcome: " << OutcomeText(c) << "\n";
    }
}

namespace {

nlohmann::ordered_json RequestJson(const LogEntry& e)
{
    RequestView v = DecodeRequest(e.dump);
    nlohmann::ordered_json j = {
        {"time", e.time}, {"bytes", e.dump.size()}, {"name", RequestName(v)}};
    for (auto [key, value] :
         {std::pair{"message_type", &v.message_type}, std::pair{"bitmap", &v.bitmap},
          std::pair{"processing_code", &v.processing_code}, std::pair{"card_no", &v.card_no},
          std::pair{"trace_no", &v.trace_no}, std::pair{"terminal_id", &v.terminal_id},
          std::pair{"merchant_id", &v.merchant_id}, std::pair{"batch_no", &v.batch_no},
          std::pair{"original_batch", &v.original_batch},
          std::pair{"original_trace", &v.original_trace},
          std::pair{"original_reference", &v.original_reference}, std::pair{"mac", &v.mac},
          std::pair{"note", &v.error}})
        if (!value->empty()) j[key] = *value;
    if (v.amount_fen >= 0) j["amount_fen"] = v.amount_fen;
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const IsoField& f : v.fields) {
        nlohmann::ordered_json field = {{"number", f.number}, {"name", f.name}, {"value", f.value}};
        if (f.number == 4 && v.amount_fen >= 0) field["amount_fen"] = v.amount_fen;
        if (!f.note.empty()) field["note"] = f.note;
        fields.push_back(std::move(field));
    }
    j["fields"] = std::move(fields);
    return j;
}

}  // namespace

void PrintCallsJson(std::ostream& out, const std::vector<Call>& calls)
{
    for (const Call& c : calls) {
        nlohmann::ordered_json j = {{"time", c.time}, {"ended", c.ended}};
        if (c.ended) {
            j["op"] = c.op;
            j["operation"] = c.operation;
            j["result"] = c.result;
            j["result_name"] = c.result_name;
            if (!c.resp.empty()) {
                j["resp"] = c.resp;
                if (const std::string e = ResponseMeaning(c.resp); !e.empty())
                    j["resp_english"] = e;
            }
            if (!c.trace.empty()) j["trace"] = c.trace;
            if (!c.ref.empty()) j["ref"] = c.ref;
            if (c.op == LEDRO_OP_SETTLE) j["refused"] = c.refused;
            j["outcome"] = OutcomeText(c);
        }
        if (c.amount_fen >= 0) j["amount_fen"] = c.amount_fen;
        if (!c.original_trace.empty()) {
            j["original_batch"] = c.original_batch;
            j["original_trace"] = c.original_trace;
        }
        if (!c.original_reference.empty()) j["original_reference"] = c.original_reference;
        j["reversals"] = c.reversals;
        nlohmann::ordered_json requests = nlohmann::ordered_json::array(),
                               lines = nlohmann::ordered_json::array();
        for (const LogEntry& e : c.entries) {
            if (e.is_dump)
                requests.push_back(RequestJson(e));
            else
                lines.push_back({{"time", e.time},
                                 {"unit", e.unit},
                                 {"line", e.line},
                                 {"message", MessageText(e.message)}});
        }
        j["requests"] = std::move(requests);
        j["lines"] = std::move(lines);
        out << JsonText(j) << "\n";
    }
}

namespace {

bool IsPurchase(long op)
{
    return op == LEDRO_OP_PURCHASE || op == LEDRO_OP_PURCHASE_NOPIN;
}

}  // namespace

void PrintSummary(std::ostream& out, const std::vector<Call>& calls, bool json)
{
    struct Row {
        long count = 0;
        long long amount = 0;
        std::string name;
    };
    struct Key {
        long op;
        std::string operation;
        int result;
        bool operator<(const Key& k) const
        {
            return std::tie(op, operation, result) < std::tie(k.op, k.operation, k.result);
        }
    };
    struct Money {
        long count = 0;
        long long fen = 0;
        void add(long long amount)
        {
            ++count;
            if (amount > 0) fen += amount;
        }
    };
    std::map<Key, Row> rows;
    long unfinished = 0, ended = 0, reversals = 0, doubtful = 0, refused = 0;
    Money purchases, voids, refunds, reversed;
    for (const Call& c : calls) {
        if (c.time.empty()) continue;
        if (!c.ended) {
            ++unfinished;
            continue;
        }
        ++ended;
        // The call's own amount: a journal's replays go out first.
        const long long amount = c.own_request ? c.own_amount_fen : c.amount_fen;
        Row& r = rows[{c.op, c.refused ? "settlement (refused)" : c.operation, c.result}];
        ++r.count;
        r.name = c.result_name;
        if (amount > 0) r.amount += amount;
        reversals += c.reversals;
        doubtful += c.result == ERROR_DOUBT_TXN;
        refused += c.refused;
        const bool money = CarriesAmount(c.op);
        if (money && c.result == ERROR_TXN_FRRESH) reversed.add(amount);
        if (!money || c.result != ERROR_NONE) continue;
        if (IsPurchase(c.op))
            purchases.add(amount);
        else if (c.operation.rfind("void", 0) == 0)
            voids.add(amount);
        else if (c.operation.rfind("refund", 0) == 0)
            refunds.add(amount);
    }
    const long long net = purchases.fen - voids.fen - refunds.fen;
    if (json) {
        for (const auto& [key, r] : rows)
            out << JsonText({{"op", key.op},
                             {"operation", key.operation},
                             {"result", key.result},
                             {"result_name", r.name},
                             {"count", r.count},
                             {"amount_fen", r.amount}})
                << "\n";
        out << JsonText({{"calls", ended + unfinished},
                         {"with_outcome", ended},
                         {"unfinished", unfinished},
                         {"purchases", purchases.count},
                         {"gross_fen", purchases.fen},
                         {"voids", voids.count},
                         {"voids_fen", voids.fen},
                         {"refunds", refunds.count},
                         {"refunds_fen", refunds.fen},
                         {"net_fen", net},
                         {"reversed", reversed.count},
                         {"reversed_fen", reversed.fen},
                         {"reversals", reversals},
                         {"doubtful", doubtful},
                         {"refused_settlements", refused}})
            << "\n";
        return;
    }
    out << std::left << std::setw(22) << "operation" << std::setw(26) << "result" << std::right
        << std::setw(6) << "count" << std::setw(14) << "amount"
        << "\n";
    for (const auto& [key, r] : rows)
        out << std::left << std::setw(22) << key.operation << std::setw(26)
            << (std::to_string(key.result) + " " + r.name) << std::right << std::setw(6) << r.count
            << std::setw(14) << (r.amount ? FormatAmount(r.amount) : "-") << "\n";
    out << ended << " call(s) with an outcome";
    if (unfinished) out << ", " << unfinished << " without one";
    out << "\n";
    auto money = [&](const std::string& what, const Money& m) {
        out << std::left << std::setw(48) << what << std::right << std::setw(6) << m.count
            << std::setw(14) << FormatAmount(m.fen) << "\n";
    };
    money("gross: approved purchases", purchases);
    money("less approved voids", voids);
    money("less approved refunds", refunds);
    out << std::left << std::setw(54) << "net" << std::right << std::setw(14) << FormatAmount(net)
        << "\n";
    money("reversed purchases, voids, refunds (not booked)", reversed);
    out << reversals << " reversal(s) sent, " << doubtful << " doubtful call(s) (result 2), "
        << refused << " refused settlement(s)\n";
}

}  // namespace ledro::pos
