// The write-ahead journal ([RECOVERY] Journal=FILE) through the loaded
// library and a running ledro-hostsim: a lost purchase whose reversal is
// lost too is finished by the next call once the host is back, the replay's
// answers end or keep an entry, a full, damaged, cut or odd journal never
// lets a money request out unrecorded, two registers sharing a folder keep
// each other's entries, and the profile writer clears a dead writer's copy
// but never a live one's.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "tests/integration/agreement_rule.h"
#include "tests/integration/register_process.h"
#include "tests/support/hostsim_process.h"

namespace ledro::test::txn {
namespace {

constexpr long kAmount = 1234;
const std::string kJournalName = "ledro.journal";

unsigned Crc32(const std::string& text)
{
    unsigned crc = 0xFFFFFFFFu;
    for (unsigned char c : text) {
        crc ^= c;
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A record line with its check value, as the library writes one.
std::string Sealed(const std::string& body)
{
    char crc[16];
    std::snprintf(crc, sizeof crc, "#%08X\n", Crc32(body));
    return body + crc;
}

// Open entries of a journal text (id word -> its "open" line), with the
// attempts counted in "try" records.
struct Entry {
    std::string open;
    int tries = 0;
    std::string last;
};
std::map<std::string, Entry> Entries(const std::string& text)
{
    std::map<std::string, Entry> entries;
    for (const auto& line : SplitLines(text)) {
        std::istringstream words(line);
        std::string magic, kind, id;
        words >> magic >> kind >> id;
        if (kind == "open") entries[id].open = line;
        if (kind == "try" && entries.count(id)) {
            ++entries[id].tries;
            auto at = line.find(" last=");
            entries[id].last = line.substr(at + 6, line.find(' ', at + 6) - at - 6);
        }
        if (kind == "done") entries.erase(id);
    }
    return entries;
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
        WriteFile(env.dir() + "/hostsim.state",
                  "ledro-hostsim-state 1\nnext_ref 800000000001\nterminal " + Hex(kPosId) + " 45 " +
                      Hex(PinKey()) + " " + Hex(MacKey()) + "\ncard 1000000001 123456 " +
                      Hex("0F0000001") + " 10000000 20000000 1000000 2000000\n");
        HostSimProcess::Options options;
        options.masterKey = kAgreementMasterKey;
        options.stateFile = env.dir() + "/hostsim.state";
        options.faults = std::move(faults);
        sim = std::make_unique<HostSimProcess>(options);
        pointAt(sim->port(), journal);
    }
    void pointAt(int port, bool journal = true)
    {
        env.ini.svrPort = port;
        env.ini.batSeq = 45;
        WriteFile(env.dir() + "/Ledro.ini",
                  env.ini.text() + (journal ? "[RECOVERY]\nJournal=" + kJournalName + "\n" : ""));
    }
    std::string journalPath() const { return env.dir() + "/" + kJournalName; }
    std::string journal() const { return ReadFile(journalPath()); }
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
    auto entries = Entries(j.journal());
    ASSERT_EQ(entries.size(), 1u) << j.journal();
    EXPECT_EQ(entries.begin()->second.tries, 1);
    EXPECT_EQ(entries.begin()->second.last, "0");  // no answer
    EXPECT_NE(j.lastEnd().find(" pending=1"), std::string::npos) << j.lastEnd();
    struct stat st {};
    ASSERT_EQ(stat(j.journalPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the card number

    // The host answers again: the next call sends the reversal first.
    EXPECT_EQ(j.call(71025), 0);
    EXPECT_EQ(j.balance(), before);
    EXPECT_TRUE(Entries(j.journal()).empty());
    EXPECT_EQ(j.journal(), "");  // nothing open: no card number stays behind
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
    EXPECT_EQ(j.call(71025), 0);  // the call's own result, whatever the replay met
    auto entries = Entries(j.journal());
    if (row.ended) {
        EXPECT_TRUE(entries.empty()) << j.journal();
    } else {
        ASSERT_EQ(entries.size(), 1u) << j.journal();
        EXPECT_EQ(entries.begin()->second.tries, 2);
        EXPECT_EQ(entries.begin()->second.last, row.last);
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

TEST(Journal, NoAnswerLeavesTheOtherEntriesForTheNextCall)
{
    // Two purchases lost with their reversals; the first replay gets no
    // answer: the second entry waits (one exchange of added wait at most).
    JournalEnv j({"1:apply-then-close", "2:close", "3:close", "4:apply-then-close", "5:close"});
    ASSERT_EQ(j.call(71105, kAmount), 2);
    ASSERT_EQ(j.call(71105, kAmount), 2);  // request 3 is the replay of the first
    auto entries = Entries(j.journal());
    ASSERT_EQ(entries.size(), 2u) << j.journal();
    EXPECT_EQ(entries["id=1"].tries, 2);
    EXPECT_EQ(entries["id=2"].tries, 1);
    // Back: both are sent again, the books net to zero.
    const long long before = QueryHostBooks(j.sim->port()).publicBalance(kCardNo);
    EXPECT_EQ(j.call(71025), 0);
    EXPECT_TRUE(Entries(j.journal()).empty()) << j.journal();
    EXPECT_EQ(j.balance(), before + 2 * kAmount);
}

TEST(Journal, FullJournalRefusesAMoneyOperationBeforeSending)
{
    JournalEnv j({"1:apply-then-close", "2:close", "3:close"});
    ASSERT_EQ(j.call(71105, kAmount), 2);
    auto entries = Entries(j.journal());
    ASSERT_EQ(entries.size(), 1u);
    // 64 entries of another terminal (this register never sends them).
    std::string open = entries.begin()->second.open;
    open = open.substr(0, open.rfind(" #") + 1);
    std::string text;
    for (int id = 1; id <= 64; ++id) {
        std::string line = open;
        line.replace(line.find("id=1 "), 5, "id=" + std::to_string(id) + " ");
        line.replace(line.find("term=12345678"), 13, "term=87654321");
        text += Sealed(line);
    }
    WriteFile(j.journalPath(), text);
    const int requests = j.sim->requests();
    std::string dest(512, kMarker);
    EXPECT_EQ(j.env.run(71105, &dest, kAmount), 4);
    EXPECT_EQ(j.sim->requests(), requests);  // nothing was sent
    EXPECT_TRUE(j.env.logHas("Journal full: 64 entries wait to be finished"));
    EXPECT_EQ(Entries(j.journal()).size(), 64u);  // nothing dropped
}

TEST(Journal, GrownJournalIsRewrittenWithItsOpenEntriesOnly)
{
    // One entry left by a lost purchase, then hundreds of attempts recorded
    // (a host down for a long day): past 32 KiB the next change rewrites
    // the file with the open entry alone, its attempts counted in it.
    JournalEnv j({"1:apply-then-close", "2:close", "3:close"});
    ASSERT_EQ(j.call(71105, kAmount), 2);
    std::string text = j.journal();
    for (int i = 0; i < 800; ++i) text += Sealed("J1 try id=1 time=1797640667 last=0 ");
    WriteFile(j.journalPath(), text);
    ASSERT_GT(text.size(), 32768u);
    EXPECT_EQ(j.call(71025), 0);  // its replay (request 3) gets no answer
    const std::string after = j.journal();
    EXPECT_LT(after.size(), 1024u) << after.size();
    auto entries = Entries(after);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries.begin()->second.open.find(" tries=802 last=0 "), std::string::npos)
        << entries.begin()->second.open;
    struct stat st {};
    ASSERT_EQ(stat(j.journalPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& name : DirNames(j.env.dir()))
        EXPECT_EQ(name.rfind(".ledro.journal.", 0), std::string::npos) << name;
    // And it still finishes: the host answers the next replay.
    EXPECT_EQ(j.call(71025), 0);
    EXPECT_EQ(j.journal(), "");
}

struct DamageRow {
    const char* name;
    int purchaseResult;   // what a purchase gives with this journal
    const char* logText;  // the line the library writes about it
    bool movedAside;
};

class JournalDamage : public ::testing::TestWithParam<DamageRow> {};

TEST_P(JournalDamage, NeverCrashesNeverSendsUnrecorded)
{
    const DamageRow& row = GetParam();
    JournalEnv j;
    const std::string name = row.name;
    std::string good = Sealed("J1 done id=7 how=approved ");
    std::string original;
    if (name == "BadMiddleLine") {
        original = good + "J1 open id=3 kind=rev garbage #00000000\n" + good;
        WriteFile(j.journalPath(), original);
    } else if (name == "CutLastRecord") {
        original = good + good.substr(0, 20);
        WriteFile(j.journalPath(), original);
    } else if (name == "Fifo") {
        ASSERT_EQ(mkfifo(j.journalPath().c_str(), 0600), 0);
    } else if (name == "Directory") {
        ASSERT_EQ(mkdir(j.journalPath().c_str(), 0700), 0);
    }
    EXPECT_EQ(j.call(71105, kAmount), row.purchaseResult);
    EXPECT_TRUE(j.env.logHas(row.logText)) << j.env.log();
    std::string aside;
    for (const auto& f : DirNames(j.env.dir()))
        if (f.rfind(kJournalName + ".damaged-", 0) == 0) aside = f;
    EXPECT_EQ(!aside.empty(), row.movedAside);
    if (row.movedAside)
        EXPECT_EQ(ReadFile(j.env.dir() + "/" + aside), original);  // kept for a person
    // A balance inquiry goes on either way.
    EXPECT_EQ(j.call(71025), 0);
}

const DamageRow kDamageRows[] = {
    {"BadMiddleLine", 0, "is damaged: moved aside to ledro.journal.damaged-", true},
    {"CutLastRecord", 0, "bytes of a record cut by a crash left out", false},
    {"Fifo", 4, "Journal ledro.journal is not a regular file", false},
    {"Directory", 4, "Journal ledro.journal cannot be opened", false},
};
INSTANTIATE_TEST_SUITE_P(Journal, JournalDamage, ::testing::ValuesIn(kDamageRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Journal, TwoRegistersSharingAFolderKeepEachOthersEntries)
{
    // A host that reads every request and closes: every purchase and its
    // reversal are lost, so every purchase leaves an entry.
    ScriptedHost host({});
    TxnEnv env;
    env.ini.svrPort = host.port();
    env.ini.timeOut = 5;
    WriteFile(env.dir() + "/Ledro.ini",
              env.ini.text() + "[RECOVERY]\nJournal=" + kJournalName + "\n");
    constexpr int kCalls = 6;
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
            for (int i = 0; i < kCalls; ++i)
                results[lane].push_back(
                    RunRegister(env.dir(), {"71105", "1234"}, -1, {"LEDRO_TERM_DIR=" + terms[lane]})
                        .result);
        });
    for (auto& t : lanes) t.join();
    for (auto& r : results) EXPECT_EQ(r, std::vector<int>(kCalls, 2));
    auto entries = Entries(ReadFile(env.dir() + "/" + kJournalName));
    std::map<std::string, int> perTerminal;
    for (const auto& [id, e] : entries) ++perTerminal[e.open.substr(e.open.find("term=") + 5, 8)];
    EXPECT_EQ(perTerminal["11111111"], kCalls);
    EXPECT_EQ(perTerminal["22222222"], kCalls);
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
