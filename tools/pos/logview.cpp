#include "tools/pos/logview.h"

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <istream>
#include <ostream>

#include <map>
#include <sstream>
#include <tuple>

#include "tools/pos/amount.h"
#include "tools/pos/decode.h"
#include "tools/pos/iso_message.h"
#include "tools/pos/operations.h"
#include "tools/pos/text.h"

namespace ledro::pos {

namespace {

constexpr size_t kDumpHexStart = 5;   // columns 5-53 hold the hex bytes
constexpr size_t kDumpHexEnd = 54;

bool IsSeparator(const std::string& line)
{
    return line.size() == 80 && line.find_first_not_of('-') == std::string::npos;
}

// Splits "[a][b][c]rest" into its bracketed parts and the rest.
std::vector<std::string> Brackets(const std::string& line, std::string* rest)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < line.size() && line[pos] == '[' && parts.size() < 4) {
        size_t end = line.find(']', pos);
        if (end == std::string::npos) break;
        parts.push_back(line.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    *rest = line.substr(pos);
    return parts;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string DumpBytes(const std::string& line)
{
    std::string bytes;
    const std::string hex = line.substr(std::min(kDumpHexStart, line.size()),
                                        kDumpHexEnd - kDumpHexStart);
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
        if (parts.size() < 3) continue;
        LogEntry e;
        e.time = parts[0];
        if (parts.size() == 3 && rest.rfind("len=", 0) == 0) {
            // A hex dump: first line, separator, dump lines, separator.
            e.unit = parts[1];
            e.line = parts[2];
            e.is_dump = true;
            std::string dump_line;
            bool started = false;
            while (std::getline(in, dump_line)) {
                if (IsSeparator(dump_line)) {
                    if (started) break;
                    started = true;
                    continue;
                }
                e.dump += DumpBytes(dump_line);
            }
        } else if (parts.size() >= 4) {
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
    if (const char* p = std::getenv("LOG_FILE_PATH"); p && *p) dir = p;
    else dir = std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/log";
    char date[16];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(date, sizeof date, "%Y%m%d", &local);
    return dir + "/LedroDll.log." + date;
}

namespace {

void PrintEntries(std::ostream& out, const std::vector<LogEntry>& entries)
{
    for (const auto& e : entries) {
        const std::string clock = e.time.size() >= 19 ? e.time.substr(11) : e.time;
        const std::string where = e.unit + ":" + e.line;
        out << clock << "  " << std::left << std::setw(16) << where;
        if (!e.is_dump) {
            out << GbkToUtf8(e.message) << "\n";
            continue;
        }
        RequestView v = DecodeRequest(e.dump);
        out << "request, " << e.dump.size() << " bytes: " << RequestName(v) << "\n";
        auto row = [&](const char* name, const std::string& value) {
            if (!value.empty())
                out << std::string(26, ' ') << std::left << std::setw(17) << name << value << "\n";
        };
        row("message type", v.message_type);
        row("processing code", v.processing_code);
        row("card number", v.card_no);
        row("trace number", v.trace_no);
        if (!v.amount_fen.empty()) {
            long fen = std::strtol(v.amount_fen.c_str(), nullptr, 10);
            row("amount", v.amount_fen + " (" + FormatAmount(fen) + ")");
        }
        row("terminal id", v.terminal_id);
        row("merchant id", v.merchant_id);
        row("batch number", v.batch_no);
        row("MAC", v.mac);
        if (!v.error.empty()) row("note", v.error);
    }
}


constexpr const char* kBanner = "LedroDll begin";
constexpr const char* kEnd = "Ledro_Handle end:";

// The outcome line's words after "Ledro_Handle end:".
void ParseEnd(const std::string& text, Call* c)
{
    std::istringstream in(text.substr(std::string(kEnd).size()));
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        std::string key = eq == std::string::npos ? "" : word.substr(0, eq);
        std::string value = eq == std::string::npos ? word : word.substr(eq + 1);
        if (key == "op") c->op = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "result") c->result = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
        else if (key == "resp") c->resp = value;
        else if (key == "trace") c->trace = value;
        else if (key == "ref") c->ref = value;
        else if (key.empty()) c->result_name = value;
    }
    c->ended = true;
}

std::string Clock(const std::string& time) { return time.size() >= 19 ? time.substr(11) : time; }

// Plain words for the outcome.
std::string OutcomeText(const Call& c)
{
    if (!c.ended) return "no outcome line (the call did not finish, or the library does not write it)";
    std::string text = "result " + std::to_string(c.result) + " " + c.result_name;
    if (c.result >= 0 && c.result <= 7) text += " (" + ResultMeaning(c.result) + ")";
    if (!c.resp.empty()) text += ", response " + c.resp;
    if (!c.trace.empty()) text += ", trace " + c.trace;
    if (!c.ref.empty()) text += ", reference " + c.ref;
    if (c.result == ERROR_TXN_ERROR && CarriesAmount(c.op) && !c.sent)
        text += "; refused by the library itself, nothing sent (an amount of 0, or above 99999.99)";
    return text;
}

std::string CallName(const Call& c)
{
    if (!c.ended) return "call";
    return c.operation + " (op " + std::to_string(c.op) + ")";
}

// The code's name; a void/refund call is named by the request it sent.
std::string NameOf(const Call& c)
{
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

}  // namespace

void PrintLog(std::ostream& out, const std::vector<LogEntry>& entries) { PrintEntries(out, entries); }

std::vector<Call> GroupCalls(const std::vector<LogEntry>& entries)
{
    std::vector<Call> calls;
    Call* open = nullptr;
    for (const LogEntry& e : entries) {
        if (!e.is_dump && e.message.find(kBanner) != std::string::npos) {
            calls.emplace_back();
            open = &calls.back();
            open->time = e.time;
            continue;
        }
        if (!open) {  // lines before the first banner
            calls.emplace_back();
            open = &calls.back();
        }
        if (!e.is_dump && e.message.rfind(kEnd, 0) == 0) {
            ParseEnd(e.message, open);
            open->operation = NameOf(*open);
            open = nullptr;
            continue;
        }
        if (e.is_dump) {
            RequestView v = DecodeRequest(e.dump);
            if (!open->sent && !v.amount_fen.empty())
                open->amount_fen = std::strtol(v.amount_fen.c_str(), nullptr, 10);
            open->sent = true;
        }
        open->entries.push_back(e);
    }
    return calls;
}

void PrintCalls(std::ostream& out, const std::vector<Call>& calls)
{
    for (const Call& c : calls) {
        out << "\n== " << (c.time.empty() ? "before the first call" : Clock(c.time) + " " + CallName(c))
            << "\n";
        PrintEntries(out, c.entries);
        if (!c.time.empty()) out << "   outcome: " << OutcomeText(c) << "\n";
    }
}

void PrintCallsJson(std::ostream& out, const std::vector<Call>& calls)
{
    for (const Call& c : calls) {
        out << "{\"time\":" << JsonString(c.time) << ",\"ended\":" << (c.ended ? "true" : "false");
        if (c.ended) {
            out << ",\"op\":" << c.op << ",\"operation\":" << JsonString(c.operation)
                << ",\"result\":" << c.result << ",\"result_name\":" << JsonString(c.result_name);
            if (!c.resp.empty()) out << ",\"resp\":" << JsonString(c.resp);
            if (!c.trace.empty()) out << ",\"trace\":" << JsonString(c.trace);
            if (!c.ref.empty()) out << ",\"ref\":" << JsonString(c.ref);
            out << ",\"outcome\":" << JsonString(OutcomeText(c));
        }
        if (c.amount_fen >= 0) out << ",\"amount_fen\":" << c.amount_fen;
        out << ",\"requests\":[";
        bool first = true;
        for (const LogEntry& e : c.entries) {
            if (!e.is_dump) continue;
            RequestView v = DecodeRequest(e.dump);
            out << (first ? "" : ",") << "{\"time\":" << JsonString(e.time) << ",\"bytes\":" << e.dump.size()
                << ",\"name\":" << JsonString(RequestName(v));
            for (auto [key, value] : {std::pair{"message_type", &v.message_type},
                                      std::pair{"processing_code", &v.processing_code},
                                      std::pair{"card_no", &v.card_no}, std::pair{"trace_no", &v.trace_no},
                                      std::pair{"amount_fen", &v.amount_fen},
                                      std::pair{"terminal_id", &v.terminal_id},
                                      std::pair{"merchant_id", &v.merchant_id},
                                      std::pair{"batch_no", &v.batch_no}, std::pair{"mac", &v.mac},
                                      std::pair{"note", &v.error}})
                if (!value->empty()) out << "," << JsonString(key) << ":" << JsonString(*value);
            out << "}";
            first = false;
        }
        out << "],\"lines\":[";
        first = true;
        for (const LogEntry& e : c.entries) {
            if (e.is_dump) continue;
            out << (first ? "" : ",") << "{\"time\":" << JsonString(e.time) << ",\"unit\":" << JsonString(e.unit)
                << ",\"line\":" << JsonString(e.line) << ",\"message\":" << JsonString(GbkToUtf8(e.message))
                << "}";
            first = false;
        }
        out << "]}\n";
    }
}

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
    std::map<Key, Row> rows;
    long unfinished = 0;
    for (const Call& c : calls) {
        if (c.time.empty()) continue;
        if (!c.ended) {
            ++unfinished;
            continue;
        }
        Row& r = rows[{c.op, c.operation, c.result}];
        ++r.count;
        r.name = c.result_name;
        if (c.amount_fen > 0) r.amount += c.amount_fen;
    }
    if (json) {
        for (const auto& [key, r] : rows)
            out << "{\"op\":" << key.op << ",\"operation\":" << JsonString(key.operation)
                << ",\"result\":" << key.result << ",\"result_name\":" << JsonString(r.name)
                << ",\"count\":" << r.count << ",\"amount_fen\":" << r.amount << "}\n";
        long ended = 0;
        for (const auto& [key, r] : rows) ended += r.count;
        out << "{\"calls\":" << ended + unfinished << ",\"with_outcome\":" << ended
            << ",\"unfinished\":" << unfinished << "}\n";
        return;
    }
    out << std::left << std::setw(22) << "operation" << std::setw(26) << "result" << std::right
        << std::setw(6) << "count" << std::setw(14) << "amount" << "\n";
    long total = 0;
    for (const auto& [key, r] : rows) {
        out << std::left << std::setw(22) << key.operation << std::setw(26)
            << (std::to_string(key.result) + " " + r.name) << std::right << std::setw(6) << r.count
            << std::setw(14) << (r.amount ? FormatAmount(static_cast<long>(r.amount)) : "-") << "\n";
        total += r.count;
    }
    out << total << " call(s) with an outcome";
    if (unfinished) out << ", " << unfinished << " without one";
    out << "\n";
}

}  // namespace ledro::pos
