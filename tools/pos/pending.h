// The library's write-ahead journal ([RECOVERY] Journal=FILE) read for
// people: what waits to be finished, `--drop ID` for an entry a person has
// settled by hand, `--send` to finish the rest now.  Card numbers are shown
// masked to their last four digits, always.
#pragma once

#include <string>
#include <vector>

namespace ledro::pos {

class Ledro;

// One slot of the journal that holds something to finish, read with the
// library's own code (lib/txn/journal.cpp).
struct PendingEntry {
    unsigned long id = 0;  // lane * 3 + slot + 1: what --drop takes
    std::string kind;      // "rev", "signin", "settle" or "damaged"
    std::string slot;      // "money", "marker" or "parked" (a person's)
    long op = 0;           // the operation code of the call that wrote it
    std::string term, trace, batch;
    long long amount_fen = 0;
    long long time = 0;  // seconds since 1970
    int tries = 0;
    int refused = 0;    // readable refusals of the host
    std::string last;   // "-", "0", "1" or the response code's 4 hex digits
    std::string card;   // masked: "******0001"
    std::string orig;   // the trace a void names, the reference a refund names
    bool held = false;  // its call is still running (the lane's lock is held)
};

// The last call of a terminal that decided something about money.
struct DecidedCall {
    std::string term, trace, ref, card, how;
    long op = 0;
    int result = -1;
    long long amount_fen = 0, time = 0;
};

// What reading the journal found.
struct JournalScan {
    bool exists = false;
    std::string why;    // not a journal the library writes (it refuses money operations)
    std::string error;  // errno text, when any
    std::vector<PendingEntry> entries;
    std::vector<DecidedCall> decided;
    int bad_copies = 0;  // copies of slots that are not whole (the other one is read)
};

// Reads the journal at path read-only, never creating, changing, locking
// or blocking on it.
JournalScan ScanJournal(const std::string& path);

// The journal's name as the library reads it from ./Ledro.ini; "" when off.
std::string JournalSetting(Ledro& ledro);

struct PendingOptions {
    std::string device, library;
    bool json = false;
    bool send = false;
    std::string drop;  // an entry id, or ""
};

// Exit status: 0; with --send 1 when entries are left; 66 when the journal
// cannot be read; 65 when --drop names no open entry; 75 when the entry's
// call is still running.
int RunPending(const PendingOptions& o);

}  // namespace ledro::pos
