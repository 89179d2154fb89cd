// The agreement campaign: whatever happens on the wire or in the register's
// process, the result the register gets agrees with what the card host
// booked.  One ledro-hostsim per test (operation × signal mode) runs the
// whole table of faults; each fault is aimed at one trace number, and after
// every call the host's books are asked for over its port and compared with
// the result.
//
// What "agree" means, per operation:
//   purchase (with and without PIN), void, refund —
//     0: the host booked it once (one entry under the call's trace number
//        that no reversal undid, and the card's balance moved by the amount);
//     2: the doubtful text names the call's trace number, and the recipe
//        README gives for result 2 ends with the books certain: a doubtful
//        purchase is voided with that trace number, which leaves nothing
//        booked; a doubtful void or refund is sent again, which leaves it
//        booked once;
//     any other result (1, 3, 4, ...): nothing is left booked.
//   sign-in —
//     0: the terminal holds the working keys the host issued and the
//        host's batch;
//     anything else: the terminal's keys are the ones it had (so they stay
//        usable when the host issued none, and a failed sign-in never loads
//        keys nobody issued).
//   settlement —
//     0: the host closed the batch: the record carries the host's next
//        batch and BatSeq starts again, and the totals are the host's;
//     anything else: the record keeps its batch and trace, so the register
//        settles again (a host that did close the batch settles the empty
//        one again and ends at the same next batch).
//   sign-off — 0: the host signed the terminal off.
//   balance — 0: the balance written is the host's.
//   Sign-in, sign-off, balance and settlement never give 0 when the answer
//   did not arrive whole (lost, stalled, dripped past the time-out, cut or
//   reset at any byte).
// Besides the rule, every call keeps within the bytes its result may write,
// leaves a valid device record with the trace number used once, logs its
// start line, and ends within the time-out bound of its exchanges.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/crypto/simcrypto.h"
#include "tests/integration/op_table_env.h"
#include "tests/support/host_books.h"
#include "tests/support/hostsim_process.h"
#include "tests/support/signal_storm.h"

namespace ledro::test::txn {
namespace {

constexpr int kTimeOut = 1;                       // seconds
const char kMasterKey[] = "0123456789ABCDEF";     // the host's and the terminal's
const char kMerchant[] = "123456789012";
constexpr int kFirstTrace = 100001;
constexpr int kFirstOriginal = 600001;  // traces of the purchases voided or refunded

enum class Op { SignIn, SignOff, Balance, BalanceNoPin, Purchase, PurchaseNoPin, Void, Refund, Settle };

struct OpInfo {
    const char* name;
    long code;
    const char* hostName;  // the simulator's operation name
    size_t framed;         // bytes of the framed approved answer
    char kind;             // journal entry of a money operation, 0 otherwise
    int sign;              // how an approval moves the card's balance
    size_t maxWritten;     // bytes any result may write into dest
    const char* startLine;
    const char* txnName;   // transaction-type name of the doubtful text
};

const OpInfo& Info(Op op)
{
    static const OpInfo kOps[] = {
        {"SignIn", 6215, "signin", 4 + 32, 0, 0, 4, "Txn_6215 start!", ""},
        {"SignOff", 6225, "signoff", 4 + 2, 0, 0, 2, "Txn_6225 start!", ""},
        {"Balance", 1025, "balance", 4 + 23, 0, 0, 25, "Txn_1025 start!", ""},
        {"BalanceNoPin", 71025, "balance", 4 + 23, 0, 0, 25, "Txn_1025 start!", ""},
        {"Purchase", 1105, "purchase", 4 + 148, 'P', -1, 149, "Txn_1105 start!", "消费"},
        {"PurchaseNoPin", 71105, "purchase", 4 + 148, 'P', -1, 149, "Txn_1105 start!", "消费"},
        {"Void", 6105, "void", 4 + 148, 'V', +1, 149, "Txn_3105 start!", "撤销"},
        {"Refund", 6105, "refund", 4 + 148, 'R', +1, 149, "Txn_5105 start!", "退货"},
        {"Settle", 6231, "settlement", 4 + 38, 0, 0, 43, "Txn_6231 start!", ""},
    };
    return kOps[static_cast<int>(op)];
}

bool IsMoney(Op op) { return Info(op).kind != 0; }
bool IsPurchase(Op op) { return op == Op::Purchase || op == Op::PurchaseNoPin; }

constexpr size_t kReversalFramed = 4 + 20;

// One scenario: the fault of the operation's request, and of its reversal.
struct Scenario {
    std::string family;          // for the figures: "cut", "lie", ...
    std::string fault;           // simulator action; "refused" / "accept-close" are the test's
    std::string reversalFault;   // "" for none
    bool whole = true;           // whether the host's answer can arrive whole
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
    add("damaged answer", "garbage", true);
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
        for (const char* r : {"close", "stall", "refuse:12", "lie:0001", "lie:1025", "garbage", "badmac",
                              "apply-then-close", "drip:400"})
            add("reversal fault", "apply-then-close", false, r);
        for (size_t n = 0; n < kReversalFramed; ++n) {
            add("reversal cut", "apply-then-close", false, "cut:" + std::to_string(n));
            add("reversal cut", "apply-then-close", false, "reset:" + std::to_string(n));
        }
    }
    return s;
}

std::string Six(long n)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06ld", n);
    return buf;
}

