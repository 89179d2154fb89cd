// Hex-dump and JSON records: golden texts and the formatter's bounds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "ledro_internals.h"
#include "tests/support/fs.h"
#include "tests/support/gtest_rows.h"

namespace {

using namespace ledro::test;

// The log file's name is this base followed directly by the day, as the last check of the JSON
// test builds it by hand.
char kBase[] = "LedroDll.log.";
const std::string kSep(80, '-');

// The members initialise in the order they are declared, and home needs tmp just as envHome needs
// home, so reordering them would read an unbuilt object.
class DumpDir : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string home = tmp.file("home");
    ScopedEnv envHome{"HOME", home};
    ScopedEnv envPath = ScopedEnv::unset("LOG_FILE_PATH");

    void SetUp() override
    {
        mkdir(home.c_str(), 0755);
        // mkdir creates a single level, so home has to exist before its log directory can be made.
        mkdir((home + "/log").c_str(), 0755);
    }

    // Dumps bytes and returns the record's lines.
    std::vector<std::string> Dump(const std::string& bytes, int len = -2)
    {
        // The whole day file is read back, not only the newest record: a second call in the same
        // test returns the lines of both. A len of -2 stands for the size of bytes, so that one
        // length cannot be tested through here.
        std::string day = Today();
        EXPECT_EQ(JxDebugString(kBase, 2, "commonfunc", 77, bytes.data(),
                                len == -2 ? static_cast<int>(bytes.size()) : len),
                  0);
        std::string content = ReadFile(DayFile(home + "/log", kBase, day));
        EXPECT_EQ(content.back(), '\n');
        return SplitLines(content);
    }
};

// The sign in the captured length is optional because the head prints the length as it was passed,
// -5 included. The names and the 77 match the fixed arguments of the calls in these tests.
const std::regex kDumpHead(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[commonfunc\]\[77\]len=(-?\d+))");

TEST_F(DumpDir, WorkedExampleOf21BytesByteForByte)
{
    // The second part needs its explicit count of 5: it starts with a zero byte, which would
    // otherwise end the literal at once.
    std::string bytes = std::string("0123456789ABCDEF") + std::string("\x00\x1F\x7F\x80\x41", 5);
    auto lines = Dump(bytes);
    // 21 bytes make one full row of 16 and one row of 5, which with the head and two separators
    // gives 5 lines.
    ASSERT_EQ(lines.size(), 5u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kDumpHead)) << lines[0];
    EXPECT_EQ(m[1].str(), "21");
    EXPECT_EQ(lines[1], kSep);
    EXPECT_EQ(lines[2],
              "0000:30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46  01234567 89ABCDEF:0015");
    // 00, 1F, 7F and 80 each show as a dot in the text column. The closing offset is the end of a
    // full row, 31, although the last byte sits at offset 20.
    EXPECT_EQ(lines[3],
              "0016:00 1F 7F 80 41                                    ....A            :0031");
    EXPECT_EQ(lines[4], kSep);
    // 5 for the opening offset, 50 for the hex columns with their gaps, 17 for the text and 5 for
    // the closing offset make 77. A short row is padded to the same width.
    EXPECT_EQ(lines[2].size(), 77u);
    EXPECT_EQ(lines[3].size(), 77u);
}

TEST_F(DumpDir, SixteenAndSeventeenBytes)
{
    std::string bytes16 = "ABCDEFGHIJKLMNOP";
    auto lines = Dump(bytes16);
    // An exact multiple of 16 must not produce an empty extra row, so there is one row between the
    // separators.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2],
              "0000:41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  ABCDEFGH IJKLMNOP:0015");
    EXPECT_EQ(lines[3], kSep);

    auto lines17 = Dump(bytes16 + "Q");  // appended to the same day file
    ASSERT_EQ(lines17.size(), 4u + 5u);
    EXPECT_EQ(lines17[7],
              "0016:51                                                Q                :0031");
    EXPECT_EQ(lines17[8], kSep);
}

