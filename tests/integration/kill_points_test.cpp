// Kill points: a register process killed at each system call of one call
// (purchase, void, refund, sign-in, settlement, and the replay of a
// purchase's reversal by a balance inquiry), then a fresh register process
// making one call (a balance inquiry with PIN).  Afterwards the card host's
// books, the device's keys and batch, Ledro.ini, the journal and the
// folder's files must agree with what the killed register was told: a call
// killed before it returned told nothing, so nothing of it may stand.  With
// the journal on, a second register on the same terminal makes calls all
// the while (balance inquiries for purchase, void, refund and replay,
// sign-ins for sign-in and settlement): it never sends what the killed
// call's lane holds while that call runs, and may finish it once the call
// is dead.
//
// The register is tests/register (one Ledro_Handle call between two marker
// system calls), traced with ptrace: at the N-th system call after the
// first marker it is killed with SIGKILL before that call runs.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/txn/journal.h"
#include "tests/integration/agreement_rule.h"
#include "tests/integration/op_table_env.h"
#include "tests/integration/register_process.h"
#include "tests/support/hostsim_process.h"

namespace ledro::test::txn {
namespace {

constexpr long kKillAmt = 1234;
constexpr const char kJournal[] = "ledro.journal";

enum class KillOp { Purchase, Void, Refund, SignIn, Settle, Replay };

struct KillOpInfo {
    const char* name;
    long code;
    bool money;
    int sign;  // how an approval moves the card's balance
};

const KillOpInfo& Info(KillOp op)
{
    static const KillOpInfo kOps[] = {
        {"Purchase", 1105, true, -1}, {"Void", 6105, true, +1},   {"Refund", 6105, true, +1},
        {"SignIn", 6215, false, 0},   {"Settle", 6231, false, 0}, {"Replay", 1025, false, 0},
    };
    return kOps[static_cast<int>(op)];
}

// 1 when the terminal's lane holds something to finish (the library's own
// code reads it).
bool EntryLeft(const std::string& path)
{
    int why = 0, err = 0;
    int fd = Journal_OpenReadOnly(path.c_str(), &why, &err);
    if (fd < 0) return false;
    bool left = false;
    JournalLane lane{};
    for (int l = 0; l < JOURNAL_LANES; ++l)
        if (Journal_ReadLane(fd, l, &lane, 0) == 0 && std::string(lane.szTerm) == kPosId)
            for (const JournalEntry& e : lane.aSlot) left = left || e.nState != JOURNAL_EMPTY;
    close(fd);
    return left;
}

std::string Field(const std::string& record, const std::string& key)
{
    auto at = record.find(" " + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return record.substr(at, record.find(' ', at) - at);
}

struct KillParam {
    KillOp op;
    bool journal;
};

std::ostream& operator<<(std::ostream& os, const KillParam& p)
{
    return os << Info(p.op).name << (p.journal ? "_JournalOn" : "_JournalOff");
}

class KillPoints : public ::testing::TestWithParam<KillParam> {};

TEST_P(KillPoints, NextCallAgreesWithTheHostsBooks)
{
    const KillOp op = GetParam().op;
    const KillOpInfo& info = Info(op);
    const bool journal = GetParam().journal;

    TxnEnv env;
    // The host answers at once; a long time-out keeps a loaded machine's
    // slow answer from looking like a lost one.
    env.ini.timeOut = 10;
    env.ini.grTuihuo = 1;
    UseMasterKey(env);
    env.term().unset("call_log");
    env.term().setRecord(kPosId, "000001", kBatch);
    const std::string stateFile = env.dir() + "/hostsim.state";
    WriteFile(stateFile, HostState("900000000 900000000 1000000 2000000"));
    HostSimProcess::Options options;
    options.masterKey = kAgreementMasterKey;
    options.stateFile = stateFile;
    HostSimProcess sim(options);
    env.ini.svrPort = sim.port();
    env.ini.batSeq = std::stoi(kBatch);  // BatSeq in step with the device from the start
    std::string iniText = env.ini.text();
    if (journal) iniText += "[RECOVERY]\nJournal=" + std::string(kJournal) + "\n";
    WriteFile(env.dir() + "/Ledro.ini", iniText);
    const std::string journalPath = env.dir() + "/" + kJournal;

    // The call under test, with what it names made first.
    // Replay: a purchase booked by the host whose register was killed
    // before the entry ended (at its last write), so that the call under
    // test, a balance inquiry, sends its reversal first.
    int purchaseCalls = 0;
    auto leaveEntry = [&] {
        if (purchaseCalls == 0) {
            // Counted once the journal exists (its first call also makes it).
            RunRegister(env.dir(), {"1105", std::to_string(kKillAmt)}, -1);
            purchaseCalls = RunRegister(env.dir(), {"1105", std::to_string(kKillAmt)}, 0).syscalls;
        }
        for (int back = 1; back < 6 && !EntryLeft(journalPath); ++back)
            RunRegister(env.dir(), {"1105", std::to_string(kKillAmt)}, purchaseCalls - back);
        EXPECT_TRUE(EntryLeft(journalPath)) << "no purchase entry left for the replay";
    };
    auto prepare = [&]() -> std::vector<std::string> {
        if (op == KillOp::Replay) {
            leaveEntry();
            return {"1025", "0"};
        }
        if (op == KillOp::Purchase) return {"1105", std::to_string(kKillAmt)};
        if (op == KillOp::SignIn) return {"6215", "0"};
        RegisterRun purchase = RunRegister(env.dir(), {"1105", std::to_string(kKillAmt)}, -1);
        EXPECT_EQ(purchase.result, 0);
        std::string bill = Unhex(purchase.dest);
        if (op == KillOp::Settle) return {"6231", "0", kSettleSrc};
        // The 149-byte record: trace number (field 11) and reference (10).
        std::vector<std::string> fields;
        std::string piece;
        for (char c : bill.substr(0, 149)) {
            if (c == '#') {
                fields.push_back(piece);
                piece.clear();
            } else
                piece += c;
        }
        if (fields.size() < 11) return {"6105", std::to_string(kKillAmt), "000000"};
        return {"6105", std::to_string(kKillAmt), op == KillOp::Void ? fields[10] : fields[8]};
    };

    // The second register.  Purchase, void, refund, replay: balance
    // inquiries on its own copy of the device, made once (two processes
    // writing one soft terminal's state file lose each other's updates; a
    // balance inquiry does not wait for the lane).  Sign-in, settlement:
    // sign-ins on the same device, which a copy could not follow (they
    // change the keys and the batch); a sign-in waits for the lane, so the
    // two registers' device and profile writes never interleave, and once
    // the traced call is dead its sign-in finishes what the lane holds.
    const std::string secondTerm = env.dir() + "/second-term";
    const bool sharedDevice = op == KillOp::SignIn || op == KillOp::Settle;
    if (journal && !sharedDevice) {
        mkdir(secondTerm.c_str(), 0700);
        for (const char* f : {"softterm.conf", "softterm.state"})
            if (FileExists(env.dir() + "/" + f))
                WriteFile(secondTerm + "/" + f, ReadFile(env.dir() + "/" + f));
    }
    const std::vector<std::string> secondArgs = sharedDevice
                                                    ? std::vector<std::string>{"6215", "0"}
                                                    : std::vector<std::string>{"71025", "0"};
    const std::vector<std::string> secondEnv =
        sharedDevice ? std::vector<std::string>{}
                     : std::vector<std::string>{"LEDRO_TERM_DIR=" + secondTerm};
    const int total = RunRegister(env.dir(), prepare(), 0).syscalls;
    ASSERT_GT(total, 20) << "the register's call was not traced";

    int disagreements = 0;
    std::atomic<int> secondCalls{0};
    std::vector<std::string> shown;
    for (int n = 1; n <= total; ++n) {
        std::vector<std::string> args = prepare();
        HostBooks before = QueryHostBooks(sim.port());
        const long long balanceBefore = before.publicBalance(kCardNo);
        const size_t logStart = DayLogs(env.dir()).size();

        // The second register runs meanwhile: it never sends what the
        // traced call's lane holds while that call runs (the terminal id
        // being the same, so is the lane).
        std::atomic<bool> traced{true};
        std::thread second([&] {
            while (journal && traced) {
                RunRegister(env.dir(), secondArgs, -1, secondEnv);
                ++secondCalls;
            }
        });
        // Whether the killed call's entry is left, read while it still
        // holds its lane: afterwards the second register may finish it.
        bool entryLeft = false;
        RegisterRun killed =
            RunRegister(env.dir(), args, n, {}, [&] { entryLeft = EntryLeft(journalPath); });
        traced = false;
        second.join();
        if (!killed.killed) entryLeft = EntryLeft(journalPath);
        // What the killed register was told: its call ended (the line that
        // ends a call is written) and no journal entry of it is left.
        const std::string callLog = DayLogs(env.dir()).substr(logStart);
        const size_t endAt = callLog.find("Ledro_Handle end: op=" + args[0] + " result=");
        const bool told = !killed.killed || (endAt != std::string::npos && !entryLeft);
        int toldResult = -1;
        if (told)
            toldResult = killed.killed ? std::stoi(callLog.substr(endAt + 29 + args[0].size()))
                                       : killed.result;

        RegisterRun fresh = RunRegister(env.dir(), {"1025", "0"}, -1);
        HostBooks after = QueryHostBooks(sim.port());
        const long long moved = after.publicBalance(kCardNo) - balanceBefore;
        std::string why;
        // The replayed purchase is undone, whoever finishes it.
        const long long expectMoved = op == KillOp::Replay                    ? kKillAmt
                                      : info.money && told && toldResult == 0 ? info.sign * kKillAmt
                                                                              : 0;
        if (moved != expectMoved)
            why += " balance moved " + std::to_string(moved) + ", expected " +
                   std::to_string(expectMoved) + ";";
        if (fresh.result != 0)
            why += " the next balance inquiry gave " + std::to_string(fresh.result) + ";";
        const std::string record = env.term().record();
        const HostTerminal& host = after.terminals[kPosId];
        if (record.size() != 28 ||
            Hex(record.substr(20)) !=
                Hex(SoftTerm::Record(record.substr(0, 8), record.substr(8, 6), record.substr(14, 6))
                        .substr(20)))
            why += " device record damaged;";
        else if (std::stol(record.substr(14, 6)) != host.batch)
            why += " device batch " + record.substr(14, 6) + ", host batch " +
                   std::to_string(host.batch) + ";";
        if (ClearKeyHex(env.term().state("pin_key")) != host.pinKey ||
            ClearKeyHex(env.term().state("mac_key")) != host.macKey)
            why += " working keys out of step;";
        LedroIni expectIni = env.ini;
        expectIni.batSeq = static_cast<int>(std::stol(record.substr(14, 6)));
        std::string expectText =
            expectIni.text() +
            (journal ? "[RECOVERY]\nJournal=" + std::string(kJournal) + "\n" : "");
        if (ReadFile(env.dir() + "/Ledro.ini") != expectText)
            why += " Ledro.ini is not the whole expected file;";
        if (journal && EntryLeft(journalPath)) why += " journal entries left;";

        // One more profile rewrite removes a killed writer's copy.
        RunRegister(env.dir(), {"batseq", std::to_string(std::stol(record.substr(14, 6)))}, -1);
        for (const auto& name : DirNames(env.dir()))
            if (name.rfind(".Ledro.ini.", 0) == 0 || name.rfind(".ledro.journal.", 0) == 0 ||
                name.find(".damaged-") != std::string::npos)
                why += " leftover " + name + ";";

        if (!why.empty()) {
            ++disagreements;
            if (shown.size() < 10)
                shown.push_back(
                    "killed at system call " + std::to_string(n) + " of " + std::to_string(total) +
                    (told ? " (told " + std::to_string(toldResult) + ")" : "") + ":" + why);
            // Back in step for the next kill point: the journal off leaves
            // keys and batch apart until a sign-in.
            RunRegister(env.dir(), {"6215", "0"}, -1);
        }
    }
    std::cout << "kill points " << info.name << (journal ? " journal on" : " journal off") << ": "
              << total << " system calls, " << disagreements
              << " with the register out of step with the host; the second register made "
              << secondCalls << " calls meanwhile\n";
    std::string examples;
    for (const auto& s : shown) examples += "\n  " + s;
    if (journal) {
        EXPECT_EQ(disagreements, 0) << examples;
    } else {
        std::cout << examples << "\n";
    }
}

std::vector<KillParam> KillParams()
{
    std::vector<KillParam> params;
    for (KillOp op :
         {KillOp::Purchase, KillOp::Void, KillOp::Refund, KillOp::SignIn, KillOp::Settle})
        for (bool journal : {true, false}) params.push_back({op, journal});
    params.push_back({KillOp::Replay, true});
    return params;
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KillPoints, ::testing::ValuesIn(KillParams()),
                         [](const ::testing::TestParamInfo<KillParam>& p) {
                             return std::string(Info(p.param.op).name) +
                                    (p.param.journal ? "_JournalOn" : "_JournalOff");
                         });

}  // namespace
}  // namespace ledro::test::txn