std::string Reference(int i) { return "R" + Six(900000 + i) + "00000"; }

std::string KeyHex(const std::string& stored)
{
    // The soft terminal keeps working keys encrypted under the master key.
    ledro::sim::Block master{}, in{};
    auto m = ledro::sim::FromHex(kMasterKey);
    std::copy(m.begin(), m.end(), master.begin());
    std::copy(stored.begin(), stored.end(), in.begin());
    ledro::sim::Block clear = ledro::sim::DesDecrypt(master, in);
    return ledro::sim::ToHex(clear.data(), clear.size());
}

std::string Encrypted(const std::string& clear)
{
    ledro::sim::Block master{}, in{};
    auto m = ledro::sim::FromHex(kMasterKey);
    std::copy(m.begin(), m.end(), master.begin());
    std::copy(clear.begin(), clear.end(), in.begin());
    ledro::sim::Block out = ledro::sim::DesEncrypt(master, in);
    return std::string(out.begin(), out.end());
}

// The host's books at the start: the terminal signed in with the test's
// keys, the default card, and for void and refund one open purchase of kAmt
// per scenario.
std::string InitialState(Op op, size_t scenarios)
{
    std::string s = "ledro-hostsim-state 1\nnext_ref 800000000001\n"
                    "terminal " + Hex(kPosId) + " 45 " + Hex(PinKey()) + " " + Hex(MacKey()) + "\n"
                    "card 1000000001 123456 " + Hex("0F0000001") + " 10000000 20000000 1000000 2000000\n";
    if (op == Op::Void || op == Op::Refund)
        for (size_t i = 0; i < scenarios; ++i)
            s += "entry P " + Hex(kPosId) + " " + Six(kFirstOriginal + static_cast<long>(i)) + " " + kBatch +
                 " 1000000001 " + Reference(static_cast<int>(i)) + " 1234 1 0 0 0 0 -1\n";
    return s;
}

