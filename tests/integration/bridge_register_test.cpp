// The C register of tests/register, built direct (gcc -m32, the C shim) and
// bridged (plain gcc, libLedroBridge), against ledro-hostsim: the same
// calls give the same results, dest bytes and books; the bridge killed at
// points of a purchase with the journal on leaves the books at zero after
// the next call; a stalled bridge is bounded; a bridge that cannot start or
// load gives 4 with a text naming the file.
#include <sys/ptrace.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/integration/agreement_rule.h"
#include "tests/integration/bridge_process.h"
#include "tests/integration/op_table_env.h"
#include "tests/support/hostsim_process.h"

namespace ledro::test::txn {
namespace {

constexpr long kPay = 1234;
constexpr char kJournal[] = "ledro.journal";

// A register's answer to "call".
struct Call {
    int result = -1;
    std::string dest;    // raw bytes
    std::string bridge;  // the client's own text
};

Call ParseCall(const std::string& line)
{
    Call c;
    auto field = [&](const std::string& name) {
        auto at = line.find(name + "=");
        if (at == std::string::npos) return std::string();
        at += name.size() + 1;
        return line.substr(at, line.find(' ', at) - at);
    };
    if (line.rfind("result=", 0) != 0) throw std::runtime_error("not a call answer: " + line);
    c.result = std::stoi(field("result"));
    c.dest = Unhex(field("dest"));
    c.bridge = Unhex(field("bridge"));
    return c;
}

// A folder with the soft terminal and a host simulator that knows its
// terminal and card (as the kill-point tests set them up).
struct HostEnv {
    explicit HostEnv(bool journal, int timeOut = 10)
    {
        env.ini.timeOut = timeOut;
        env.ini.grTuihuo = 1;
        UseMasterKey(env);
        env.term().unset("call_log");
        env.term().setRecord(kPosId, "000001", kBatch);
        const std::string stateFile = env.dir() + "/hostsim.state";
        WriteFile(stateFile, HostState("900000000 900000000 1000000 2000000"));
        HostSimProcess::Options options;
        options.masterKey = kAgreementMasterKey;
        options.stateFile = stateFile;
        sim = std::make_unique<HostSimProcess>(options);
        env.ini.svrPort = sim->port();
        env.ini.batSeq = std::stoi(kBatch);
        std::string iniText = env.ini.text();
        if (journal) iniText += "[RECOVERY]\nJournal=" + std::string(kJournal) + "\n";
        WriteFile(env.dir() + "/Ledro.ini", iniText);
    }
    HostBooks books() const { return QueryHostBooks(sim->port()); }
    long long balance() const { return books().publicBalance(kCardNo); }

