// The library's write-ahead journal ([RECOVERY] Journal=FILE) read for
// people: what waits to be finished, `--drop ID` for an entry a person has
// settled by hand, `--send` to finish the rest now.  Card numbers are shown
// masked to their last four digits, always.
#pragma once

#include <string>
#include <vector>

namespace ledro::pos {

class Ledro;

// One open entry of the journal.
struct PendingEntry {
    unsigned long id = 0;
    std::string kind;  // "rev", "signin" or "settle"
    long op = 0;       // the operation code of the call that wrote it
    std::string term, trace, batch;
    long long amount_fen = 0;
    long long time = 0;  // seconds since 1970
    int tries = 0;
    std::string last;  // "-", "0", "1" or the response code's 4 hex digits
    std::string card;  // masked: "******0001"
    std::string orig;  // the trace a void names, the reference a refund names
};

// What reading the journal found.
struct JournalScan {
    bool exists = false;
    bool regular = true;  // false: exists, but not a regular file
    std::string error;    // cannot be opened or read
    std::vector<PendingEntry> entries;
    std::vector<int> damaged_lines;  // invalid records followed by valid ones (line numbers)
    bool cut_tail = false;           // a last record cut by a crash
    long long good_end = 0;          // the end of the last whole record
};

// Reads the journal at path under a shared flock; with wait false the lock
// is only tried (LOCK_NB) and the file read without it when a writer holds
// it.  Never creates, changes or blocks on a FIFO.
JournalScan ScanJournal(const std::string& path, bool wait);

// The "PATH.damaged-*" files beside the journal (full paths).
std::vector<std::string> DamagedBeside(const std::string& path);

// The journal's name as the library reads it from ./Ledro.ini; "" when off.
std::string JournalSetting(Ledro& ledro);

struct PendingOptions {
    std::string device, library;
    bool json = false;
    bool send = false;
    std::string drop;  // an entry id, or ""
};

// Exit status: 0; with --send 1 when entries are left; 66 when the journal
// cannot be read; 65 when --drop names no open entry or the journal is damaged.
int RunPending(const PendingOptions& o);

}  // namespace ledro::pos