TEST_F(DumpDir, EmptyAndNegativeLengthGiveHeadAndSeparatorsOnly)
{
    for (int len : {0, -5}) {
        SCOPED_TRACE(len);
        // Records are appended to the day file, so each length gets its own HOME to keep the count
        // at three lines.
        TempDir fresh;
        ScopedEnv h("HOME", fresh.path());
        mkdir(fresh.file("log").c_str(), 0755);
        std::string day = Today();
        ASSERT_EQ(JxDebugString(kBase, 2, "commonfunc", 77, "xyz", len), 0);
        auto lines = SplitLines(ReadFile(DayFile(fresh.file("log"), kBase, day)));
        ASSERT_EQ(lines.size(), 3u);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, kDumpHead));
        EXPECT_EQ(m[1].str(), std::to_string(len));
        EXPECT_EQ(lines[1], kSep);
        EXPECT_EQ(lines[2], kSep);
    }
}

TEST_F(DumpDir, OffsetsOf10000AndMoreArePrintedInFull)
{
    // 626 full rows cover 10016 bytes, which leaves one byte for the last row.
    std::string bytes(10017, 'z');
    auto lines = Dump(bytes);
    // head, separator, 627 dump lines (626 full + 1 byte), separator
    ASSERT_EQ(lines.size(), 2u + 627u + 1u);
    // Row 624 starts at 624 * 16 = 9984 and is the last with four-digit offsets at both ends. Its
    // closing offset begins at column 77 - 5 = 72.
    EXPECT_EQ(lines[2 + 624].substr(0, 5), "9984:");
    EXPECT_EQ(lines[2 + 624].substr(72), ":9999");
    const std::string& full = lines[2 + 625];
    EXPECT_EQ(full.substr(0, 6), "10000:");
    EXPECT_EQ(full.substr(full.size() - 6), ":10015");
    // Each of the two offsets gains a fifth digit here, so the row grows from 77 to 79 characters
    // and the columns shift by one.
    EXPECT_EQ(full.size(), 79u);
    const std::string& last = lines[2 + 626];
    EXPECT_EQ(last, "10016:7A" + std::string(48, ' ') + "z" + std::string(16, ' ') + ":10031");
}

// ---------------------------------------------------------------------
// FormatJsonString

constexpr int kWholeInput = INT_MIN;

std::string Format(const std::string& in, int len = kWholeInput)
{
    // The buffer is twice the work area and filled with a marker, so a write past 2048 shows up as
    // a changed byte instead of damaging memory.
    std::vector<char> out(4096, 'Z');
    std::vector<char> input(in.begin(), in.end());
    input.push_back('\0');
    // The return value is 0 for rejected input too, so rejection can be told only from the
    // untouched output. The length marker is INT_MIN so that 0 and ordinary negative lengths can
    // be passed through.
    EXPECT_EQ(FormatJsonString(input.data(), len == kWholeInput ? static_cast<int>(in.size()) : len,
                               out.data()),
              0);
    // Never more than the 2048-byte work area.
    for (size_t i = 2048; i < out.size(); i++)
        if (out[i] != 'Z') {
            ADD_FAILURE() << "written at " << i;
            break;
        }
    // Accepted output starts with a line feed, so a marker still in the first place means that
    // nothing was written.
    if (out[0] == 'Z') return "<untouched>";
    return std::string(out.data());
}

struct JsonCase {
    const char* name;
    std::string input;
    std::string output;
};

LEDRO_ROW_PRINTS_ITS_NAME(JsonCase)

class JsonFormat : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonFormat, Reindents)
{
    EXPECT_EQ(Format(GetParam().input), GetParam().output);
}

