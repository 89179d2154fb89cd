// The line writer and the log file naming: real files in a temp dir.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ledro_internals.h"
#include "tests/support/fs.h"
#include "tests/support/bounds.h"
#include "tests/support/gtest_rows.h"

namespace {

using namespace ledro::test;

char kBase[] = "LedroDll.log.";

void MakeDirs(const std::string& path)
{
    std::string::size_type pos = 0;
    while ((pos = path.find('/', pos + 1)) != std::string::npos)
        mkdir(path.substr(0, pos).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

std::string Utf8ToGbk(const std::string& utf8)
{
    iconv_t cd = iconv_open("GBK", "UTF-8");
    // Twice the input size is enough: a GBK character takes at most two bytes and a UTF-8
    // character at least one. iconv counts outLeft down as it writes, so 6 input bytes that become
    // 4 leave 8 of 12, and the resize keeps 4.
    std::string out(utf8.size() * 2, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* o = out.data();
    size_t outLeft = out.size();
    iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

// A fresh working directory with HOME=<tmp>/home, USER=pos, NOSUCH unset
// and LOG_FILE_PATH unset.
class LogDir : public ::testing::Test {
  protected:
    // Members are initialised in this order, so tmp must come before home, and home before
    // envHome, which uses it. The home path is just a name here: a test that wants a log directory
    // has to create it.
    TempDir tmp;
    std::string home = tmp.file("home");
    ScopedEnv envHome{"HOME", home};
    ScopedEnv envUser{"USER", "pos"};
    ScopedEnv envNoSuch = ScopedEnv::unset("NOSUCH");
    ScopedEnv envPath = ScopedEnv::unset("LOG_FILE_PATH");
};

// ---------------------------------------------------------------------
// ReplaceEnvVar / ConvertEnv as pure text functions (the worked table).

struct ExpandCase {
    const char* text;
    int result;
    const char* expanded;
};

LEDRO_ROW_PRINTS(ExpandCase, c, ::testing::PrintToString(std::string(c.text)))

class ReplaceEnvVarTable : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ReplaceEnvVarTable, ExpandsInPlace)
{
    ScopedEnv home("HOME", "/home/pos"), user("USER", "pos");
    ScopedEnv nosuch = ScopedEnv::unset("NOSUCH");
    // HOME-x must be unset for the last table row: '-' belongs to a name, so "$HOME-x" is not HOME
    // followed by "-x", whereas a dot or slash ends the name.
    ScopedEnv hx = ScopedEnv::unset("HOME-x");
    const ExpandCase& c = GetParam();
    char buf[128];
    memset(buf, 'Z', sizeof buf);
    snprintf(buf, sizeof buf, "%s", c.text);
    EXPECT_EQ(ReplaceEnvVar(buf), c.result) << c.text;
    EXPECT_STREQ(buf, c.expanded) << c.text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Worked, ReplaceEnvVarTable,
    ::testing::Values(
        ExpandCase{"$HOME/log", 0, "/home/pos/log"},
        ExpandCase{"$(HOME)/my logs", 0, "/home/pos/mylogs"},
        ExpandCase{"/data/$USER.d/log", 0, "/data/pos.d/log"},
        ExpandCase{"$HOME/$USER", 0, "/home/pos/pos"},
        ExpandCase{"/var/pos/log", 0, "/var/pos/log"},
        ExpandCase{"/var/ p(o)s\t/log", 0, "/var/pos/log"},
        ExpandCase{"$$HOME$$$USER", 0, "/home/pospos"},
        ExpandCase{"$HOME.d", 0, "/home/pos.d"},
        ExpandCase{"", 0, ""},
        ExpandCase{"$$", 0, ""},
        ExpandCase{"/a$", 0, "/a"},
        // Unset variable: cleaned text cut before the first '$' that
        // follows a character other than '$'.
        ExpandCase{"/data/$NOSUCH/log", -1, "/data/"},
        ExpandCase{"$HOME/$NOSUCH", -1, "$HOME/"},
        ExpandCase{"$ NOSUCH/log", -1, "$NOSUCH/log"},
        ExpandCase{"$$HOME$$NOSUCH", -1, "$$HOME"},
        ExpandCase{"/a$USER$NOSUCH", -1, "/a"},
        ExpandCase{"$HOME-x/log", -1, "$HOME-x/log"}));
// clang-format on

TEST(ReplaceEnvVarLimits, ResultOf127FitsAnd128IsRefused)
{
    std::string value(120, 'v');
    ScopedEnv longVar("LONGVAR", value);
    char buf[128];

    snprintf(buf, sizeof buf, "$LONGVAR/abcdef");  // 120 + 7 = 127
    EXPECT_EQ(ReplaceEnvVar(buf), 0);
    EXPECT_EQ(std::string(buf), value + "/abcdef");

    snprintf(buf, sizeof buf, "/x$LONGVAR/abcdef");  // 2 + 127 = 129
    EXPECT_EQ(ReplaceEnvVar(buf), -1);
    // A result that is too long ends like an unset variable: -1, and the original text cut before
    // the '$' that follows "/x".
    EXPECT_STREQ(buf, "/x");
}

struct ConvertCase {
    const char* text;
    int result;
    // On failure this equals text: unlike ReplaceEnvVar, ConvertEnv then leaves the buffer as it
    // was.
    const char* converted;
};

LEDRO_ROW_PRINTS(ConvertCase, c, ::testing::PrintToString(std::string(c.text)))

class ConvertEnvTable : public ::testing::TestWithParam<ConvertCase> {};

// ConvertEnv treats the start of the buffer as one reference: it skips the first character without
// checking it, reads the name up to a '/', a '.' or the end, and puts the value in its place.
// "$USER.d/log" thus becomes "pos.d/log". An empty name fails like an unset variable.
TEST_P(ConvertEnvTable, ExpandsOneReference)
{
    ScopedEnv home("HOME", "/home/pos"), user("USER", "pos");
    ScopedEnv nosuch = ScopedEnv::unset("NOSUCH");
    const ConvertCase& c = GetParam();
    char buf[128];
    snprintf(buf, sizeof buf, "%s", c.text);
    EXPECT_EQ(ConvertEnv(buf), c.result) << c.text;
    EXPECT_STREQ(buf, c.converted) << c.text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Pieces, ConvertEnvTable,
    ::testing::Values(ConvertCase{"$HOME/log", 0, "/home/pos/log"},
                      ConvertCase{"$USER.d/log", 0, "pos.d/log"},
                      ConvertCase{"$HOME", 0, "/home/pos"},
                      ConvertCase{"XHOME/x", 0, "/home/pos/x"},  // first char unseen
                      ConvertCase{"$NOSUCH/x", -1, "$NOSUCH/x"},
                      ConvertCase{"$/x", -1, "$/x"},
                      ConvertCase{"", -1, ""}));
// clang-format on

// ---------------------------------------------------------------------
// File naming through JxLog.

struct NamingCase {
    const char* name;
    std::optional<std::string> logFilePath;  // "<T>" is the temp dir
    const char* base;
    std::string dir;  // expected directory, relative to the temp dir
    const char* fileBase;
};

LEDRO_ROW_PRINTS_ITS_NAME(NamingCase)

std::string Subst(std::string s, const std::string& tmp)
{
    auto pos = s.find("<T>");
    if (pos != std::string::npos) s.replace(pos, 3, tmp);
    return s;
}

class LogNaming : public LogDir, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(LogNaming, LineLandsInTheExpectedDayFile)
{
    const NamingCase& c = GetParam();
    // Declared at test scope so that the setting lasts through the JxLog call; a ScopedEnv local
    // to the if would be gone again before it.
    std::optional<ScopedEnv> path;
    if (c.logFilePath) path.emplace("LOG_FILE_PATH", Subst(*c.logFilePath, tmp.path()));
    std::string dir = tmp.file(c.dir);
    MakeDirs(dir);
    std::string day = Today();
    char base[32];
    snprintf(base, sizeof base, "%s", c.base);

    ASSERT_EQ(JxLog(base, 2, "LedroDll", 10, "hello %d", 7), 0);

    std::string file = DayFile(dir, c.fileBase, day);
    EXPECT_EQ(DirNames(dir), std::vector<std::string>{file.substr(dir.size() + 1)});
    EXPECT_NE(ReadFile(file).find("[LedroDll][10]hello 7\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Dirs, LogNaming,
    ::testing::Values(
        NamingCase{"Unset", std::nullopt, "LedroDll.log.", "home/log", "LedroDll.log."},
        NamingCase{"Empty", std::string(""), "LedroDll.log.", "home/log", "LedroDll.log."},
        NamingCase{"ParenAndBlank", std::string("$(HOME)/my logs"), "LedroDll.log.", "home/mylogs",
                   "LedroDll.log."},
        NamingCase{"RefWithDot", std::string("<T>/$USER.d/log"), "LedroDll.log.", "pos.d/log",
                   "LedroDll.log."},
        NamingCase{"TwoRefs", std::string("$HOME/$USER"), "LedroDll.log.", "home/pos",
                   "LedroDll.log."},
        NamingCase{"UnsetVarCutsAtDollar", std::string("<T>/data/$NOSUCH/log"), "LedroDll.log.",
                   "data", "LedroDll.log."},
        NamingCase{"EmptyBaseName", std::nullopt, "", "home/log", "jx.log"}),
    ::ledro::test::ByRowName());

// The default text is "$HOME/log". With HOME unset its '$' is the first character, so there is
// nothing in front of it to cut back to, and the text stays whole as a path relative to the
// working directory. 40002 is 40000 plus ENOENT, which is 2 on Linux, because that directory does
// not exist yet.
TEST_F(LogDir, HomeUnsetKeepsTheDefaultLiterally)
{
    ScopedEnv noHome = ScopedEnv::unset("HOME");
    EXPECT_EQ(JxLog(kBase, 2, "LedroDll", 1, "x"), 40002);
    EXPECT_TRUE(DirNames(tmp.path()).empty());

    // The unexpanded text is a relative path: a directory of that name gets the line.
    MakeDirs(tmp.file("$HOME/log"));
    std::string day = Today();
    EXPECT_EQ(JxLog(kBase, 2, "LedroDll", 1, "x"), 0);
    EXPECT_TRUE(FileExists(DayFile(tmp.file("$HOME/log"), kBase, day)));
}

// ---------------------------------------------------------------------
// Line layout, level filter, appending, failures.

TEST_F(LogDir, LineLayoutIsTimeTicksUnitLineMessage)
{
    MakeDirs(home + "/log");
    std::string gbk = Utf8ToGbk("成功");
    ASSERT_EQ(gbk, "\xB3\xC9\xB9\xA6");
    std::string day = Today();
    clock_t before = times(nullptr);
    ASSERT_EQ(JxLog(kBase, 2, "postxn", 123, "res:%d text:%s", -5, gbk.c_str()), 0);
    clock_t after = times(nullptr);

    std::string file = DayFile(home + "/log", kBase, day);
    std::string content = ReadFile(file);
    std::smatch m;
    std::regex re(
        R"(^\[(\d{4})-(\d\d)-(\d\d) \d\d:\d\d:\d\d\]\[(-?\d+)\]\[postxn\]\[123\]res:-5 text:(.*)\n$)");
    ASSERT_TRUE(std::regex_match(content, m, re)) << content;
    // Date of the line and of the file name come from one clock reading.
    EXPECT_EQ(file.substr(file.size() - 8), m[1].str() + m[2].str() + m[3].str());
    long ticks = std::stol(m[4].str());
    EXPECT_LE(static_cast<long>(before), ticks);
    EXPECT_GE(static_cast<long>(after), ticks);
    EXPECT_EQ(m[5].str(), gbk);
    EXPECT_EQ(content.find('\r'), std::string::npos);
}

// Level 100 is filtered out in all three writers, and that counts as success: they return 0 and
// make no file.
TEST_F(LogDir, Level99IsWrittenAnd100WritesNothing)
{
    MakeDirs(home + "/log");
    EXPECT_EQ(JxLog(kBase, 100, "LedroDll", 1, "hidden"), 0);
    EXPECT_EQ(JxDebugString(kBase, 100, "LedroDll", 1, "abc", 3), 0);
    EXPECT_EQ(JxDebugJsonString(kBase, 100, kBase, 1, kBase, 3), 0);
    EXPECT_TRUE(DirNames(home + "/log").empty());
    // The JSON writer uses the working directory when LOG_FILE_PATH is unset, not home/log, so a
    // stray JSON record would turn up here.
    EXPECT_TRUE(DirNames(tmp.path()) == std::vector<std::string>{"home"});

    std::string day = Today();
    EXPECT_EQ(JxLog(kBase, 99, "LedroDll", 1, "shown"), 0);
    std::string content = ReadFile(DayFile(home + "/log", kBase, day));
    EXPECT_EQ(SplitLines(content).size(), 1u);
    EXPECT_NE(content.find("]shown\n"), std::string::npos);
}

TEST_F(LogDir, ExistingDayFileGetsLinesAppended)
{
    MakeDirs(home + "/log");
    std::string day = Today();
    std::string file = home + "/log/" + kBase + day;
    WriteFile(file, "earlier line one\nearlier line two\n");
    ASSERT_EQ(JxLog(kBase, 2, "LedroDll", 1, "first"), 0);
    ASSERT_EQ(JxLog(kBase, 2, "LedroDll", 2, "second"), 0);
    file = DayFile(home + "/log", kBase, day);
    auto lines = SplitLines(ReadFile(file));
    ASSERT_GE(lines.size(), 2u);
    // If the date changes between Today() and the writes, the new lines go to the next day's file,
    // which then lacks the two earlier ones. Those are therefore checked when present, and the new
    // lines are addressed from the end.
    if (lines.size() == 4) {
        EXPECT_EQ(lines[0], "earlier line one");
        EXPECT_EQ(lines[1], "earlier line two");
    }
    EXPECT_NE(lines[lines.size() - 2].find("[LedroDll][1]first"), std::string::npos);
    EXPECT_NE(lines.back().find("[LedroDll][2]second"), std::string::npos);
}

TEST_F(LogDir, MissingDirectoryGives40002AndCreatesNothing)
{
    ScopedEnv path("LOG_FILE_PATH", tmp.file("nope/log"));
    EXPECT_EQ(JxLog(kBase, 2, "LedroDll", 1, "lost"), 40002);
    EXPECT_EQ(JxDebugString(kBase, 2, "LedroDll", 1, "abc", 3), 40002);
    EXPECT_EQ(JxDebugJsonString(kBase, 2, kBase, 1, kBase, 3), 40002);
    EXPECT_TRUE(DirNames(tmp.path()).empty());
}

TEST_F(LogDir, DeniedDirectoryGives40013)
{
    if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    MakeDirs(tmp.file("ro"));
    chmod(tmp.file("ro").c_str(), 0555);
    ScopedEnv path("LOG_FILE_PATH", tmp.file("ro"));
    EXPECT_EQ(JxLog(kBase, 2, "LedroDll", 1, "x"), 40013);
    chmod(tmp.file("ro").c_str(), 0755);
}

TEST_F(LogDir, OverlongMessageIsCutToAFullLine)
{
    MakeDirs(home + "/log");
    std::string day = Today();
    std::string big(20000, 'a');
    ASSERT_EQ(JxLog(kBase, 2, "LedroDll", 1, "%s", big.c_str()), 0);
    ASSERT_EQ(JxLog(kBase, 2, "LedroDll", 2, "next"), 0);
    auto lines = SplitLines(ReadFile(DayFile(home + "/log", kBase, day)));
    ASSERT_EQ(lines.size(), 2u);
    // The limit of 8192 bytes covers the whole line: time, ticks, unit, line number, message and
    // line feed. The message loses its tail but the line feed is kept, so the next call starts on
    // a line of its own.
    EXPECT_EQ(lines[0].size() + 1, 8192u);  // with its line feed
    EXPECT_EQ(lines[0].back(), 'a');
    EXPECT_NE(lines[1].find("[LedroDll][2]next"), std::string::npos);
}

// The head "[time][tick][unit][line]" as "[%s][%ld][%s][%d]" makes it, for
// units and line numbers at their edges; a head longer than the line is cut
// as that format would cut it, and the line still ends with its line feed.
TEST_F(LogDir, LineHeadIsTheFormatsText)
{
    MakeDirs(home + "/log");
    const std::string longUnit(9000, 'u');
    // Either side of the length up to which the head is joined unchecked.
    const std::string unit1024(1024, 'v');
    const std::string unit1025(1025, 'w');
    struct {
        const char* unit;
        int line;
        const char* message;
    } cases[] = {
        {"LedroDll", 0, "zero"},        {"postxn", -1, "minus one"},
        {"commonfunc", INT_MAX, "max"}, {"commonfunc", INT_MIN, "min"},
        {nullptr, 7, "no unit"},        {"", 12345, "empty unit"},
        {longUnit.c_str(), 99, "cut"},  {"postxn", 9, "nine"},
        {"postxn", 10, "ten"},          {"postxn", 100, "hundred"},
        {"postxn", -1000, "minus"},     {"postxn", 999999, "six"},
        {unit1024.c_str(), 1, "1024"},  {unit1025.c_str(), 1, "1025"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.line));
        TempDir fresh;
        ScopedEnv path("LOG_FILE_PATH", fresh.path());
        std::string day = Today();
        ASSERT_EQ(JxLog(kBase, 2, c.unit, c.line, "%s", c.message), 0);
        std::string content = ReadFile(DayFile(fresh.path(), kBase, day));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(content, m, std::regex(R"(^\[([^\]]*)\]\[(-?\d+)\])")));
        std::string expected(8192, '\0');
        int n = snprintf(&expected[0], expected.size(), "[%s][%ld][%s][%d]%s", m[1].str().c_str(),
                         std::stol(m[2].str()), c.unit != nullptr ? c.unit : "", c.line, c.message);
        expected.resize(std::min<size_t>(n, expected.size() - 1));
        EXPECT_EQ(content, expected + "\n");
    }
}

TEST_F(LogDir, OpenLogFileLeavesFpOpenForAppendingAndCloseOnExec)
{
    // Switch mode 2 names files by day: of the 12 digits in when, the first 8 are appended to the
    // base, which gives t.log.20240131. The last 4 matter in size mode.
    char dir[128], base[] = "t.log.", when[] = "202401310930";
    snprintf(dir, sizeof dir, "%s", tmp.path().c_str());
    ASSERT_EQ(OpenLogFile(dir, base, 2, 5, when), 0);
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC);
    fputs("via fp\n", fp);
    // OpenLogFile hands the stream over in fp and the caller has to close it. Closing also flushes
    // the text, which must happen before the file is read back.
    fclose(fp);
    EXPECT_EQ(ReadFile(tmp.file("t.log.20240131")), "via fp\n");
    EXPECT_STREQ(dir, tmp.path().c_str());  // directory text not modified
}

// ---------------------------------------------------------------------
// Bounds: names that would not fit are refused with 40036.

TEST_F(LogDir, DirectoryOver127CharactersIsRefused)
{
    // A real directory whose path is exactly 127 characters works ...
    std::string dir127 = tmp.path() + "/" + std::string(127 - tmp.path().size() - 1, 'd');
    // 127 characters and a terminator fill a 128-byte buffer. The padding depends on the temp
    // path: one of 20 characters gets a slash and 106 times 'd', 20 + 1 + 106 = 127. The temp path
    // itself must have at most 126 characters.
    ASSERT_EQ(dir127.size(), 127u);
    MakeDirs(dir127);
    std::string day = Today();
    {
        ScopedEnv path("LOG_FILE_PATH", dir127);
        EXPECT_EQ(JxLog(kBase, 2, "LedroDll", 1, "fits"), 0);
        EXPECT_TRUE(FileExists(DayFile(dir127, kBase, day)));
    }
    // ... one more character is refused, also when it only grows by expansion.
    std::string dir128 = dir127 + "e";
    MakeDirs(dir128);
    {
        ScopedEnv path("LOG_FILE_PATH", dir128);
        EXPECT_EQ(JxLog(kBase, 2, "LedroDll", 1, "refused"), 40036);
    }
    {
        // The text has 7 characters; it is the expanded value of 128 that is refused. This differs
        // from an unset variable, where the writer goes on with the cut text: doing that here
        // would look for a directory called $DIRVAR and give 40002.
        ScopedEnv path("LOG_FILE_PATH", "$DIRVAR");
        ScopedEnv var("DIRVAR", dir128);
        EXPECT_EQ(JxLog(kBase, 2, "LedroDll", 1, "refused"), 40036);
    }
    EXPECT_TRUE(DirNames(dir128).empty());
}

TEST_F(LogDir, FullNameOver159CharactersIsRefused)
{
    std::string dir127 = tmp.path() + "/" + std::string(127 - tmp.path().size() - 1, 'd');
    MakeDirs(dir127);
    ScopedEnv path("LOG_FILE_PATH", dir127);
    std::string day = Today();
    // A full name is the directory, a slash, the base and the 8-digit day. The two bases differ by
    // one character, so that they sit on either side of the limit.
    char base23[32], base24[32];
    snprintf(base23, sizeof base23, "%s", std::string(23, 'b').c_str());  // 127+1+23+8 = 159
    snprintf(base24, sizeof base24, "%s", std::string(24, 'b').c_str());  // 160
    EXPECT_EQ(JxLog(base23, 2, "LedroDll", 1, "fits"), 0);
    EXPECT_EQ(JxLog(base24, 2, "LedroDll", 1, "refused"), 40036);
    EXPECT_EQ(DirNames(dir127).size(), 1u);
    EXPECT_TRUE(FileExists(DayFile(dir127, base23, day)));
}

// ---------------------------------------------------------------------
// Size mode (exported OpenLogFile with a switch mode other than 2).

struct SizeCase {
    const char* name;
    long long existingSize;  // -1: no file
    int limit;
    bool rotated;
};

LEDRO_ROW_PRINTS_ITS_NAME(SizeCase)

class SizeMode : public LogDir, public ::testing::WithParamInterface<SizeCase> {};

// In size mode the file is called by the base name alone, with no day added. A file at the limit
// is renamed by appending a dot and all 12 digits of when, and fp then refers to a new file.
TEST_P(SizeMode, FullFileIsMovedAsideBeforeTheLine)
{
    const SizeCase& c = GetParam();
    std::string file = tmp.file("size.log");
    if (c.existingSize >= 0) {
        WriteFile(file, "");
        ASSERT_EQ(truncate(file.c_str(), c.existingSize), 0);
    }
    char dir[128], base[] = "size.log", when[] = "202401310930";
    snprintf(dir, sizeof dir, "%s", tmp.path().c_str());
    ASSERT_EQ(OpenLogFile(dir, base, 1, c.limit, when), 0);
    fputs("new\n", fp);
    fclose(fp);

    struct stat st {};
    if (c.rotated) {
        ASSERT_EQ(stat((file + ".202401310930").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.existingSize);
        EXPECT_EQ(ReadFile(file), "new\n");
    } else {
        EXPECT_FALSE(FileExists(file + ".202401310930"));
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The 4 bytes are "new\n". Taking the maximum with 0 turns the -1 of a missing file into
        // an empty one, so 4 is expected there, and 4999999 + 4 = 5000003 in the row just under
        // the limit.
        EXPECT_EQ(st.st_size, std::max(c.existingSize, 0LL) + 4);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Limits, SizeMode,
    ::testing::Values(SizeCase{"Exactly5000000", 5000000, 5, true},
                      SizeCase{"Just4999999", 4999999, 5, false},
                      SizeCase{"MissingFileCountsAsEmpty", -1, 5, false},
                      SizeCase{"LimitZeroNeverRotates", 10, 0, false},
                      SizeCase{"HugeLimitNoOverflow", 5000000, 5000, false}),
    ::ledro::test::ByRowName());
// clang-format on

TEST_F(LogDir, SizeModeSkipsRotationWhenAVariableIsUnset)
{
    MakeDirs(tmp.file("d"));
    // The unset variable cuts "<T>/d/$NOSUCH/x" to "<T>/d/", and joining that to the base adds
    // another slash. The system reads the double slash as one, so this is the file OpenLogFile
    // will reach.
    std::string file = tmp.file("d//size.log");
    WriteFile(file, "");
    ASSERT_EQ(truncate(file.c_str(), 5000000), 0);
    char dir[128], base[] = "size.log", when[] = "202401310930";
    snprintf(dir, sizeof dir, "%s/d/$NOSUCH/x", tmp.path().c_str());
    ASSERT_EQ(OpenLogFile(dir, base, 1, 5, when), 0);
    fclose(fp);
    EXPECT_EQ(DirNames(tmp.file("d")), std::vector<std::string>{"size.log"});
}

TEST_F(LogDir, SizeModeRefusesARotatedNameOver159Characters)
{
    // 127-character directory + "/" + 22-character base = 150; rotated 163.
    std::string dir = tmp.path() + "/" + std::string(127 - tmp.path().size() - 1, 'd');
    MakeDirs(dir);
    char cdir[128], base[] = "size-mode-rotation.log", when[] = "202401310930";
    snprintf(cdir, sizeof cdir, "%s", dir.c_str());
    std::string file = dir + "/" + base;
    ASSERT_EQ(file.size(), 150u);
    WriteFile(file, "");
    ASSERT_EQ(OpenLogFile(cdir, base, 1, 5, when), 0);  // not full: no rotated name needed
    fclose(fp);
    ASSERT_EQ(truncate(file.c_str(), 5000000), 0);
    // The rotated name would be 150 + 1 + 12 = 163 characters. The call fails instead of going on
    // with the full file, and the listing below shows that the file has kept its name.
    EXPECT_EQ(OpenLogFile(cdir, base, 1, 5, when), 40036);
    EXPECT_EQ(DirNames(dir), std::vector<std::string>{base});
}

// ---------------------------------------------------------------------
// Only regular files are log files: a FIFO, a device or a directory of the
// day file's name is never written and never holds the call.

enum class LogKind { Fifo, FifoFullReaderStalled, Device, Directory, LinkToRegular };

struct LogKindCase {
    const char* name;
    LogKind kind;
    int result;  // of JxLog, JxDebugString and JxDebugJsonString
};

LEDRO_ROW_PRINTS_ITS_NAME(LogKindCase)

class LogFileKinds : public LogDir, public ::testing::WithParamInterface<LogKindCase> {};

TEST_P(LogFileKinds, WrittenOnlyWhenRegular)
{
    const LogKindCase& c = GetParam();
    ScopedEnv path("LOG_FILE_PATH", tmp.path());
    const std::string day = Today();
    const std::string file = tmp.file(std::string(kBase) + day);
    int reader = -1;
    switch (c.kind) {
    case LogKind::Fifo: ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); break;
    case LogKind::FifoFullReaderStalled: {
        ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
        reader = open(file.c_str(), O_RDONLY | O_NONBLOCK);
        int w = open(file.c_str(), O_WRONLY | O_NONBLOCK);
        std::string block(4096, 'x');
        while (write(w, block.data(), block.size()) > 0) {
        }
        close(w);
        break;
    }
    case LogKind::Device: ASSERT_EQ(symlink("/dev/null", file.c_str()), 0); break;
    case LogKind::Directory: ASSERT_EQ(mkdir(file.c_str(), 0755), 0); break;
    case LogKind::LinkToRegular:
        WriteFile(tmp.file("real.log"), "old\n");
        ASSERT_EQ(symlink("real.log", file.c_str()), 0);
        break;
    }
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    int pendingBefore = 0;
    if (reader >= 0) ioctl(reader, FIONREAD, &pendingBefore);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(JxLog(kBase, 2, "LedroDll", 1, "line"), c.result);
    EXPECT_EQ(JxDebugString(kBase, 2, "commonfunc", 2, "abc", 3), c.result);
    EXPECT_EQ(JxDebugJsonString(kBase, 2, kBase, 3, kBase, 3), c.result);
    char dir[128], when[16];
    snprintf(dir, sizeof dir, "%s", tmp.path().c_str());
    snprintf(when, sizeof when, "%s0930", day.c_str());
    int open = OpenLogFile(dir, kBase, 2, 5, when);
    EXPECT_EQ(open, c.result);
    if (open == 0) fclose(fp);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              kCallSlackSeconds)
        << "s: the log calls waited on the file";

    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (c.kind == LogKind::LinkToRegular) {
        std::string content = ReadFile(tmp.file("real.log"));
        // The old line, the line, the dump (head, separator, one line,
        // separator) and the JSON record with its empty body (3 lines).
        EXPECT_EQ(SplitLines(content).size(), 1u + 1 + 4 + 3) << content;
        EXPECT_EQ(content.rfind("old\n", 0), 0u);
    } else {
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "written";
    }
    if (reader >= 0) {
        int pending = 0;
        ioctl(reader, FIONREAD, &pending);
        EXPECT_EQ(pending, pendingBefore);
        close(reader);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LogFileKinds,
    ::testing::Values(LogKindCase{"FifoWithoutReader", LogKind::Fifo, 40000 + EINVAL},
                      LogKindCase{"FifoFullReaderStalled", LogKind::FifoFullReaderStalled,
                                  40000 + EINVAL},
                      LogKindCase{"CharacterDevice", LogKind::Device, 40000 + EINVAL},
                      LogKindCase{"Directory", LogKind::Directory, 40000 + EISDIR},
                      LogKindCase{"LinkToRegularFile", LogKind::LinkToRegular, 0}),
    ::ledro::test::ByRowName());

// ---------------------------------------------------------------------
// Writers called from several threads at once are serialised: every line
// and every dump stays whole (unserialised, they share one line buffer).

TEST_F(LogDir, ConcurrentWritersKeepEveryRecordWhole)
{
    MakeDirs(home + "/log");
    const std::string day = Today();
    constexpr int kThreads = 4, kLines = 200, kDumps = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            const std::string payload(120, static_cast<char>('a' + t));
            const std::string dump(40, static_cast<char>('A' + t));
            for (int i = 0; i < kLines; i++) {
                JxLog(kBase, 2, "postxn", t, "thread %d line %d %s", t, i, payload.c_str());
                if (i % (kLines / kDumps) == 0)
                    JxDebugString(kBase, 2, "commonfunc", t, dump.data(),
                                  static_cast<int>(dump.size()));
            }
        });
    }
    for (auto& th : threads) th.join();

    const std::string content = ReadFile(DayFile(home + "/log", kBase, day));
    EXPECT_EQ(content.find('\0'), std::string::npos);
    const std::regex line(
        R"(^\[[-0-9: ]{19}\]\[-?\d+\]\[postxn\]\[(\d)\]thread (\d) line (\d+) ([a-z]+)$)");
    const std::regex head(R"(^\[[-0-9: ]{19}\]\[commonfunc\]\[(\d)\]len=40$)");
    std::vector<int> lines(kThreads, 0), dumps(kThreads, 0);
    auto all = SplitLines(content);
    for (size_t k = 0; k < all.size(); k++) {
        std::smatch m;
        if (std::regex_match(all[k], m, line)) {
            int t = std::stoi(m[1].str());
            ASSERT_EQ(m[2].str(), m[1].str()) << all[k];
            ASSERT_EQ(m[4].str(), std::string(120, static_cast<char>('a' + t))) << all[k];
            lines[t]++;
        } else if (std::regex_match(all[k], m, head)) {
            int t = std::stoi(m[1].str());
            ASSERT_LT(k + 5, all.size() + 1);
            const std::string hex = Hex(std::string(1, static_cast<char>('A' + t)));
            EXPECT_EQ(all[k + 1], std::string(80, '-'));
            for (size_t d = k + 2; d < k + 5; d++) EXPECT_EQ(all[d].substr(5, 2), hex) << all[d];
            EXPECT_EQ(all[k + 5], std::string(80, '-'));
            dumps[t]++;
            k += 5;
        } else {
            FAIL() << "line " << k << " is not a whole record: " << all[k];
        }
    }
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(lines[t], kLines) << t;
        EXPECT_EQ(dumps[t], kDumps) << t;
    }
}

}  // namespace
