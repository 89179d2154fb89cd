// Every operation that talks to the card host, against every way the host
// can fail it: refused connection, a connection closed unread, a request
// read and never answered (applied by the host or not), a stall past the
// time-out, lying length texts, a truncated answer, a bad MAC and garbage;
// and for purchase, void and refund a lost answer whose one reversal fails
// in turn.  Each case checks the result number, the exact bytes written
// into a marker-filled result buffer, the number of requests the host saw,
// the time-out bound, the device record (check value, trace number
// advanced once), the day's log, and the host's ledger.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/op_table_env.h"
#include "tests/support/hostsim_process.h"

namespace ledro::test::txn {
namespace {

using namespace std::string_literals;

constexpr int kTimeOut = 1;  // seconds; every stall costs this much
constexpr long long kBalance = 10000000;  // public account of the card, fen
const char kMerchant[] = "123456789012";

// The host's journal holds one open purchase of kAmt (trace 000077, batch
// 000045) for the terminal, which knows the test's clear working keys.
std::string HostState()
{
    return "ledro-hostsim-state 1\n"
           "next_ref 900000000001\n"
           "terminal " + Hex(kPosId) + " 45 " + Hex(PinKey()) + " " + Hex(MacKey()) + "\n"
           "card 1000000001 123456 " + Hex("0F0000001") + " 10000000 20000000 1000000 2000000\n"
           "entry P " + Hex(kPosId) + " 000077 000045 1000000001 R00000000777 1234 1 0 0 0 0 -1\n";
}

// What the simulator answers when nothing goes wrong.
const std::string kBalanceText = "00#000010000000#0F0000001";

// The simulator's garbage answer to request `number`: as many bytes as the
// answer would have had, each the low byte of the next mt19937 output.
std::string GarbageOf(int number, size_t n)
{
    std::mt19937 rng(static_cast<uint32_t>(number));
    std::string b(n, '\0');
    for (auto& c : b) c = static_cast<char>(rng() & 0xFF);
    return b;
}

// The 43-character settlement result text made from an answer.
std::string SettleText(std::string answer)
{
    answer.resize(std::max<size_t>(answer.size(), 38), '\0');
    return answer.substr(0, 2) + "#" + answer.substr(2, 12) + "#" + answer.substr(14, 3) + "#" +
           answer.substr(17, 12) + "#" + answer.substr(29, 3) + "#" + answer.substr(32, 6);
}

// ---------------------------------------------------------------------------
// Operations and faults

enum class Op { SignIn, SignOff, Balance, BalanceNoPin, Purchase, PurchaseNoPin, Void, Refund, Settle };

struct OpInfo {
    const char* name;
    long code;
    long amt;
    const char* src;
    std::vector<std::string> startLines;
    const char* txnName;  // transaction-type name of its record and doubtful text
    int money;            // sign of an approved operation's effect on the balance
};

const OpInfo& Info(Op op)
{
    static const OpInfo kOps[] = {
        {"SignIn", 6215, 0, nullptr, {"Txn_6215 start!"}, "", 0},
        {"SignOff", 6225, 0, nullptr, {"Txn_6225 start!"}, "", 0},
        {"Balance", 1025, 0, nullptr, {"Txn_1025 start!"}, "", 0},
        {"BalanceNoPin", 71025, 0, nullptr, {"Txn_1025 start!"}, "", 0},
        {"Purchase", 1105, kAmt, nullptr, {"Txn_1105 start!"}, "消费", -1},
        {"PurchaseNoPin", 71105, kAmt, nullptr, {"Txn_1105 start!"}, "消费", -1},
        {"Void", 6105, kAmt, kVoidSrc, {"Txn_6105 start!", "Txn_3105 start!"}, "撤销", +1},
        {"Refund", 6105, kAmt, kRefundSrc, {"Txn_6105 start!", "Txn_5105 start!"}, "退货", +1},
        {"Settle", 6231, 0, kSettleSrc, {"Txn_6231 start!"}, "", 0},
    };
    return kOps[static_cast<int>(op)];
}

bool IsPurchase(Op op) { return op == Op::Purchase || op == Op::PurchaseNoPin; }

enum class Fault {
    None,
    Refused,            // nothing listens on the port
    CloseUnread,        // the host accepts, waits, closes without reading (reset)
    Close,              // reads the request, closes without answering or applying it
    ApplyThenClose,     // applies the request, closes without answering
    Stall,              // reads the request and stays silent past the time-out
    Len0000,
    Len0001,
    Len1024,
    Len1025,
    LenAbcd,
    Truncate,           // full length text, half the answer, close
    BadMac,
    Garbage,            // right length text, random bytes
    Refuse12,           // an answer of the response code "12" only
};

const char* FaultName(Fault f)
{
    static const char* kNames[] = {"None",    "Refused", "CloseUnread", "Close",    "ApplyThenClose",
                                   "Stall",   "Len0000", "Len0001",     "Len1024",  "Len1025",
                                   "LenAbcd", "Truncate", "BadMac",     "Garbage",  "Refuse12"};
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
std::string FailureLine(Op op, Fault f)
{
    switch (f) {
    case Fault::Refused: return "connect Error ip:127.0.0.1 port:";
    case Fault::CloseUnread:
    case Fault::Close:
    case Fault::ApplyThenClose:
    case Fault::Stall: return "recv szTmp Error";
    case Fault::Len0000:
    case Fault::Len0001:
    case Fault::LenAbcd: return op == Op::SignIn ? "" : "Error respMsgLen < 2";
    case Fault::Garbage: return op == Op::Balance || op == Op::BalanceNoPin ? "TXN Error respMsg[" : "";
    default: return "";
    }
}

// What the result buffer must hold.
struct Dest {
    enum Kind { Untouched, Bytes, Bill, Doubtful, Garbage, Settle } kind = Untouched;
    std::string bytes;  // Bytes: the bytes; Garbage: what follows the 2 garbage bytes;
                        // Settle: the answer the text is made of
};
Dest U() { return {}; }
Dest B(std::string bytes) { return {Dest::Bytes, std::move(bytes)}; }
Dest BillD() { return {Dest::Bill, ""}; }
Dest Doubt() { return {Dest::Doubtful, ""}; }
Dest G(std::string after = "") { return {Dest::Garbage, std::move(after)}; }
Dest S(std::string answer) { return {Dest::Settle, std::move(answer)}; }

struct Row {
    Op op;
    Fault fault;
    Fault reversal;  // fault of the second request (the reversal)
    int result;
    Dest dest;
    int connections;  // requests the host read
};

std::ostream& operator<<(std::ostream& os, const Row& r)
{
    return os << Info(r.op).name << "/" << FaultName(r.fault) << "/" << FaultName(r.reversal);
}

const std::string kZero2 = "\0\0"s;
const std::string kZero4 = "\0\0\0\0"s;
const std::string kSignedIn = "00\0\0"s;
const std::string kSettleHalf = kSettleAnswer.substr(0, 19);

constexpr Fault N = Fault::None;

// The rows of one operation that cannot reverse.
std::vector<Row> SignInRows()
{
    Op o = Op::SignIn;
    return {
        {o, Fault::None, N, 0, B(kSignedIn), 1},       {o, Fault::Refused, N, 4, B(kZero4), 0},
        {o, Fault::CloseUnread, N, 7, B(kZero4), 1},   {o, Fault::Close, N, 7, B(kZero4), 1},
        {o, Fault::ApplyThenClose, N, 7, B(kZero4), 1}, {o, Fault::Stall, N, 7, B(kZero4), 1},
        // The sign-in does not look at the answer length.
        {o, Fault::Len0000, N, 0, B(kSignedIn), 1},    {o, Fault::Len0001, N, 0, B(kSignedIn), 1},
        {o, Fault::Len1024, N, 0, B(kSignedIn), 1},    {o, Fault::Len1025, N, 7, B(kZero4), 1},
        {o, Fault::LenAbcd, N, 0, B(kSignedIn), 1},    {o, Fault::Truncate, N, 0, B(kSignedIn), 1},
        {o, Fault::BadMac, N, 0, B(kSignedIn), 1},     {o, Fault::Garbage, N, 3, G(kZero2), 1},
    };
}

std::vector<Row> SignOffRows()
{
    Op o = Op::SignOff;
    return {
        {o, Fault::None, N, 0, B("00"), 1},        {o, Fault::Refused, N, 4, U(), 0},
        {o, Fault::CloseUnread, N, 7, U(), 1},     {o, Fault::Close, N, 7, U(), 1},
        {o, Fault::ApplyThenClose, N, 7, U(), 1},  {o, Fault::Stall, N, 7, U(), 1},
        {o, Fault::Len0000, N, 3, U(), 1},         {o, Fault::Len0001, N, 3, U(), 1},
        {o, Fault::Len1024, N, 0, B("00"), 1},     {o, Fault::Len1025, N, 7, U(), 1},
        {o, Fault::LenAbcd, N, 3, U(), 1},
        // Half of the 2-byte answer: "0", then a zero byte of the cleared buffer.
        {o, Fault::Truncate, N, 3, B("0\0"s), 1},
        {o, Fault::BadMac, N, 0, B("00"), 1},      {o, Fault::Garbage, N, 3, G(), 1},
    };
}

std::vector<Row> BalanceRows(Op o)
{
    return {
        {o, Fault::None, N, 0, B(kBalanceText), 1},    {o, Fault::Refused, N, 4, U(), 0},
        {o, Fault::CloseUnread, N, 7, U(), 1},         {o, Fault::Close, N, 7, U(), 1},
        {o, Fault::ApplyThenClose, N, 7, U(), 1},      {o, Fault::Stall, N, 7, U(), 1},
        {o, Fault::Len0000, N, 3, U(), 1},             {o, Fault::Len0001, N, 3, U(), 1},
        {o, Fault::Len1024, N, 0, B(kBalanceText), 1}, {o, Fault::Len1025, N, 7, U(), 1},
        {o, Fault::LenAbcd, N, 3, U(), 1},
        // 11 of 23 answer bytes: 9 amount characters, no card text.
        {o, Fault::Truncate, N, 0, B("00#   000010000#         "), 1},
        {o, Fault::BadMac, N, 0, B(kBalanceText), 1},  {o, Fault::Garbage, N, 3, G(), 1},
    };
}

std::vector<Row> SettleRows()
{
    Op o = Op::Settle;
    return {
        {o, Fault::None, N, 0, S(kSettleAnswer), 1},    {o, Fault::Refused, N, 4, U(), 0},
        {o, Fault::CloseUnread, N, 7, U(), 1},          {o, Fault::Close, N, 7, U(), 1},
        {o, Fault::ApplyThenClose, N, 7, U(), 1},       {o, Fault::Stall, N, 7, U(), 1},
        // A length below 2: the first two bytes of the answer buffer.
        {o, Fault::Len0000, N, 3, B("00"), 1},          {o, Fault::Len0001, N, 3, B("00"), 1},
        {o, Fault::Len1024, N, 0, S(kSettleAnswer), 1}, {o, Fault::Len1025, N, 7, U(), 1},
        {o, Fault::LenAbcd, N, 3, B("00"), 1},          {o, Fault::Truncate, N, 0, S(kSettleHalf), 1},
        {o, Fault::BadMac, N, 0, S(kSettleAnswer), 1},  {o, Fault::Garbage, N, 0, S(""), 1},
    };
}

// Purchase: a confirmed reversal hands its answer to the caller.  Void and
// refund: two zero bytes instead, and two zero bytes for every failure
// after the card read.
std::vector<Row> CardRows(Op o)
{
    bool purchase = IsPurchase(o);
    Dest reversed = purchase ? B(kReversalAnswer) : B(kZero2);
    Dest failed = purchase ? U() : B(kZero2);
    return {
        {o, Fault::None, N, 0, BillD(), 1},
        {o, Fault::Refused, N, 4, failed, 0},
        {o, Fault::CloseUnread, N, 1, reversed, 2},
        {o, Fault::Close, N, 1, reversed, 2},
        {o, Fault::ApplyThenClose, N, 1, reversed, 2},
        {o, Fault::Stall, N, 1, reversed, 2},
        {o, Fault::Len0000, N, 3, failed, 1},
        {o, Fault::Len0001, N, 3, failed, 1},
        // 512 bytes reported, the received MAC read from zero bytes.
        {o, Fault::Len1024, N, 3, failed, 1},
        {o, Fault::Len1025, N, 1, reversed, 2},
        {o, Fault::LenAbcd, N, 3, failed, 1},
        {o, Fault::Truncate, N, 3, failed, 1},
        {o, Fault::BadMac, N, 3, failed, 1},
        {o, Fault::Garbage, N, 3, G(), 1},
        // The reversal's own outcome decides: anything but "00" is doubtful.
        {o, Fault::Close, Fault::Close, 2, Doubt(), 2},
        {o, Fault::ApplyThenClose, Fault::Refuse12, 2, Doubt(), 2},
        {o, Fault::Close, Fault::Len0001, 2, Doubt(), 2},
        {o, Fault::Close, Fault::Len1025, 2, Doubt(), 2},
        {o, Fault::Stall, Fault::Stall, 2, Doubt(), 2},
    };
}

std::vector<Row> AllRows()
{
    std::vector<Row> rows;
    auto add = [&](std::vector<Row> more) { rows.insert(rows.end(), more.begin(), more.end()); };
    add(SignInRows());
    add(SignOffRows());
    add(BalanceRows(Op::Balance));
    add(BalanceRows(Op::BalanceNoPin));
    add(CardRows(Op::Purchase));
    add(CardRows(Op::PurchaseNoPin));
    add(CardRows(Op::Void));
    add(CardRows(Op::Refund));
    add(SettleRows());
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

// Checks the written bytes; returns how many there are.
size_t ExpectDest(const Row& row, const std::string& dest, const std::string& mmdd)
{
    const OpInfo& op = Info(row.op);
    std::string expected;
    switch (row.dest.kind) {
    case Dest::Untouched: break;
    case Dest::Bytes: expected = row.dest.bytes; break;
    case Dest::Garbage: expected = GarbageOf(1, 2) + row.dest.bytes; break;
    case Dest::Settle:
        expected = SettleText(row.fault == Fault::Garbage ? GarbageOf(1, 38) : row.dest.bytes);
        break;
    case Dest::Bill:
        ExpectBill(dest, op);
        return 149;
    case Dest::Doubtful:
        ExpectDoubtful(dest, kMerchant, op.txnName, kSeq, kAmt, mmdd);
        // The purchase formats it with its end of text; void and refund copy 80 bytes.
        if (IsPurchase(row.op)) {
            EXPECT_EQ(dest[80], '\0');
            return 81;
        }
        return 80;
    }
    EXPECT_EQ(Hex(dest.substr(0, expected.size())), Hex(expected));
    return expected.size();
}

// Balances of the card in the simulator's state file: public, voucher.
std::pair<long long, long long> CardBalances(const std::string& stateFile)
{
    std::istringstream in(ReadFile(stateFile));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string tag, number, pin, face;
        long long pub = 0, limit = 0, voucher = 0;
        if (w >> tag >> number >> pin >> face >> pub >> limit >> voucher && tag == "card" &&
            number == kCardNo)
            return {pub, voucher};
    }
    return {-1, -1};
}

class FaultCampaign : public ::testing::TestWithParam<Row> {};

TEST_P(FaultCampaign, ResultDestRecordLogAndLedger)
{
    const Row& row = GetParam();
    const OpInfo& op = Info(row.op);
    TxnEnv env;
    env.ini.timeOut = kTimeOut;
    env.ini.grTuihuo = 1;

    std::unique_ptr<HostSimProcess> sim;
    std::unique_ptr<ScriptedHost> scripted;
    const std::string stateFile = env.dir() + "/hostsim.state";
    if (row.fault == Fault::Refused) {
        env.ini.svrPort = UnusedPort();
    } else if (row.fault == Fault::CloseUnread) {
        // The request is in the host's buffer when it closes: a reset.
        scripted = std::make_unique<ScriptedHost>(std::vector<HostScript>{
            HostScript().pause(300).close(), HostScript::Answer(kReversalAnswer)});
        env.ini.svrPort = scripted->port();
    } else {
        WriteFile(stateFile, HostState());
        HostSimProcess::Options options;
        options.stateFile = stateFile;
        if (row.fault != Fault::None) options.faults.push_back("1:" + Action(row.fault));
        if (row.reversal != Fault::None) options.faults.push_back("2:" + Action(row.reversal));
        sim = std::make_unique<HostSimProcess>(options);
        env.ini.svrPort = sim->port();
    }
    env.writeIni();

    std::string dest(kDestSize, kFill);
    const std::string mmdd = TodayMmdd();
    auto start = std::chrono::steady_clock::now();
    int result = env.run(op.code, &dest, op.amt, op.src);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    int connections = 0;
    std::vector<std::string> hostLines;
    if (sim) {
        sim->stop();
        connections = sim->requests();
        hostLines = sim->lines();
    } else if (scripted) {
        connections = scripted->connections();
    }

    EXPECT_EQ(result, row.result);
    size_t written = ExpectDest(row, dest, mmdd);
    EXPECT_EQ(dest.find_first_not_of(kFill, written), std::string::npos)
        << "bytes written beyond the first " << written << ": " << Hex(dest.substr(written, 96));
    EXPECT_EQ(connections, row.connections);
    // Each exchange may use up the time-out once, nothing more.
    EXPECT_LT(elapsed.count(), kTimeOut * std::max(1, row.connections) + 1.0);

    // A reversal goes out once, for the same trace number.
    if (sim && row.connections == 2) {
        std::vector<std::string> requests;
        for (const auto& l : hostLines)
            if (!l.empty() && l[0] == '#') requests.push_back(l);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[1].find("-reversal term=12345678 trace=000123 "), std::string::npos)
            << requests[1];
    }

    // The device record: valid, trace number consumed once; sign-in gives it
    // back and settlement starts the next batch once an answer arrived.
    std::string record = env.term().record();
    ASSERT_EQ(record.size(), 28u);
    EXPECT_EQ(Hex(record.substr(20)), Hex(CheckValueOf(record.substr(0, 20))));
    EXPECT_EQ(record.substr(0, 8), kPosId);
    std::string seq = "000124", batch = kBatch;
    if (row.op == Op::SignIn && row.result == 0) seq = kSeq;
    if (row.op == Op::Settle && row.result == 0) {
        seq = "000001";
        batch = "000046";
    }
    EXPECT_EQ(record.substr(8, 6), seq);
    EXPECT_EQ(record.substr(14, 6), batch);

    std::string log = env.log();
    for (const auto& line : op.startLines) EXPECT_NE(log.find(line), std::string::npos) << line;
    for (Fault f : {row.fault, row.reversal}) {
        std::string line = FailureLine(row.op, f);
        if (!line.empty()) EXPECT_NE(log.find(line), std::string::npos) << line;
    }

    // Money: an approved operation is booked once, a confirmed reversal or
    // a request that never left leaves the card as it was.
    if (sim) {
        auto [pub, voucher] = CardBalances(stateFile);
        EXPECT_EQ(voucher, 1000000);
        if (op.money == 0)
            EXPECT_EQ(pub, kBalance);
        else if (row.result == 0)
            EXPECT_EQ(pub, kBalance + op.money * kAmt);
        else if (row.result == 1 || row.result == 4)
            EXPECT_EQ(pub, kBalance);
    }
}

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    const Row& r = info.param;
    std::string name = std::string(Info(r.op).name) + "_" + FaultName(r.fault);
    if (r.reversal != Fault::None) name += std::string("_ThenReversal") + FaultName(r.reversal);
    return name;
}

INSTANTIATE_TEST_SUITE_P(HostFaults, FaultCampaign, ::testing::ValuesIn(AllRows()), RowName);

// Hosts that send, but slowly.  The time-out bounds the whole exchange: a
// host that feeds the length text and the answer in pieces, each just
// inside the time-out, must not stretch one exchange beyond it.
struct SlowRow {
    const char* name;
    long op;
    int timeOut;
    HostScript script;
    int result;
    std::string written;
};

std::vector<SlowRow> SlowRows()
{
    // A 148-byte approved answer: its first 12 bytes one every 150 ms, then
    // the rest, 1.8 s after the length text.
    std::string answer = ApprovedAnswer();
    HostScript trickle = HostScript().readRequest().send("0148");
    for (size_t i = 0; i < 12; ++i) trickle.pause(150).send(answer.substr(i, 1));
    trickle.send(answer.substr(12)).close();
    return {
        // Length text at 1.8 s and 1.9 s, the answer only at 3.8 s: each
        // piece within 2 s of the one before, but the time-out bounds the
        // whole answer, so it ends as no answer at 2 s.
        {"SignOff_PiecesPastTheWholeTimeOut", 6225, 2,
         HostScript().readRequest().pause(1800).send("00").pause(100).send("02").pause(1900).send("00").close(),
         7, ""},
        // The same pieces inside the time-out are read whole.
        {"SignOff_PiecesInsideTimeOut", 6225, 2,
         HostScript().readRequest().pause(600).send("00").pause(100).send("02").pause(600).send("00").close(),
         0, "00"},
        // Cut off at the time-out: the bytes that came are the answer, its
        // MAC text not among them.
        {"Purchase_AnswerTrickle", 1105, 1, trickle, 3, ""},
    };
}

std::ostream& operator<<(std::ostream& os, const SlowRow& r) { return os << r.name; }

class SlowHost : public ::testing::TestWithParam<SlowRow> {};

TEST_P(SlowHost, ExchangeEndsWithinTimeOut)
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

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(Hex(dest.substr(0, row.written.size())), Hex(row.written));
    EXPECT_EQ(dest.find_first_not_of(kFill, row.written.size()), std::string::npos);
    EXPECT_EQ(host.connections(), 1);
    EXPECT_LT(elapsed.count(), row.timeOut + 1.0);
}

INSTANTIATE_TEST_SUITE_P(HostFaults, SlowHost, ::testing::ValuesIn(SlowRows()),
                         [](const ::testing::TestParamInfo<SlowRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ledro::test::txn
