/*
 * Looks up command-line words and builds the help and fault-list texts from the option, fault,
 * scenario and operation tables. A row added to a table shows up in the texts without a change
 * here.
 */
#include "sim/host/usage.h"

#include "sim/host/fault.h"
#include "sim/host/message.h"

namespace ledro::hostsim {
namespace {

std::string OptionWithValue(const OptionSpec& o)
{
    // A flag's value is "", which would otherwise leave a trailing blank.
    return std::string(o.name) + (*o.value ? std::string(" ") + o.value : "");
}

}  // namespace

const OptionSpec* FindOption(const std::string& word)
{
    // "-h" has no row of its own and is matched on the Help row.
    for (const OptionSpec& o : kOptionTable)
        if (word == o.name || (word == "-h" && o.id == OptionId::Help)) return &o;
    return nullptr;
}

std::string UsageText()
{
    std::string s =
        "usage: ledro-hostsim --master-key HEX16 | --master-key-file FILE [--port N] [--ledger FILE]\n"
        "                     [--fault N:ACTION]... [--scenario FILE] [--state FILE] [--quiet]\n"
        "       ledro-hostsim --show-state FILE | --list-faults | --help\n"
        "options:\n";
    for (const OptionSpec& o : kOptionTable) {
        std::string left = "  " + OptionWithValue(o);
        // Pads only, since resize would cut a longer text: "  --master-key-file FILE" has 24
        // characters and pushes its help text right.
        if (left.size() < 22) left.resize(22, ' ');
        s += left + " " + o.help + "\n";
    }
    s += "fault actions (* = the request is applied to the ledger first):\n";
    for (const FaultSpec& f : kFaultTable) {
        std::string left = std::string("  ") + (f.applied ? "* " : "  ") + FaultUsage(f);
        if (left.size() < 22) left.resize(22, ' ');
        s += left + " " + f.help + "\n";
    }
    s += "scenario lines:";
    for (const char* form : kScenarioForms) s += std::string(" '") + form + "'";
    s += "\n  OP:";
    // Counts through the operations, so Op must run from 0 without gaps and keep Unknown last.
    for (int i = 0; i < static_cast<int>(Op::Unknown); ++i)
        s += std::string(" ") + OpName(static_cast<Op>(i));
    s += " reversal (any reversal) any (any request); TRACE: 6 digits\n";
    return s;
}

std::string FaultListText()
{
    std::string s;
    for (const FaultSpec& f : kFaultTable)
        s += FaultUsage(f) + "\t" + (f.applied ? "applied" : "not-applied") + "\t" + f.help + "\n";
    return s;
}

}  // namespace ledro::hostsim
