#include "tools/pos/logview.h"

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <istream>
#include <ostream>

#include "tools/pos/amount.h"
#include "tools/pos/iso_message.h"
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

void PrintLog(std::ostream& out, const std::vector<LogEntry>& entries)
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

}  // namespace ledro::pos
