// ledro-pos: a command-line cash register.  It loads a device library (the
// soft terminal by default) with RTLD_GLOBAL and then libLedroDll.so, as a
// cash-register application does, and runs one operation per invocation.
// Besides the operations: the log viewer, the soft terminal's provisioning,
// a sandbox folder with a running card host, and a check of the setup.
//
// Exit codes: an operation's result number (3 for a settlement the host
// refused, for which the library returns 0, or whose totals differ from the
// register's); for the tool's own failures the sysexits values 64 (usage),
// 66 (no input), 69 (unavailable), 70 (software), 75 (a settlement not sent).
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/pos/advice.h"
#include "tools/pos/amount.h"
#include "tools/pos/decode.h"
#include "tools/pos/doctor.h"
#include "tools/pos/exit_codes.h"
#include "tools/pos/library.h"
#include "tools/pos/load.h"
#include "tools/pos/logview.h"
#include "tools/pos/operations.h"
#include "tools/pos/pending.h"
#include "tools/pos/sandbox.h"
#include "tools/pos/terminal.h"
#include "tools/pos/text.h"
#include "ledro/version.h"

namespace ledro::pos {
namespace {

// Size of the answer buffer given to the library's call. RunOperation declares it one byte longer
// and zeroes it, so an answer that fills all 512 bytes still ends in a NUL.
constexpr size_t kDestSize = 512;

using Json = nlohmann::ordered_json;

// ParseArguments fills this through the store functions of kOptions, and the command handlers read
// it. positional[0] is the command word itself, so "void 000123" gives a size of 2 and its
// argument is positional[1]. The optional fields let a handler tell an option that was left out
// from one given with an empty value.
struct Options {
    std::string device;
    std::string library;
    bool json = false;
    bool raw = false;
    bool help = false;
    bool no_pin = false;
    bool today = false;
    bool summary = false;
    bool start = false;
    bool stop = false;
    bool sign_in = false;  // doctor --sign-in (--no-sign-in: the default, kept for old scripts)
    bool no_sign_in = false;
    bool show_card = false;
    bool keep = false;
    bool force = false;  // settle: also an empty batch after a refused one
    bool send = false;
    std::optional<std::string> drop;
    std::optional<std::string> lanes, calls;
    std::optional<std::string> amount, totals, pos_id, batch, master_key, response;
    std::vector<std::string> positional;
    // Kept apart from the values so that Run can see that an option was given without knowing its
    // field or its default. ParseArguments sizes it to kOptionCount before it parses, and Run
    // relies on that size.
    std::vector<bool> given;  // by row of kOptions
};

// One option: its name, whether it takes a value (and the value's name in
// help), where it is stored, and for options of some commands only the
// name "does not apply" uses for it (options of one group sit together).
// The commands list what they take.
struct OptionInfo {
    // Stands here without the leading "--", which ParseArguments and OptionWord add. The same
    // spelling has to be used in a command's options list, because Takes and FindOption compare
    // whole names.
    const char* name;
    bool value;
    const char* group;  // nullptr: an option of every command
    // Called with nullptr for an option without a value. For the others the pointer is to a
    // temporary string that is gone after the call, so a store function has to copy the text, as
    // the assignments to std::string do.
    void (*store)(Options&, const char* value);
    const char* arg;   // the value's name in help ("" for none)
    const char* help;  // one line for the command's --help
};

// clang-format off
const OptionInfo kOptions[] = {
    { "no-pin", false, "--no-pin", [](Options& o, const char*) { o.no_pin = true; },
      "", "without PIN entry: the operation's 7-code (71025, 71105, 76105)" },
    { "amount", true, "--amount", [](Options& o, const char* v) { o.amount = v; },
      "AMOUNT", "the amount to void or refund, in yuan (12.34)" },
    { "totals", true, "--totals", [](Options& o, const char* v) { o.totals = v; },
      "AMT1,COUNT1,AMT2,COUNT2",
      "the register's totals: purchases and voids/refunds, amounts in yuan, counts up to 9999; "
      "compared with the totals in the host's answer" },
    { "today", false, "--today/--summary", [](Options& o, const char*) { o.today = true; },
      "", "today's log file in $LOG_FILE_PATH (the default)" },
    { "summary", false, "--today/--summary", [](Options& o, const char*) { o.summary = true; },
      "", "the day's totals: count and amount per operation and result, gross, voids, refunds, net" },
    { "start", false, "--start/--stop", [](Options& o, const char*) { o.start = true; },
      "", "check a sandbox folder made before and start its card host again" },
    { "stop", false, "--start/--stop", [](Options& o, const char*) { o.stop = true; },
      "", "stop the card host this folder started (without DIR: the current folder)" },
    { "send", false, "--send/--drop", [](Options& o, const char*) { o.send = true; },
      "", "finish the entries now through one no-PIN balance inquiry, then list what is left" },
    { "drop", true, "--send/--drop", [](Options& o, const char* v) { o.drop = v; },
      "ID", "take out the entry ID once a person has settled it with the acquirer" },
    { "sign-in", false, "--sign-in/--no-sign-in", [](Options& o, const char*) { o.sign_in = true; },
      "", "also sign in for real (uses a trace number) and check the keys" },
    { "no-sign-in", false, "--sign-in/--no-sign-in",
      [](Options& o, const char*) { o.no_sign_in = true; },
      "", "change nothing (the default; kept for old scripts)" },
    { "lanes", true, "--lanes/--calls/--keep", [](Options& o, const char* v) { o.lanes = v; },
      "N", "register processes, 1 to 1000, each with its own terminal" },
    { "calls", true, "--lanes/--calls/--keep", [](Options& o, const char* v) { o.calls = v; },
      "M", "purchases per lane, 1 to 100000" },
    { "keep", false, "--lanes/--calls/--keep", [](Options& o, const char*) { o.keep = true; },
      "", "keep the run's folder (lane logs, the host's ledger) and print its name" },
    { "pos-id", true, "--pos-id/--batch/--master-key", [](Options& o, const char* v) { o.pos_id = v; },
      "ID", "the 8-digit terminal id" },
    { "batch", true, "--pos-id/--batch/--master-key", [](Options& o, const char* v) { o.batch = v; },
      "N", "the batch number, 1 to 999999 (default 1)" },
    { "master-key", true, "--pos-id/--batch/--master-key",
      [](Options& o, const char* v) { o.master_key = v; },
      "HEX16", "the terminal master key it shares with the card host, 16 hex characters" },
    { "show-card", false, "--show-card", [](Options& o, const char*) { o.show_card = true; },
      "", "show the card number whole (by default all but its last four digits are *)" },
    { "response", true, "--response", [](Options& o, const char* v) { o.response = v; },
      "CODE", "a host's two-character response code (51) instead of a result number" },
    { "raw", false, "--raw", [](Options& o, const char*) { o.raw = true; },
      "", "also show the result text's bytes in hex (the card number masked)" },
    { "force", false, "--force", [](Options& o, const char*) { o.force = true; },
      "", "settle an empty batch even though the host refused the one before it" },
    { "device", true, nullptr, [](Options& o, const char* v) { o.device = v; },
      "PATH", "the device library to load instead of the soft terminal" },
    { "lib", true, nullptr, [](Options& o, const char* v) { o.library = v; },
      "PATH", "the payment library to load instead of libLedroDll.so" },
    { "json", false, nullptr, [](Options& o, const char*) { o.json = true; },
      "", "JSON for scripts, one object a line" },
    { "help", false, nullptr, [](Options& o, const char*) { o.help = true; },
      "", "this help" },
};
// clang-format on
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

// The environment variables a command's help names.
struct EnvInfo {
    const char* name;
    const char* help;
};
// clang-format off
const EnvInfo kEnvironment[] = {
    { "LOG_FILE_PATH", "the library's log folder (default $HOME/log, which must exist)" },
    { "HOME", "the default log folder $HOME/log" },
    { "LEDRO_TERM_DIR", "the soft terminal's folder: softterm.conf, softterm.state (default: the current folder)" },
    { "TMPDIR", "where the run's folder is made (default /tmp)" },
    { "PATH", "where ledro-hostsim is looked for when it is not beside ledro-pos" },
};
// clang-format on

const EnvInfo* FindEnv(const std::string& name)
{
    // Gives a pointer into the static table, or nullptr for a name without a row. Both help
    // printers dereference the result at once, so a variable named by a command in kCommands needs
    // its row in kEnvironment.
    for (const auto& e : kEnvironment)
        if (name == e.name) return &e;
    return nullptr;
}

// One line of a command's "exit status" help. These tables are only shown: the real status is what
// the handler returns, so a change of a return value has to be made in both places.
struct ExitInfo {
    int code;
    const char* meaning;
};

// The exit statuses of the commands that run one operation: its result.
const std::vector<ExitInfo> kOperationExits = {
    {0, "success"},
    {1, "transaction reversed"},
    {2, "doubtful: the outcome is unknown (see 'next step')"},
    {3, "refused by the host or the library"},
    {4, "request not sent"},
    {5, "device, card or PIN failure"},
    {6, "bad parameter"},
    {7, "no answer from the host"},
    {64, "usage error"},
    {69, "the device library or libLedroDll.so cannot be loaded"},
};

// Declared first because the two types need each other: Handler takes a CommandInfo, and
// CommandInfo holds a Handler.
struct CommandInfo;
using Handler = int (*)(const CommandInfo&, const Options&);

// One row per command. Run finds the row by name, checks the given options against it and calls
// run; the other fields feed the help. args and units are "" when there is nothing to say, not
// nullptr, since they are appended to a string or dereferenced without a test.
struct CommandInfo {
    const char* name;
    long op;  // the operation code it runs (0: none); with --no-pin the 7-code
    // 0 means there is no separate code without PIN entry, and RunOperation then stays with op.
    long no_pin_op;
    const char* args;
    const char* help;
    // Each name must have a row in kOptions: HelpOptions passes on what FindOption returns and the
    // printers dereference it. Options with a null group are not listed here, since they belong to
    // every command.
    std::vector<const char*> options;  // the command's own options (kOptions names)
    Handler run;
    // For the command's --help and its manual page entry:
    const char* units;                     // "" when it takes and shows no amount
    std::vector<const char*> environment;  // kEnvironment names
    const char* example;
    std::vector<ExitInfo> exits;
};

// The handlers are declared ahead because kCommands stores their addresses, while their bodies
// come after the helpers further down.
int RunOperation(const CommandInfo& c, const Options& o);
int RunErrorText(const CommandInfo& c, const Options& o);
int RunLog(const CommandInfo& c, const Options& o);
int RunTerminal(const CommandInfo& c, const Options& o);
int RunSandbox(const CommandInfo& c, const Options& o);
int RunLoadCommand(const CommandInfo& c, const Options& o);
int RunPendingCommand(const CommandInfo& c, const Options& o);
int RunDoctorCommand(const CommandInfo& c, const Options& o);

// What an operation's library call reads besides its arguments.
const std::vector<const char*> kLibraryEnv = {"LOG_FILE_PATH", "HOME", "LEDRO_TERM_DIR"};

// clang-format off
const CommandInfo kCommands[] = {
    { "sign-in",
      LEDRO_OP_SIGN_IN,
      0,
      "",
      "Sign the terminal in and load the working keys (operation 6215).",
      { "raw" },
      RunOperation,
      "",
      kLibraryEnv,
      "ledro-pos sign-in",
      kOperationExits },
    { "sign-off",
      LEDRO_OP_SIGN_OFF,
      0,
      "",
      "Sign the terminal off (operation 6225).",
      { "raw" },
      RunOperation,
      "",
      kLibraryEnv,
      "ledro-pos sign-off",
      kOperationExits },
    { "balance",
      LEDRO_OP_BALANCE,
      LEDRO_OP_BALANCE_NOPIN,
      "[--no-pin]",
      "Ask the card's balance (operation 1025; --no-pin: 71025, without PIN entry).",
      { "no-pin", "raw" },
      RunOperation,
      "the balance is shown in fen, with yuan beside it; JSON gives fen",
      kLibraryEnv,
      "ledro-pos balance --no-pin",
      kOperationExits },
    { "purchase",
      LEDRO_OP_PURCHASE,
      LEDRO_OP_PURCHASE_NOPIN,
      "AMOUNT [--no-pin] [--show-card]",
      "Take a purchase of AMOUNT (operation 1105; --no-pin: 71105).  A purchase whose answer is "
      "lost is reversed at once by the library.",
      { "no-pin", "show-card", "raw" },
      RunOperation,
      "AMOUNT in yuan with at most two decimals, 0.01 to 99999.99 (12.34 is 1234 fen); the "
      "record's amount_fen and balances are fen, with yuan beside them; JSON gives fen",
      kLibraryEnv,
      "ledro-pos purchase 12.34",
      kOperationExits },
    { "void",
      LEDRO_OP_VOID_REFUND,
      LEDRO_OP_VOID_REFUND_NOPIN,
      "TRACE --amount AMOUNT [--no-pin] [--show-card]",
      "Void the purchase with the 6-digit trace number TRACE (operation 6105; --no-pin: 76105).",
      { "no-pin", "amount", "show-card", "raw" },
      RunOperation,
      "AMOUNT in yuan, as the purchase was (12.34); the record's amounts are fen; JSON gives fen",
      kLibraryEnv,
      "ledro-pos void 000123 --amount 12.34",
      kOperationExits },
    { "refund",
      LEDRO_OP_VOID_REFUND,
      LEDRO_OP_VOID_REFUND_NOPIN,
      "REFNO --amount AMOUNT [--no-pin] [--show-card]",
      "Refund the purchase with the 12-character reference number REFNO (operation 6105; "
      "GRTuiHuo=1 in Ledro.ini).",
      { "no-pin", "amount", "show-card", "raw" },
      RunOperation,
      "AMOUNT in yuan (12.34), at most what is left of the purchase; the record's amounts are "
      "fen; JSON gives fen",
      kLibraryEnv,
      "ledro-pos refund 007696000001 --amount 5.00",
      kOperationExits },
    { "settle",
      LEDRO_OP_SETTLE,
      0,
      "[--totals AMT1,COUNT1,AMT2,COUNT2|log] [--force]",
      "Settle the batch and start the next one (operation 6231). The request's field 48 always "
      "carries zeros: the library never sends the register's totals. --totals compares them, "
      "given or counted from the logs (log), with the totals in the host's answer and prints "
      "any difference: exit 3 when they differ. An empty batch after a refused settlement is "
      "settled only with --force.",
      { "totals", "force", "raw" },
      RunOperation,
      "--totals amounts in yuan (1234.50), counts of calls; the host's totals are shown in fen, "
      "with yuan beside them; JSON gives fen",
      kLibraryEnv,
      "ledro-pos settle --totals 1234.50,12,20.00,1",
      { {0, "settled"},
        {3, "the host refused the settlement (the device started the next batch all the same), "
            "or, with --totals, the host's totals differ from the register's"},
        {4, "request not sent"},
        {5, "device failure"},
        {7, "no answer from the host (the batch is kept)"},
        {64, "usage error"},
        {69, "the device library or libLedroDll.so cannot be loaded"},
        {75, "not sent: an empty batch right after a refused settlement (--force settles it)"} } },
    { "card-sn",
      LEDRO_OP_CARD_SN,
      0,
      "",
      "Read the card's serial number (operation 3000); a failure exits with the device "
      "library's own status.",
      { "raw" },
      RunOperation,
      "",
      { "LEDRO_TERM_DIR" },
      "ledro-pos card-sn",
      { {0, "read"},
        {64, "usage error"},
        {69, "the device library or libLedroDll.so cannot be loaded"} } },
    { "error-text",
      0,
      0,
      "RESULT | --response CODE",
      "Show the catalogue text of a result number 0-7 or a host response code, translated; for a "
      "result number also what the result means.",
      { "response" },
      RunErrorText,
      "",
      {},
      "ledro-pos error-text --response 51",
      { {0, "shown"},
        {64, "not a result number 0-7 or a response code of the catalogue"},
        {69, "libLedroDll.so cannot be loaded"} } },
    { "log",
      0,
      0,
      "[FILE|--today] [--summary]",
      "Show a day's log, one block per call: requests as ISO 8583 fields, then the outcome.",
      { "today", "summary" },
      RunLog,
      "field 4 and the outcome's amounts in fen, with yuan beside them; --summary totals in yuan; "
      "JSON gives fen",
      { "LOG_FILE_PATH", "HOME" },
      "ledro-pos log --today --summary",
      { {0, "shown"}, {64, "usage error"}, {66, "the log file cannot be opened"} } },
    { "terminal",
      0,
      0,
      "init --pos-id ID [--batch N] [--master-key HEX16] | show [--show-card]",
      "Provision the soft terminal, or show its record, key check values and card.",
      { "pos-id", "batch", "master-key", "show-card" },
      RunTerminal,
      "",
      { "LEDRO_TERM_DIR" },
      "ledro-pos terminal init --pos-id 12345678 --master-key 0123456789ABCDEF",
      { {0, "done"},
        {64, "usage error"},
        {66, "the terminal's files cannot be read"},
        {73, "the terminal's files cannot be written"} } },
    { "sandbox",
      0,
      0,
      "[DIR] | --start [DIR] | --stop [DIR]",
      "Make a working folder with a running card host and a ready terminal (default $HOME/ledro-sandbox); "
      "--start checks a sandbox folder made before (the same default) and starts its host again; "
      "--stop stops its host (without DIR: the current folder).",
      { "start", "stop" },
      RunSandbox,
      "",
      { "HOME", "PATH" },
      "ledro-pos sandbox --start ~/ledro-sandbox",
      { {0, "ready, started or stopped"},
        {64, "usage error"},
        {65, "--start: the folder is not a sandbox ledro-pos made, or its files are damaged"},
        {66, "--start, --stop: no such folder, or no card host of its own"},
        {69, "ledro-hostsim cannot be found or did not start"},
        {70, "the card host did not go after SIGTERM"},
        {73, "the folder exists already (use --start), or cannot be made"} } },
    { "load",
      0,
      0,
      "--lanes N --calls M [--keep]",
      "Run N register processes against one card host, M purchases each: calls per second, latency, "
      "ledger check, and the sync time of the folder's disk.  On a terminal it shows its progress.",
      { "lanes", "calls", "keep" },
      RunLoadCommand,
      "purchases of 0.01 to 0.99 yuan; latency in milliseconds; the ledger in yuan; JSON gives fen",
      { "TMPDIR", "PATH" },
      "ledro-pos load --lanes 4 --calls 500",
      { {0, "every lane ran and the money told is the money booked"},
        {1, "a lane failed, or the ledger does not agree"},
        {64, "usage error"},
        {69, "ledro-hostsim cannot be found or did not start"},
        {73, "the run's folder cannot be made"},
        {130, "interrupted (the lanes and the host are stopped)"} } },
    { "pending",
      0,
      0,
      "[--send | --drop ID]",
      "List the journal's unfinished entries (card numbers masked); --send finishes them now through one no-PIN "
      "balance inquiry; --drop ID takes out an entry a person has settled.",
      { "send", "drop" },
      RunPendingCommand,
      "amounts in yuan; JSON gives amount_fen",
      kLibraryEnv,
      "ledro-pos pending --send",
      { {0, "listed (with --send: nothing is left)"},
        {1, "--send: entries are left"},
        {64, "usage error"},
        {65, "--drop: the slot holds nothing, or the journal is damaged"},
        {66, "no readable Ledro.ini here, or the journal cannot be read"},
        {69, "libLedroDll.so cannot be loaded"},
        {75, "--drop: the entry's call is still running"} } },
    { "doctor",
      0,
      0,
      "[--sign-in]",
      "Check what the library will meet at the next call, changing nothing (exit 0: no FAIL); --sign-in signs in "
      "for real and checks the keys.",
      { "sign-in", "no-sign-in" },
      RunDoctorCommand,
      "",
      kLibraryEnv,
      "ledro-pos doctor --sign-in",
      { {0, "no check failed (warnings allowed)"}, {1, "a check failed"}, {64, "usage error"} } },
};
// clang-format on

const CommandInfo* FindCommand(const std::string& name)
{
    // Matches the whole name only and returns nullptr for anything else. The row lives in a static
    // table, so Run can keep the pointer, and use its name, for as long as it likes.
    for (const auto& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// Looks at the command's own list only, so it answers false for --json or --device too. The caller
// has to test for a null group first, as Run does.
bool Takes(const CommandInfo& c, const char* option)
{
    for (const char* mine : c.options)
        if (std::strcmp(mine, option) == 0) return true;
    return false;
}

void PrintJson(const Json& j)
{
    std::cout << JsonText(j) << "\n";
}

std::string UsageLine(const CommandInfo& c)
{
    return std::string("ledro-pos ") + c.name + " " + c.args;
}

// The general help goes over the command table, so a new row in kCommands appears here without
// further work. The exit code paragraph is fixed text and has to be kept in step by hand.
void Usage(std::ostream& out)
{
    out << "usage: ledro-pos [--device PATH] [--lib PATH] [--json] [--raw] COMMAND [ARGS]\n"
           "commands:\n";
    for (const auto& c : kCommands)
        out << "  " << c.name << " " << c.args << "\n      " << c.help << "\n";
    out << "ledro-pos COMMAND --help shows one command.  Exit code: the operation's result\n"
           "number (3 also for a settlement the host refused); 64 usage, 66 no input,\n"
           "69 unavailable, 70 software failure.  Card numbers are masked unless --show-card.\n";
}

const OptionInfo* FindOption(const char* name)
{
    for (const auto& o : kOptions)
        if (std::strcmp(o.name, name) == 0) return &o;
    return nullptr;
}

// text cut into lines of at most width characters, each after indent.
std::string Wrapped(const std::string& text, size_t indent, size_t width = 79)
{
    // Words are gathered greedily and split at white space, so the double blanks after a full stop
    // in the help texts come out as one. A single word longer than the room left is not cut: it
    // gets a line of its own that is wider than width.
    std::string out, line;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        // The 1 is the blank that would join the word to the line. With indent 2 and a line of 70
        // characters, a word of 7 would make 80, more than 79, so it starts the next line; a word
        // of 6 still fits. The test for an empty line keeps a very long word from first putting
        // out a blank line.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line has not been put out by the loop. A text without words leaves it empty, and
    // the result is then "" with no line break at all.
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    return out;
}

// The options a command's help lists: its own, then those of every command.
std::vector<const OptionInfo*> HelpOptions(const CommandInfo& c)
{
    // The pointers go into the static kOptions table. The common options are picked by their null
    // group, so a new common option shows in every command's help once its row is there.
    std::vector<const OptionInfo*> shown;
    for (const char* name : c.options) shown.push_back(FindOption(name));
    for (const auto& o : kOptions)
        if (!o.group) shown.push_back(&o);
    return shown;
}

// Gives "--amount AMOUNT" for an option with a value and plain "--json" for one without; the empty
// arg decides, not the value flag, so the two have to agree in the table.
std::string OptionWord(const OptionInfo& o)
{
    return std::string("--") + o.name + (*o.arg ? std::string(" ") + o.arg : "");
}

// "  left   text..." with the text wrapped at column; a left part too wide
// for it stands on a line of its own.
std::string HelpRow(const std::string& left, const std::string& text, size_t column)
{
    // Every line of wrapped already starts with column blanks. On the first line the left part
    // takes their place, which is why substr(column) cuts them off. The text needs at least one
    // word: an empty one would leave wrapped shorter than column, and substr would throw.
    const std::string wrapped = Wrapped(text, column);
    // At least one blank must stand between the two parts, so with column 24 a left part of 23
    // characters still fits and one of 24 does not. "  --totals AMT1,COUNT1,AMT2,COUNT2" has 34
    // and stands on its own line; "  --pos-id ID" has 13 and is followed by 11 blanks.
    if (left.size() + 1 > column) return left + "\n" + wrapped;
    return left + std::string(column - left.size(), ' ') + wrapped.substr(column);
}

// Prints a row of kCommands for a person, and leaves out the units and environment sections when
// they are empty. The columns 24, 18 and 7 are chosen by section: "  LEDRO_TERM_DIR" takes 16
// characters and so still fits before column 18.
void CommandHelp(std::ostream& out, const CommandInfo& c)
{
    out << "usage: " << UsageLine(c) << "\n" << Wrapped(c.help, 2);
    if (*c.units) out << "units:\n" << Wrapped(c.units, 2);
    out << "options:\n";
    for (const OptionInfo* o : HelpOptions(c)) out << HelpRow("  " + OptionWord(*o), o->help, 24);
    if (!c.environment.empty()) {
        out << "environment:\n";
        for (const char* name : c.environment)
            out << HelpRow(std::string("  ") + name, FindEnv(name)->help, 18);
    }
    out << "example:\n  " << c.example << "\nexit status:\n";
    for (const ExitInfo& e : c.exits) out << HelpRow("  " + std::to_string(e.code), e.meaning, 7);
}

Json CommandHelpJson(const CommandInfo& c)
{
    // Made arrays from the start so that a command without environment variables, such as
    // error-text, gives [] and not null. The units key, by contrast, is left out altogether when
    // there is nothing to say.
    Json options = Json::array(), environment = Json::array(), exits = Json::array();
    for (const OptionInfo* o : HelpOptions(c))
        options.push_back({{"option", std::string("--") + o->name},
                           {"value", *o->arg ? Json(o->arg) : Json(nullptr)},
                           {"help", o->help}});
    for (const char* name : c.environment)
        environment.push_back({{"name", name}, {"help", FindEnv(name)->help}});
    for (const ExitInfo& e : c.exits) exits.push_back({{"code", e.code}, {"meaning", e.meaning}});
    Json j = {{"command", c.name}, {"usage", UsageLine(c)}, {"help", c.help}};
    if (*c.units) j["units"] = c.units;
    j["options"] = std::move(options);
    j["environment"] = std::move(environment);
    j["example"] = c.example;
    j["exit_codes"] = std::move(exits);
    return j;
}

// A mistake: one line, with where to look.
struct UsageError {
    // Holds neither the program's name nor the hint, which ReportUsage adds. The type does not
    // derive from std::exception, so main's handler would not catch it: it has to be thrown inside
    // Run's try block.
    std::string message;
};

// With the command void, the message "void needs --amount AMOUNT" ends in "; try 'ledro-pos void
// --help'". Before the command is known its name is empty and the hint points to the general help.
int ReportUsage(const std::string& command, const std::string& message)
{
    std::cerr << "ledro-pos: " << message << "; try 'ledro-pos "
              << (command.empty() ? "" : command + " ") << "--help'\n";
    return kExitUsage;
}

// A text of dest's digits (blanks allowed) as a number; nullopt otherwise.
std::optional<long long> Number(const std::string& value)
{
    // The first test refuses signs, letters and points, the second an empty or all-blank text, for
    // which strtoll would give a misleading 0. Leading blanks are skipped and leading zeros are
    // harmless in base 10: "  001234" gives 1234.
    if (value.find_first_not_of(" 0123456789") != std::string::npos ||
        value.find_first_not_of(' ') == std::string::npos)
        return std::nullopt;
    return std::strtoll(value.c_str(), nullptr, 10);
}

std::string FieldValue(const Decoded& d, const std::string& name)
{
    // Returns the first field of that name. A missing field and an empty one both give "", so
    // callers treat the two alike.
    for (const auto& [n, value] : d.fields)
        if (n == name) return value;
    return "";
}

// What an integrator does next after a result that is not plain: the
// result-2 recipe, the setup check, the card and PIN pad.
std::string NextStep(const std::string& command, int result, const Decoded& d, const Options& o)
{
    // PrintResult asks this only when NextStepFromState had nothing to say, which is why the
    // doubtful texts here speak of a journal that is off. Results without a case give "", and no
    // next step is printed.
    switch (result) {
    case ERROR_DOUBT_TXN: {
        const std::string recipe =
            " (doc/operations-and-results.md, \"Result 2: a doubtful transaction\")";
        if (command == "purchase") {
            // The trace and amount come from the library's answer, not from the command line,
            // because the void has to name the purchase as it was sent. If either is absent, the
            // word TRACE or AMOUNT stands in the printed command for the user to fill in.
            const std::string trace = FieldValue(d, "trace_no");
            const auto fen = Number(FieldValue(d, "amount_fen"));
            return "the outcome is unknown, and no journal entry will reverse it (the journal is off): "
                   "keep this text and do not hand out the goods; void it by hand with "
                   "'ledro-pos void " +
                   (trace.empty() ? "TRACE" : trace) + " --amount " +
                   (fen ? FormatAmount(*fen) : "AMOUNT") + (o.no_pin ? " --no-pin" : "") +
                   "' with the same card: 0, or 3 with 25 or 22, leaves the card not charged" +
                   recipe;
        }
        // The command as it was typed, for sending the same request again. --no-pin is repeated
        // because it selects another operation code.
        const std::string again = "'ledro-pos " + command + " " + o.positional[1] + " --amount " +
                                  *o.amount + (o.no_pin ? " --no-pin" : "") + "'";
        if (command == "void")
            return "the outcome is unknown, and no journal entry will reverse it (the journal is off): "
                   "send the same void again, " +
                   again + ": 0 or 3 with 22 both mean the purchase is voided once" + recipe;
        // A refund may cover only part of a purchase, so a second one could pay out once more. For
        // that reason the advice to repeat is limited to a refund of the whole remaining amount,
        // while a void can be repeated without that condition.
        return "the outcome is unknown, and no journal entry will reverse it (the journal is off): if "
               "this refund was for the whole remaining amount send it again, " +
               again +
               " (0 or 3 with 64: refunded once); a partial refund is not sent again blindly: "
               "check the batch with the acquirer first" +
               recipe;
    }
    case ERROR_NETWORK_ERROR:
        return "the request was not sent and nothing was booked: run 'ledro-pos doctor' to see why "
               "(Ledro.ini, the log folder, the card host)";
    case ERROR_REPS_REVERROR:
        // Built as a std::string because the settlement's extra words are joined in the middle:
        // there the user also has to know that the batch is still open and can be settled again.
        return std::string("no usable answer came and nothing was booked") +
               (command == "settle" ? " (the batch is kept)" : "") +
               ": run 'ledro-pos doctor' to check the card host, then try again";
    case ERROR_PINPAND_ERROR:
        return "the device, the card or the PIN entry failed: check that the card is in the reader and the "
               "PIN pad is connected and answers, then try again ('ledro-pos terminal show' shows the soft "
               "terminal's record)";
    default: return "";
    }
}

// The response code with its catalogue text and English meaning:
// "51 余额不足 (insufficient balance)".
std::string ResponseInWords(const std::string& code, const std::string& text)
{
    const std::string english = ResponseMeaning(code);
    return code + (text.empty() ? "" : " " + text) + " (" +
           (english.empty() ? "not in the catalogue" : english) + ")";
}

// What a settlement adds to its result: the batch it settled (the device's
// before the call; "" when unknown) and the register's totals to compare
// with the host's answer.
struct SettleContext {
    std::string batch;
    // Left empty when --totals was not given, and PrintResult then compares nothing. It is also
    // what tells "no totals" from totals that are all zero.
    std::optional<Totals> totals;
    std::string totals_from;  // "given" or "counted from the logs"
};

// The next step that depends on what the library left behind (the journal,
// the logs); "" when NextStep's applies.
std::string NextStepFromState(const std::string& command, int result, const std::string& response,
                              bool refused, const Decoded& d, const SettleContext* settle,
                              Ledro& ledro)
{
    // The three cases cannot overlap: a refused transaction with code 96, a doubtful one, and a
    // settlement that returned 0 but was refused. For 96 the recent logs are read, since the
    // advice depends on whether the call came right after a sign-in. A settlement is kept out of
    // that case.
    if (result == ERROR_TXN_ERROR && response == "96" && command != "settle")
        return After96(RightAfterSignIn(RecentCalls()));
    if (result == ERROR_DOUBT_TXN)
        return DoubtfulWithJournal(JournalSetting(ledro), FieldValue(d, "trace_no"), command);
    if (refused && settle && !settle->batch.empty()) {
        // Base 10 is given outright so that the leading zeros are not taken for octal. The number
        // after 999999 is 1, not 0: batch "000041" is followed by "000042", and "999999" by
        // "000001".
        const long n = std::strtol(settle->batch.c_str(), nullptr, 10);
        char next[16];
        std::snprintf(next, sizeof next, "%06ld", n >= 999999 ? 1L : n + 1);
        return RefusedSettlementStep(JournalSetting(ledro), settle->batch, next);
    }
    return "";
}

// Returns the exit status: the result number, but 3 for a settlement the
// host refused (the library returns 0 for it) or whose totals differ from
// the register's.
int PrintResult(const std::string& command, long op, long amt, int result, const Decoded& d,
                const Options& o, Ledro& ledro, const SettleContext* settle = nullptr)
{
    // Everything that can be said about the result is worked out first: note, next step,
    // comparison of totals and exit status. Only then does the output split into JSON and plain
    // text, so both forms tell the same.
    std::string response;
    // Only a value of exactly two characters counts as a response code. Otherwise response stays
    // empty, which for a settlement that returned 0 counts as refused, because only "00" is an
    // approval.
    for (const auto& [name, value] : d.fields)
        if (name == "response" && value.size() == 2) response = value;
    std::string response_text;
    // The approval is not looked up, as the catalogue has no row for it. The text fetched here is
    // used by the note, the field list and the JSON alike.
    if (!response.empty() && response != "00") response_text = ledro.errorText(response);
    // The library returns 0 for any readable answer to a settlement, and
    // the device starts the next batch whatever the code.
    const bool refused = command == "settle" && result == ERROR_NONE && response != "00";
    // The library refuses these amounts before any device call or request.
    std::string note;
    // amt stays 0 for commands that have no amount, so CarriesAmount has to be asked as well;
    // without it a refused sign-in would be explained as a bad amount. A purchase of 0.00 that
    // comes back as 3 gets this note.
    if (result == ERROR_TXN_ERROR && CarriesAmount(op) && (amt <= 0 || amt > kMaxAmountFen))
        note =
            "refused locally by the library: amounts are 0.01 to 99999.99; nothing was sent to the host";
    // This cannot overwrite the note above, since a refused settlement has result 0 and the other
    // case needs result 3.
    if (refused)
        note = "the host refused the settlement: " +
               ResponseInWords(response.empty() ? "??" : response, response_text) +
               "; the device started the next batch all the same";
    // Advice drawn from the journal and the logs comes first because it is the more exact; the
    // general text by result number fills in when there is none.
    std::string next = NextStepFromState(command, result, response, refused, d, settle, ledro);
    if (next.empty()) next = NextStep(command, result, d, o);
    // The register's totals against the host's answer.
    std::vector<std::string> differences;
    // The order of the tests matters: settle is null for every command but settle, and must be
    // tested before its totals. A refused answer is left out because the totals in it are not the
    // host's count of the batch.
    const bool reconciled = settle && settle->totals && result == ERROR_NONE && !refused;
    if (reconciled) {
        // A total that is missing or not a number becomes -1, which keeps it apart from a real
        // total of 0. Were it read as 0, a register with no sales would seem to agree with an
        // answer that held no totals.
        auto n = [&](const char* name) { return Number(FieldValue(d, name)).value_or(-1); };
        differences = TotalsDifferences(*settle->totals, n("purchases_fen"),
                                        static_cast<long>(n("purchases_count")), n("credits_fen"),
                                        static_cast<long>(n("credits_count")));
        // Fills the next step only where none was found, so advice from the journal or the result
        // number is not replaced.
        if (!differences.empty() && next.empty())
            next = "the host's totals of batch " + FieldValue(d, "batch") +
                   " differ from the register's: find the calls that make the difference "
                   "('ledro-pos log --summary', 'ledro-pos pending') before the batch is paid out";
    }
    // Only the exit status is changed to 3. The printed result, and "result" in the JSON, keep the
    // library's own 0, so a script that reads the JSON has to look at "refused" and
    // "reconciliation" too.
    const int status = refused || !differences.empty() ? ERROR_TXN_ERROR : result;
    std::string reconciliation;
    // Register's side of the comparison in one line. Given 1234.50,12,20.00,1 it reads "purchases
    // 12 / 1234.50, credits 1 / 20.00", count first, and then whether the host agrees.
    if (reconciled) {
        const Totals& t = *settle->totals;
        reconciliation = "register's totals (" + settle->totals_from + "): purchases " +
                         std::to_string(t.purchases) + " / " + FormatAmount(t.purchases_fen) +
                         ", credits " + std::to_string(t.credits) + " / " +
                         FormatAmount(t.credits_fen) +
                         (differences.empty() ? ": they agree with the host's" : ": they differ");
        // Doubtful calls are in neither of the register's sums, although the host may have booked
        // them. Naming their number tells the reader where a difference may come from.
        if (t.doubtful)
            reconciliation += "; " + std::to_string(t.doubtful) +
                              " doubtful call(s) of the batch (result 2) are not counted";
    }

    if (o.json) {
        Json j = {{"command", command},
                  {"op", op},
                  {"result", result},
                  {"result_name", ResultName(result)},
                  {"meaning", ResultMeaning(result)}};
        // Objects from the start, so that an answer without fields gives {} and not null. english
        // holds entries only for those fields whose value has a meaning in words, under the same
        // names.
        Json fields = Json::object(), english = Json::object();
        for (const auto& [name, value] : d.fields) {
            // Amounts and counts become JSON numbers, so padding goes: "000000001234" is 1234. A
            // value that is not a number gives null and not 0, which a script could take for a
            // real amount. Other fields stay text, which keeps the leading zeros of a trace
            // number.
            if (IsAmountField(name) || IsCountField(name)) {
                const auto n = Number(value);
                fields[name] = n ? Json(*n) : Json(nullptr);
            } else {
                fields[name] = value;
            }
            // The same text can mean one thing as a response code and another as a name, so the
            // field's name decides which table is asked.
            const std::string words =
                name == "response" ? ResponseMeaning(value) : NameMeaning(value);
            if (!words.empty()) english[name] = words;
        }
        j["fields"] = std::move(fields);
        j["english"] = std::move(english);
        if (!response_text.empty()) j["response_text"] = response_text;
        if (command == "settle") j["refused"] = refused;
        if (!note.empty()) j["note"] = note;
        if (!next.empty()) j["next_step"] = next;
        if (reconciled) {
            const Totals& t = *settle->totals;
            j["reconciliation"] = {
                {"from", settle->totals_from},    {"purchases_fen", t.purchases_fen},
                {"purchases_count", t.purchases}, {"credits_fen", t.credits_fen},
                {"credits_count", t.credits},     {"doubtful", t.doubtful},
                {"agree", differences.empty()},   {"differences", differences}};
        }
        // Present whether or not --raw was given; that option affects the plain output only.
        j["raw_hex"] = ToHex(d.raw);
        PrintJson(j);
        return status;
    }
    // A refused settlement carries result 0, and its name alone would read as success, so the line
    // goes on with "but" and the refusal.
    if (refused)
        std::cout << command << ": result " << result << " " << ResultName(result) << ", but "
                  << note << "\n";
    else
        std::cout << command << ": result " << result << " " << ResultName(result) << " ("
                  << (note.empty() ? ResultMeaning(result) : note) << ")\n";
    for (const auto& [name, value] : d.fields) {
        // A refused settlement's totals are not the host's: only its code.
        if (refused && name != "response") continue;
        // Values start in a common column: "batch" has 5 characters and gets 11 blanks. Names of
        // 16 or more get a single blank; without that branch the unsigned subtraction would wrap
        // round to a huge count.
        std::cout << "  " << name << std::string(name.size() < 16 ? 16 - name.size() : 1, ' ');
        // A refusal code is shown with its catalogue text and meaning, and is finished here: the
        // name lookup below is for other values.
        if (name == "response" && value != "00" && value.size() == 2) {
            std::cout << ResponseInWords(value, response_text) << "\n";
            continue;
        }
        std::cout << value;
        if (IsAmountField(name))
            if (auto n = Number(value)) std::cout << "  (" << FormatAmount(*n) << ")";
        if (const std::string words = NameMeaning(value); !words.empty())
            std::cout << " (" << words << ")";
        std::cout << "\n";
    }
    if (o.raw) std::cout << "  raw             " << ToHex(d.raw) << "\n";
    if (!reconciliation.empty()) std::cout << "reconciliation: " << reconciliation << "\n";
    for (const std::string& line : differences) std::cout << "  " << line << "\n";
    if (!next.empty()) std::cout << "next step: " << next << "\n";
    return status;
}

// positional[0] is the word "log", so a size of 2 means that a file was named. With neither a file
// nor --today it reads today's log, and so --today changes nothing except that it may not stand
// beside a file.
int RunLog(const CommandInfo&, const Options& o)
{
    if (o.positional.size() > 2) throw UsageError{"log takes at most one FILE"};
    if (o.positional.size() == 2 && o.today) throw UsageError{"give FILE or --today, not both"};
    std::string file = o.positional.size() == 2 ? o.positional[1] : TodayLogFile();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "ledro-pos: cannot open log file " << file << ": " << std::strerror(errno)
                  << "\n";
        return kExitNoInput;
    }
    std::vector<Call> calls = GroupCalls(ParseLog(in));
    // The name of the file is printed only in the plain forms. With --json each line has to stay a
    // JSON object, and a heading would break a script that reads line by line.
    if (o.summary) {
        if (!o.json) std::cout << "log file " << file << "\n";
        PrintSummary(std::cout, calls, o.json);
    } else if (o.json) {
        PrintCallsJson(std::cout, calls);
    } else {
        std::cout << "log file " << file << "\n";
        PrintCalls(std::cout, calls);
    }
    return 0;
}

// init checks its options, writes the terminal's files and then goes on into the code of show, so
// what is printed after an init is read back from the folder and not repeated from the command
// line.
int RunTerminal(const CommandInfo&, const Options& o)
{
    if (o.positional.size() != 2 || (o.positional[1] != "init" && o.positional[1] != "show"))
        throw UsageError{"terminal needs 'init' or 'show'"};
    const std::string dir = TermDir();
    if (o.positional[1] == "init") {
        if (!o.pos_id) throw UsageError{"terminal init needs --pos-id ID (8 digits)"};
        // The length alone would let letters through, and the search for a character that is not a
        // digit alone would let a short id through, so both are needed.
        if (o.pos_id->size() != 8 || o.pos_id->find_first_not_of("0123456789") != std::string::npos)
            throw UsageError{"--pos-id is the 8-digit terminal id"};
        long batch = 1;
        if (o.batch) {
            char* end = nullptr;
            batch = std::strtol(o.batch->c_str(), &end, 10);
            // strtol by itself would read "12a" as 12; a character left at end gives that away.
            // The empty text is tested separately because it leaves nothing at end either. A
            // number too large for a long comes back as the largest long and fails the range test.
            if (o.batch->empty() || *end || batch < 1 || batch > 999999)
                throw UsageError{"--batch is a batch number 1-999999"};
        }
        // InitTerminal therefore gets either no key at all or exactly 16 hex digits, in upper or
        // lower case.
        if (o.master_key &&
            (o.master_key->size() != 16 ||
             o.master_key->find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos))
            throw UsageError{"--master-key is 16 hex characters"};
        std::string error;
        if (!InitTerminal(dir, *o.pos_id, static_cast<int>(batch), o.master_key, &error)) {
            std::cerr << "ledro-pos: " << error << "\n";
            return kExitCantCreate;
        }
    } else if (o.pos_id || o.batch || o.master_key) {
        // Run lets these options pass because the table lists them for the whole command terminal.
        // With show they would have no effect, so they are refused here.
        throw UsageError{"--pos-id, --batch and --master-key belong to terminal init"};
    }
    TerminalView v = ShowTerminal(dir);
    if (!v.error.empty()) {
        std::cerr << "ledro-pos: " << dir << ": " << v.error << "\n";
        return kExitNoInput;
    }
    // The mask is applied once, before the output splits, so the JSON and the plain text both obey
    // --show-card.
    const std::string card_no = o.show_card ? v.card_no : MaskCard(v.card_no);
    // The order is from worst to best. A record whose digits are not right cannot be used whatever
    // its check value says, so the check value is looked at only after the digits.
    const std::string state =
        !v.digits_ok  ? "not provisioned: every operation gets result 5"
        : !v.check_ok ? "check value wrong: card operations get result 5 until a sign-in"
                      : "valid";
    if (o.json) {
        PrintJson({{"dir", dir},
                   {"record", v.record_hex},
                   {"test_record", v.provisioned_default},
                   {"pos_id", Visible(v.pos_id)},
                   {"trace", Visible(v.trace)},
                   {"batch", Visible(v.batch)},
                   {"check_value_ok", v.check_ok},
                   {"state", state},
                   {"master_key_check_value", v.master_kcv},
                   {"pin_key_check_value", v.pin_kcv},
                   {"mac_key_check_value", v.mac_kcv},
                   {"card_no", card_no},
                   {"card_face", v.card_face},
                   {"card_sn", v.card_sn}});
        return 0;
    }
    auto row = [](const std::string& name, const std::string& value) {
        std::cout << "  " << name << std::string(name.size() < 20 ? 20 - name.size() : 1, ' ')
                  << value << "\n";
    };
    // The overload with an error_code does not throw. If the current folder cannot be found, only
    // this heading loses its path and the record is still shown.
    std::error_code ec;
    const std::string shown = std::filesystem::absolute(dir, ec).lexically_normal().string();
    std::cout << "soft terminal in " << shown
              << (v.provisioned_default ? " (no state file yet: the test record)" : "") << "\n";
    row("terminal id", Visible(v.pos_id));
    row("trace number", Visible(v.trace));
    row("batch number", Visible(v.batch));
    row("record", state);
    // An empty check value stands for a key that is not there, and each row says what that means:
    // without a master key the keys are taken as clear, and without the others nobody has signed
    // in yet.
    row("master key", v.master_kcv.empty() ? "none in softterm.conf (keys are taken as clear)"
                                           : "check value " + v.master_kcv);
    row("PIN key", v.pin_kcv.empty() ? "none (not signed in)" : "check value " + v.pin_kcv);
    row("MAC key", v.mac_kcv.empty() ? "none (not signed in)" : "check value " + v.mac_kcv);
    row("card", card_no + ", face " + v.card_face + ", serial " + v.card_sn + ", PIN of " +
                    std::to_string(v.pin_digits) + " digits");
    return 0;
}

// Three ways through one command: --stop ends early, while --start and a new sandbox share
// everything after the call that sets them up. The helpers return the exit status themselves, and
// 0 means success.
int RunSandbox(const CommandInfo&, const Options& o)
{
    if (o.positional.size() > 2) throw UsageError{"sandbox takes one DIR"};
    if (o.start && o.stop) throw UsageError{"give --start or --stop, not both"};
    if (o.stop) {
        // Without DIR: the sandbox folder this is run in.
        std::string message;
        int rc = StopSandbox(o.positional.size() == 2 ? o.positional[1] : "", &message);
        if (o.json)
            PrintJson({{"stopped", rc == 0}, {"message", message}});
        else
            (rc == 0 ? std::cout : std::cerr) << (rc == 0 ? "" : "ledro-pos: ") << message << "\n";
        return rc;
    }
    // The default folder holds for a new sandbox and for --start. --stop has been dealt with
    // above, since without DIR it means the current folder.
    const std::string dir = o.positional.size() == 2 ? o.positional[1] : DefaultSandboxDir();
    SandboxInfo info;
    std::string error, restarted;
    // Only RestartSandbox can fill restarted; for a new sandbox it stays empty, and the line that
    // joins it to the note has no effect.
    int rc =
        o.start ? RestartSandbox(dir, &info, &restarted, &error) : StartSandbox(dir, &info, &error);
    // A failure goes to standard error as plain text even with --json, so a script has to look at
    // the exit status before it reads any output.
    if (rc != 0) {
        std::cerr << "ledro-pos: " << error << "\n";
        return rc;
    }
    SandboxLines lines = LinesFor(info);
    // What was done at the restart goes before the note that LinesFor gave, with "; " between them
    // only when both are there.
    if (!restarted.empty()) lines.note = restarted + (lines.note.empty() ? "" : "; " + lines.note);
    if (o.json) {
        Json j = {{"dir", info.dir},           {"port", info.port},
                  {"host_pid", info.host_pid}, {"pos_id", info.pos_id},
                  {"log_dir", info.log_dir},   {"cd", lines.cd},
                  {"export", lines.exports},   {"first", "ledro-pos sign-in"},
                  {"stop", lines.stop}};
        if (!lines.note.empty()) j["note"] = lines.note;
        // Present only with --start, and false when the card host was found running, as nothing
        // was then started.
        if (o.start) j["started_again"] = !info.already_running;
        PrintJson(j);
        return 0;
    }
    // The running host is tested first because --start succeeds in that case as well, and "started
    // again" would be untrue.
    std::cout
        << (info.already_running
                ? "sandbox ready in " + info.dir + ": its card host was running already"
            : o.start ? "sandbox started again in " + info.dir
                      : "sandbox ready in " + info.dir)
        << "\n"
        << "  card host ledro-hostsim on 127.0.0.1:" << info.port << " (pid " << info.host_pid
        << "), its ledger in hostsim.state when stopped\n"
        << "  soft terminal " << info.pos_id << " with the host's master key, log folder "
        << info.log_dir << (lines.note.empty() ? "" : "\n  " + lines.note) << "\nNow:\n"
        << "  " << lines.cd << "\n"
        << "  " << lines.exports << "\n"
        << "  ledro-pos sign-in\n"
        << "then e.g. 'ledro-pos purchase 12.34' and 'ledro-pos log --today'.  Stop the host with:\n"
        << "  " << lines.stop << "\n";
    return 0;
}

int RunLoadCommand(const CommandInfo&, const Options& o)
{
    if (o.positional.size() != 1) throw UsageError{"load takes no argument"};
    if (!o.lanes || !o.calls) throw UsageError{"load needs --lanes N and --calls M"};
    // The zeros hold the places of lanes and calls, since the fields are filled by position; both
    // are set below once their texts have passed the check. A new field in LoadOptions has to keep
    // this order in mind.
    LoadOptions load{0, 0, o.keep, o.json, o.device, o.library};
    // Both texts are read before either is judged, and an empty result means the number is not in
    // the range from 1 to the limit. The limits in the messages come from the same constants.
    auto lanes = ParseLoadCount(*o.lanes, kMaxLanes);
    auto calls = ParseLoadCount(*o.calls, kMaxCalls);
    if (!lanes) throw UsageError{"--lanes is 1 to " + std::to_string(kMaxLanes)};
    if (!calls) throw UsageError{"--calls is 1 to " + std::to_string(kMaxCalls)};
    load.lanes = *lanes;
    load.calls = *calls;
    return RunLoad(load);
}

int RunDoctorCommand(const CommandInfo&, const Options& o)
{
    if (o.positional.size() != 1) throw UsageError{"doctor takes no argument"};
    if (o.sign_in && o.no_sign_in) throw UsageError{"give --sign-in or --no-sign-in, not both"};
    // Filled by position: device, library, sign-in, JSON. --no-sign-in is not passed on because it
    // only confirms the default; its one effect is the conflict with --sign-in tested above.
    return RunDoctor({o.device, o.library, o.sign_in, o.json});
}

int RunErrorText(const CommandInfo&, const Options& o)
{
    // A result number as Ledro_Handle returns it, or with --response a
    // code of the catalogue as a host sends it ("51").
    std::string code, text, english, name, meaning;
    if (o.response) {
        if (o.positional.size() != 1)
            throw UsageError{"give a result number or --response CODE, not both"};
        code = *o.response;
        // The code is checked against the tool's own meanings before the library is loaded, so a
        // mistyped code is a usage error (64) even where the library cannot be found.
        english = ResponseMeaning(code);
        if (english.empty())
            throw UsageError{"'" + code +
                             "' is not a response code of the catalogue (\"00\", \"51\", ...)"};
        // The catalogue has no row for the approval; its text is success's.
        Ledro ledro(o.device, o.library);
        text = code == "00" ? ledro.errorTextOfNumber(ERROR_NONE) : ledro.errorText(code);
    } else {
        if (o.positional.size() != 2)
            throw UsageError{"error-text takes a result number 0-7 or --response CODE"};
        code = o.positional[1];
        // One character is demanded, so "07" and "-1" are refused along with 8 and 9. The
        // subtraction of '0' below depends on this test.
        if (code.size() != 1 || code[0] < '0' || code[0] > '7')
            throw UsageError{
                "'" + code +
                "' is not a result number 0-7 (a host's response code goes with --response CODE)"};
        const int number = code[0] - '0';
        Ledro ledro(o.device, o.library);
        text = ledro.errorTextOfNumber(number);
        // Two different things: english translates the catalogue's text, while meaning says what
        // the result stands for. The plain output shows the second only where it differs from the
        // first.
        english = CatalogueMeaning(number);
        meaning = ResultMeaning(number);
        name = ResultName(number);
    }
    // result_name and meaning exist for a result number only. A response code leaves both empty,
    // and their keys are then missing and not blank.
    if (o.json) {
        Json j = {{"code", code}, {"kind", o.response ? "response" : "result"}};
        if (!name.empty()) j["result_name"] = name;
        j["text"] = text;
        j["english"] = english;
        if (!meaning.empty()) j["meaning"] = meaning;
        PrintJson(j);
    } else {
        // A result's text is the catalogue's, translated; what the result
        // means follows where the words say something else.
        std::cout << (o.response ? "" : "result ") << code << (name.empty() ? "" : " " + name)
                  << ": " << text << " (" << english << ")"
                  << (meaning.empty() || meaning == english ? "" : ", meaning " + meaning) << "\n";
    }
    return 0;
}

// Works in a fixed order: check the arguments, load the library, for a settlement look at the
// batch and the logs, then make the one call and print it. Usage errors are thrown before the
// library is loaded, so a typing mistake does not reach the device.
int RunOperation(const CommandInfo& c, const Options& o)
{
    const std::string command = c.name;
    // The command word counts as one, hence 2 for the commands with an argument and 1 for the
    // rest.
    const size_t expected_args =
        (command == "purchase" || command == "void" || command == "refund") ? 2 : 1;
    if (o.positional.size() != expected_args)
        throw UsageError{command + " takes " +
                         (expected_args == 2 ? "one argument" : "no argument")};

    // With --no-pin a purchase runs as 71105 and not 1105. A command whose no_pin_op is 0 keeps
    // its own code.
    long op = o.no_pin && c.no_pin_op ? c.no_pin_op : c.op;
    long amt = 0;
    SettleContext settle;
    std::string src;
    // sign-in has no branch in the chain below; it is this starting value. cmd tells DecodeResult
    // how to read the answer, and it separates void from refund, which share one operation code.
    Command cmd = Command::SignIn;
    if (command == "sign-off") {
        cmd = Command::SignOff;
    } else if (command == "balance") {
        cmd = Command::Balance;
    } else if (command == "purchase") {
        // The amount goes on in fen, so 12.34 becomes 1234. Only its form is judged here; whether
        // it lies in the allowed range is left to the library, and PrintResult explains such a
        // refusal.
        auto fen = ParseAmount(o.positional[1]);
        if (!fen) throw UsageError{"AMOUNT must be like 12.34 (at most two decimals)"};
        amt = *fen;
        cmd = Command::Purchase;
    } else if (command == "void" || command == "refund") {
        if (!o.amount) throw UsageError{command + " needs --amount AMOUNT"};
        auto fen = ParseAmount(*o.amount);
        if (!fen) throw UsageError{"AMOUNT must be like 12.34 (at most two decimals)"};
        src = o.positional[1];
        // A trace number is six digits, leading zeros included, so "123" has to be typed as
        // 000123. A reference number is checked for its length of 12 only and may hold characters
        // other than digits.
        if (command == "void" &&
            (src.size() != 6 || src.find_first_not_of("0123456789") != std::string::npos))
            throw UsageError{"TRACE is the 6-digit trace number of the purchase"};
        if (command == "refund" && src.size() != 12)
            throw UsageError{"REFNO is the 12-character reference number of the purchase"};
        amt = *fen;
        cmd = command == "void" ? Command::Void : Command::Refund;
    } else if (command == "settle") {
        // These stay 0 without --totals and with --totals log, so the text for the library is then
        // 32 zeros. Totals counted from the logs are used only for the comparison afterwards.
        long amt1 = 0, amt2 = 0, cnt1 = 0, cnt2 = 0;
        if (o.totals && *o.totals != "log") {
            std::vector<std::string> parts;
            const std::string& t = *o.totals;
            size_t start = 0;
            // Cuts at each comma and keeps empty pieces, so "10.00,,0,0" still has four parts and
            // fails on its empty count, and does not shift the others. The piece after the last
            // comma is added below the loop.
            for (size_t p; (p = t.find(',', start)) != std::string::npos; start = p + 1)
                parts.push_back(t.substr(start, p - start));
            parts.push_back(t.substr(start));
            // Four digits is the width of a count in the text built below. The limit also keeps
            // std::stol from meeting a number it cannot hold, which would throw something other
            // than a usage error.
            auto count = [](const std::string& s) -> std::optional<long> {
                if (s.empty() || s.size() > 4 ||
                    s.find_first_not_of("0123456789") != std::string::npos)
                    return std::nullopt;
                return std::stol(s);
            };
            // The number of parts is tested in each of the four lines because indexing a shorter
            // vector would read past its end. With a wrong number all four are empty, and the one
            // test below reports it.
            auto a1 = parts.size() == 4 ? ParseAmount(parts[0]) : std::nullopt;
            auto a2 = parts.size() == 4 ? ParseAmount(parts[2]) : std::nullopt;
            auto c1 = parts.size() == 4 ? count(parts[1]) : std::nullopt;
            auto c2 = parts.size() == 4 ? count(parts[3]) : std::nullopt;
            // 999999999999 fen is the largest amount that fits in twelve digits; a larger one
            // would push the later fields out of place.
            if (!a1 || !a2 || !c1 || !c2 || *a1 > 999999999999L || *a2 > 999999999999L)
                throw UsageError{"--totals is AMOUNT1,COUNT1,AMOUNT2,COUNT2 (counts up to 9999)"};
            amt1 = *a1;
            amt2 = *a2;
            cnt1 = *c1;
            cnt2 = *c2;
            settle.totals = Totals{amt1, cnt1, amt2, cnt2, 0, 0};
            settle.totals_from = "given";
        }
        char buf[40];
        // Fixed widths of 12, 4, 12 and 4 digits, 32 in all, with room to spare in buf.
        // 1234.50,12,20.00,1 becomes 000000123450, 0012, 000000002000 and 0001 run together.
        std::snprintf(buf, sizeof buf, "%012ld%04ld%012ld%04ld", amt1, cnt1, amt2, cnt2);
        src = buf;
        cmd = Command::Settle;
    } else if (command == "card-sn") {
        cmd = Command::CardSn;
    }

    // Loaded only now that the arguments have passed. If the library cannot be had, Unavailable
    // goes up to Run, which turns it into exit status 69.
    Ledro ledro(o.device, o.library);
    if (cmd == Command::Settle) {
        // Has to be read before the call, because the device moves on to the next batch when it
        // settles. If it cannot be read the text is empty, and the settlement goes ahead without
        // the check for an empty batch.
        settle.batch = DeviceBatch(ledro, o.device).value_or("");
        if (!settle.batch.empty()) {
            const std::vector<Call> calls = RecentCalls();
            if (o.totals && *o.totals == "log") {
                settle.totals = CountedTotals(calls, settle.batch);
                settle.totals_from =
                    "counted from the logs of the last " + std::to_string(kLogDays) + " days";
            }
            // --force leaves the warning empty without looking at the logs or the journal.
            // Otherwise a text here stops the settlement before anything is sent.
            const std::string warning =
                o.force ? "" : EmptyBatchWarning(calls, JournalSetting(ledro), settle.batch);
            if (!warning.empty()) {
                if (o.json)
                    PrintJson({{"command", command}, {"sent", false}, {"warning", warning}});
                else
                    std::cerr << "ledro-pos: " << warning << "\n";
                return kExitNotSettled;
            }
        } else if (o.totals && *o.totals == "log") {
            // Without the batch number there is no telling which logged calls to count, so this
            // form of --totals cannot go on. Totals typed by the user do not need the number.
            throw Unavailable("--totals log: the device's batch number cannot be read");
        }
    }

    char dest[kDestSize + 1] = {};
    // A copy that may be written to and ends in a NUL, as the call is given a plain character
    // pointer and no length.
    std::vector<char> src_buf(src.begin(), src.end());
    src_buf.push_back('\0');
    // sign-in, sign-off, balance, purchase and card-sn leave src empty and pass a null pointer. A
    // void passes the trace number, a refund the reference number and a settlement its 32 digits.
    int result = ledro.handle(op, dest, amt,
                              src.empty() && cmd != Command::Settle ? nullptr : src_buf.data());
    const int status =
        PrintResult(command, op, amt, result, DecodeResult(cmd, result, dest, o.show_card), o,
                    ledro, cmd == Command::Settle ? &settle : nullptr);
    // The system keeps only the low eight bits of an exit status, so a device's own status of 256
    // would look like success. 300 is therefore reported as 255, and a negative result as 70.
    return status < 0 ? kExitSoftware : (status > 255 ? 255 : status);
}

int RunPendingCommand(const CommandInfo&, const Options& o)
{
    if (o.positional.size() != 1) throw UsageError{"pending takes no argument"};
    if (o.send && o.drop) throw UsageError{"give --send or --drop ID, not both"};
    // An empty ID tells RunPending that nothing is to be dropped, so with neither option the
    // entries are just listed.
    return RunPending({o.device, o.library, o.json, o.send, o.drop.value_or("")});
}

// The arguments through getopt_long, in their order, with the tool's own
// messages.  An option is taken only as its whole name: getopt_long's
// abbreviations and "--name=value" are unknown options here.  Other words
// that begin with a single '-' ("-1") are arguments, and "--" is an unknown
// option.
void ParseArguments(int argc, char** argv, Options* o)
{
    std::vector<option> longs;
    // Each option gets the number 256 plus its row. That lies above any character code, so it
    // cannot be mistaken for 'h', ':' or '?', or for the 1 that marks an ordinary word, and taking
    // 256 off gives the row again.
    for (size_t i = 0; i < kOptionCount; ++i)
        longs.push_back({kOptions[i].name, kOptions[i].value ? required_argument : no_argument,
                         nullptr, static_cast<int>(256 + i)});
    // getopt_long finds the end of the table by this row of zeros.
    longs.push_back({nullptr, 0, nullptr, 0});

    // getopt_long would read such words as short options: it is given a
    // stand-in for each, and the word is put back where the stand-in comes out.
    std::vector<std::string> standIns(static_cast<size_t>(argc));
    // A copy of the pointers, so argv keeps the words as typed. standIns was given its full size
    // before, and must not grow later: av points into its strings.
    std::vector<char*> av(argv, argv + argc);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Catches "-1" or "-x", but not a lone "-", "-h" or a long option. "--" is caught as well,
        // because getopt_long would take it as the end of the options and stop there.
        if ((a.size() > 1 && a[0] == '-' && a[1] != '-' && a != "-h") || a == "--") {
            standIns[static_cast<size_t>(i)] = "?";
            av[static_cast<size_t>(i)] = standIns[static_cast<size_t>(i)].data();
        }
    }
    auto original = [&](const char* word) -> std::string {
        for (int i = 1; i < argc; ++i)
            if (word == av[static_cast<size_t>(i)]) return argv[i];
        return word;
    };

    o->given.assign(kOptionCount, false);
    // Silences getopt_long's own messages, since the errors are reported through UsageError.
    opterr = 0;
    // With glibc, 0 makes getopt_long start afresh and read the option string's leading '-' anew.
    optind = 0;
    // The leading '-' hands over ordinary words in their place, as code 1, so options may stand
    // before or after them. The ':' makes a missing value come back as ':' and not as '?', which
    // lets the two errors have different messages.
    for (int ch; (ch = getopt_long(argc, av.data(), "-:h", longs.data(), nullptr)) != -1;) {
        if (ch == 1) {
            const std::string word = original(optarg);
            if (word == "--") throw UsageError{"unknown option --"};
            o->positional.push_back(word);
            continue;
        }
        if (ch == 'h') {
            o->help = true;
            continue;
        }
        if (ch == ':' || ch == '?') {
            const std::string word = av[static_cast<size_t>(optind - 1)];
            // A shortened name such as "--amou" at the end of the line also comes back as a
            // missing value, but it is unknown here. So the whole name is compared, after optopt
            // has been shown to be a row number.
            const bool known = ch == ':' && optopt >= 256 &&
                               word == std::string("--") + kOptions[optopt - 256].name;
            throw UsageError{known ? word + " needs a value" : "unknown option " + word};
        }
        const size_t row = static_cast<size_t>(ch - 256);
        // For "--amount 5" optarg is the last word read and the option stands one before it. For
        // "--amount=5" optarg points inside the word itself, so that whole word is compared with
        // "--amount" and refused. A shortened name fails the same comparison.
        const bool separate = kOptions[row].value && optarg == av[static_cast<size_t>(optind - 1)];
        const std::string word = av[static_cast<size_t>(optind - (separate ? 2 : 1))];
        if (word != std::string("--") + kOptions[row].name)
            throw UsageError{"unknown option " + word};
        o->given[row] = true;
        // The temporary string from original lives until the end of this statement, long enough
        // for store to copy it.
        kOptions[row].store(*o, kOptions[row].value ? original(optarg).c_str() : nullptr);
    }
}

// Parses, finds the command, then either shows help or checks the options and calls the handler.
// Usage errors and an unavailable library become exit statuses here; other exceptions go on to
// main.
int Run(int argc, char** argv)
{
    Options o;
    std::string command;  // for the hint, once known
    // A first guess at the command, made before parsing so that an error in the options can
    // already point to the right help. It may hit an option's value that happens to be a command's
    // name; that affects the hint only, and the real command is set after parsing.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-' && FindCommand(argv[i])) {
            command = argv[i];
            break;
        }
    try {
        ParseArguments(argc, argv, &o);
        if (o.positional.empty()) {
            if (o.help && o.json) {
                // One object per command, each on its own line, as with the tool's other JSON
                // lists.
                for (const auto& c : kCommands)
                    PrintJson({{"command", c.name}, {"usage", UsageLine(c)}, {"help", c.help}});
                return 0;
            }
            if (o.help) {
                Usage(std::cout);
                return 0;
            }
            throw UsageError{"no command given"};
        }
        const CommandInfo* info = FindCommand(o.positional[0]);
        if (!info) throw UsageError{"unknown command " + o.positional[0]};
        command = info->name;
        // Help comes before the check of the options, so it is shown even beside an option that
        // the command does not take.
        if (o.help) {
            if (o.json)
                PrintJson(CommandHelpJson(*info));
            else
                CommandHelp(std::cout, *info);
            return 0;
        }
        // Options with a null group are allowed everywhere and skipped. The message names the
        // whole group, so "log --send" reads "--send/--drop does not apply to log".
        for (size_t i = 0; i < kOptionCount; ++i)
            if (o.given[i] && kOptions[i].group && !Takes(*info, kOptions[i].name))
                throw UsageError{std::string(kOptions[i].group) + " does not apply to " + command};
        return info->run(*info, o);
    } catch (const UsageError& e) {
        return ReportUsage(command, e.message);
    } catch (const Unavailable& e) {
        std::cerr << "ledro-pos: " << e.what() << "\n";
        return kExitUnavailable;
    }
}

}  // namespace
}  // namespace ledro::pos

int main(int argc, char** argv)
{
    // Handled before the parser, whose table does not know --version, and only when it is the sole
    // argument. Anywhere else it is an unknown option.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("ledro-pos (Ledro) %s\n", LEDRO_VERSION);
        return 0;
    }
    try {
        return ledro::pos::Run(argc, argv);
    } catch (const std::exception& e) {
        // The last resort for exceptions that Run does not turn into a status, such as a failed
        // allocation. Without it the program would end in std::terminate with no usable exit
        // status.
        std::cerr << "ledro-pos: " << e.what() << "\n";
        return 70;
    }
}
