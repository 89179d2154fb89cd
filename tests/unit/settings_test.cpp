// Settings loaded from ./Ledro.ini and the batch counter kept in it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "ledro_internals.h"
#include "tests/support/fs.h"
#include "tests/support/gtest_rows.h"

using namespace ledro::test;

namespace {

const char kFullIni[] = "[NETWORK]\r\n"
                        "SvrAddr = 192.168.10.20 ; host\r\n"
                        "SvrPort = 9101\r\n"
                        "TimeOut = 30\r\n"
                        "[LEDRO]\n"
                        "PosId=87654321\n"
                        "MchntId=123456789012\n"
                        "BatSeq=000041\n"
                        "Seq=0\n"
                        "PosSeq=000017\n"
                        "Seq3=0\n"
                        "[CONFIG]\n"
                        "AutoCheckTime=5\n"
                        "GRTuiHuo=1\n";

// The full profile without the line that starts with `entry` + "=" (or the
// one with " =" for the blank-padded network lines).
std::string Without(const std::string& entry)
{
    std::string out;
    for (const auto& line : SplitLines(kFullIni)) {
        // rfind with position 0 can match only at the start of the line, so dropping "BatSeq"
        // leaves "PosSeq" and "Seq" alone. The '=' keeps a longer name with the same beginning
        // from matching.
        if (line.rfind(entry + "=", 0) == 0 || line.rfind(entry + " =", 0) == 0) continue;
        out += line + "\n";
    }
    return out;
}

std::set<std::string> DirEntries()
{
    std::vector<std::string> names = DirNames(".");
    return {names.begin(), names.end()};
}

void ClearGlobals()
{
    memset(gSvrAddr, 0, sizeof gSvrAddr);
    memset(gPosId, 0, sizeof gPosId);
    memset(gMchntId, 0, sizeof gMchntId);
    // -1 differs both from the numbers in the full profile and from the 0 that a missing entry
    // gives, so a number that ReadInit did not set stands out.
    gnSvrPort = gnTimeOut = gnAutoCheckTime = gnGRTuihuo = -1;
    gnBatSeq = -1;
}

// The full profile with the BatSeq line's value replaced.
std::string WithBatSeq(const std::string& value)
{
    std::string out = kFullIni;
    const std::string line = "BatSeq=000041\n";
    // The text searched for must stay identical to the line in kFullIni. If it were not found,
    // replace would get an invalid position and throw.
    return out.replace(out.find(line), line.size(), "BatSeq=" + value + "\n");
}

class Settings : public testing::Test {
  protected:
    void SetUp() override { ClearGlobals(); }
    TempDir dir;
};

void ExpectFullLoaded()
{
    EXPECT_STREQ(gIniFile, "./Ledro.ini");
    EXPECT_STREQ(gSvrAddr, "192.168.10.20");
    EXPECT_EQ(gnSvrPort, 9101);
    EXPECT_EQ(gnTimeOut, 30);
    EXPECT_STREQ(gPosId, "87654321");
    EXPECT_STREQ(gMchntId, "123456789012");
    // "000041" is read as decimal. Taken as octal because of its leading zeros it would be 33.
    EXPECT_EQ(gnBatSeq, 41);
    EXPECT_EQ(gnAutoCheckTime, 5);
    EXPECT_EQ(gnGRTuihuo, 1);
}

TEST_F(Settings, GlobalsStartAsDeclared)
{
    // ClearGlobals does not touch these.
    EXPECT_STREQ(gIniFile, "./Ledro.ini");
    EXPECT_EQ(gIniFlag, -1);
    EXPECT_EQ(GetPosSeq(), 0);
}

TEST_F(Settings, ReadInitLoadsAllEight)
{
    WriteFile("Ledro.ini", kFullIni);
    // Ten bytes are the nine characters and the end byte. No other.ini exists, so the load
    // succeeds only if ReadInit puts the name back first.
    memcpy(gIniFile, "other.ini", 10);
    ReadInit();
    ExpectFullLoaded();
}

// An entry removed between two loads: text settings keep their value,
// numbers become 0.
struct RemovedCase {
    const char* entry;
    // Runs after the second load. Some of the checks also look at a neighbouring setting, to show
    // that only the removed one changed.
    std::function<void()> check;
};

LEDRO_ROW_PRINTS(RemovedCase, c, c.entry)

class SettingsRemoved : public Settings, public testing::WithParamInterface<RemovedCase> {};

// The first load is needed because the fixture empties the texts: only a text that was once filled
// can show that it is kept.
TEST_P(SettingsRemoved, TextKeptNumberZero)
{
    WriteFile("Ledro.ini", kFullIni);
    ReadInit();
    WriteFile("Ledro.ini", Without(GetParam().entry));
    ReadInit();
    GetParam().check();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Entries, SettingsRemoved,
    testing::Values(
        RemovedCase{"SvrAddr", [] { EXPECT_STREQ(gSvrAddr, "192.168.10.20"); EXPECT_EQ(gnSvrPort, 9101); }},
        RemovedCase{"SvrPort", [] { EXPECT_EQ(gnSvrPort, 0); EXPECT_EQ(gnTimeOut, 30); }},
        RemovedCase{"TimeOut", [] { EXPECT_EQ(gnTimeOut, 0); EXPECT_EQ(gnSvrPort, 9101); }},
        RemovedCase{"PosId", [] { EXPECT_STREQ(gPosId, "87654321"); }},
        RemovedCase{"MchntId", [] { EXPECT_STREQ(gMchntId, "123456789012"); }},
        RemovedCase{"BatSeq", [] { EXPECT_EQ(gnBatSeq, 0); }},
        RemovedCase{"AutoCheckTime", [] { EXPECT_EQ(gnAutoCheckTime, 0); EXPECT_EQ(gnGRTuihuo, 1); }},
        RemovedCase{"GRTuiHuo", [] { EXPECT_EQ(gnGRTuihuo, 0); EXPECT_EQ(gnAutoCheckTime, 5); }}),
    [](const auto& info) { return std::string(info.param.entry); });
// clang-format on

TEST_F(Settings, MissingFileKeepsTextsZeroesNumbers)
{
    WriteFile("Ledro.ini", kFullIni);
    ReadInit();
    std::remove("Ledro.ini");
    testing::internal::CaptureStdout();
    ReadInit();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(gSvrAddr, "192.168.10.20");
    EXPECT_STREQ(gPosId, "87654321");
    EXPECT_STREQ(gMchntId, "123456789012");
    EXPECT_EQ(gnSvrPort, 0);
    EXPECT_EQ(gnTimeOut, 0);
    EXPECT_EQ(gnBatSeq, 0);
    EXPECT_EQ(gnAutoCheckTime, 0);
    EXPECT_EQ(gnGRTuihuo, 0);
    // Each of the eight reads reports the missing file, in load order.
    std::string expected;
    for (const char* se :
         {"NETWORK   entrySvrAddr", "NETWORK   entrySvrPort", "NETWORK   entryTimeOut",
          "LEDRO   entryPosId", "LEDRO   entryMchntId", "LEDRO   entryBatSeq",
          "CONFIG   entryAutoCheckTime", "CONFIG   entryGRTuiHuo"})
        expected += std::string("Open INI fail!File name :./Ledro.ini\nsection") + se + "\n";
    EXPECT_EQ(out, expected);
}

TEST_F(Settings, TextSettingsCutToTheirBuffers)
{
    struct {
        const char* entry;
        std::string value;
        // Points at the global array itself, so it shows the new text after each load.
        const char* global;
        std::string expected;
    } cases[] = {
        {"MchntId", "123456789012", gMchntId, "123456789012"},
        {"MchntId", "1234567890123", gMchntId, "123456789012"},
        {"MchntId", "12345678901234567890", gMchntId, "123456789012"},
        {"PosId", "123456789", gPosId, "12345678"},
        {"SvrAddr", "255.255.255.255", gSvrAddr, "255.255.255.255"},
        {"SvrAddr", "255.255.255.2550", gSvrAddr, "255.255.255.255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + "=" + c.value);
        std::string section = std::string(c.entry) == "SvrAddr" ? "NETWORK" : "LEDRO";
        WriteFile("Ledro.ini", "[" + section + "]\n" + c.entry + "=" + c.value + "\n");
        ReadInit();
        EXPECT_EQ(std::string(c.global), c.expected);
    }
    // The last index of each buffer holds the end byte, which leaves 12, 8 and 15 characters for
    // the texts.
    EXPECT_EQ(gMchntId[12], '\0');
    EXPECT_EQ(gPosId[8], '\0');
    EXPECT_EQ(gSvrAddr[15], '\0');
}

// ---------------------------------------------------------------------------
// Batch counter

TEST_F(Settings, SetBatSeqStoresDecimalDigits)
{
    struct {
        long value;
        std::string stored;  // the BatSeq line's value afterwards
    } cases[] = {
        {42, "42"},         {0, "0"},
        {999999, "999999"}, {1000000, "000041"},  // does not fit six places: not stored
        {-1, "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        WriteFile("Ledro.ini", kFullIni);
        ReadInit();
        SetBatSeq(c.value);
        EXPECT_EQ(ReadFile("Ledro.ini"), WithBatSeq(c.stored));
        EXPECT_EQ(DirEntries(), std::set<std::string>{"Ledro.ini"});
    }
}

TEST_F(Settings, GetBatSeqReadsSixCharacters)
{
    struct {
        std::string content;
        long expected;
    } cases[] = {
        {"[LEDRO]\nBatSeq=42\n", 42},
        {"[LEDRO]\r\nBatSeq=000042\r\n", 42},
        {"[LEDRO]\nBatSeq=1234567\n", 123456},  // seven characters: the first six
        {"[LEDRO]\nBatSeq=\n", 0},
        {"[LEDRO]\nBatSeq=x1\n", 0},
        {"[LEDRO]\nPosSeq=5\n", 0},
        {"[NETWORK]\nBatSeq=5\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        WriteFile("Ledro.ini", c.content);
        ReadInit();
        EXPECT_EQ(GetBatSeq(), c.expected);
    }
    std::remove("Ledro.ini");
    // A missing file gives 0, the same result as a missing entry.
    EXPECT_EQ(GetBatSeq(), 0);
}

TEST_F(Settings, SetThenGetBatSeq)
{
    WriteFile("Ledro.ini", kFullIni);
    ReadInit();
    SetBatSeq(42);
    EXPECT_EQ(GetBatSeq(), 42);
}

TEST_F(Settings, BatAddSeqCountsAndWraps)
{
    struct {
        std::string before;
        std::string after;
    } cases[] = {
        {"000041", "42"}, {"0", "1"}, {"999998", "999999"},
        {"999999", "1"},  // the counter goes on at 1, like the trace number
        {"", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        WriteFile("Ledro.ini", "[LEDRO]\r\nPosId=1\r\nBatSeq=" + c.before + "\r\n[CONFIG]\r\n");
        ReadInit();
        BatAddSeq();
        EXPECT_EQ(ReadFile("Ledro.ini"),
                  "[LEDRO]\r\nPosId=1\r\nBatSeq=" + c.after + "\n[CONFIG]\r\n");
        EXPECT_EQ(DirEntries(), std::set<std::string>{"Ledro.ini"});
    }
}

TEST_F(Settings, BatAddSeqWithoutEntryWritesNothing)
{
    // Neither the increment nor the direct set adds a line for an absent entry, so the text must
    // come back unchanged.
    const std::string content = Without("BatSeq");
    WriteFile("Ledro.ini", content);
    ReadInit();
    BatAddSeq();
    SetBatSeq(7);
    EXPECT_EQ(ReadFile("Ledro.ini"), content);
    EXPECT_EQ(DirEntries(), std::set<std::string>{"Ledro.ini"});
}

// A BatSeq rewrite the system refused is logged with the entry, the value,
// the file and the system's error; an entry that is not there is silent.
TEST_F(Settings, RefusedBatSeqRewriteIsLogged)
{
    ScopedEnv logPath("LOG_FILE_PATH", dir.path());
    snprintf(gsLogFile, sizeof gsLogFile, "%s", "LedroDll.log.");
    struct {
        const char* name;
        std::function<void()> make;  // makes ./Ledro.ini
        std::string line;            // expected log text, "" none
    } cases[] = {
        {"Missing", [] {},
         "SetBatSeq BatSeq=7 not written to ./Ledro.ini Error:2 No such file or directory"},
        {"Fifo", [] { ASSERT_EQ(mkfifo("Ledro.ini", 0644), 0); },
         "SetBatSeq BatSeq=7 not written to ./Ledro.ini Error:22 Invalid argument"},
        {"Directory", [] { ASSERT_EQ(mkdir("Ledro.ini", 0755), 0); },
         "SetBatSeq BatSeq=7 not written to ./Ledro.ini Error:21 Is a directory"},
        {"NoEntry", [] { WriteFile("Ledro.ini", Without("BatSeq")); }, ""},
        {"Written", [] { WriteFile("Ledro.ini", kFullIni); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const std::string day = Today();
        testing::internal::CaptureStdout();
        SetBatSeq(7);
        testing::internal::GetCapturedStdout();
        const std::string log = ReadFile(DayFile(dir.path(), "LedroDll.log.", day));
        if (c.line.empty()) {
            EXPECT_EQ(log, "");
        } else {
            auto lines = SplitLines(log);
            ASSERT_EQ(lines.size(), 1u) << log;
            EXPECT_NE(lines[0].find("][commonfunc]["), std::string::npos) << lines[0];
            EXPECT_EQ(lines[0].substr(lines[0].size() - c.line.size()), c.line) << lines[0];
        }
        std::filesystem::remove_all("Ledro.ini");
        std::filesystem::remove(DayFile(dir.path(), "LedroDll.log.", day));
    }
}

}  // namespace