// Braces and commas break the line wherever they stand, even in a quoted string, and each open
// brace indents by three blanks. Text is written out only when the next structural character
// arrives, which is why the unclosed case loses its final "b". Surplus closing braces leave the
// indentation at zero. Accepted lengths run from 2 to 2047.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonFormat,
    ::testing::Values(
        JsonCase{"WorkedExample", R"({"a":1,"b":{"c":2},"e":[1,2]})",
                 "\n{\n   \"a\":1,\n   \"b\":\n   {\n      \"c\":2\n   },\n   \"e\":[1,\n   2\n"
                 "   ]\n}\n"},
        JsonCase{"EmptyObject", "{}", "\n{\n   \n}\n"},
        JsonCase{"CommaInsideString", R"({"k":"a,b"})", "\n{\n   \"k\":\"a,\n   b\"\n}\n"},
        JsonCase{"UnclosedLosesTail", R"({"a":1,"b")", "\n{\n   \"a\":1,\n   "},
        JsonCase{"ExtraClosingBraces", "{}},x]", "\n{\n   \n}\n\n}\n,\nx\n]"},
        JsonCase{"NestedBackUp", "{{}}", "\n{\n   \n   {\n      \n   }\n}\n"},
        JsonCase{"Rejected1Char", "{", "<untouched>"},
        JsonCase{"RejectedLeadingBlank", " {}", "<untouched>"},
        JsonCase{"RejectedArray", "[1,2]", "<untouched>"},
        JsonCase{"Rejected2048", "{" + std::string(2046, 'a') + "}", "<untouched>"},
        // Accepted, and its output (7 characters longer) is cut to 2047.
        JsonCase{"Accepted2047", "{" + std::string(2045, 'a') + "}",
                 ("\n{\n   " + std::string(2045, 'a') + "\n}\n").substr(0, 2047)}),
    ::ledro::test::ByRowName());

TEST(JsonFormatBounds, ZeroAndNegativeLengthAreRejected)
{
    // The text itself would be accepted, so the length alone causes the rejection.
    EXPECT_EQ(Format("{}", 0), "<untouched>");
    EXPECT_EQ(Format("{}", -1000), "<untouched>");
}

TEST(JsonFormatBounds, OutputOver2047CharactersIsCut)
{
    // Every comma grows into ",\n" plus three blanks.
    std::string commas = "{" + std::string(2046, ',');
    // With the brace the input is 2047 characters, the longest accepted. Uncut, the result would
    // be 6 + 2046 * 5 = 10236 characters.
    std::string full = "\n{\n   ";
    for (int i = 0; i < 2046; i++) full += ",\n   ";
    EXPECT_EQ(Format(commas), full.substr(0, 2047));

    // Deep nesting: the indentation alone overflows.
    std::string deep(2047, '{');
    std::string got = Format(deep);
    ASSERT_EQ(got.size(), 2047u);
    // The second brace first breaks the line again, which leaves a line of three blanks before it.
    EXPECT_EQ(got.substr(0, 13), "\n{\n   \n   {\n ");
}

TEST_F(DumpDir, JsonRecordGoesToTheCurrentDirectoryByDefault)
{
    std::string day = Today();
    char json[] = R"({"a":1,"b":{"c":2},"e":[1,2]})";
    char unit[] = "LedroDll";
    ASSERT_EQ(JxDebugJsonString(kBase, 2, unit, 9, json, static_cast<int>(strlen(json))), 0);
    // The formatter rejects this text, yet a record is still written: a head and two separators
    // with nothing between them.
    char bad[] = "[1]";
    ASSERT_EQ(JxDebugJsonString(kBase, 2, unit, 10, bad, 3), 0);

    auto lines = SplitLines(ReadFile(DayFile(tmp.path(), kBase, day)));
    std::regex head(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[LedroDll\]\[(\d+)\]JsonStringlen\[(\d+)\])");
    // Entries 0 and 14 are placeholders for the two heads, which hold the time and are matched by
    // the pattern instead.
    std::vector<std::string> expected = {"",
                                         kSep,
                                         "",
                                         "{",
                                         "   \"a\":1,",
                                         "   \"b\":",
                                         "   {",
                                         "      \"c\":2",
                                         "   },",
                                         "   \"e\":[1,",
                                         "   2",
                                         "   ]",
                                         "}",
                                         kSep,
                                         "",
                                         kSep,
                                         kSep};
    ASSERT_EQ(lines.size(), expected.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, head)) << lines[0];
    EXPECT_EQ(m[1].str(), "9");
    EXPECT_EQ(m[2].str(), "29");
    ASSERT_TRUE(std::regex_match(lines[14], m, head)) << lines[14];
    EXPECT_EQ(m[1].str(), "10");
    EXPECT_EQ(m[2].str(), "3");
    for (size_t i = 1; i < lines.size(); i++)
        if (i != 14) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
    // The fixture did create this directory, so its lack of a record shows that JSON records do
    // not follow HOME as the hex dumps do.
    EXPECT_TRUE(SplitLines(ReadFile(home + "/log/" + kBase + day)).empty());
}

