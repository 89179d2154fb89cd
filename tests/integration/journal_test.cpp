// The write-ahead journal ([RECOVERY] Journal=FILE) through the loaded
// library and a running ledro-hostsim: a lost purchase whose reversal is
// lost too is finished by the next call once the host is back; the replay's
// answers end or keep an entry; no money request goes out while a reversal
// waits; a reversal the host keeps refusing is parked for a person; a file
// that is not the library's journal is never written; a damaged copy of a
// slot is read from the other one; a call's lane is its own until it ends;
// a refused settlement is sent again for its batch; and the profile writer
// clears a dead writer's copy but never a live one's.
#include <gtest/gtest.h>

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdio>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "lib/txn/journal.h"
#include "tests/integration/agreement_rule.h"
#include "tests/integration/register_process.h"
#include "tests/support/hostsim_process.h"

namespace ledro::test::txn {
namespace {

constexpr long kAmount = 1234;
const std::string kJournalName = "ledro.journal";

// The lane of a terminal as the library's own code reads it (an empty lane
// when the file is not a journal or names no such terminal).
JournalLane LaneOf(const std::string& path, const std::string& term = kPosId)
{
    JournalLane lane{};
    int why = 0, err = 0;
    int fd = Journal_OpenReadOnly(path.c_str(), &why, &err);
    if (fd < 0) return lane;
    for (int l = 0; l < JOURNAL_LANES; ++l)
        if (Journal_ReadLane(fd, l, &lane, 0) == 0 && term == lane.szTerm) break;
    close(fd);
    if (term != lane.szTerm) lane = JournalLane{};
    return lane;
}
// Requests the library has sent: the dumps in its log (written after each
// send, before the answer is read).
int RequestsSent(const TxnEnv& env)
{
    const std::string log = env.log();
    int n = 0;
    for (size_t at = log.find("]len="); at != std::string::npos; at = log.find("]len=", at + 1))
        ++n;
    return n;
}
const JournalEntry& Money(const JournalLane& lane)
{
    return lane.aSlot[JOURNAL_SLOT_MONEY];
}

// A signed-in terminal, the journal on, and ledro-hostsim with these
// faults ("N:ACTION", by request number).
class JournalEnv {
  public:
    explicit JournalEnv(std::vector<std::string> faults = {}, bool journal = true)
    {
        env.ini.timeOut = 2;  // the stalled rows wait for it
        UseMasterKey(env);
        env.term().unset("call_log");
        WriteFile(env.dir() + "/hostsim.state", HostState());
        HostSimProcess::Options options;
        options.masterKey = kAgreementMasterKey;
        options.stateFile = env.dir() + "/hostsim.state";
        options.faults = std::move(faults);
        sim = std::make_unique<HostSimProcess>(options);
        pointAt(sim->port(), journal ? kJournalName : "");
    }
    void pointAt(int port, const std::string& journal)
    {
        env.ini.svrPort = port;
        env.ini.batSeq = 45;
        WriteFile(env.dir() + "/Ledro.ini",
                  env.ini.text() +
                      (journal.empty() ? "" : "[RECOVERY]\nJournal=" + journal + "\n"));
    }
    std::string journalPath() const { return env.dir() + "/" + kJournalName; }
    JournalLane lane() const { return LaneOf(journalPath()); }
    long long balance() { return QueryHostBooks(sim->port()).publicBalance(kCardNo); }
    int call(long op, long amt = 0, const char* src = nullptr)
    {
        std::string dest(512, '\0');
        return env.run(op, &dest, amt, src);
    }
    // The line that ended the last call.
    std::string lastEnd() const
    {
        std::string log = env.log();
        auto at = log.rfind("Ledro_Handle end:");
        return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    }

