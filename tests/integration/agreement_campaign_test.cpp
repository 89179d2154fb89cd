// The agreement campaign: whatever happens on the wire or in the register's
// process, the result the register gets agrees with what the card host
// booked.  One ledro-hostsim per test (operation × signal mode) runs the
// whole table of faults; each fault is aimed at one trace number, and after
// every call the host's books are asked for over its port and compared with
// the result.
//
// The rule itself, and what "agree" means per operation, is written out
// in agreement_rule.h.
// Besides the rule, every call keeps within the bytes its result may write,
// leaves a valid device record with the trace number used once, logs its
// start line, and ends within the time-out bound of its exchanges.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/agreement_rule.h"
#include "tests/support/fs.h"
#include "tests/support/bounds.h"
#include "tests/support/hostsim_process.h"
#include "tests/support/signal_storm.h"

namespace ledro::test::txn {
namespace {

constexpr int kTimeOut = 1;  // seconds
const char kMerchant[] = "123456789012";
constexpr int kFirstTrace = 100001;
constexpr int kFirstOriginal = 600001;  // traces of the purchases voided or refunded

enum class Op { SignIn, SignOff, Balance, Purchase, PurchaseNoPin, Void, Refund, Settle };

struct OpInfo {
    const char* name;
    long code;
    const char* hostName;  // the simulator's operation name
    size_t framed;         // bytes of the framed approved answer
    char kind;             // journal entry of a money operation, 0 otherwise
    int sign;              // how an approval moves the card's balance
    size_t maxWritten;     // bytes any result may write into dest
    const char* startLine;
    RuleOp rule;
};

const OpInfo& Info(Op op)
{
    static const OpInfo kOps[] = {
        {"SignIn", 6215, "signin", 4 + 32, 0, 0, 4, "Txn_6215 start!", RuleOp::SignIn},
        {"SignOff", 6225, "signoff", 4 + 2, 0, 0, 2, "Txn_6225 start!", RuleOp::SignOff},
        {"Balance", 1025, "balance", 4 + 23, 0, 0, 25, "Txn_1025 start!", RuleOp::Balance},
        {"Purchase", 1105, "purchase", 4 + 148, 'P', -1, 149, "Txn_1105 start!", RuleOp::Purchase},
        {"PurchaseNoPin", 71105, "purchase", 4 + 148, 'P', -1, 149, "Txn_1105 start!",
         RuleOp::Purchase},
        {"Void", 6105, "void", 4 + 148, 'V', +1, 149, "Txn_3105 start!", RuleOp::Void},
        {"Refund", 6105, "refund", 4 + 148, 'R', +1, 149, "Txn_5105 start!", RuleOp::Refund},
        {"Settle", 6231, "settlement", 4 + 38, 0, 0, 43, "Txn_6231 start!", RuleOp::Settle},
    };
    return kOps[static_cast<int>(op)];
}

bool IsMoney(Op op)
{
    return Info(op).kind != 0;
}
bool IsPurchase(Op op)
{
    return op == Op::Purchase || op == Op::PurchaseNoPin;
}

// One scenario: the fault of the operation's request, and of its reversal.
struct Scenario {
    std::string family;         // for the figures: "cut", "lie", ...
    std::string fault;          // simulator action; "refused" / "accept-close" are the test's
    std::string reversalFault;  // "" for none
    bool whole = true;          // whether the host's answer can arrive whole
};

std::vector<Scenario> Scenarios(Op op)
{
    const OpInfo& info = Info(op);
    std::vector<Scenario> s;
    auto add = [&](std::string family, std::string fault, bool whole, std::string reversal = "") {
        s.push_back({std::move(family), std::move(fault), std::move(reversal), whole});
    };
    add("no fault", "normal", true);
    add("refused connection", "refused", false);
    add("lost answer", "accept-close", false);
    add("lost answer", "close", false);
    add("lost answer", "apply-then-close", false);
    add("time-out", "stall", false);
    add("time-out", "drip:400", false);  // the length text alone takes 1.2 s
    add("refusal", "refuse:51", true);
    add("damaged answer", "badmac", true);
    add("garbage", "garbage", true);
    // Money answers shorter than the MAC check needs; the others keep the
    // design's reading of whole answers with fewer fields.
    if (IsMoney(op)) add("damaged answer", "approved-short", true);
    for (const char* lie : {"0000", "0001", "abcd", "-148", " 148", "14 8", "0x94", "1025"})
        add("length text", std::string("lie:") + lie, true);
    for (size_t n = 0; n < info.framed; ++n) {
        add("cut (close)", "cut:" + std::to_string(n), false);
        add("cut (reset)", "reset:" + std::to_string(n), false);
    }
    if (IsMoney(op)) {
        // The answer is lost, then its reversal fails in turn.
        add("reversal fault", "close", false, "close");
        add("reversal fault", "close", false, "refuse:12");
        for (const char* r : {"close", "stall", "refuse:12", "lie:0001", "lie:1025", "garbage",
                              "badmac", "apply-then-close"})
            add("reversal fault", "apply-then-close", false, r);
        // The reversal's answer cut inside its length text and response
        // code, byte by byte, and at a few points after them.
        for (size_t n : {0, 1, 2, 3, 4, 5, 6, 12, 18, 23}) {
            add("reversal cut", "apply-then-close", false, "cut:" + std::to_string(n));
            add("reversal cut", "apply-then-close", false, "reset:" + std::to_string(n));
        }
    }
    return s;
}

std::string Reference(int i)
{
    return "R" + Six(900000 + i) + "00000";
}

// The host's books at the start: the terminal signed in with the test's
// keys, the default card, and for void and refund one open purchase of kAmt
// per scenario.
std::string InitialState(Op op, size_t scenarios)
{
    std::string s = "ledro-hostsim-state 1\nnext_ref 800000000001\n"
                    "terminal " +
                    Hex(kPosId) + " 45 " + Hex(PinKey()) + " " + Hex(MacKey()) +
                    "\n"
                    "card 1000000001 123456 " +
                    Hex("0F0000001") + " 10000000 20000000 1000000 2000000\n";
    if (op == Op::Void || op == Op::Refund)
        for (size_t i = 0; i < scenarios; ++i)
            s += "entry P " + Hex(kPosId) + " " + Six(kFirstOriginal + static_cast<long>(i)) + " " +
                 kBatch + " 1000000001 " + Reference(static_cast<int>(i)) + " 1234 1 0 0 0 0 -1\n";
    return s;
}

std::string ReadFrom(const std::string& path, size_t offset)
{
    const std::string text = ReadFile(path);
    return offset < text.size() ? text.substr(offset) : "";
}

std::string CheckValueOf(const std::string& body)
{
    std::string cv(8, '\0');
    for (size_t j = 0; j < 8; ++j)
        cv[j] = static_cast<char>(body[j] ^ body[8 + j] ^ (j < 4 ? body[16 + j] : 0));
    return cv;
}

struct Param {
    Op op;
    SignalMode signals;
};

std::ostream& operator<<(std::ostream& os, const Param& p)
{
    return os << Info(p.op).name << "/" << SignalModeName(p.signals);
}

class Agreement : public ::testing::TestWithParam<Param> {};

TEST_P(Agreement, ResultAgreesWithTheHostsBooks)
{
    const Op op = GetParam().op;
    const OpInfo& info = Info(op);
    const std::vector<Scenario> scenarios = Scenarios(op);

    TxnEnv env;
    env.ini.timeOut = kTimeOut;
    env.ini.grTuihuo = 1;
    UseMasterKey(env);
    env.term().unset("call_log");  // a call log growing over thousands of calls only costs time

    // Each scenario i owns trace kFirstTrace + 2i (the call) and the next
    // one (the recipe's void after a doubtful result).
    std::string plan;
    for (size_t i = 0; i < scenarios.size(); ++i) {
        const Scenario& sc = scenarios[i];
        std::string trace = Six(kFirstTrace + 2 * static_cast<long>(i));
        if (sc.fault != "normal" && sc.fault != "refused" && sc.fault != "accept-close")
            plan += std::string(info.hostName) + "@" + trace + " " + sc.fault + "\n";
        if (!sc.reversalFault.empty()) plan += "reversal@" + trace + " " + sc.reversalFault + "\n";
    }
    const std::string stateFile = env.dir() + "/hostsim.state";
    const std::string planFile = env.dir() + "/faults.plan";
    WriteFile(stateFile, InitialState(op, scenarios.size()));
    WriteFile(planFile, plan);
    HostSimProcess::Options options;
    options.masterKey = kAgreementMasterKey;
    options.stateFile = stateFile;
    options.scenarioFile = planFile;
    HostSimProcess sim(options);
    ScriptedHost dropping(
        {HostScript().close(), HostScript().close()});  // accepts and closes at once
    RefusedPort refused;
    const int refusedPort = refused.port();

    struct Figures {
        int scenarios = 0;
        int disagreements = 0;
    };
    std::map<std::string, Figures> figures;
    std::vector<std::string> shown;

    HostBooks before = QueryHostBooks(sim.port());
    for (size_t i = 0; i < scenarios.size(); ++i) {
        const Scenario& sc = scenarios[i];
        const long traceNo = kFirstTrace + 2 * static_cast<long>(i);
        const std::string trace = Six(traceNo);
        const std::string name = std::string(info.name) + " " + sc.fault +
                                 (sc.reversalFault.empty() ? "" : ", reversal " + sc.reversalFault);
        SCOPED_TRACE(name);

        const HostTerminal hostBefore = before.terminals[kPosId];
        const std::string batch = op == Op::Settle ? Six(hostBefore.batch) : kBatch;
        env.term().setRecord(kPosId, trace, batch);
        const std::string keysBefore = StoredKeys(env);
        env.ini.svrPort = sc.fault == "refused"        ? refusedPort
                          : sc.fault == "accept-close" ? dropping.port()
                                                       : sim.port();
        env.writeIni();
        // Named for each scenario, so that the campaign may cross midnight.
        const std::string logPath = TodayLogPath(env.dir());
        std::error_code noLog;
        size_t logStart = static_cast<size_t>(std::filesystem::file_size(logPath, noLog));
        if (noLog) logStart = 0;

        const std::string original = Six(kFirstOriginal + static_cast<long>(i));
        const std::string ref = Reference(static_cast<int>(i));
        const char* src = op == Op::Void     ? original.c_str()
                          : op == Op::Refund ? ref.c_str()
                          : op == Op::Settle ? kSettleSrc
                                             : nullptr;
        const long amt = IsMoney(op) ? kAmt : 0;

        std::string dest(kDestSize, kFill);
        auto start = std::chrono::steady_clock::now();
        int result;
        {
            SignalStorm storm(GetParam().signals);
            result = env.run(info.code, &dest, amt, src);
        }
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        HostBooks after = QueryHostBooks(sim.port());
        const std::string record = env.term().record();

        RuleCall call{info.rule, trace, batch, src, sc.whole, keysBefore, ""};
        call.settleTotals = "00#000000000000#000#000000000000#000#" + batch;
        std::string disagreement =
            Disagreement(env, sim.port(), call, result, dest, before, &after);
        // Nothing went wrong: nothing but an approval will do.
        if (sc.fault == "normal") EXPECT_EQ(result, 0);
        Figures& f = figures[sc.family];
        ++f.scenarios;
        if (!disagreement.empty()) {
            ++f.disagreements;
            if (shown.size() < 12)
                shown.push_back(name + " -> " + std::to_string(result) + ": " + disagreement);
        }

        // What holds whatever the result.
        size_t written = dest.find_last_not_of(kFill);
        written = written == std::string::npos ? 0 : written + 1;
        EXPECT_LE(written, info.maxWritten)
            << "result " << result << ": " << Hex(dest.substr(0, written));
        ASSERT_EQ(record.size(), 28u);
        EXPECT_EQ(Hex(record.substr(20)), Hex(CheckValueOf(record.substr(0, 20))));
        EXPECT_EQ(record.substr(0, 8), kPosId);
        std::string seq = Six(traceNo + 1);
        if (op == Op::SignIn && result == 0) seq = trace;
        if (op == Op::Settle && result == 0) seq = "000001";
        EXPECT_EQ(record.substr(8, 6), seq) << "result " << result;
        // Two exchanges at most (the request, its reversal), each bounded by
        // the time-out for the length text and again for the answer; the
        // slack covers the profile's fsync on a busy disk, which thousands
        // of calls in a row will meet now and then.
        EXPECT_LT(elapsed.count(), (IsMoney(op) ? 2 : 1) * 2 * kTimeOut + kCallSlackSeconds)
            << "s: the call waited past its time-outs; result " << result;
        EXPECT_NE(ReadFrom(logPath, logStart).find(info.startLine), std::string::npos);
        before = after;
    }

    std::ostringstream summary;
    int total = 0, wrong = 0;
    for (const auto& [family, f] : figures) {
        summary << "  " << family << ": " << f.scenarios << " scenarios, " << f.disagreements
                << " disagreements\n";
        total += f.scenarios;
        wrong += f.disagreements;
    }
    std::cout << "agreement " << info.name << "/" << SignalModeName(GetParam().signals) << ": "
              << total << " scenarios, " << wrong << " disagreements\n"
              << summary.str();
    std::string examples;
    for (const auto& s : shown) examples += "\n  " + s;
    EXPECT_EQ(wrong, 0) << "disagreements between the register and the host, e.g.:" << examples;

    // A reversal goes out at most once per call, with the call's own trace
    // number (the recipe's calls are never reversed: nothing fails them).
    sim.stop();
    std::map<std::string, int> reversals;
    for (const auto& line : sim.lines()) {
        size_t at = line.find("-reversal term=12345678 trace=");
        if (line.empty() || line[0] != '#' || at == std::string::npos) continue;
        ++reversals[line.substr(at + 30, 6)];
    }
    if (IsMoney(op)) EXPECT_FALSE(reversals.empty());  // the lost answers were reversed
    for (const auto& [trace, n] : reversals) {
        EXPECT_EQ(n, 1) << "reversals of trace " << trace;
        EXPECT_EQ((std::stol(trace) - kFirstTrace) % 2, 0)
            << "reversal of a recipe's trace " << trace;
    }
}

std::vector<Param> AllParams()
{
    std::vector<Param> params;
    // The balance without PIN reads its answer as the balance with PIN
    // does; the fault campaign keeps its rows.
    for (Op op : {Op::SignIn, Op::SignOff, Op::Balance, Op::Purchase, Op::PurchaseNoPin, Op::Void,
                  Op::Refund, Op::Settle})
        for (SignalMode mode : kAllSignalModes) params.push_back({op, mode});
    return params;
}

INSTANTIATE_TEST_SUITE_P(AgreementCampaign, Agreement, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param>& p) {
                             return std::string(Info(p.param.op).name) + "_" +
                                    SignalModeName(p.param.signals);
                         });

}  // namespace
}  // namespace ledro::test::txn
