// The register's result against the card host's books, through the loaded
// library: signals aimed at the calling thread, answers cut by a close, a
// reset or the time-out, damaged length texts, approved answers that do
// not authenticate, late but valid answers, two threads calling at once, a
// fork while a call runs, and the secrets a call leaves on its stack.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/op_table_env.h"
#include "tests/support/hostsim_process.h"
#include "tests/support/bounds.h"
#include "tests/support/signal_storm.h"
#include "tests/support/gtest_rows.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

namespace {
// Under memcheck a signal takes longer to deliver than the storm's 1 ms
// interval: the program would only ever run signal handlers.
bool StormOutpacesValgrind(ledro::test::SignalMode mode)
{
#ifdef RUNNING_ON_VALGRIND
    return RUNNING_ON_VALGRIND && mode != ledro::test::SignalMode::None;
#else
    (void)mode;
    return false;
#endif
}
}  // namespace

namespace ledro::test::txn {
namespace {

using namespace std::string_literals;

constexpr long long kBalance = 10000000;  // the card's public account, fen
constexpr const char* kMasterKey = "0123456789ABCDEF";

// The card's public balance in the simulator's state file (-1: not found).
long long PublicBalance(const std::string& stateFile)
{
    std::istringstream in(ReadFile(stateFile));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string tag, number, pin, face;
        long long pub = 0;
        if (w >> tag >> number >> pin >> face >> pub && tag == "card" && number == kCardNo)
            return pub;
    }
    return -1;
}

// A TxnEnv whose host is ledro-hostsim with HostStateWithOpenPurchase(), its faults given.
struct SimEnv {
    // withMasterKey: the terminal decrypts the keys a sign-in brings with
    // the simulator's master key (the stored test keys are then unusable).
    explicit SimEnv(std::vector<std::string> faults = {}, int timeOut = 1,
                    bool withMasterKey = false)
    {
        if (withMasterKey) env.term().set("master_key", kMasterKey);
        WriteFile(stateFile, HostStateWithOpenPurchase());
        HostSimProcess::Options options;
        options.stateFile = stateFile;
        options.masterKey = kMasterKey;
        options.faults = std::move(faults);
        sim = std::make_unique<HostSimProcess>(options);
        env.ini.svrPort = sim->port();
        env.ini.timeOut = timeOut;
        env.ini.grTuihuo = 1;
        env.writeIni();
    }
    // Stops the simulator (its state file is written then).
    long long balanceAfter()
    {
        sim->stop();
        return PublicBalance(stateFile);
    }
    // Request lines the simulator wrote ("#N ..."), after balanceAfter().
    std::vector<std::string> requestLines() const
    {
        std::vector<std::string> out;
        for (const auto& l : sim->lines())
            if (!l.empty() && l[0] == '#') out.push_back(l);
        return out;
    }

