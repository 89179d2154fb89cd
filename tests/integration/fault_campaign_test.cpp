// Every operation that talks to the card host, against every way the host
// can fail it: refused connection, a connection closed unread, a request
// read and never answered (applied by the host or not), a stall past the
// time-out, lying length texts, a truncated answer, a bad MAC and garbage;
// and for purchase, void and refund a lost answer whose one reversal fails
// in turn.  The result is not written down per case: it must agree with the
// host's books (agreement_rule.h).  Besides, each case checks the bytes
// written into a marker-filled result buffer (an approval's record, a
// doubtful text, never more than the operation may write), that a reversal
// goes out at most once and for the same trace number, the time-out bound,
// the device record (check value, trace number advanced once), and the
// day's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/agreement_rule.h"
#include "tests/support/hostsim_process.h"
#include "tests/support/bounds.h"

namespace ledro::test::txn {
namespace {

using namespace std::string_literals;

constexpr int kTimeOut = 1;  // seconds; every stall costs this much
const char kMerchant[] = "123456789012";

// The 43-character settlement result text made from an answer.
std::string SettleText(std::string answer)
{
    answer.resize(std::max<size_t>(answer.size(), 38), '\0');
    return answer.substr(0, 2) + "#" + answer.substr(2, 12) + "#" + answer.substr(14, 3) + "#" +
           answer.substr(17, 12) + "#" + answer.substr(29, 3) + "#" + answer.substr(32, 6);
}

// ---------------------------------------------------------------------------
// Operations and faults

enum class Op {
    SignIn,
    SignOff,
    Balance,
    BalanceNoPin,
    Purchase,
    PurchaseNoPin,
    Void,
    Refund,
    Settle
};

struct OpInfo {
    const char* name;
    long code;
    long amt;
    const char* src;
    std::vector<std::string> startLines;
    const char* txnName;  // transaction-type name of its record and doubtful text
    RuleOp rule;
    size_t maxWritten;  // bytes any result may write
};

const OpInfo& Info(Op op)
{
    static const OpInfo kOps[] = {
        {"SignIn", 6215, 0, nullptr, {"Txn_6215 start!"}, "", RuleOp::SignIn, 4},
        {"SignOff", 6225, 0, nullptr, {"Txn_6225 start!"}, "", RuleOp::SignOff, 2},
        {"Balance", 1025, 0, nullptr, {"Txn_1025 start!"}, "", RuleOp::Balance, 25},
        {"BalanceNoPin", 71025, 0, nullptr, {"Txn_1025 start!"}, "", RuleOp::Balance, 25},
        {"Purchase", 1105, kAmt, nullptr, {"Txn_1105 start!"}, "消费", RuleOp::Purchase, 149},
        {"PurchaseNoPin", 71105, kAmt, nullptr, {"Txn_1105 start!"}, "消费", RuleOp::Purchase, 149},
        {"Void",
         6105,
         kAmt,
         kVoidSrc,
         {"Txn_6105 start!", "Txn_3105 start!"},
         "撤销",
         RuleOp::Void,
         149},
        {"Refund",
         6105,
         kAmt,
         kRefundSrc,
         {"Txn_6105 start!", "Txn_5105 start!"},
         "退货",
         RuleOp::Refund,
         149},
        {"Settle", 6231, 0, kSettleSrc, {"Txn_6231 start!"}, "", RuleOp::Settle, 43},
    };
    return kOps[static_cast<int>(op)];
}

bool IsPurchase(Op op)
{
    return op == Op::Purchase || op == Op::PurchaseNoPin;
}
bool IsMoney(Op op)
{
    return RuleIsMoney(Info(op).rule);
}

enum class Fault {
    None,
    Refused,         // nothing listens on the port
    CloseUnread,     // the host accepts, waits, closes without reading (reset)
    Close,           // reads the request, closes without answering or applying it
    ApplyThenClose,  // applies the request, closes without answering
    Stall,           // reads the request and stays silent past the time-out
    Len0000,
    Len0001,
    Len1024,
    Len1025,
    LenAbcd,
    Truncate,  // full length text, half the answer, close
    BadMac,
    Garbage,   // right length text, random bytes
    Refuse12,  // an answer of the response code "12" only
};

const char* FaultName(Fault f)
{
    static const char* kNames[] = {"None",           "Refused", "CloseUnread", "Close",
                                   "ApplyThenClose", "Stall",   "Len0000",     "Len0001",
                                   "Len1024",        "Len1025", "LenAbcd",     "Truncate",
                                   "BadMac",         "Garbage", "Refuse12"};
    return kNames[static_cast<int>(f)];
}

// The simulator's --fault action for a fault ("" for none).
std::string Action(Fault f)
{
    switch (f) {
    case Fault::Close: return "close";
    case Fault::ApplyThenClose: return "apply-then-close";
    case Fault::Stall: return "stall";
    case Fault::Len0000: return "lie:0000";
    case Fault::Len0001: return "lie:0001";
    case Fault::Len1024: return "lie:1024";
    case Fault::Len1025: return "lie:1025";
    case Fault::LenAbcd: return "lie:abcd";
    case Fault::Truncate: return "truncate";
    case Fault::BadMac: return "badmac";
    case Fault::Garbage: return "garbage";
    case Fault::Refuse12: return "refuse:12";
    default: return "";
    }
}

// A line the log must hold after an exchange ended by this fault.
std::string FailureLine(Fault f)
{
    switch (f) {
    case Fault::Refused: return "connect Error ip:127.0.0.1 port:";
    case Fault::CloseUnread:
    case Fault::Close:
    case Fault::ApplyThenClose:
    case Fault::Stall: return "recv szTmp Error";
    default: return "";
    }
}

// Whether the host's answer can arrive whole despite the fault.
bool Whole(Fault f)
{
    switch (f) {
    case Fault::Refused:
    case Fault::CloseUnread:
    case Fault::Close:
    case Fault::ApplyThenClose:
    case Fault::Stall:
    case Fault::Truncate: return false;
    default: return true;
    }
}

struct Row {
    Op op;
    Fault fault;
    Fault reversal;  // fault of the second request (the reversal)
};

std::ostream& operator<<(std::ostream& os, const Row& r)
{
    return os << Info(r.op).name << "/" << FaultName(r.fault) << "/" << FaultName(r.reversal);
}

constexpr Fault N = Fault::None;

std::vector<Row> AllRows()
{
    const Fault kEach[] = {
        Fault::None,    Fault::Refused,  Fault::CloseUnread, Fault::Close,   Fault::ApplyThenClose,
        Fault::Stall,   Fault::Len0000,  Fault::Len0001,     Fault::Len1024, Fault::Len1025,
        Fault::LenAbcd, Fault::Truncate, Fault::BadMac,      Fault::Garbage, Fault::Refuse12};
    std::vector<Row> rows;
    for (Op o : {Op::SignIn, Op::SignOff, Op::Balance, Op::BalanceNoPin, Op::Purchase,
                 Op::PurchaseNoPin, Op::Void, Op::Refund, Op::Settle}) {
        for (Fault f : kEach)
            if (f != Fault::Refuse12 || IsMoney(o)) rows.push_back({o, f, N});
        if (!IsMoney(o)) continue;
        // The answer is lost, then the reversal fails in turn.
        rows.push_back({o, Fault::Close, Fault::Close});
        rows.push_back({o, Fault::ApplyThenClose, Fault::Refuse12});
        rows.push_back({o, Fault::Close, Fault::Len0001});
        rows.push_back({o, Fault::Close, Fault::Len1025});
        rows.push_back({o, Fault::Stall, Fault::Stall});
    }
    return rows;
}

// ---------------------------------------------------------------------------
// Checks

std::string CheckValueOf(const std::string& body)
{
    std::string cv(8, '\0');
    for (size_t j = 0; j < 8; ++j)
        cv[j] = static_cast<char>(body[j] ^ body[8 + j] ^ (j < 4 ? body[16 + j] : 0));
    return cv;
}

void ExpectBill(const std::string& dest, const OpInfo& op)
{
    EXPECT_EQ(dest.substr(0, 3), "00#");
    for (int pos : {2, 15, 24, 35, 40, 51, 56, 63, 76, 83, 90, 103, 112, 122, 135, 148})
        EXPECT_EQ(dest[pos], '#') << "separator at " << pos;
    EXPECT_EQ(dest.substr(3, 12), kMerchant);
    EXPECT_EQ(dest.substr(16, 8), kPosId);
    EXPECT_EQ(dest.substr(36, 4), Gbk(op.txnName));
    EXPECT_EQ(dest.substr(41, 10), kCardNo);
    EXPECT_EQ(dest.substr(77, 6), kBatch);
    EXPECT_EQ(dest.substr(84, 6), kSeq);
    EXPECT_EQ(dest.substr(91, 12), Amount12(kAmt));
    EXPECT_EQ(dest.substr(104, 8), "F0000001");  // the card read, not the host's
}

class FaultCampaign : public ::testing::TestWithParam<Row> {};

TEST_P(FaultCampaign, ResultAgreesWithTheBooksDestRecordAndLog)
{
    const Row& row = GetParam();
    const OpInfo& op = Info(row.op);
    TxnEnv env;
    env.ini.timeOut = kTimeOut;
    env.ini.grTuihuo = 1;
    UseMasterKey(env);

    const std::string stateFile = env.dir() + "/hostsim.state";
    WriteFile(stateFile, HostStateWithOpenPurchase());
    HostSimProcess::Options options;
    options.masterKey = kAgreementMasterKey;
    options.stateFile = stateFile;
    if (Action(row.fault) != "") options.faults.push_back("1:" + Action(row.fault));
    if (row.reversal != Fault::None) options.faults.push_back("2:" + Action(row.reversal));
    HostSimProcess sim(options);
    std::unique_ptr<ScriptedHost> scripted;
    if (row.fault == Fault::Refused) {
        env.ini.svrPort = env.refusedPort();
    } else if (row.fault == Fault::CloseUnread) {
        // The request is in the host's buffer when it closes: a reset.
        scripted = std::make_unique<ScriptedHost>(std::vector<HostScript>{
            HostScript().pause(300).close(), HostScript::Answer(kReversalAnswer)});
        env.ini.svrPort = scripted->port();
    } else {
        env.ini.svrPort = sim.port();
    }
    env.writeIni();
    const HostBooks before = QueryHostBooks(sim.port());
    const std::string keysBefore = StoredKeys(env);

    std::string dest(kDestSize, kFill);
    const std::string mmdd = TodayMmdd();
    auto start = std::chrono::steady_clock::now();
    int result = env.run(op.code, &dest, op.amt, op.src);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const std::string record = env.term().record();
    const std::string log = env.log();

    // The result agrees with the host's books (for 2, after the recipe).
    HostBooks after = QueryHostBooks(sim.port());
    RuleCall call{
        op.rule, kSeq, kBatch, op.src, Whole(row.fault), keysBefore, SettleText(kSettleAnswer)};
    EXPECT_EQ(Disagreement(env, sim.port(), call, result, dest, before, &after), "")
        << "result " << result;
    if (row.fault == Fault::None) EXPECT_EQ(result, 0);

    // What the result buffer holds.
    size_t written = dest.find_last_not_of(kFill);
    written = written == std::string::npos ? 0 : written + 1;
    EXPECT_LE(written, op.maxWritten)
        << "result " << result << ": " << Hex(dest.substr(0, written));
    if (result == 0 && IsMoney(row.op)) ExpectBill(dest, op);
    if (result == 2) {
        ExpectDoubtful(dest, kMerchant, op.txnName, kSeq, kAmt, mmdd);
        // The purchase formats it with its end of text; void and refund copy 80 bytes.
        EXPECT_EQ(written, IsPurchase(row.op) ? 81u : 80u);
    }

    // A reversal goes out once at most, for the same trace number; there
    // is one exactly when the result says the outcome was not known.
    sim.stop();
    int reversals = 0;
    for (const auto& l : sim.lines()) {
        if (l.empty() || l[0] != '#' || l.find("-reversal ") == std::string::npos) continue;
        ++reversals;
        EXPECT_NE(l.find("-reversal term=12345678 trace=000123 "), std::string::npos) << l;
    }
    if (!scripted) {
        EXPECT_LE(reversals, 1);
        if (IsMoney(row.op) && row.fault != Fault::Refused)
            EXPECT_EQ(reversals, result == 1 || result == 2 ? 1 : 0) << "result " << result;
    }
    // Each exchange (the request, a reversal) may use up the time-out for
    // the length text and again for the answer, nothing more.
    EXPECT_LT(elapsed.count(), (IsMoney(row.op) ? 2 : 1) * 2 * kTimeOut + kCallSlackSeconds)
        << "s: the call waited past its time-outs";

    // The device record: valid, trace number consumed once; sign-in gives it
    // back and settlement starts the next batch once an answer arrived.
    ASSERT_EQ(record.size(), 28u);
    EXPECT_EQ(Hex(record.substr(20)), Hex(CheckValueOf(record.substr(0, 20))));
    EXPECT_EQ(record.substr(0, 8), kPosId);
    std::string seq = "000124", batch = kBatch;
    if (row.op == Op::SignIn && result == 0) seq = kSeq;
    if (row.op == Op::Settle && result == 0) {
        seq = "000001";
        batch = "000046";
    }
    EXPECT_EQ(record.substr(8, 6), seq);
    EXPECT_EQ(record.substr(14, 6), batch);

    for (const auto& line : op.startLines) EXPECT_NE(log.find(line), std::string::npos) << line;
    std::string line = FailureLine(row.fault);
    if (!line.empty()) EXPECT_NE(log.find(line), std::string::npos) << line;
}

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    const Row& r = info.param;
    std::string name = std::string(Info(r.op).name) + "_" + FaultName(r.fault);
    if (r.reversal != Fault::None) name += std::string("_ThenReversal") + FaultName(r.reversal);
    return name;
}

INSTANTIATE_TEST_SUITE_P(HostFaults, FaultCampaign, ::testing::ValuesIn(AllRows()), RowName);

// Hosts that send, but slowly.  The length text and the answer are each
// read within the time-out from the start of their read: a host that
// drips either past it cannot stretch the exchange, and a late but whole
// answer is still taken.  Whether the answer arrives whole decides what
// agrees: a whole approval is 0; a purchase without a whole answer is
// reversed (the scripted host confirms the reversal: 1); the others must
// not report success.
struct SlowRow {
    const char* name;
    long op;
    int timeOut;
    HostScript script;
    bool whole;           // each read gets its bytes within the time-out
    std::string written;  // what a whole answer writes
};

std::vector<SlowRow> SlowRows()
{
    // A 148-byte approved answer: its first 12 bytes one every 125 ms, then
    // the rest, 1.5 s after the length text (the host, one connection at a
    // time, takes the reversal 0.5 s after the library gave up, 0.5 s
    // before the reversal's own time-out).
    std::string answer = ApprovedAnswer();
    HostScript trickle = HostScript().readRequest().send("0148");
    for (size_t i = 0; i < 12; ++i) trickle.pause(125).send(answer.substr(i, 1));
    trickle.send(answer.substr(12)).close();
    // clang-format off
    return {
        // Length text complete at 2 s, the answer 2 s later: each read
        // inside its own 3 s, both together past one 3 s deadline.
        {"SignOff_EachReadInsideItsTimeOut", 6225, 3,
         HostScript().readRequest().pause(1900).send("00").pause(100).send("02").pause(2000).send("00").close(),
         true, "00"},
        // The same pieces sooner.
        {"SignOff_PiecesInsideTimeOut", 6225, 2,
         HostScript().readRequest().pause(600).send("00").pause(100).send("02").pause(600).send("00").close(),
         true, "00"},
        // The length text itself dripped past the time-out (whole at 1.8 s).
        {"SignOff_LengthTextPastTimeOut", 6225, 1,
         HostScript().readRequest().send("0").pause(900).send("0").pause(900).send("02").send("00").close(),
         false, ""},
        // The answer cut off by its time-out, its MAC text not among the
        // bytes that came.
        {"Purchase_AnswerTrickle", 1105, 1, trickle, false, ""},
    };
    // clang-format on
}

std::ostream& operator<<(std::ostream& os, const SlowRow& r)
{
    return os << r.name;
}

class SlowHost : public ::testing::TestWithParam<SlowRow> {};

TEST_P(SlowHost, EachReadEndsWithinTimeOut)
{
    const SlowRow& row = GetParam();
    TxnEnv env;
    env.ini.timeOut = row.timeOut;
    ScriptedHost host({row.script, HostScript::Answer(kReversalAnswer)});
    env.useHost(host);

    std::string dest(kDestSize, kFill);
    auto start = std::chrono::steady_clock::now();
    int result = env.run(row.op, &dest, kAmt, nullptr);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    const bool money = row.op == 1105;
    std::string written = row.whole ? row.written : money ? kReversalAnswer : "";
    if (row.whole || money)
        EXPECT_EQ(result, row.whole ? 0 : 1);
    else
        EXPECT_NE(result, 0);
    EXPECT_EQ(Hex(dest.substr(0, written.size())), Hex(written));
    EXPECT_EQ(dest.find_first_not_of(kFill, written.size()), std::string::npos);
    EXPECT_EQ(host.connections(), !row.whole && money ? 2 : 1);
    // Length text and answer each within the time-out, per exchange.
    EXPECT_LT(elapsed.count(), host.connections() * 2 * row.timeOut + kCallSlackSeconds)
        << "s: the call waited past its time-outs";
}

INSTANTIATE_TEST_SUITE_P(HostFaults, SlowHost, ::testing::ValuesIn(SlowRows()),
                         [](const ::testing::TestParamInfo<SlowRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ledro::test::txn
