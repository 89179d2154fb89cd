/*
 * Parses planned misbehaviour and hands it out one request at a time. Command-line and scenario
 * text go through ParseFaultAction, which checks the argument against the action's row in
 * kFaultTable, and then into one of three stores: by request number, by operation and trace, or by
 * operation alone. Next searches them in that order and removes what it returns, so an entry acts
 * once. One mutex guards the three stores; it is locked by the methods that touch them and not by
 * the parsers calling those methods, since it is not recursive.
 */
#include "sim/host/fault.h"

#include <sstream>

namespace ledro::hostsim {
namespace {

// Accepts at most 9 digits, so stoi cannot overflow a 32-bit int; signs, blanks and the value 0
// are refused.
bool ParseNumber(const std::string& s, int* out)
{
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    *out = std::stoi(s);
    return *out >= 1;
}

// Unlike ParseNumber it lets 0 through, and its ceiling is 999999.
bool ParseCount(const std::string& s, int* out)
{
    if (s.empty() || s.size() > 6) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    *out = std::stoi(s);
    return true;
}

// Checked when an entry is added, because a misspelt name would match no request later and the
// entry would wait unused.
bool KnownOperation(const std::string& op, std::string* error)
{
    if (op == "any" || op == "reversal" || OpFromName(op)) return true;
    if (error) *error = "unknown operation '" + op + "'";
    return false;
}

bool Matches(const std::string& name, Op op)
{
    return name == "any" || name == OpName(op) || (name == "reversal" && IsReversal(op));
}

}  // namespace

// Indexing by kind works because the header asserts that the rows follow the enumeration;
// KindCount and beyond fall back to the Normal row.
const FaultSpec& SpecOf(FaultAction::Kind kind)
{
    return kFaultTable[kind < FaultAction::KindCount ? kind : FaultAction::Normal];
}

bool FaultAction::applies() const
{
    return SpecOf(kind).applied;
}

std::string FaultAction::text() const
{
    std::string s = SpecOf(kind).name;
    if (!arg.empty()) s += ":" + arg;
    return s;
}

std::string FaultUsage(const FaultSpec& row)
{
    // Indexed by FaultArg, so the strings must keep that enumeration's order: cut has Count, the
    // fourth value, and gives cut:N.
    static const char* const forms[] = {"", ":XXXX", ":CC", ":N", ":MS"};
    return row.name + std::string(forms[static_cast<int>(row.arg)]);
}

std::optional<FaultAction> ParseFaultAction(const std::string& text, std::string* error)
{
    std::string name = text, arg;
    // Splits at the first colon, so later ones stay in the argument: lie:a:bc has the 4-character
    // argument a:bc.
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        name = text.substr(0, colon);
        arg = text.substr(colon + 1);
    }
    auto fail = [&](const std::string& why) {
        if (error) *error = "fault '" + text + "': " + why;
        return std::nullopt;
    };
    for (const FaultSpec& row : kFaultTable) {
        if (name != row.name) continue;
        FaultAction a{row.kind, arg};
        switch (row.arg) {
        case FaultArg::None:
            // Tests for the colon and not for an empty arg, so that "close:" is refused too.
            if (colon != std::string::npos) return fail("takes no argument");
            return a;
        case FaultArg::Text4:
            if (arg.size() != 4)
                return fail(name + " needs exactly 4 characters, e.g. " + name + ":0150");
            return a;
        case FaultArg::Code2:
            if (arg.size() != 2)
                return fail(name + " needs a 2-character code, e.g. " + name + ":51");
            return a;
        case FaultArg::Count:
            if (!ParseCount(arg, &a.number)) return fail("needs a byte count, e.g. " + name + ":7");
            return a;
        case FaultArg::Millis:
            if (!ParseCount(arg, &a.number) || a.number < 1)
                return fail(name + " needs milliseconds >= 1, e.g. " + name + ":200");
            return a;
        }
    }
    return fail("unknown action");
}

void FaultPlan::ForRequest(int number, const FaultAction& action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A second entry for the same number replaces the first, whereas ForOperation and ForTrace
    // queue theirs.
    numbered_[number] = action;
}