    TxnEnv env;
    std::string stateFile = env.dir() + "/hostsim.state";
    std::unique_ptr<HostSimProcess> sim;
};

// ---------------------------------------------------------------------------
// Signals: every operation under every signal mode ends as without them.

struct OpCall {
    const char* name;
    long code;
    long amt;
    const char* src;
    long long moves;  // what an approved call does to the public balance
};

const OpCall kSignIn{"SignIn", 6215, 0, nullptr, 0};
const OpCall kSignOff{"SignOff", 6225, 0, nullptr, 0};
const OpCall kBalanceOp{"Balance", 1025, 0, nullptr, 0};
const OpCall kPurchase{"Purchase", 1105, kAmt, nullptr, -kAmt};
const OpCall kPurchaseNoPin{"PurchaseNoPin", 71105, kAmt, nullptr, -kAmt};
const OpCall kVoid{"Void", 6105, kAmt, kVoidSrc, +kAmt};
const OpCall kRefund{"Refund", 6105, kAmt, kRefundSrc, +kAmt};
const OpCall kSettle{"Settle", 6231, 0, kSettleSrc, 0};

struct SignalRow {
    OpCall op;
    SignalMode mode;
};

std::ostream& operator<<(std::ostream& os, const SignalRow& r)
{
    return os << r.op.name << "/" << r.mode;
}

std::vector<SignalRow> SignalRows()
{
    std::vector<SignalRow> rows;
    for (const OpCall& op :
         {kSignIn, kSignOff, kBalanceOp, kPurchase, kPurchaseNoPin, kVoid, kRefund, kSettle})
        for (SignalMode mode : kAllSignalModes) rows.push_back({op, mode});
    return rows;
}

class UnderSignals : public ::testing::TestWithParam<SignalRow> {};

TEST_P(UnderSignals, ResultAgreesWithTheHost)
{
    const SignalRow& row = GetParam();
    if (StormOutpacesValgrind(row.mode)) GTEST_SKIP() << "signal storm under valgrind";
    SimEnv s({}, 1, row.op.code == kSignIn.code);
    std::string dest(kDestSize, kFill);
    int result;
    {
        SignalStorm storm(row.mode);
        result = s.env.run(row.op.code, &dest, row.op.amt, row.op.src);
        // A purchase with the keys this sign-in loaded must be approved.
        if (row.op.code == kSignIn.code && result == 0)
            EXPECT_EQ(s.env.run(kPurchase.code, &dest, kAmt), 0) << "keys the host issued";
    }
    EXPECT_EQ(result, 0);
    long long expected = kBalance + row.op.moves;
    if (row.op.code == kSignIn.code) expected -= kAmt;
    EXPECT_EQ(s.balanceAfter(), expected);
    if (row.op.code == kSettle.code) {
        EXPECT_EQ(s.env.recordSeq(), "000001");
        EXPECT_EQ(s.env.recordBatch(), "000046");
    }
    EXPECT_EQ(s.env.log().find("Interrupted system call"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(MoneySafety, UnderSignals, ::testing::ValuesIn(SignalRows()),
                         [](const ::testing::TestParamInfo<SignalRow>& info) {
                             return std::string(info.param.op.name) + "_" +
                                    SignalModeName(info.param.mode);
                         });

// A register's day under a 1 ms timer: only approvals, and the host's books
// move by exactly their sum.
class PurchaseLoop : public ::testing::TestWithParam<SignalMode> {};

TEST_P(PurchaseLoop, FiftyPurchasesAllApprovedAndBookedOnce)
{
    constexpr int kCount = 50;
    if (StormOutpacesValgrind(GetParam())) GTEST_SKIP() << "signal storm under valgrind";
    SimEnv s;
    std::vector<int> results;
    long long sum = 0;
    {
        SignalStorm storm(GetParam());
        for (int i = 0; i < kCount; ++i) {
            std::string dest(kDestSize, kFill);
            long amt = 100 + i;
            results.push_back(s.env.run(kPurchase.code, &dest, amt));
            sum += amt;
        }
    }
    EXPECT_EQ(results, std::vector<int>(kCount, 0));
    EXPECT_EQ(s.balanceAfter(), kBalance - sum);
}

INSTANTIATE_TEST_SUITE_P(MoneySafety, PurchaseLoop,
                         ::testing::Values(SignalMode::Alarm1msNoRestart,
                                           SignalMode::Alarm1msRestart, SignalMode::Child20ms),
                         [](const ::testing::TestParamInfo<SignalMode>& info) {
                             return std::string(SignalModeName(info.param));
                         });

// ---------------------------------------------------------------------------
// Damaged answers against the host's books: what the host booked and the
// result agree; the one reversal here always confirms, so a damaged answer
// gives 1 and nothing stays booked.

struct DamageRow {
    const char* name;
    OpCall op;
    std::string fault;  // the simulator's action on the first request
    int result;
};

LEDRO_ROW_PRINTS_ITS_NAME(DamageRow)

std::vector<DamageRow> DamageRows()
{
    std::vector<DamageRow> rows;
    const struct {
        const char* name;
        const char* action;
        int result;
    } kFaults[] = {
        {"Truncated", "truncate", 1},
        {"BadMac", "badmac", 1},
        {"LenMinus148", "lie:-148", 1},
        {"Len0x94", "lie:0x94", 1},
        {"Len14Space8", "lie:14 8", 1},
        {"Len0001", "lie:0001", 1},
        {"Len0000", "lie:0000", 1},
        {"Len1024", "lie:1024", 1},
        // Leading blanks are part of a decimal length text: the whole answer.
        {"LenBlank148", "lie: 148", 0},
    };
    for (const OpCall& op : {kPurchase, kPurchaseNoPin, kVoid, kRefund})
        for (const auto& f : kFaults) rows.push_back({f.name, op, f.action, f.result});
    // A readable refusal stays a refusal, and nothing is booked.
    for (const OpCall& op : {kPurchase, kVoid, kRefund})
        rows.push_back({"Refused51", op, "refuse:51", 3});
    return rows;
}

class DamagedAnswer : public ::testing::TestWithParam<DamageRow> {};

TEST_P(DamagedAnswer, ReversedAndNothingStaysBooked)
{
    const DamageRow& row = GetParam();
    SimEnv s({"1:" + row.fault});
    std::string dest(kDestSize, kFill);
    int result = s.env.run(row.op.code, &dest, row.op.amt, row.op.src);
    long long balance = s.balanceAfter();
    auto requests = s.requestLines();

    EXPECT_EQ(result, row.result);
    // 0: booked once; 1 and 3: nothing booked.
    EXPECT_EQ(balance, result == 0 ? kBalance + row.op.moves : kBalance);
    if (row.result == 1) {
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[1].find("-reversal term=12345678 trace=000123 "), std::string::npos)
            << requests[1];
    } else {
        EXPECT_EQ(requests.size(), 1u);
        EXPECT_EQ(dest.substr(0, 2), row.result == 0 ? "00" : "51");
    }
}

INSTANTIATE_TEST_SUITE_P(MoneySafety, DamagedAnswer, ::testing::ValuesIn(DamageRows()),
                         [](const ::testing::TestParamInfo<DamageRow>& info) {
                             return std::string(info.param.op.name) + "_" + info.param.name;
                         });

// ---------------------------------------------------------------------------
// Cut and late answers where only the bytes matter (scripted host).

struct CutRow {
    const char* name;
    long op;
    const char* src;
    HostScript script;  // the first connection; a confirmed reversal follows
    int timeOut;
    int result;
    int connections;
    const char* logLine;  // must be in the log ("" for none)
};

LEDRO_ROW_PRINTS_ITS_NAME(CutRow)

// The 4-character length text of an answer.
std::string FourDigits(size_t n)
{
    char text[8];
    snprintf(text, sizeof text, "%04zu", n);
    return text;
}

HostScript Cut(const std::string& body, size_t keep, HostScript::Step::Kind end)
{
    HostScript s;
    s.readRequest().send(FourDigits(body.size()) + body.substr(0, keep));
    if (end == HostScript::Step::Reset) return s.reset();
    if (end == HostScript::Step::Stall) return s.stall();
    return s.close();
}

HostScript Late(const std::string& body, int lengthAtMs, int answerAfterMs)
{
    return HostScript()
        .readRequest()
        .pause(lengthAtMs)
        .send(FourDigits(body.size()))
        .pause(answerAfterMs)
        .send(body)
        .close();
}

std::vector<CutRow> CutRows()
{
    using K = HostScript::Step;
    const std::string bill = ApprovedAnswer();
    // clang-format off
    return {
        {"Purchase_ResetMidAnswer", 1105, nullptr, Cut(bill, 70, K::Reset), 1, 1, 2, "recv msg Error"},
        {"Purchase_CloseMidAnswer", 1105, nullptr, Cut(bill, 70, K::Close), 1, 1, 2, "recv msg Error"},
        {"Purchase_TimeOutMidAnswer", 1105, nullptr, Cut(bill, 70, K::Stall), 1, 1, 2, "recv msg Error"},
        {"Purchase_CutBeforeMac", 1105, nullptr, Cut(bill, bill.size() - 1, K::Close), 1, 1, 2, "recv msg Error"},
        {"Purchase_Approved20Bytes", 1105, nullptr, HostScript::Answer(bill.substr(0, 20)), 1, 1, 2, ""},
        {"Refund_ResetMidAnswer", 6105, kRefundSrc, Cut(bill, 40, K::Reset), 1, 1, 2, "recv msg Error"},
        {"Void_CloseMidAnswer", 6105, kVoidSrc, Cut(bill, 3, K::Close), 1, 1, 2, "recv msg Error"},
        {"SignIn_CutByTimeOut", 6215, nullptr, Cut(kSignInAnswer, 10, K::Stall), 1, 7, 1, "recv msg Error"},
        {"SignIn_ResetMidAnswer", 6215, nullptr, Cut(kSignInAnswer, 20, K::Reset), 1, 7, 1, "recv msg Error"},
        {"Settle_ResetMidAnswer", 6231, kSettleSrc, Cut(kSettleAnswer, 19, K::Reset), 1, 7, 1, "recv msg Error"},
        {"Balance_CloseMidAnswer", 1025, nullptr, Cut(kBalanceAnswer, 11, K::Close), 1, 7, 1, "recv msg Error"},
        {"SignOff_CloseMidAnswer", 6225, nullptr, Cut("00", 1, K::Close), 1, 7, 1, "recv msg Error"},
        // Each read has the time-out from its own start: both are taken (the
        // answer comes 2.3 s after the request, past one 2 s deadline for both).
        {"Purchase_LateButValid", 1105, nullptr, Late(bill, 1500, 800), 2, 0, 1, ""},
        {"SignIn_LateButValid", 6215, nullptr, Late(kSignInAnswer, 1500, 800), 2, 0, 1, ""},
        {"Settle_LateButValid", 6231, kSettleSrc, Late(kSettleAnswer, 1500, 800), 2, 0, 1, ""},
    };
    // clang-format on
}

class CutAnswer : public ::testing::TestWithParam<CutRow> {};

TEST_P(CutAnswer, NothingIsTakenFromMissingBytes)
{
    const CutRow& row = GetParam();
    TxnEnv env;
    env.ini.timeOut = row.timeOut;
    const std::string keysBefore = env.term().state("pin_key") + env.term().state("mac_key");
    ASSERT_EQ(keysBefore.size(), 32u);
    ScriptedHost host({row.script, HostScript::Answer(kReversalAnswer)});
    env.useHost(host);
    const std::string profileBefore = env.profile();

    std::string dest(kDestSize, kFill);
    auto start = std::chrono::steady_clock::now();
    int result = env.run(row.op, &dest, kAmt, row.src);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(host.connections(), row.connections);
    // Connect, length text and answer: each read bounded by the time-out,
    // once more when a reversal follows.
    EXPECT_LT(elapsed.count(), 2.0 * row.timeOut * row.connections + kCallSlackSeconds)
        << "s: the call waited past its time-outs";
    if (*row.logLine) EXPECT_TRUE(env.logHas(row.logLine)) << row.logLine;
    auto requests = host.requests();
    if (row.connections == 2) {
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(Hex(requests[1].substr(11, 2)), "0400");
        EXPECT_EQ(requests[1].substr(36, 3), requests[0].substr(36, 3)) << "same trace number";
    }
    if (row.result == 7) {
        // Nothing changed: keys, batch, profile (BatSeq).
        EXPECT_EQ(env.term().state("pin_key") + env.term().state("mac_key"), keysBefore);
        EXPECT_EQ(env.recordBatch(), kBatch);
        EXPECT_EQ(env.profile(), profileBefore);
        EXPECT_EQ(dest.substr(4).find_first_not_of(kFill), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(MoneySafety, CutAnswer, ::testing::ValuesIn(CutRows()),
                         ::ledro::test::ByRowName());

// ---------------------------------------------------------------------------
// Two threads at once: two correct operations, one after the other.

TEST(MoneySafetyThreads, TwoThreadsGetTwoCorrectOperationsEach)
{
    constexpr int kEach = 8;
    SimEnv s({}, 2);
    std::vector<int> results(2 * kEach, -1);
    auto work = [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            std::string dest(kDestSize, kFill);
            results[t * kEach + i] = s.env.run(kPurchase.code, &dest, kAmt);
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(results, std::vector<int>(2 * kEach, 0));
    EXPECT_EQ(s.balanceAfter(), kBalance - 2 * kEach * kAmt);
    EXPECT_EQ(s.env.log().find('\0'), std::string::npos) << "NUL bytes in the log";
}

// A fork while another thread is inside a call: the child's own call ends.
TEST(MoneySafetyThreads, ForkDuringACallLeavesTheChildUsable)
{
    TxnEnv env;
    env.ini.timeOut = 1;
    ScriptedHost host({HostScript().readRequest().stall()});
    env.useHost(host);
    env.ledro();  // loaded before the threads start

    std::atomic<bool> done{false};
    std::thread caller([&] {
        std::string dest(kDestSize, kFill);
        env.run(kSignOff.code, &dest);
        done = true;
    });
    // Wait until the call is inside its exchange.
    for (auto until = std::chrono::steady_clock::now() + kEventBound;
         host.connections() == 0 && std::chrono::steady_clock::now() < until;)
        usleep(5000);
    ASSERT_EQ(host.connections(), 1) << "the call never connected to the host";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
        alarm(10);  // a dead-locked child ends all the same
        char dest[16] = {};
        char r = static_cast<char>(env.ledro().handle(9999, dest));
        (void)!write(report[1], &r, 1);
        // Ends without exit handlers: the parent's objects are not the
        // child's to free (a leak checker would count them).
        raise(SIGKILL);
    }
    ASSERT_GT(child, 0);
    close(report[1]);
    pollfd p{report[0], POLLIN, 0};
    char r = -1;
    bool answered = poll(&p, 1, 5000) == 1 && read(report[0], &r, 1) == 1;
    close(report[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    caller.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(answered) << "the child's call did not end within 5 s";
    EXPECT_EQ(r, 0);
}

// ---------------------------------------------------------------------------
// Secrets: what an operation leaves in the memory of the stack it ran on.
// The operation's exported function runs, between the library's own
// device open and settings load and the device close, on a thread whose
// stack the test provides and clears; the stack is searched right after the
// operation returns, before anything else runs on it.

bool StackHolds(std::vector<char>& stack, const std::string& needle)
{
#ifdef VALGRIND_MAKE_MEM_DEFINED
    // The dead thread's stack, as memcheck would not let it be read.
    VALGRIND_MAKE_MEM_DEFINED(stack.data(), stack.size());
#endif
    return std::search(stack.begin(), stack.end(), needle.begin(), needle.end()) != stack.end();
}

// Runs f on a thread with a cleared stack of its own; returns the stack.
template <class F> std::vector<char> RunOnOwnStack(F f)
{
    constexpr size_t kStack = 4 << 20;
    std::vector<char> stack(kStack + 4096, '\0');
    char* base = stack.data() + (4096 - reinterpret_cast<uintptr_t>(stack.data()) % 4096);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, base, kStack);
    pthread_t th;
    struct Ctx {
        F* f;
    } ctx{&f};
    pthread_create(
        &th, &attr,
        [](void* p) -> void* {
            (*static_cast<Ctx*>(p)->f)();
            return nullptr;
        },
        &ctx);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
    return stack;
}

// One operation through its exported function, on its own stack.
std::vector<char> OperationOnOwnStack(TxnEnv& env, long op, int* result)
{
    LoadedLedro& lib = env.ledro();
    std::string dest(kDestSize, kFill);
    lib.handle(9999, dest.data());  // names the log, as every call does
    auto init = lib.fn<int()>("_Z9LedroInitv");
    auto exit = lib.fn<int()>("_Z9LedroExitv");
    auto readInit = lib.fn<int()>("_Z8ReadInitv");
    auto balance = lib.fn<int(char*, int)>("_Z8Txn_1025Pci");
    auto purchase = lib.fn<int(long, char*, int)>("_Z8Txn_1105lPci");
    auto cancel = lib.fn<int(long, char*, char*, int)>("_Z8Txn_6105lPcS_i");
    auto signIn = lib.fn<int(char*)>("_Z8Txn_6215Pc");
    std::string src = kVoidSrc;
    init();
    readInit();
    auto stack = RunOnOwnStack([&] {
        switch (op) {
        case 1025: *result = balance(dest.data(), 0); break;
        case 1105: *result = purchase(kAmt, dest.data(), 0); break;
        case 6105: *result = cancel(kAmt, src.data(), dest.data(), 0); break;
        case 6215: *result = signIn(dest.data()); break;
        default: break;
        }
    });
    exit();
    return stack;
}

struct SecretRow {
    const char* name;
    long op;
    const char* failing;  // device step made to fail ("" for none)
    int result;
};

LEDRO_ROW_PRINTS_ITS_NAME(SecretRow)

class PinLeavesNoCopy : public ::testing::TestWithParam<SecretRow> {};

// The PIN block's hex text exists only inside the library (the device gives
// bytes): after the operation it is nowhere on the stack, nor in the log.
TEST_P(PinLeavesNoCopy, PinBlockHexTextIsGone)
{
    const SecretRow& row = GetParam();
    TxnEnv env;
    env.ini.timeOut = 1;
    std::vector<HostScript> scripts;
    if (row.result == 0)
        scripts.push_back(HostScript::Answer(ApprovedAnswerFor(row.op)));
    else if (row.result == 3)
        scripts.push_back(HostScript::Answer("51"));
    else
        scripts.push_back(HostScript().readRequest().close());
    scripts.push_back(HostScript::Answer(kReversalAnswer));
    ScriptedHost host(scripts);
    env.useHost(host);
    int result = -1;
    auto stack = OperationOnOwnStack(env, row.op, &result);
    EXPECT_EQ(result, row.result);
    const std::string pinHex = PinHex();
    EXPECT_FALSE(StackHolds(stack, pinHex)) << "PIN block hex text left on the stack";
    EXPECT_EQ(env.log().find(pinHex), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(MoneySafety, PinLeavesNoCopy,
                         ::testing::Values(SecretRow{"PurchaseApproved", 1105, "", 0},
                                           SecretRow{"PurchaseRefused", 1105, "", 3},
                                           SecretRow{"PurchaseReversed", 1105, "", 1},
                                           SecretRow{"BalanceApproved", 1025, "", 0},
                                           SecretRow{"BalanceRefused", 1025, "", 3},
                                           SecretRow{"VoidApproved", 6105, "", 0},
                                           SecretRow{"VoidReversed", 6105, "", 1}),
                         ::ledro::test::ByRowName());

// The card's field-2 text ("10" and the card number) is made only inside
// the library (the device gives the number alone): after an operation
// whose PIN entry fails, before anything is sent, it is nowhere on the stack.
class CardLeavesNoCopy : public ::testing::TestWithParam<SecretRow> {};

TEST_P(CardLeavesNoCopy, Field2TextIsGoneWhenThePinFails)
{
    const SecretRow& row = GetParam();
    TxnEnv env;
    env.term().fail(row.failing, 9);
    int result = -1;
    auto stack = OperationOnOwnStack(env, row.op, &result);
    EXPECT_EQ(result, row.result);
    EXPECT_FALSE(StackHolds(stack, "10"s + kCardNo)) << "card's field-2 text left on the stack";
}

INSTANTIATE_TEST_SUITE_P(MoneySafety, CardLeavesNoCopy,
                         ::testing::Values(SecretRow{"Purchase", 1105, "GetPin_MiWen", 5},
                                           SecretRow{"Balance", 1025, "GetPin_MiWen", 5},
                                           SecretRow{"Void", 6105, "GetPin_MiWen", 5}),
                         ::ledro::test::ByRowName());

// The working keys a sign-in received.  When the device refuses a key it
// keeps no copy of it, so any copy on the stack is the library's.
class KeysLeaveNoCopy : public ::testing::TestWithParam<SecretRow> {};

TEST_P(KeysLeaveNoCopy, KeysAreGoneFromTheStack)
{
    const SecretRow& row = GetParam();
    TxnEnv env;
    const std::string pik = "\x11\x22\x33\x44\x55\x66\x77\x88"s;
    const std::string mak = "\x99\xAA\xBB\xCC\xDD\xEE\xF1\xF2"s;
    ScriptedHost host({HostScript::Answer("00"
                                          "000045" +
                                          pik + "AAAA" + mak + "BBBB")});
    env.useHost(host);
    env.term().fail(row.failing, 9);
    int result = -1;
    auto stack = OperationOnOwnStack(env, row.op, &result);
    EXPECT_EQ(result, row.result);
    EXPECT_FALSE(StackHolds(stack, mak)) << "MAC key left on the stack";
    if (std::string(row.failing) == "DownLoadWorkkey")
        EXPECT_FALSE(StackHolds(stack, pik)) << "PIN key left on the stack";
}

INSTANTIATE_TEST_SUITE_P(MoneySafety, KeysLeaveNoCopy,
                         ::testing::Values(SecretRow{"PinKeyRefused", 6215, "DownLoadWorkkey", 5},
                                           SecretRow{"MacKeyRefused", 6215, "DownLoadMackey", 5}),
                         ::ledro::test::ByRowName());

}  // namespace
}  // namespace ledro::test::txn