std::string ReadFrom(const std::string& path, std::streamoff offset)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    in.seekg(offset);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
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
    env.term().set("master_key", kMasterKey);
    env.term().setKeys(Encrypted(PinKey()), Encrypted(MacKey()));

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
    options.masterKey = kMasterKey;
    options.stateFile = stateFile;
    options.scenarioFile = planFile;
    HostSimProcess sim(options);
    ScriptedHost dropping({HostScript().close(), HostScript().close()});  // accepts and closes at once
    const int refusedPort = UnusedPort();

    struct Figures {
        int scenarios = 0;
        int disagreements = 0;
    };
    std::map<std::string, Figures> figures;
    std::vector<std::string> shown;

    HostBooks before = QueryHostBooks(sim.port());
    const std::string logPath = TodayLogPath(env.dir());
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
        const std::string keysBefore = env.term().state("pin_key") + env.term().state("mac_key");
        env.ini.svrPort = sc.fault == "refused"        ? refusedPort
                          : sc.fault == "accept-close" ? dropping.port()
                                                       : sim.port();
        env.writeIni();
        std::error_code noLog;
        std::streamoff logStart = static_cast<std::streamoff>(std::filesystem::file_size(logPath, noLog));
        if (noLog) logStart = 0;
        const long long balanceBefore = before.publicBalance(kCardNo);

        const std::string original = Six(kFirstOriginal + static_cast<long>(i));
        const std::string ref = Reference(static_cast<int>(i));
        const char* src = op == Op::Void ? original.c_str() : op == Op::Refund ? ref.c_str()
                          : op == Op::Settle ? kSettleSrc : nullptr;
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
        const HostTerminal hostAfter = after.terminals[kPosId];
        const std::string record = env.term().record();

        // The agreement rule.
        std::string disagreement;
        auto disagree = [&](const std::string& why) {
            if (disagreement.empty()) disagreement = why;
        };
        const long long moved = after.publicBalance(kCardNo) - balanceBefore;
        if (!sc.whole && !IsMoney(op) && result == 0) disagree("0 without a whole answer");
        switch (op) {
        case Op::Purchase:
        case Op::PurchaseNoPin:
        case Op::Void:
        case Op::Refund: {
            int standing = after.standing(kPosId, trace, info.kind);
            if (result == 0) {
                if (standing != 1 || moved != info.sign * kAmt)
                    disagree("0, but the host booked " + std::to_string(standing) + " entries, balance moved " +
                             std::to_string(moved));
            } else if (result == 2) {
                if (dest.substr(60, 8) != "#" + trace + "#") {
                    disagree("2, but the doubtful text does not name trace " + trace);
                    break;
                }
                // The recipe for a doubtful result.
                env.ini.svrPort = sim.port();
                env.writeIni();
                std::string recipeDest(kDestSize, kFill);
                env.term().setRecord(kPosId, Six(traceNo + 1), kBatch);
                const char* recipeSrc = op == Op::Refund ? ref.c_str()
                                        : op == Op::Void ? original.c_str()
                                                         : nullptr;
                std::string doubtfulTrace = dest.substr(61, 6);
                if (!recipeSrc) recipeSrc = doubtfulTrace.c_str();
                int recipe = env.run(6105, &recipeDest, kAmt, recipeSrc);
                after = QueryHostBooks(sim.port());
                long long net = after.publicBalance(kCardNo) - balanceBefore;
                if (IsPurchase(op)) {
                    bool left = false;
                    for (const auto& e : after.journal)
                        if (e.kind == 'P' && e.terminal == kPosId && e.trace == trace && !e.reversed && !e.voided)
                            left = true;
                    if (left || net != 0)
                        disagree("2, and the recipe's void (result " + std::to_string(recipe) +
                                 ") left the purchase booked, balance moved " + std::to_string(net));
                } else {
                    int booked = after.standing(kPosId, trace, info.kind) +
                                 after.standing(kPosId, Six(traceNo + 1), info.kind);
                    if (booked != 1 || net != info.sign * kAmt)
                        disagree("2, and sending it again (result " + std::to_string(recipe) + ") left " +
                                 std::to_string(booked) + " booked, balance moved " + std::to_string(net));
                }
            } else if (standing != 0 || moved != 0) {
                disagree(std::to_string(result) + ", but the host booked " + std::to_string(standing) +
                         " entries, balance moved " + std::to_string(moved));
            }
            break;
        }
        case Op::SignIn: {
            const std::string keysAfter = env.term().state("pin_key") + env.term().state("mac_key");
            if (result == 0) {
                if (KeyHex(Unhex(env.term().state("pin_key"))) != hostAfter.pinKey ||
                    KeyHex(Unhex(env.term().state("mac_key"))) != hostAfter.macKey)
                    disagree("0, but the terminal's keys are not the ones the host issued");
                else if (record.substr(14, 6) != Six(hostAfter.batch))
                    disagree("0, but batch " + record.substr(14, 6) + " is not the host's " + Six(hostAfter.batch));
            } else if (keysAfter != keysBefore) {
                disagree(std::to_string(result) + ", but the terminal's keys changed");
            }
            break;
        }
        case Op::SignOff:
            if (result == 0 && !hostAfter.pinKey.empty()) disagree("0, but the host did not sign off");
            break;
        case Op::Balance:
        case Op::BalanceNoPin:
            if (result == 0 && dest.substr(0, 25) != "00#" + Amount12(after.publicBalance(kCardNo)) + "#0F0000001")
                disagree("0, but the balance text " + Hex(dest.substr(0, 25)) + " is not the host's");
            break;
        case Op::Settle:
            if (result == 0) {
                std::string totals = "00#000000000000#000#000000000000#000#" + batch;
                if (dest.substr(0, totals.size()) != totals)
                    disagree("0, but the totals " + Hex(dest.substr(0, 43)) + " are not the host's");
                else if (record.substr(14, 6) != Six(hostAfter.batch) || record.substr(8, 6) != "000001")
                    disagree("0, but the record holds batch " + record.substr(14, 6) + " trace " +
                             record.substr(8, 6) + ", the host's next batch is " + Six(hostAfter.batch));
            } else if (record.substr(14, 6) != batch) {
                disagree(std::to_string(result) + ", but the record's batch moved to " + record.substr(14, 6));
            }
            break;
        }
        Figures& f = figures[sc.family];
        ++f.scenarios;
        if (!disagreement.empty()) {
            ++f.disagreements;
            if (shown.size() < 12) shown.push_back(name + " -> " + std::to_string(result) + ": " + disagreement);
        }

        // What holds whatever the result.
        size_t written = dest.find_last_not_of(kFill);
        written = written == std::string::npos ? 0 : written + 1;
        EXPECT_LE(written, info.maxWritten) << "result " << result << ": " << Hex(dest.substr(0, written));
        ASSERT_EQ(record.size(), 28u);
        EXPECT_EQ(Hex(record.substr(20)), Hex(CheckValueOf(record.substr(0, 20))));
        EXPECT_EQ(record.substr(0, 8), kPosId);
        std::string seq = Six(traceNo + 1);
        if (op == Op::SignIn && result == 0) seq = trace;
        if (op == Op::Settle && result == 0) seq = "000001";
        if (result != 2) EXPECT_EQ(record.substr(8, 6), seq) << "result " << result;
        // Two exchanges at most (the request, its reversal), each bounded by
        // the time-out for the length text and again for the answer.
        EXPECT_LT(elapsed.count(), (IsMoney(op) ? 2 : 1) * 2 * kTimeOut + 1.0) << "result " << result;
        EXPECT_NE(ReadFrom(logPath, logStart).find(info.startLine), std::string::npos);
        before = after;
    }

    std::ostringstream summary;
    int total = 0, wrong = 0;
    for (const auto& [family, f] : figures) {
        summary << "  " << family << ": " << f.scenarios << " scenarios, " << f.disagreements << " disagreements\n";
        total += f.scenarios;
        wrong += f.disagreements;
    }
    std::cout << "agreement " << info.name << "/" << SignalModeName(GetParam().signals) << ": " << total
              << " scenarios, " << wrong << " disagreements\n"
              << summary.str();
    std::string examples;
    for (const auto& s : shown) examples += "\n  " + s;
    EXPECT_EQ(wrong, 0) << "disagreements between the register and the host, e.g.:" << examples;
    sim.stop();
}

std::vector<Param> AllParams()
{
    std::vector<Param> params;
    for (Op op : {Op::SignIn, Op::SignOff, Op::Balance, Op::BalanceNoPin, Op::Purchase, Op::PurchaseNoPin,
                  Op::Void, Op::Refund, Op::Settle})
        for (SignalMode mode : kAllSignalModes) params.push_back({op, mode});
    return params;
}

INSTANTIATE_TEST_SUITE_P(AgreementCampaign, Agreement, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param>& p) {
                             return std::string(Info(p.param.op).name) + "_" + SignalModeName(p.param.signals);
                         });

}  // namespace
}  // namespace ledro::test::txn