    TxnEnv env;
    std::unique_ptr<HostSimProcess> sim;
};

std::vector<std::string> BridgedEnv(std::vector<std::string> more = {})
{
    std::vector<std::string> env{"LEDRO_BRIDGE=" LEDRO_BRIDGE_PATH,
                                 "LEDRO_DEVICE_LIBRARY=" LEDRO_SOFTTERM_PATH};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

// The 149-byte record's fields, split at '#'.
std::vector<std::string> BillFields(const std::string& dest)
{
    std::vector<std::string> fields;
    std::string piece;
    for (char c : dest.substr(0, 149)) {
        if (c == '#') {
            fields.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    return fields;
}

// dest with the record's date and time (bytes 52-63) blanked: the clock is
// the only thing two runs may differ in.
std::string WithoutClock(const std::string& dest, bool bill)
{
    std::string d = dest;
    if (bill) d.replace(52, 12, 12, '.');
    return d;
}

// The shift: sign-in, purchase, balance, void, purchase, refund,
// settlement, sign-off, and the error texts.  The answers, clock blanked.
std::vector<std::string> Shift(PipedProcess& reg, std::vector<int>* results)
{
    std::vector<std::string> out;
    auto call = [&](const std::string& command, bool bill) {
        Call c = ParseCall(reg.ask(command));
        results->push_back(c.result);
        EXPECT_EQ(c.bridge, "") << command;
        out.push_back(command + " -> " + std::to_string(c.result) + " " +
                      Hex(WithoutClock(c.dest, bill && c.result == 0)));
        return c;
    };
    call("call 6215 0", false);
    Call pay = call("call 1105 " + std::to_string(kPay), true);
    call("call 1025 0", false);
    const auto fields = BillFields(pay.dest);
    EXPECT_GE(fields.size(), 11u) << "no record from the purchase";
    if (fields.size() >= 11) call("call 6105 " + std::to_string(kPay) + " " + fields[10], true);
    Call pay2 = call("call 1105 500", true);
    const auto fields2 = BillFields(pay2.dest);
    if (fields2.size() >= 11) call("call 6105 500 " + fields2[8], true);
    call(std::string("call 6231 0 ") + kSettleSrc, false);
    call("call 6225 0", false);
    out.push_back("init " + reg.ask("init"));
    out.push_back("lasterr " + reg.ask("lasterr"));
    out.push_back("code " + reg.ask("code 51"));
    out.push_back("lasterr " + reg.ask("lasterr"));
    return out;
}

std::vector<std::string> BooksText(const HostBooks& books)
{
    std::vector<std::string> lines;
    for (const auto& e : books.journal)
        lines.push_back(std::string(1, e.kind) + " " + e.trace + " " + e.batch + " " +
                        std::to_string(e.amount) + " reversed=" + std::to_string(e.reversed) +
                        " voided=" + std::to_string(e.voided) + " refunded=" +
                        std::to_string(e.refunded) + " settled=" + std::to_string(e.settled));
    for (const auto& [card, c] : books.cards)
        lines.push_back(card + " " + std::to_string(c.publicBalance));
    return lines;
}

TEST(BridgedRegister, SameResultsDestBytesAndBooksAsDirect)
{
    std::vector<std::string> answers[2];
    std::vector<std::string> books[2];
    std::vector<int> results[2];
    for (int bridged = 0; bridged < 2; ++bridged) {
        HostEnv host(false);
        const long long start = host.balance();
        {
            PipedProcess reg({bridged ? LEDRO_REGISTER64_PATH : LEDRO_REGISTER32_PATH},
                             host.env.dir(), bridged ? BridgedEnv() : std::vector<std::string>{});
            answers[bridged] = Shift(reg, &results[bridged]);
        }
        EXPECT_EQ(host.balance(), start) << "the shift's money did not net to zero";
        books[bridged] = BooksText(host.books());
    }
    EXPECT_EQ(results[0], (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(books[1], books[0]);
}

// ---- the bridge killed in a purchase -----------------------------------

// The register's bridge, traced from its idle read on: killed with SIGKILL
// at the entry of its killAt-th system call after the command was sent, or
// (killAt 0) let run, counting them until the register answers.
struct Traced {
    bool killed = false;
    int syscalls = 0;
    std::string answer;
};

Traced TraceCall(PipedProcess& reg, pid_t bridge, const std::string& command, int killAt)
{
    Traced t;
    int status = 0;
    if (ptrace(PTRACE_SEIZE, bridge, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0)
        throw std::runtime_error("cannot trace the bridge");
    ptrace(PTRACE_INTERRUPT, bridge, nullptr, nullptr);
    waitpid(bridge, &status, __WALL);
    reg.write(command + "\n");
    int signal = 0;
    for (int spins = 0; spins < kAnswerBoundMs; ++spins) {
        ptrace(PTRACE_SYSCALL, bridge, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
        signal = 0;
        // Waits for the next stop, or for the register's answer (the call
        // is over and the bridge waits in its read).
        pid_t got = 0;
        while ((got = waitpid(bridge, &status, __WALL | WNOHANG)) == 0) {
            if (reg.readable(1)) {
                t.answer = reg.line();
                ptrace(PTRACE_INTERRUPT, bridge, nullptr, nullptr);
                waitpid(bridge, &status, __WALL);
                ptrace(PTRACE_DETACH, bridge, nullptr, nullptr);
                return t;
            }
        }
        if (got < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            if (status >> 16 == 0 && WSTOPSIG(status) != SIGTRAP) signal = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        ptrace(PTRACE_GET_SYSCALL_INFO, bridge, reinterpret_cast<void*>(sizeof info), &info);
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        if (++t.syscalls == killAt) {
            kill(bridge, SIGKILL);
            waitpid(bridge, &status, __WALL);
            t.killed = true;
            t.answer = reg.line();
            return t;
        }
    }
    t.answer = reg.line();
    return t;
}

long BridgePid(PipedProcess& reg)
{
    const std::string pid = reg.ask("pid");
    return std::stol(pid.substr(4));
}

TEST(BridgedRegister, KilledInAPurchaseWithTheJournalOnBooksEndAtZero)
{
    HostEnv host(true);
    PipedProcess reg({LEDRO_REGISTER64_PATH}, host.env.dir(), BridgedEnv());
    ASSERT_EQ(reg.ask("init"), "ok");
    // One purchase traced through: its system calls in the bridge, then
    // voided (the books back at the start).
    const long long start = host.balance();
    Traced whole = TraceCall(reg, BridgePid(reg), "call 1105 " + std::to_string(kPay), 0);
    Call paid = ParseCall(whole.answer);
    ASSERT_EQ(paid.result, 0);
    ASSERT_GT(whole.syscalls, 20) << "the bridge's call was not traced";
    const auto fields = BillFields(paid.dest);
    ASSERT_GE(fields.size(), 11u);
    ASSERT_EQ(ParseCall(reg.ask("call 6105 " + std::to_string(kPay) + " " + fields[10])).result, 0);
    ASSERT_EQ(host.balance(), start);

    const std::string logPath = TodayLogPath(host.env.dir());
    const int points = 8;
    int doubtful = 0;
    for (int k = 1; k <= points; ++k) {
        const int killAt = std::max(1, whole.syscalls * k / points - 1);
        SCOPED_TRACE("killed at system call " + std::to_string(killAt) + " of " +
                     std::to_string(whole.syscalls));
        const long long before = host.balance();
        const size_t logStart = ReadFile(logPath).size();
        Traced t = TraceCall(reg, BridgePid(reg), "call 1105 " + std::to_string(kPay), killAt);
        Call c = ParseCall(t.answer);
        // What the library had done when the bridge died: a call that
        // ended (its end line written, no journal entry left) stands as it
        // ended; any other must leave nothing standing after the next call.
        const std::string callLog = ReadFile(logPath).substr(logStart);
        const size_t endAt = callLog.find("Ledro_Handle end: op=1105 result=");
        const bool entryLeft =
            ReadFile(host.env.dir() + "/" + kJournal).find(" open ") != std::string::npos;
        int finished = -1;
        if (endAt != std::string::npos && !entryLeft)
            finished = std::stoi(callLog.substr(endAt + 33));
        if (t.killed && c.result == 2) {
            ++doubtful;
            EXPECT_NE(c.bridge.find("outcome of the call is unknown"), std::string::npos)
                << c.bridge;
            EXPECT_NE(c.bridge.find("ended"), std::string::npos) << c.bridge;
        }
        // The next call starts a new bridge; the library's replay finishes
        // the killed one.
        Call next = ParseCall(reg.ask("call 1025 0"));
        EXPECT_EQ(next.result, 0) << next.bridge;
        const long long moved = host.balance() - before;
        const int told = c.result == 2 && t.killed ? finished : c.result;
        const long long expected = told == 0 ? -kPay : 0;
        EXPECT_EQ(moved, expected)
            << "register told " << c.result << ", library ended " << finished;
        EXPECT_EQ(ReadFile(host.env.dir() + "/" + kJournal).find(" open "), std::string::npos)
            << "journal entries left";
        // Undo an approved purchase so that every point starts alike.
        if (moved != 0) {
            const auto f = BillFields(c.result == 0 ? c.dest : std::string());
            if (f.size() >= 11) reg.ask("call 6105 " + std::to_string(kPay) + " " + f[10]);
        }
    }
}

// ---- a bridge that stops answering ---------------------------------------

TEST(BridgedRegister, StalledBridgeIsEndedAfterTheWorstCaseAndGivesTwo)
{
    HostEnv host(false, 1);
    PipedProcess reg({LEDRO_REGISTER64_PATH}, host.env.dir(),
                     BridgedEnv({"LEDRO_BRIDGE_MARGIN=1"}));
    ASSERT_EQ(reg.ask("init"), "ok");
    const long pid = BridgePid(reg);
    ASSERT_GT(pid, 0);
    const long long start = host.balance();
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    // Purchase: two exchanges of 3 x TimeOut (1 s), plus the margin.
    Call c = ParseCall(reg.ask("call 1105 " + std::to_string(kPay)));
    EXPECT_EQ(c.result, 2);
    EXPECT_NE(c.bridge.find("no answer within 7 s"), std::string::npos) << c.bridge;
    EXPECT_NE(c.bridge.find("outcome of the call is unknown"), std::string::npos) << c.bridge;
    EXPECT_EQ(reg.ask("pid"), "pid=0") << "the stalled bridge was not ended";
    // The next call starts a new bridge and is served.
    Call next = ParseCall(reg.ask("call 1025 0"));
    EXPECT_EQ(next.result, 0) << next.bridge;
    EXPECT_NE(BridgePid(reg), 0);
    EXPECT_EQ(host.balance(), start);
}

// ---- threads, processes, fork ---------------------------------------------

// Calls of one register's threads are served one after the other by its one
// bridge; a second register process has a bridge of its own; a forked child
// forgets its parent's bridge and starts its own, and the parent's goes on.
TEST(BridgedRegister, ThreadsShareOneBridgeProcessesAndForkedChildrenHaveTheirOwn)
{
    HostEnv host(false);
    PipedProcess reg({LEDRO_REGISTER64_PATH}, host.env.dir(), BridgedEnv());
    const int before = host.sim->requests();
    EXPECT_EQ(reg.ask("threads 6 1025 0"), "results=0,0,0,0,0,0");
    // The simulator's lines are read by a thread of its own: wait for them.
    for (int waited = 0; host.sim->requests() - before < 6 && waited < kAnswerBoundMs; waited += 10)
        usleep(10000);
    EXPECT_EQ(host.sim->requests() - before, 6) << "the host did not see six inquiries";
    const long first = BridgePid(reg);
    ASSERT_GT(first, 0);

    PipedProcess other({LEDRO_REGISTER64_PATH}, host.env.dir(), BridgedEnv());
    EXPECT_EQ(ParseCall(other.ask("call 1025 0")).result, 0);
    const long second = BridgePid(other);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first) << "two register processes share one bridge";

    const std::string child = reg.ask("fork 1025 0");
    EXPECT_EQ(child.rfind("child result=0 pid=", 0), 0u) << child;
    if (child.rfind("child result=0 pid=", 0) == 0) {
        const long childBridge = std::stol(child.substr(19));
        EXPECT_NE(childBridge, first) << "the child used its parent's bridge";
        EXPECT_NE(childBridge, 0);
    }
    EXPECT_EQ(ParseCall(reg.ask("call 1025 0")).result, 0);
    EXPECT_EQ(BridgePid(reg), first) << "the parent's bridge did not survive the fork";
}

// ---- a bridge that cannot start or load ----------------------------------

struct StartFault {
    const char* name;
    std::vector<std::string> env;   // over BridgedEnv()
    std::vector<std::string> says;  // in the client's text
};

std::ostream& operator<<(std::ostream& os, const StartFault& f)
{
    return os << f.name;
}

class BridgeStartFaults : public ::testing::TestWithParam<StartFault> {};

TEST_P(BridgeStartFaults, ResultFourNamingTheFileAndTheReason)
{
    const StartFault& f = GetParam();
    TxnEnv env;
    WriteFile(env.dir() + "/stall.sh", "#!/bin/sh\nexec sleep 600\n");
    WriteFile(env.dir() + "/exits.sh", "#!/bin/sh\nexit 3\n");
    // Closes its end of the request pipe, then answers the hello and lives
    // on: the client's next write fails with EPIPE (the hello's, when it
    // comes after the close; else the call's, twice), which SIGPIPE's
    // default would turn into the end of the register.
    WriteFile(env.dir() + "/closes.sh",
              "#!/bin/sh\nexec 0<&-\nprintf '\\027\\000\\000\\000\\201\\001\\000\\000\\000"
              "\\000\\000\\000\\000\\001\\000\\000\\000x\\001\\000\\000\\000d"
              "\\001\\000\\000\\000l'\nexec sleep 600\n");
    chmod((env.dir() + "/closes.sh").c_str(), 0700);
    chmod((env.dir() + "/stall.sh").c_str(), 0700);
    chmod((env.dir() + "/exits.sh").c_str(), 0700);
    std::vector<std::string> extra;
    for (auto e : f.env) {
        const auto at = e.find("DIR/");
        if (at != std::string::npos) e.replace(at, 3, env.dir());
        extra.push_back(e);
    }
    PipedProcess reg({LEDRO_REGISTER64_PATH}, env.dir(), BridgedEnv(extra));
    // And again: nothing was left broken (a stalled hello is waited once).
    const int calls = std::string(f.name) == "BridgeNeverAnswersItsHello" ? 1 : 2;
    for (int call = 0; call < calls; ++call) {
        Call c = ParseCall(reg.ask("call 6225 0"));
        EXPECT_EQ(c.result, 4);
        EXPECT_EQ(c.dest.substr(0, 149), std::string(149, '#')) << "dest changed";
        for (auto said : f.says) {
            const auto at = said.find("DIR/");
            if (at != std::string::npos) said.replace(at, 3, env.dir());
            EXPECT_NE(c.bridge.find(said), std::string::npos) << c.bridge;
        }
    }
    EXPECT_EQ(reg.ask("pid"), "pid=0");
    EXPECT_EQ(reg.ask("lasterr"), "text=null");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeStartFaults,
    ::testing::Values(
        StartFault{"DeviceLibraryMissing",
                   {"LEDRO_DEVICE_LIBRARY=DIR/libNoDevice.so"},
                   {"cannot load the device library DIR/libNoDevice.so", "No such file"}},
        StartFault{"DeviceLibrary64Bit",
                   {"LEDRO_DEVICE_LIBRARY=" LEDRO_CLIENT64_PATH},
                   {LEDRO_CLIENT64_PATH, "wrong ELF class: ELFCLASS64"}},
        StartFault{"NoDeviceLibraryNamed", {"LEDRO_DEVICE_LIBRARY="}, {"no device library named"}},
        StartFault{"LedroLibraryMissing",
                   {"LEDRO_LIBRARY=DIR/none/libLedroDll.so"},
                   {"cannot load DIR/none/libLedroDll.so", "No such file"}},
        StartFault{"BridgeMissing",
                   {"LEDRO_BRIDGE=DIR/no-bridge"},
                   {"cannot start ledro-bridge DIR/no-bridge", "No such file"}},
        StartFault{"BridgeEndsAtOnce",
                   {"LEDRO_BRIDGE=DIR/exits.sh"},
                   {"ended before its hello answer (exit status 3)"}},
        StartFault{"BridgeClosesItsInput",
                   {"LEDRO_BRIDGE=DIR/closes.sh"},
                   {"ledro-bridge", "ended before"}},
        StartFault{"BridgeNeverAnswersItsHello",
                   {"LEDRO_BRIDGE=DIR/stall.sh", "LEDRO_BRIDGE_MARGIN=1"},
                   {"did not answer its hello in time"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ledro::test::txn
