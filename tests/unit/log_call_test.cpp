// The day's file of every record when local midnight passes, inside one
// Ledro_Handle call (whose records share the time texts and the file name)
// and between direct calls of JxLog; and the directory of every record.  The library's objects
// are linked into this test and the log's clock ("log_time" of common/syscall.h) is a
// scripted one: the first records read 23:59:59, the others 00:00:00 of
// the next day (TZ=UTC).  A sign-off against a scripted host writes four
// records: its banner, "Txn_6225 start!", the request's dump and the line
// that ends the call.
#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "ledro.h"
#include "common/syscall.h"
#include "log/log_call.h"
#include "tests/support/fs.h"
#include "tests/support/gtest_rows.h"
#include "tests/support/ledro_loader.h"
#include "tests/support/scripted_host.h"
#include "tests/support/softterm.h"

namespace ledro::test {
namespace {

// 2031-03-15 23:59:59 UTC.
constexpr time_t kLastSecond = 1931385599;
const char kBefore[] = "[2031-03-15 23:59:59]";
const char kAfter[] = "[2031-03-16 00:00:00]";
const char kDayBefore[] = "LedroDll.log.20310315";
const char kDayAfter[] = "LedroDll.log.20310316";

// The scripted clock: the first gBeforeReads readings give the last second
// of the day, every later one the first second of the next.
int gBeforeReads = 0;
int gReads = 0;

time_t ScriptedClock(time_t* pOut)
{
    time_t t = gReads++ < gBeforeReads ? kLastSecond : kLastSecond + 1;
    if (pOut != nullptr) *pOut = t;
    return t;
}

// The records of a log text: the lines that start one ("[" time ...).
std::vector<std::string> Records(const std::string& text)
{
    std::vector<std::string> out;
    for (const auto& line : SplitLines(text))
        if (!line.empty() && line[0] == '[') out.push_back(line);
    return out;
}

enum class Via { Call, DirectLines };

struct MidnightCase {
    const char* name;
    Via via;
    int beforeReads;  // records written before midnight
};
LEDRO_ROW_PRINTS_ITS_NAME(MidnightCase)

class LogMidnight : public ::testing::TestWithParam<MidnightCase> {
  protected:
    void SetUp() override
    {
        tzset();
        ASSERT_TRUE(Ledro_SysSet("log_time", ScriptedClock));
        gReads = 0;
        std::snprintf(gsLogFile, sizeof gsLogFile, "%s", "LedroDll.log.");
    }
    void TearDown() override { Ledro_SysRestore(); }

    TempDir dir_;
    ScopedEnv logPath_{"LOG_FILE_PATH", dir_.path()};
    ScopedEnv tz_{"TZ", "UTC"};
};

// Each record is in the file of its own day, with its own time; the files
// of the two days together hold every record once, in order.
TEST_P(LogMidnight, EachRecordGoesToTheFileOfItsOwnDay)
{
    const MidnightCase& c = GetParam();
    gBeforeReads = c.beforeReads;
    std::vector<std::string> messages;
    if (c.via == Via::Call) {
        ScriptedHost host({HostScript::Answer("00")});
        ScopedEnv termDir("LEDRO_TERM_DIR", dir_.path());
        SoftTerm term(dir_.path());
        term.setRecord("12345678", "000123", "000045");
        LedroIni ini;
        ini.svrPort = host.port();
        ini.write();
        std::string dest(512, '\0');
        ASSERT_EQ(Ledro_Handle(LEDRO_OP_SIGN_OFF, dest.data(), 0, nullptr), 0);
        messages = {"************ LedroDll begin ... ************", "Txn_6225 start!",
                    "len=", "Ledro_Handle end: op=6225 result=0 ERROR_NONE"};
    } else {
        for (const char* text : {"first", "second", "third", "fourth"})
            ASSERT_EQ(JxLog(gsLogFile, 2, "unit", 7, "%s", text), 0);
        messages = {"first", "second", "third", "fourth"};
    }

    ASSERT_EQ(gReads, 4) << "each record reads the clock once";
    std::vector<std::string> before = Records(ReadFile(dir_.file(kDayBefore)));
    std::vector<std::string> after = Records(ReadFile(dir_.file(kDayAfter)));
    EXPECT_EQ(before.size(), static_cast<size_t>(c.beforeReads));
    EXPECT_EQ(after.size(), static_cast<size_t>(4 - c.beforeReads));
    EXPECT_EQ(FileExists(dir_.file(kDayBefore)), c.beforeReads > 0);
    EXPECT_EQ(FileExists(dir_.file(kDayAfter)), c.beforeReads < 4);
    for (const auto& r : before) EXPECT_EQ(r.rfind(kBefore, 0), 0u) << r;
    for (const auto& r : after) EXPECT_EQ(r.rfind(kAfter, 0), 0u) << r;

    std::vector<std::string> all = before;
    all.insert(all.end(), after.begin(), after.end());
    ASSERT_EQ(all.size(), messages.size());
    for (size_t i = 0; i < all.size(); i++)
        EXPECT_NE(all[i].find(messages[i]), std::string::npos) << all[i];
}

// clang-format off
const MidnightCase kMidnightCases[] = {
    {"Call_AllAfter",          Via::Call,        0},
    {"Call_BannerBefore",      Via::Call,        1},
    {"Call_StartBefore",       Via::Call,        2},
    {"Call_DumpBefore",        Via::Call,        3},
    {"Call_AllBefore",         Via::Call,        4},
    {"Direct_AllAfter",        Via::DirectLines, 0},
    {"Direct_SecondAfter",     Via::DirectLines, 1},
    {"Direct_ThirdAfter",      Via::DirectLines, 2},
    {"Direct_AllBefore",       Via::DirectLines, 4},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Rows, LogMidnight, ::testing::ValuesIn(kMidnightCases),
                         ::testing::PrintToStringParamName());

// Every record reads its directory again, inside a call as outside one: a
// change of LOG_FILE_PATH between two lines moves the second, and a change
// back moves the third back.
TEST(LogDirectory, FollowsLogFilePathFromLineToLine)
{
    for (bool inCall : {false, true}) {
        SCOPED_TRACE(inCall ? "inside a call" : "direct lines");
        TempDir first;
        TempDir second;
        std::snprintf(gsLogFile, sizeof gsLogFile, "%s", "LedroDll.log.");
        if (inCall) Ledro_LogCallBegin();
        int line = 0;
        for (const TempDir* dir : {&first, &second, &first}) {
            ScopedEnv path("LOG_FILE_PATH", dir->path());
            ASSERT_EQ(JxLog(gsLogFile, 2, "unit", ++line, "line"), 0);
        }
        if (inCall) Ledro_LogCallEnd();
        std::vector<std::string> one = Records(DayLogs(first.path()));
        std::vector<std::string> two = Records(DayLogs(second.path()));
        ASSERT_EQ(one.size(), 2u);
        ASSERT_EQ(two.size(), 1u);
        EXPECT_NE(one[0].find("[unit][1]line"), std::string::npos);
        EXPECT_NE(two[0].find("[unit][2]line"), std::string::npos);
        EXPECT_NE(one[1].find("[unit][3]line"), std::string::npos);
    }
}

}  // namespace
}  // namespace ledro::test