    TxnEnv env;
    std::unique_ptr<HostSimProcess> sim;
};

TEST(Journal, LostPurchaseAndLostReversalAreUndoneWhenTheHostIsBack)
{
    // The purchase is booked and its answer lost, the reversal stalls.
    JournalEnv j({"1:apply-then-close", "2:stall"});
    const long long before = j.balance();
    EXPECT_EQ(j.call(71105, kAmount), 2);
    EXPECT_EQ(j.balance(), before - kAmount);
    JournalLane lane = j.lane();
    ASSERT_EQ(Money(lane).nState, JOURNAL_OPEN);
    EXPECT_EQ(Money(lane).nTries, 1);
    EXPECT_STREQ(Money(lane).szLast, "0");  // no answer
    EXPECT_STREQ(Money(lane).szTrace, "000123");
    EXPECT_NE(j.lastEnd().find(" pending=1"), std::string::npos) << j.lastEnd();
    struct stat st {};
    ASSERT_EQ(stat(j.journalPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the card number
    EXPECT_EQ(st.st_size, JOURNAL_FILE_SIZE);

    // The host answers again: the next call sends the reversal first.
    EXPECT_EQ(j.call(71025), 0);
    EXPECT_EQ(j.balance(), before);
    lane = j.lane();
    EXPECT_EQ(Money(lane).nState, JOURNAL_EMPTY);
    EXPECT_STREQ(Money(lane).stDecided.szHow, "rev-00");
    EXPECT_EQ(Money(lane).stDecided.nResult, 1);
    // Ended in place: no card number stays in the file, its size is the same.
    EXPECT_EQ(ReadFile(j.journalPath()).find(kCardNo), std::string::npos);
    ASSERT_EQ(stat(j.journalPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, JOURNAL_FILE_SIZE);
    EXPECT_NE(j.lastEnd().find("result=0 ERROR_NONE resp=00"), std::string::npos) << j.lastEnd();
    EXPECT_NE(j.lastEnd().find(" pending=0 replayed=1"), std::string::npos) << j.lastEnd();
    EXPECT_TRUE(j.env.logHas("reversal of Txn_1105 trace=000123 sent again")) << j.env.log();
}

struct ReplayRow {
    const char* name;
    const char* fault;  // what the host does to the reversal sent again
    bool ended;
    const char* last;  // the entry's last answer when it stays
};

class JournalReplay : public ::testing::TestWithParam<ReplayRow> {};

TEST_P(JournalReplay, AnswerEndsOrKeepsTheEntry)
{
    const ReplayRow& row = GetParam();
    // 1 purchase (lost), 2 its reversal (lost), 3 the reversal sent again.
    std::vector<std::string> faults{"1:apply-then-close", "2:close"};
    if (std::string(row.fault) != "normal") faults.push_back(std::string("3:") + row.fault);
    JournalEnv j(faults);
    const long long before = j.balance();
    ASSERT_EQ(j.call(71105, kAmount), 2);
    EXPECT_EQ(j.call(71025), 0);  // a balance inquiry goes on, whatever the replay met
    const JournalLane lane = j.lane();
    if (row.ended) {
        EXPECT_EQ(Money(lane).nState, JOURNAL_EMPTY);
    } else {
        ASSERT_EQ(Money(lane).nState, JOURNAL_OPEN);
        EXPECT_EQ(Money(lane).nTries, 2);
        EXPECT_STREQ(Money(lane).szLast, row.last);
    }
    // Only a real reversal moves the money back.
    if (std::string(row.fault) == "normal") EXPECT_EQ(j.balance(), before);
}

// clang-format off
const ReplayRow kReplayRows[] = {
    {"Approved", "normal", true, ""},
    {"AlreadyReversed22", "refuse:22", true, ""},
    {"NoSuchRecord25", "refuse:25", true, ""},
    {"OtherRefusal", "refuse:12", false, "3132"},
    {"NoAnswer", "close", false, "0"},
    {"Garbage", "garbage", false, "1"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Journal, JournalReplay, ::testing::ValuesIn(kReplayRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Journal, NoMoneyRequestLeavesWhileAReversalWaits)
{
    // A lost purchase and reversal; the replay of the next purchase gets
    // no answer either: that purchase is refused and sends nothing of its
    // own, a balance inquiry goes on, and once the reversal is through the
    // terminal sells again.
    JournalEnv j({"1:apply-then-close", "2:close", "3:close"});
    const long long before = j.balance();
    ASSERT_EQ(j.call(71105, kAmount), 2);
    const int sent = RequestsSent(j.env);
    EXPECT_EQ(j.call(71105, kAmount), 4);
    EXPECT_EQ(RequestsSent(j.env), sent + 1);  // the reversal sent again, nothing else
    EXPECT_TRUE(j.env.logHas("Txn_71105 refused: a reversal waits for the host (Txn_1105 "
                             "trace=000123 of terminal 12345678), nothing was sent"))
        << j.env.log();
    EXPECT_EQ(Money(j.lane()).nState, JOURNAL_OPEN);
    EXPECT_EQ(j.call(71025), 0);  // its replay (request 4) is answered: the entry ends
    EXPECT_EQ(Money(j.lane()).nState, JOURNAL_EMPTY);
    EXPECT_EQ(j.balance(), before);
    EXPECT_EQ(j.call(71105, kAmount), 0);
    EXPECT_EQ(j.balance(), before - kAmount);
    EXPECT_STREQ(Money(j.lane()).stDecided.szHow, "approved");
}

TEST(Journal, AReversalRefusedThreeTimesIsParkedForAPerson)
{
    // The purchase's answer is lost and the host refuses its reversal with
    // 12 each time: after the third refusal it needs a person, stays in the
    // journal with what it needs, and no longer holds the terminal back.
    JournalEnv j({"1:apply-then-close", "2:refuse:12", "3:refuse:12", "4:refuse:12"});
    const long long before = j.balance();
    j.call(71105, kAmount);
    EXPECT_EQ(j.call(71105, kAmount), 4);  // refusal 2: it still waits
    EXPECT_EQ(j.call(71105, kAmount), 0);  // refusal 3: parked, this purchase goes
    const JournalLane lane = j.lane();
    const JournalEntry& parked = lane.aSlot[JOURNAL_SLOT_PARKED];
    EXPECT_EQ(parked.nState, JOURNAL_OPEN);
    EXPECT_EQ(parked.nRefused, 3);
    EXPECT_STREQ(parked.szTrace, "000123");
    EXPECT_STREQ(Money(lane).stDecided.szHow, "approved");
    EXPECT_TRUE(j.env.logHas("was refused 3 times: it needs a person")) << j.env.log();
    EXPECT_EQ(j.balance(), before - 2 * kAmount);  // the host kept the first charge
}

// Files that are not the library's journal: named by Journal=, each is
// left byte for byte as it was, and money operations give 4.
struct NotJournalRow {
    const char* name;
    const char* logWhy;
};

class JournalNotAFile : public ::testing::TestWithParam<NotJournalRow> {};

TEST_P(JournalNotAFile, IsNeverWritten)
{
    const std::string name = GetParam().name;
    JournalEnv j;
    const std::string dir = j.env.dir();
    std::string target;  // the file whose bytes must stay
    std::string setting;
    if (name == "Profile") {
        setting = "Ledro.ini";
    } else if (name == "DeviceState") {
        setting = "softterm.state";
    } else if (name == "DayLog") {
        j.call(71025);
        setting = TodayLogPath(dir).substr(dir.size() + 1);
    } else if (name == "Symlink") {
        WriteFile(dir + "/decoy", "root:x:0:0:root:/root:/bin/bash\n");
        ASSERT_EQ(symlink("decoy", (dir + "/ledro.journal").c_str()), 0);
        setting = "ledro.journal";
        target = dir + "/decoy";
    } else if (name == "AbsoluteDecoy") {
        WriteFile(dir + "/passwd", "root:x:0:0:root:/root:/bin/bash\n");
        setting = dir + "/passwd";
    } else if (name == "OldFormat") {
        WriteFile(dir + "/ledro.journal", "J1 open id=1 kind=rev op=1105 req=2 term=12345678 #0\n");
        setting = "ledro.journal";
    } else if (name == "AnotherOwner" || name == "HardLink") {
        j.call(71105, kAmount);  // a real journal, made by the library
        setting = "ledro.journal";
        if (name == "AnotherOwner")
            ASSERT_EQ(chown(j.journalPath().c_str(), 4242, 4242), 0);
        else
            ASSERT_EQ(link(j.journalPath().c_str(), (dir + "/other-name").c_str()), 0);
    } else if (name == "Fifo") {
        ASSERT_EQ(mkfifo((dir + "/ledro.journal").c_str(), 0600), 0);
        setting = "ledro.journal";
    } else if (name == "Directory") {
        ASSERT_EQ(mkdir((dir + "/ledro.journal").c_str(), 0700), 0);
        setting = "ledro.journal";
    }
    if (target.empty()) target = setting[0] == '/' ? setting : dir + "/" + setting;
    j.pointAt(j.sim->port(), setting);
    struct stat st {};
    const bool regular = lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const std::string bytes = regular ? ReadFile(target) : "";
    const auto mtime = st.st_mtim;
    const int sent = RequestsSent(j.env);

    EXPECT_EQ(j.call(71105, kAmount), 4);
    EXPECT_EQ(RequestsSent(j.env), sent);  // nothing was sent
    EXPECT_TRUE(j.env.logHas("Journal " + setting + " " + GetParam().logWhy)) << j.env.log();
    EXPECT_TRUE(j.env.logHas("Txn_71105 refused: the journal cannot be used, nothing was sent"));
    if (name != "DayLog" && regular) {
        EXPECT_EQ(ReadFile(target), bytes);
        struct stat now {};
        ASSERT_EQ(lstat(target.c_str(), &now), 0);
        EXPECT_EQ(now.st_mtim.tv_sec, mtime.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, mtime.tv_nsec);
    }
    if (name == "DayLog") EXPECT_EQ(ReadFile(target).substr(0, bytes.size()), bytes);
    EXPECT_EQ(j.call(71025), 0);  // a balance inquiry goes on
}

// clang-format off
const NotJournalRow kNotJournalRows[] = {
    {"Profile", "is not a journal"},
    {"DeviceState", "is not a journal"},
    {"DayLog", "is not a journal"},
    {"Symlink", "is a symbolic link"},
    {"AbsoluteDecoy", "is not a journal"},
    {"OldFormat", "is not a journal"},
    {"AnotherOwner", "belongs to another user"},
    {"HardLink", "has other names"},
    {"Fifo", "is not a regular file"},
    {"Directory", "is not a regular file"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Journal, JournalNotAFile, ::testing::ValuesIn(kNotJournalRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Offsets of the two copies of lane 0's money slot.
constexpr off_t kMoneyCopy0 = JOURNAL_HEADER_SIZE;
constexpr off_t kMoneyCopy1 = JOURNAL_HEADER_SIZE + JOURNAL_COPY_SIZE;

void FlipByte(const std::string& path, off_t at)
{
    int fd = open(path.c_str(), O_RDWR);
    unsigned char c = 0;
    ASSERT_EQ(pread(fd, &c, 1, at), 1);
    c ^= 0x10;
    ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
    close(fd);
}

TEST(Journal, AFlippedCopyIsReadFromTheOtherOne)
{
    // An open reversal with one copy flipped is still sent again.
    {
        JournalEnv j({"1:apply-then-close", "2:close"});
        const long long before = j.balance();
        ASSERT_EQ(j.call(71105, kAmount), 2);
        FlipByte(j.journalPath(), kMoneyCopy0 + 40);
        EXPECT_EQ(Money(j.lane()).nState, JOURNAL_OPEN);
        EXPECT_EQ(j.lane().aBadCopies[JOURNAL_SLOT_MONEY], 1);
        EXPECT_EQ(j.call(71025), 0);
        EXPECT_EQ(j.balance(), before);
    }
    // An approved sale's ended slot with one copy flipped stays ended.
    {
        JournalEnv j;
        const long long before = j.balance();
        ASSERT_EQ(j.call(71105, kAmount), 0);
        FlipByte(j.journalPath(), kMoneyCopy1 + 40);
        EXPECT_EQ(Money(j.lane()).nState, JOURNAL_EMPTY);
        EXPECT_EQ(j.call(71025), 0);
        EXPECT_EQ(j.balance(), before - kAmount);  // not reversed
    }
    // Both copies damaged: nothing is guessed, sales wait for a person.
    {
        JournalEnv j;
        ASSERT_EQ(j.call(71105, kAmount), 0);
        FlipByte(j.journalPath(), kMoneyCopy0 + 40);
        FlipByte(j.journalPath(), kMoneyCopy1 + 40);
        EXPECT_EQ(j.call(71105, kAmount), 4);
        EXPECT_TRUE(j.env.logHas("the journal's entry of this terminal is damaged"));
    }
}

TEST(Journal, ARefusedSettlementIsSentAgainForItsBatch)
{
    // The host refuses the settlement of batch 45: the device starts batch
    // 46 (as always), and the next call settles batch 45 again until the
    // host closes it.
    JournalEnv j({"1:refuse:96"});
    std::string dest(512, '\0');
    const std::string totals(32, '0');
    ASSERT_EQ(j.env.run(6231, &dest, 0, totals.c_str()), 0);
    EXPECT_EQ(dest.substr(0, 2), "96");
    EXPECT_EQ(j.env.recordBatch(), "000046");
    JournalLane lane = j.lane();
    const JournalEntry& marker = lane.aSlot[JOURNAL_SLOT_MARKER];
    ASSERT_EQ(marker.nState, JOURNAL_OPEN);
    EXPECT_EQ(marker.nKind, JOURNAL_SETTLE);
    EXPECT_STREQ(marker.szBatch, "000045");
    EXPECT_EQ(marker.nRefused, 1);
    EXPECT_EQ(j.call(71025), 0);  // sends the settlement of 45 again: closed
    EXPECT_TRUE(j.env.logHas("Journal: settlement of batch 000045 sent again"));
    EXPECT_EQ(j.lane().aSlot[JOURNAL_SLOT_MARKER].nState, JOURNAL_EMPTY);
    EXPECT_EQ(j.env.recordBatch(), "000046");  // the device keeps its new batch
}

TEST(Journal, TwoTerminalsSharingAJournalHaveALaneEach)
{
    // Every request is read and the connection closed: every purchase and
    // its reversal are lost.  Terminal 1's waiting reversal holds back only
    // terminal 1.
    ScriptedHost host({});
    TxnEnv env;
    env.ini.svrPort = host.port();
    env.ini.timeOut = 5;
    WriteFile(env.dir() + "/Ledro.ini",
              env.ini.text() + "[RECOVERY]\nJournal=" + kJournalName + "\n");
    std::vector<std::string> terms;
    for (const char* pos : {"11111111", "22222222"}) {
        std::string dir = env.dir() + "/term" + pos;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        SoftTerm term(dir);
        term.setRecord(pos, "000001", "000001");
        term.setKeys(PinKey(), MacKey());
        terms.push_back(dir);
    }
    std::vector<int> results[2];
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 2; ++lane)
        lanes.emplace_back([&, lane] {
            for (int i = 0; i < 3; ++i)
                results[lane].push_back(
                    RunRegister(env.dir(), {"71105", "1234"}, -1, {"LEDRO_TERM_DIR=" + terms[lane]})
                        .result);
        });
    for (auto& t : lanes) t.join();
    for (auto& r : results) EXPECT_EQ(r, (std::vector<int>{2, 4, 4}));
    for (const char* pos : {"11111111", "22222222"}) {
        const JournalLane lane = LaneOf(env.dir() + "/" + kJournalName, pos);
        EXPECT_EQ(Money(lane).nState, JOURNAL_OPEN) << pos;
        EXPECT_STREQ(Money(lane).szTrace, "000001") << pos;
    }
}

TEST(Journal, AnEntryHeldByItsCallIsNeverReplayedByAnother)
{
    // A slow host (every answer dripped over a few hundred milliseconds).
    // One register pays in a loop; another process makes balance inquiries
    // in a loop (what 'ledro-pos pending --send' does); a second register
    // on the same terminal pays too.  No approved sale is reversed: the
    // host's books are what the registers were told.
    std::vector<std::string> faults;
    for (int n = 1; n <= 120; ++n) faults.push_back(std::to_string(n) + ":drip:3");
    JournalEnv j(faults);
    j.pointAt(j.sim->port(), kJournalName);
    const long long before = j.balance();
    std::atomic<bool> paying{true};
    std::atomic<int> approved{0}, other{0};
    auto payer = [&] {
        for (int i = 0; i < 6; ++i) {
            int r = RunRegister(j.env.dir(), {"71105", "1234"}, -1).result;
            (r == 0 ? approved : other)++;
        }
    };
    std::thread first(payer), second(payer);
    std::thread sender([&] {
        while (paying) RunRegister(j.env.dir(), {"71025", "0"}, -1);
    });
    first.join();
    second.join();
    paying = false;
    sender.join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(approved, 12);
    EXPECT_EQ(j.balance(), before - approved * kAmount);
    for (const HostEntry& e : QueryHostBooks(j.sim->port()).journal)
        EXPECT_FALSE(e.reversed) << "an approved sale was reversed: trace " << e.trace;
    EXPECT_FALSE(j.env.logHas("sent again")) << j.env.log();
}

// A register that jumps out of its calls from a signal handler (an old
// timer pattern).  Each jump comes once the call's request has reached a
// host that never answers it.
sigjmp_buf gJump;
char gDest[512];
void JumpOut(int)
{
    siglongjmp(gJump, 1);
}

int OpenFds()
{
    return static_cast<int>(DirNames("/proc/self/fd").size());
}

// Waits until the log holds n request dumps, the last one whole.
bool WaitForDumps(const TxnEnv& env, int n)
{
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
        const std::string log = env.log();
        int dumps = 0;
        for (size_t at = log.find("]len="); at != std::string::npos; at = log.find("]len=", at + 1))
            ++dumps;
        if (dumps < n || log.size() < 12 || log.back() != '\n') continue;
        const size_t last = log.rfind('\n', log.size() - 2);
        const std::string tail = log.substr(last + 1);
        if (tail.size() > 10 && tail.find_first_not_of("-\n") == std::string::npos) return true;
    }
    return false;
}

TEST(Journal, CallsLeftByALongjmpAreCleanedByTheNextCall)
{
    constexpr int kJumps = 22;
    std::vector<std::string> faults;
    for (int n = 1; n <= kJumps; ++n) faults.push_back(std::to_string(n) + ":stall");
    JournalEnv j(faults);
    const long long before = j.balance();
    struct sigaction jump {
    }, old{};
    jump.sa_handler = JumpOut;
    sigemptyset(&jump.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &jump, &old), 0);
    j.env.ledro();
    const int fdsBefore = OpenFds();
    const pthread_t caller = pthread_self();
    std::atomic<int> jumped{0};
    std::thread timer([&] {
        for (int n = 1; n <= kJumps; ++n) {
            if (!WaitForDumps(j.env, n)) return;
            pthread_kill(caller, SIGUSR1);
            while (jumped < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The first jump leaves a purchase; each later one the reversal that
    // the next purchase sends first.
    for (int n = 0; n < kJumps; ++n) {
        if (sigsetjmp(gJump, 1) == 0) {
            j.env.ledro().handle(71105, gDest, kAmount, nullptr);
            ADD_FAILURE() << "call " << n << " returned";
        }
        jumped = n + 1;
    }
    timer.join();
    ASSERT_EQ(jumped, kJumps);
    sigaction(SIGUSR1, &old, nullptr);

    // Another thread meanwhile: the jumped thread still holds the library's
    // lock, so it waits as long as a call can take, then gets 4.
    int other = -1;
    std::thread([&] { other = j.env.ledro().handle(71025, gDest, 0, nullptr); }).join();
    EXPECT_EQ(other, 4);
    // The same thread: the abandoned call is cleaned up, its reversal sent.
    EXPECT_EQ(j.env.ledro().handle(71025, gDest, 0, nullptr), 0);
    EXPECT_TRUE(j.env.logHas("The previous call on this thread was left without returning"));
    EXPECT_TRUE(j.env.logHas("another call was still running"));
    std::thread([&] { other = j.env.ledro().handle(71105, gDest, kAmount, nullptr); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(OpenFds(), fdsBefore);  // no socket or journal left open
    EXPECT_EQ(j.balance(), before - kAmount);
    EXPECT_EQ(Money(j.lane()).nState, JOURNAL_EMPTY);
}

TEST(ProfileCopies, NextRewriteRemovesADeadWritersCopyButNeverALiveOnes)
{
    TxnEnv env;
    env.writeIni();
    WriteFile(env.dir() + "/.Ledro.ini.Ab12Cd", "left by a writer killed before its rename");
    WriteFile(env.dir() + "/.Ledro.ini.keep", "not a copy's name");
    auto setBatSeq = env.ledro().fn<void(long)>("_Z9SetBatSeql");
    setBatSeq(7);
    EXPECT_FALSE(FileExists(env.dir() + "/.Ledro.ini.Ab12Cd"));
    EXPECT_TRUE(FileExists(env.dir() + "/.Ledro.ini.keep"));
    EXPECT_NE(env.profile().find("BatSeq=7\n"), std::string::npos);

    // A live writer (another register) holds the profile's lock while its
    // copy exists; the library's rewrite waits for it and leaves its copy.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open("Ledro.ini", O_RDWR);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        std::string text = ReadFile("Ledro.ini");
        text.replace(text.find("BatSeq=7"), 8, "BatSeq=8");
        WriteFile(".Ledro.ini.Live99", text);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        usleep(300 * 1000);
        _exit(rename(".Ledro.ini.Live99", "Ledro.ini") == 0 ? 0 : 2);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    setBatSeq(9);  // waits for the writer's lock, then rewrites its file
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the live writer's copy was taken away";
    EXPECT_NE(env.profile().find("BatSeq=9\n"), std::string::npos) << env.profile();
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
}  // namespace ledro::test::txn
