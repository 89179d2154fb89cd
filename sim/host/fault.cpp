#include "sim/host/fault.h"

#include <sstream>

namespace ledro::hostsim {
namespace {

bool ParseNumber(const std::string& s, int* out)
{
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    *out = std::stoi(s);
    return *out >= 1;
}

bool Matches(const std::string& name, Op op)
{
    return name == "any" || name == OpName(op) || (name == "reversal" && IsReversal(op));
}

}  // namespace

std::string FaultAction::text() const
{
    static const char* names[] = {"normal", "close",    "stall",  "lie",
                                  "badmac", "garbage", "truncate", "refuse", "apply-then-close"};
    std::string s = names[kind];
    if (!arg.empty()) s += ":" + arg;
    return s;
}

std::optional<FaultAction> ParseFaultAction(const std::string& text, std::string* error)
{
    std::string name = text, arg;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        name = text.substr(0, colon);
        arg = text.substr(colon + 1);
    }
    static const std::pair<const char*, FaultAction::Kind> plain[] = {
        {"normal", FaultAction::Normal},     {"close", FaultAction::Close},
        {"stall", FaultAction::Stall},       {"badmac", FaultAction::BadMac},
        {"garbage", FaultAction::Garbage},   {"truncate", FaultAction::Truncate},
        {"apply-then-close", FaultAction::ApplyThenClose},
    };
    auto fail = [&](const std::string& why) {
        if (error) *error = "fault '" + text + "': " + why;
        return std::nullopt;
    };
    for (const auto& [n, kind] : plain) {
        if (name != n) continue;
        if (colon != std::string::npos) return fail("takes no argument");
        return FaultAction{kind, ""};
    }
    if (name == "lie") {
        if (arg.size() != 4) return fail("lie needs exactly 4 characters, e.g. lie:0150");
        return FaultAction{FaultAction::Lie, arg};
    }
    if (name == "refuse") {
        if (arg.size() != 2) return fail("refuse needs a 2-character code, e.g. refuse:51");
        return FaultAction{FaultAction::Refuse, arg};
    }
    return fail("unknown action");
}

void FaultPlan::ForRequest(int number, const FaultAction& action)
{
    std::lock_guard<std::mutex> lock(mutex_);
    numbered_[number] = action;
}

bool FaultPlan::ForOperation(const std::string& op, const FaultAction& action, std::string* error)
{
    if (op != "any" && op != "reversal" && !OpFromName(op)) {
        if (error) *error = "unknown operation '" + op + "'";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.emplace_back(op, action);
    return true;
}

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

bool FaultPlan::AddScenario(const std::string& text, std::string* error)
{
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string who, what, extra;
        if (!(words >> who)) continue;
        std::string why;
        if (!(words >> what) || (words >> extra)) {
            if (error) *error = "scenario line " + std::to_string(lineNo) + ": expected 'N ACTION' or 'OP ACTION'";
            return false;
        }
        std::optional<FaultAction> action = ParseFaultAction(what, &why);
        int n = 0;
        bool ok = action.has_value();
        if (ok) {
            if (ParseNumber(who, &n))
                ForRequest(n, *action);
            else
                ok = ForOperation(who, *action, &why);
        }
        if (!ok) {
            if (error) *error = "scenario line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
    }
    return true;
}

FaultAction FaultPlan::Next(int number, Op op)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = numbered_.find(number);
    if (it != numbered_.end()) {
        FaultAction a = it->second;
        numbered_.erase(it);
        return a;
    }
    for (auto p = pending_.begin(); p != pending_.end(); ++p) {
        if (!Matches(p->first, op)) continue;
        FaultAction a = p->second;
        pending_.erase(p);
        return a;
    }
    return FaultAction{};
}

}  // namespace ledro::hostsim