TEST_F(DumpDir, JsonRecordHonoursLogFilePath)
{
    // The text reaches the logger with $HOME unexpanded; finding the file under home shows that
    // the logger expands it.
    ScopedEnv path("LOG_FILE_PATH", "$HOME/log");
    std::string day = Today();
    char json[] = "{}";
    char unit[] = "LedroDll";
    ASSERT_EQ(JxDebugJsonString(kBase, 2, unit, 1, json, 2), 0);
    std::string content = ReadFile(DayFile(home + "/log", kBase, day));
    EXPECT_NE(content.find(kSep + "\n\n{\n   \n}\n" + kSep + "\n"), std::string::npos);
    EXPECT_FALSE(FileExists(tmp.file(kBase + day)));
}

// A record whose write could not be completed is not followed by more of
// its pieces.  A file-size limit stands for a disk that fills up while a
// dump beyond the record buffer (8192 bytes) is written; the SIGXFSZ
// handler frees the space again right after the failed write, as a log
// clean-up elsewhere would.  The file must end at the cut.
rlimit gSavedFsize;

TEST_F(DumpDir, RecordCutByAFullDiskStopsAtTheCut)
{
    // 2000 bytes give 125 rows of 78 characters with the line feed, 9750 in all, so the record
    // cannot fit the buffer in one piece.
    std::string bytes(2000, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>('A' + i % 26);
    Dump(bytes);  // the whole record, written without a limit
    const std::string file = DayFile(home + "/log", kBase, Today());
    const std::string full = ReadFile(file);
    ASSERT_GT(full.size(), 9000u);
    // The limited record must start in an empty file, otherwise the 5000 bytes would not be
    // counted from its own first byte.
    ASSERT_EQ(unlink(file.c_str()), 0);

    constexpr rlim_t kLimit = 5000;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &gSavedFsize), 0);
    struct sigaction lift {
    }, previous{};
    // A lambda without captures is needed to convert to a plain handler, so the saved limit is a
    // global. Once the limit is lifted, any further piece would succeed and show up behind the
    // cut.
    lift.sa_handler = [](int) { setrlimit(RLIMIT_FSIZE, &gSavedFsize); };
    ASSERT_EQ(sigaction(SIGXFSZ, &lift, &previous), 0);
    rlimit small = gSavedFsize;
    // Only the soft limit is lowered; the hard limit stays, so the handler can raise the soft one
    // again without privileges.
    small.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string day = Today();
    int ret =
        JxDebugString(kBase, 2, "commonfunc", 77, bytes.data(), static_cast<int>(bytes.size()));
    // The limit is lifted before the old signal action returns, since the default action of
    // SIGXFSZ ends the process. Both come before the checks, so a failed one cannot leave them in
    // force.
    setrlimit(RLIMIT_FSIZE, &gSavedFsize);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(ret, 0);  // write failures are not reported
    const std::string cut = ReadFile(DayFile(home + "/log", kBase, day));
    ASSERT_EQ(cut.size(), kLimit) << "more of the record followed the cut";
    // Byte for byte the start of the whole record (after the time stamp).
    const size_t stamp = full.find(']');
    ASSERT_EQ(cut.find(']'), stamp);
    // The two records may carry different times, so the comparison starts at the bracket that
    // closes the stamp.
    EXPECT_EQ(cut.substr(stamp), full.substr(stamp, kLimit - stamp));
}

}  // namespace