bool FaultPlan::ForOperation(const std::string& op, const FaultAction& action, std::string* error)
{
    if (!KnownOperation(op, error)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.emplace_back(op, action);
    return true;
}

bool FaultPlan::ForTrace(const std::string& op, const std::string& trace, const FaultAction& action,
                         std::string* error)
{
    if (!KnownOperation(op, error)) return false;
    if (trace.size() != 6 || trace.find_first_not_of("0123456789") != std::string::npos) {
        if (error) *error = "trace '" + trace + "' is not 6 digits";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    byTrace_.push_back({{op, trace}, action});
    return true;
}

// The first colon ends the number, so 3:lie:0150 plans lie:0150 for request 3.
bool FaultPlan::AddCommandLine(const std::string& text, std::string* error)
{
    size_t colon = text.find(':');
    int n = 0;
    if (colon == std::string::npos || !ParseNumber(text.substr(0, colon), &n)) {
        if (error) *error = "--fault '" + text + "': expected N:ACTION with N >= 1";
        return false;
    }
    std::optional<FaultAction> action = ParseFaultAction(text.substr(colon + 1), error);
    if (!action) return false;
    ForRequest(n, *action);
    return true;
}

// Stops at the first bad line; entries from the lines before it stay planned.
bool FaultPlan::AddScenario(const std::string& text, std::string* error)
{
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // Comments are cut before the line is split, so a # cannot be part of a lie's text.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        auto bad = [&](const std::string& why) {
            if (error) *error = "scenario line " + std::to_string(lineNo) + ": " + why;
            return false;
        };
        // WHO, blanks, then the action; a lie's 4 characters may hold blanks.
        const char* kBlanks = " \t\r";
        size_t whoStart = line.find_first_not_of(kBlanks);
        if (whoStart == std::string::npos) continue;
        size_t whoEnd = line.find_first_of(kBlanks, whoStart);
        size_t whatStart = whoEnd == std::string::npos ? std::string::npos
                                                       : line.find_first_not_of(kBlanks, whoEnd);
        if (whatStart == std::string::npos)
            return bad("expected 'N ACTION', 'OP ACTION' or 'OP@TRACE ACTION'");
        std::string who = line.substr(whoStart, whoEnd - whoStart);
        std::string what;
        if (line.compare(whatStart, 4, "lie:") == 0) {
            // Eight characters are "lie:" and its 4. A shorter rest of the line goes on to
            // ParseFaultAction, which refuses it for its length.
            what = line.substr(whatStart, 8);
            if (what.size() == 8 &&
                line.find_first_not_of(kBlanks, whatStart + 8) != std::string::npos)
                return bad("expected 'N ACTION', 'OP ACTION' or 'OP@TRACE ACTION'");
        } else {
            size_t whatEnd = line.find_first_of(kBlanks, whatStart);
            what = line.substr(whatStart, whatEnd - whatStart);
            if (whatEnd != std::string::npos &&
                line.find_first_not_of(kBlanks, whatEnd) != std::string::npos)
                return bad("expected 'N ACTION', 'OP ACTION' or 'OP@TRACE ACTION'");
        }
        std::string why;
        std::optional<FaultAction> action = ParseFaultAction(what, &why);
        if (!action) return bad(why);
        int n = 0;
        size_t at = who.find('@');
        // The order decides the meaning: an @ makes it a trace entry, then 1 to 9 digits a request
        // number, and what remains must be an operation name. A 0 fails ParseNumber and is
        // therefore tried as a name.
        bool ok = true;
        if (at != std::string::npos)
            ok = ForTrace(who.substr(0, at), who.substr(at + 1), *action, &why);
        else if (ParseNumber(who, &n))
            ForRequest(n, *action);
        else
            ok = ForOperation(who, *action, &why);
        if (!ok) return bad(why);
    }
    return true;
}

// With both "2" and "purchase" planned, a purchase read as request 2 takes the numbered entry and
// leaves the other for the next purchase. Within one store the entry added first is used first.
FaultAction FaultPlan::Next(int number, Op op, const std::string& trace)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = numbered_.find(number);
    if (it != numbered_.end()) {
        FaultAction a = it->second;
        numbered_.erase(it);
        return a;
    }
    // A request without a trace skips these entries and can still match one planned for its
    // operation alone.
    if (!trace.empty()) {
        for (auto p = byTrace_.begin(); p != byTrace_.end(); ++p) {
            if (p->first.second != trace || !Matches(p->first.first, op)) continue;
            FaultAction a = p->second;
            byTrace_.erase(p);
            return a;
        }
    }
    for (auto p = pending_.begin(); p != pending_.end(); ++p) {
        if (!Matches(p->first, op)) continue;
        FaultAction a = p->second;
        pending_.erase(p);
        return a;
    }
    // Nothing planned: the default kind is Normal, so the caller needs no special case.
    return FaultAction{};
}

}  // namespace ledro::hostsim
