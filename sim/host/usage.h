// The program's options and its help text, built from the option table
// here and the fault table (fault.h), so that --help lists every option and
// every fault action there is.
#pragma once

#include <string>

namespace ledro::hostsim {

enum class OptionId {
    MasterKey,
    MasterKeyFile,
    Port,
    Ledger,
    Fault,
    Scenario,
    State,
    Quiet,
    ShowState,
    ListFaults,
    Help,
};

struct OptionSpec {
    OptionId id;
    const char* name;   // "--port"
    const char* value;  // "N", or "" for a flag
    const char* help;
};

inline constexpr OptionSpec kOptionTable[] = {
    {OptionId::MasterKey, "--master-key", "HEX16",
     "the terminal master key (single DES, 16 hex characters); this or --master-key-file"},
    {OptionId::MasterKeyFile, "--master-key-file", "FILE",
     "the master key's hex text from FILE (mode 0600 or a pipe): kept off the command line"},
    {OptionId::Port, "--port", "N", "port on 127.0.0.1; 0 (the default) picks a free one"},
    {OptionId::Ledger, "--ledger", "FILE", "cards to serve (without it: one default card)"},
    {OptionId::Fault, "--fault", "N:ACTION", "misbehave on request number N (from 1); repeatable"},
    {OptionId::Scenario, "--scenario", "FILE",
     "more faults: 'N ACTION', 'OP ACTION' or 'OP@TRACE ACTION' per line"},
    {OptionId::State, "--state", "FILE",
     "load the books from FILE if it exists; write them back on SIGTERM/SIGINT"},
    {OptionId::Quiet, "--quiet", "", "no line per request"},
    {OptionId::ShowState, "--show-state", "FILE",
     "print a --state file for people (card numbers masked), then exit"},
    {OptionId::ListFaults, "--list-faults", "",
     "print the fault actions, one a line: ACTION, applied or not-applied, what goes back"},
    {OptionId::Help, "--help", "", "this text"},
};

// The row of an option as given on the command line ("-h" is --help);
// nullptr for any other word.
const OptionSpec* FindOption(const std::string& word);

// The scenario file's ways of naming the request a fault is for.
inline constexpr const char* kScenarioForms[] = {"N ACTION", "OP ACTION", "OP@TRACE ACTION"};

// The --help text.
std::string UsageText();

// The --list-faults text: "ACTION<TAB>applied|not-applied<TAB>help" per line.
std::string FaultListText();

}  // namespace ledro::hostsim
