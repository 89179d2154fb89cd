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

#include "common/ledro_internal.h"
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
// back moves the third back; so does a change of a variable that
// LOG_FILE_PATH refers to, and a change between a plain directory text and
// a reference that names the same directory.
enum class DirText { Plain, Reference, PlainThenReference };

struct DirCase {
    const char* name;
    DirText text;
    bool inCall;
};
LEDRO_ROW_PRINTS_ITS_NAME(DirCase)

class LogDirectory : public ::testing::TestWithParam<DirCase> {};

TEST_P(LogDirectory, FollowsLogFilePathFromLineToLine)
{
    const DirCase& c = GetParam();
    TempDir first;
    TempDir second;
    std::snprintf(gsLogFile, sizeof gsLogFile, "%s", "LedroDll.log.");
    if (c.inCall) Ledro_LogCallBegin();
    int line = 0;
    for (const TempDir* dir : {&first, &second, &first}) {
        ScopedEnv ref("LEDRO_TEST_LOG_DIR", dir->path());
        const bool reference =
            c.text == DirText::Reference || (c.text == DirText::PlainThenReference && line == 1);
        // The reference with a blank and parentheses, which vanish.
        ScopedEnv path("LOG_FILE_PATH",
                       reference ? std::string(" $(LEDRO_TEST_LOG_DIR)") : dir->path());
        ASSERT_EQ(JxLog(gsLogFile, 2, "unit", ++line, "line"), 0);
        if (c.text == DirText::PlainThenReference && line == 2) {
            // The same directory as a plain text again, then as a reference.
            ScopedEnv plain("LOG_FILE_PATH", dir->path());
            ASSERT_EQ(JxLog(gsLogFile, 2, "unit", 20, "same"), 0);
        }
    }
    if (c.inCall) Ledro_LogCallEnd();
    std::vector<std::string> one = Records(DayLogs(first.path()));
    std::vector<std::string> two = Records(DayLogs(second.path()));
    const bool extra = c.text == DirText::PlainThenReference;
    ASSERT_EQ(one.size(), 2u);
    ASSERT_EQ(two.size(), extra ? 2u : 1u);
    EXPECT_NE(one[0].find("[unit][1]line"), std::string::npos);
    EXPECT_NE(two[0].find("[unit][2]line"), std::string::npos);
    if (extra) EXPECT_NE(two[1].find("[unit][20]same"), std::string::npos);
    EXPECT_NE(one[1].find("[unit][3]line"), std::string::npos);
}

// clang-format off
const DirCase kDirCases[] = {
    {"Direct_Plain",                DirText::Plain,              false},
    {"Call_Plain",                  DirText::Plain,              true},
    {"Direct_Reference",            DirText::Reference,          false},
    {"Call_Reference",              DirText::Reference,          true},
    {"Call_PlainThenReference",     DirText::PlainThenReference, true},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Rows, LogDirectory, ::testing::ValuesIn(kDirCases),
                         ::testing::PrintToStringParamName());

// A directory text with a reference is expanded even when it is the
// directory of the line before: a variable whose value is "$NAME" gives the
// directory "$NAME" itself (values are not expanded again), and the text
// "$NAME" of the next line is NAME's value.
TEST(LogDirectory, AReferenceIsExpandedEvenWhenItIsTheDirectoryBefore)
{
    for (bool inCall : {false, true}) {
        SCOPED_TRACE(inCall ? "inside a call" : "direct lines");
        TempDir dir;
        ScopedEnv w("LEDRO_TEST_LOG_W", dir.path());
        ScopedEnv v("LEDRO_TEST_LOG_V", "$LEDRO_TEST_LOG_W");
        std::snprintf(gsLogFile, sizeof gsLogFile, "%s", "LedroDll.log.");
        if (inCall) Ledro_LogCallBegin();
        {
            // The relative directory "$LEDRO_TEST_LOG_W", which does not exist.
            ScopedEnv path("LOG_FILE_PATH", "$LEDRO_TEST_LOG_V");
            EXPECT_EQ(JxLog(gsLogFile, 2, "unit", 1, "first"), 40002);
        }
        {
            ScopedEnv path("LOG_FILE_PATH", "$LEDRO_TEST_LOG_W");
            EXPECT_EQ(JxLog(gsLogFile, 2, "unit", 2, "second"), 0);
        }
        if (inCall) Ledro_LogCallEnd();
        std::vector<std::string> lines = Records(DayLogs(dir.path()));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[unit][2]second"), std::string::npos);
    }
}

// The escaping of a library line, byte for byte: every byte value at each
// of four places around a word of plain bytes, inside a call and outside
// one, in a message given as a text and in a format without a conversion.
// A byte in 0x20..0x7E stays itself, any other is "\xNN".
TEST(LogEscape, EveryByteAtEveryPlaceOfAWord)
{
    TempDir dir;
    ScopedEnv path("LOG_FILE_PATH", dir.path());
    std::snprintf(gsLogFile, sizeof gsLogFile, "%s", "LedroDll.log.");
    std::string expected;
    for (bool inCall : {false, true}) {
        if (inCall) Ledro_LogCallBegin();
        for (int place = 0; place < 4; place++) {
            for (int b = 0; b < 256; b++) {
                std::string text = "abcdefgh" + std::string(9, 'x');
                text[static_cast<size_t>(4 + place)] = static_cast<char>(b);
                std::string escaped;
                for (unsigned char ch : text) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02X", ch);
                    escaped += (ch >= 0x20 && ch <= 0x7E) ? std::string(1, static_cast<char>(ch))
                                                          : std::string(hex);
                }
                ASSERT_EQ(Ledro_LogText(gsLogFile, 2, "unit", b, text.data(), text.size()), 0);
                expected += escaped + "\n";
                // A format ends at its first zero byte; '%' starts a conversion.
                if (b != 0 && b != '%') {
                    ASSERT_EQ(Ledro_LogLine(gsLogFile, 2, "unit", b, text.c_str()), 0);
                    expected += escaped + "\n";
                }
            }
        }
        if (inCall) Ledro_LogCallEnd();
    }
    // The messages after each head "[time][tick][unit][line]".
    std::string got;
    for (const auto& line : SplitLines(DayLogs(dir.path()))) {
        size_t head = line.find("[unit][");
        ASSERT_NE(head, std::string::npos) << line;
        got += line.substr(line.find(']', head + 7) + 1) + "\n";
    }
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace ledro::test
