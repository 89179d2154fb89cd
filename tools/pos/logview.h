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
    std::string dump;     // the dumped bytes
};

std::vector<LogEntry> ParseLog(std::istream& in);

// The day file for today: $LOG_FILE_PATH (or $HOME/log)/LedroDll.log.YYYYMMDD.
std::string TodayLogFile();

// Prints the entries for a person; GBK messages converted to UTF-8.
void PrintLog(std::ostream& out, const std::vector<LogEntry>& entries);

}  // namespace ledro::pos
