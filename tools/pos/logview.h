// A day's log file read back: log lines as they stand, and every hex-dumped
// request decoded field by field beside them.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ledro::pos {

struct LogEntry {
    std::string time;     // "2024-01-31 09:30:05"
    std::string unit;     // "postxn"
    std::string line;     // source line
    std::string message;  // the text, or "" for a dump
    bool is_dump = false;
    std::string dump;  // the dumped bytes
};

std::vector<LogEntry> ParseLog(std::istream& in);

// The day file for today: $LOG_FILE_PATH (or $HOME/log)/LedroDll.log.YYYYMMDD.
std::string TodayLogFile();

// Prints the entries for a person; GBK messages converted to UTF-8.
void PrintLog(std::ostream& out, const std::vector<LogEntry>& entries);

// One call of Ledro_Handle: from its banner line to its outcome line
// ("Ledro_Handle end: op=... result=... NAME[ resp=..][ trace=..][ ref=..]"),
// both written by the library's entry unit (LedroDll) in exactly that form:
// a line that merely contains those words (a logged host address or
// profile text) starts or ends nothing.
struct Call {
    std::string time;               // of the banner ("" for lines before any banner)
    std::vector<LogEntry> entries;  // between banner and outcome
    bool ended = false;             // the outcome line was found
    long op = 0;
    std::string operation;  // named by the code; void or refund by its request
    int result = 0;
    std::string result_name, resp, trace, ref;
    long long amount_fen = -1;  // of the first request sent, -1 without one
    // The call's own request (the last one it sent of its operation's kind;
    // a journal's replays go out before it): its batch number (field 60)
    // and amount, -1 without one.
    bool own_request = false;  // found in the log
    std::string batch;
    long long own_amount_fen = -1;
    bool sent = false;  // a request was dumped
    int reversals = 0;  // reversal requests dumped
    // The purchase a void or refund names, from its first request.
    std::string original_batch, original_trace, original_reference;
    // A settlement answered with a code other than 00: the library returns
    // 0 and the device starts the next batch all the same.
    bool refused = false;
};

std::vector<Call> GroupCalls(const std::vector<LogEntry>& entries);

// Each call as one block: its lines and decoded requests, then its outcome.
void PrintCalls(std::ostream& out, const std::vector<Call>& calls);
// The same, one JSON object per line.
void PrintCallsJson(std::ostream& out, const std::vector<Call>& calls);
// Count and amount per operation and result, then the day's money: gross
// (approved purchases), voids and refunds approved, net (gross less both),
// and the reversals, doubtful calls and refused settlements.
void PrintSummary(std::ostream& out, const std::vector<Call>& calls, bool json);

}  // namespace ledro::pos
