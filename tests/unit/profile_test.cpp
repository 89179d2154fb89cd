// Profile file access: line normalisation, the readers and the writer, on
// real files in a fresh temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ledro_internals.h"
#include "tests/support/fs.h"
#include "tests/support/bounds.h"
#include "tests/support/signal_storm.h"
#include "tests/support/gtest_rows.h"

using namespace ledro::test;

namespace {

// Casts away const for functions that take char*. With a literal as argument the string is a
// temporary that lives to the end of the full expression, so the pointer may be used within the
// call but not stored.
char* C(const std::string& s)
{
    return const_cast<char*>(s.c_str());
}

// The names in a directory, without "." and "..".
std::set<std::string> DirEntries(const std::string& dir)
{
    // A set makes the comparisons independent of the order in which the directory lists its names.
    std::vector<std::string> names = DirNames(dir);
    return {names.begin(), names.end()};
}

std::string Normalised(const std::string& line)
{
    // clearBlank edits the line in place, so it works on a writable copy with its own end byte.
    // The result is read up to the first zero byte.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    clearBlank(buf.data());
    return buf.data();
}

// ---------------------------------------------------------------------------
// clearBlank

struct BlankCase {
    // Used as the suffix of the test name, so it must be unique in the table and hold only
    // letters, digits or underscores, as gtest demands.
    const char* name;
    std::string in;
    std::string out;
};

LEDRO_ROW_PRINTS_ITS_NAME(BlankCase)

class ClearBlankTest : public testing::TestWithParam<BlankCase> {};

TEST_P(ClearBlankTest, Normalises)
{
    EXPECT_EQ(Normalised(GetParam().in), GetParam().out);
}

// The comment is cut first, so an equals sign behind a semicolon does not count. Blanks at the
// front and around the first equals sign go only when there is such a sign. Trailing blanks go
// only when a comment or line feed ended the text. A carriage return is no blank and stops the
// trimming: "a = b\r ;c" loses the blank before the semicolon and keeps the return.
INSTANTIATE_TEST_SUITE_P(
    Lines, ClearBlankTest,
    testing::Values(
        BlankCase{"EntryWithBlanksAndComment", "  SvrPort =  8000   ; host port\n", "SvrPort=8000"},
        BlankCase{"TabsAreBlanks", "\tkey\t=\tv a l\t\n", "key=v a l"},
        BlankCase{"HeaderUnchanged", "[NETWORK]\n", "[NETWORK]"},
        BlankCase{"CommentOnlyBecomesEmpty", "; a comment\n", ""},
        BlankCase{"BlanksOnlyBecomeEmpty", "  \t \n", ""},
        BlankCase{"IndentedHeaderKeepsBlanks", "   [LEDRO]\n", "   [LEDRO]"},
        BlankCase{"TextWithoutEqualsKeepsLeadingBlanks", "  some text  \n", "  some text"},
        BlankCase{"CarriageReturnIsOrdinary", "a = b\r\n", "a=b\r"},
        BlankCase{"CarriageReturnBeforeComment", "a = b\r ;c\n", "a=b\r"},
        BlankCase{"NoLineEndKeepsTrailingBlanks", "key = value  ", "key=value  "},
        BlankCase{"EmptyValue", "key =  \n", "key="}, BlankCase{"EmptyName", "   =  x\n", "=x"},
        BlankCase{"OnlyFirstEqualsIsTouched", "a =  b = c ;x\n", "a=b = c"},
        BlankCase{"CommentBeforeEquals", "x ;y=z\n", "x"},
        BlankCase{"NameKeepsInnerBlanks", " my key = v\n", "my key=v"},
        BlankCase{"CutAtFirstLineFeed", "a=1\nb=2\n", "a=1"},
        // Longer than a line piece: normalised in place all the same.
        BlankCase{"LongerThanAPiece", std::string(400, ' ') + "k =" + std::string(300, ' ') + "v\n",
                  "k=v"}),
    ::ledro::test::ByRowName());

// ---------------------------------------------------------------------------
// isSection, isThisSection, isThisEntry, cutContent

struct PredicateCase {
    std::string line;
    const char* name;  // section or entry asked for
    int section;       // isSection(line)
    int thisSection;   // isThisSection(line, name), only for headers
    int thisEntry;     // isThisEntry(line, name)
};

TEST(ProfilePredicates, HeadersAndEntries)
{
    // Sections and entries match by different rules. A section name needs only to be a prefix, so
    // [LEDROX] answers to LEDRO, while an entry name must be followed directly by the equals sign,
    // so MchntIdX=1 does not answer to MchntId.
    const PredicateCase cases[] = {
        {"[LEDRO]", "LEDRO", 1, 1, 0},
        {"[LEDROX]", "LEDRO", 1, 1, 0},  // prefix match, "]" not looked at
        {"[LEDRO", "LEDRO", 1, 1, 0},
        {"[LEDR]", "LEDRO", 1, 0, 0},
        {"[ledro]", "LEDRO", 1, 0, 0},  // case matters
        {"[ LEDRO]", "LEDRO", 1, 0, 0},
        {"   [LEDRO]", "LEDRO", 0, 0, 0},  // indented: not a header
        {"MchntId=1", "MchntId", 0, 0, 1},
        {"MchntId=", "MchntId", 0, 0, 1},
        {"MchntIdX=1", "MchntId", 0, 0, 0},
        {"MchntI=1", "MchntId", 0, 0, 0},
        {"mchntid=1", "MchntId", 0, 0, 0},
        {"MchntId", "MchntId", 0, 0, 0},
        {"", "MchntId", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line + " / " + c.name);
        EXPECT_EQ(isSection(C(c.line)), c.section);
        // isThisSection is asked only about lines that isSection accepted, so the table's 0 for
        // other lines is never compared.
        if (c.section) EXPECT_EQ(isThisSection(C(c.line), c.name), c.thisSection);
        EXPECT_EQ(isThisEntry(C(c.line), c.name), c.thisEntry);
    }
}

TEST(ProfilePredicates, CutContentCopiesAtMostTheLimit)
{
    // The limit counts characters of the value and leaves out the end byte: with limit 5, "abcdef"
    // becomes "abcde" and six bytes are written. The value begins after the first equals sign, so
    // "k=a=b" yields "a=b".
    struct {
        const char* line;
        int limit;
        std::string value;
    } cases[] = {
        {"k=abcdef", 10, "abcdef"}, {"k=abcdef", 6, "abcdef"}, {"k=abcdef", 5, "abcde"},
        {"k=abcdef", 0, ""},        {"k=a=b", 10, "a=b"},      {"k=", 10, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " limit " + std::to_string(c.limit));
        char dest[16];
        memset(dest, '#', sizeof dest);
        std::string line = c.line;
        // The result is 0 even when the value was cut, so the return value does not tell a caller
        // about lost characters.
        EXPECT_EQ(cutContent(C(line), dest, c.limit), 0);
        EXPECT_EQ(std::string(dest), c.value);
        // Nothing past the value's end byte is written.
        for (size_t i = c.value.size() + 1; i < sizeof dest; ++i) EXPECT_EQ(dest[i], '#') << i;
    }
}

// ---------------------------------------------------------------------------
// GetPrivateProfileString

struct ReadCase {
    // The name of the gtest case; the other fields are the file's content, the lookup and its
    // expected outcome.
    const char* name;
    std::string content;
    const char* section;
    const char* entry;
    int ret;
    std::string value;  // destination text when ret is 0
};

LEDRO_ROW_PRINTS_ITS_NAME(ReadCase)

class ReadStringTest : public testing::TestWithParam<ReadCase> {
  protected:
    TempDir dir;
};

TEST_P(ReadStringTest, Reads)
{
    const ReadCase& c = GetParam();
    WriteFile("Ledro.ini", c.content);
    // Larger than a 255-character piece, so in this table a long value is shortened by the piece
    // and not by the destination.
    char dest[300];
    memset(dest, '#', sizeof dest);
    EXPECT_EQ(
        GetPrivateProfileString(c.section, c.entry, nullptr, dest, sizeof dest, C("Ledro.ini")),
        c.ret);
    if (c.ret == 0)
        EXPECT_EQ(std::string(dest), c.value);
    else
        EXPECT_EQ(dest[0], '#') << "destination touched without a default";
}

// 255 characters fill a piece exactly, so a following "k=tail" opens the next piece and is found
// as an entry. With 254 the "k" still fits in the first piece and "=tail" starts the second, so
// neither matches.
const std::string k255x(255, 'x');
const std::string k254x(254, 'x');

// The first match wins, and a section that appears again is searched again. Headers are recognised
// only in the first column, so an indented one neither opens a section nor ends the current one. A
// value longer than a piece gives 255 - 2 = 253 characters, the two being "k=".
INSTANTIATE_TEST_SUITE_P(
    Files, ReadStringTest,
    testing::Values(
        ReadCase{"Plain", "[NETWORK]\nSvrAddr=10.1.2.3\n", "NETWORK", "SvrAddr", 0, "10.1.2.3"},
        ReadCase{"BlanksAndComment", "[LEDRO]\nMchntId = 123456789012 ; shop\n", "LEDRO", "MchntId",
                 0, "123456789012"},
        ReadCase{"CrLfValueKeepsCarriageReturn", "[NETWORK]\r\nSvrAddr=10.1.2.3\r\n", "NETWORK",
                 "SvrAddr", 0, "10.1.2.3\r"},
        ReadCase{"ValueHoldingEquals", "[A]\nk=x=y = z\n", "A", "k", 0, "x=y = z"},
        ReadCase{"EmptyValue", "[A]\nk=\n", "A", "k", 0, ""},
        ReadCase{"LastLineWithoutLineEnd", "[A]\nk=v  ", "A", "k", 0, "v  "},
        ReadCase{"EntryBeforeAnySection", "k=1\n[A]\nj=2\n", "A", "k", -1, ""},
        ReadCase{"OtherSection", "[B]\nk=1\n[A]\nj=2\n", "A", "k", -1, ""},
        ReadCase{"HeaderByPrefix", "[LEDROX]\nPosId=1\n", "LEDRO", "PosId", 0, "1"},
        ReadCase{"HeaderCaseMatters", "[ledro]\nPosId=1\n", "LEDRO", "PosId", -1, ""},
        ReadCase{"IndentedHeaderIsNotAHeader", "[OTHER]\n  [LEDRO]\nPosId=1\n", "LEDRO", "PosId",
                 -1, ""},
        ReadCase{"IndentedHeaderDoesNotEndSection", "[LEDRO]\n  [OTHER]\nPosId=1\n", "LEDRO",
                 "PosId", 0, "1"},
        ReadCase{"LongerEntryNameDoesNotMatch", "[LEDRO]\nMchntIdX=9\nMchntId=7\n", "LEDRO",
                 "MchntId", 0, "7"},
        ReadCase{"FirstMatchInSectionWins", "[A]\nk=first\nk=second\n", "A", "k", 0, "first"},
        ReadCase{"FirstMatchAcrossRepeatedSections", "[A]\nk=first\n[B]\n[A]\nk=second\n", "A", "k",
                 0, "first"},
        ReadCase{"RepeatedSectionCounts", "[A]\nx=1\n[B]\nk=b\n[A]\nk=second\n", "A", "k", 0,
                 "second"},
        ReadCase{"CommentedOutEntry", "[A]\n;k=1\n", "A", "k", -1, ""},
        // Lines are read in pieces of 255 characters; each piece counts as a line.
        ReadCase{"LongValueIsFirstPiece", "[A]\nk=" + std::string(400, 'v') + "\n", "A", "k", 0,
                 std::string(253, 'v')},
        ReadCase{"EntryInSecondPiece", "[A]\n" + k255x + "k=tail\n", "A", "k", 0, "tail"},
        ReadCase{"EntrySplitAcrossPieces", "[A]\n" + k254x + "k=tail\n", "A", "k", -1, ""},
        ReadCase{"LineFeedInOwnPiece", "[A]\n" + k255x + "\nk=v\n", "A", "k", 0, "v"},
        ReadCase{"EmptyFile", "", "A", "k", -1, ""}),
    ::ledro::test::ByRowName());

TEST(ProfileReadString, ValueCutToBufferSizeAndNothingWrittenPast)
{
    TempDir dir;
    WriteFile("Ledro.ini", "[LEDRO]\nMchntId=1234567890123456\n");
    // The value has 16 characters and the size includes the end byte: 16 still loses the last
    // digit, 17 is the first size that holds it all, and 1 leaves room for the end byte alone.
    for (int size : {1, 2, 12, 13, 16, 17, 18}) {
        SCOPED_TRACE(size);
        char dest[32];
        memset(dest, '#', sizeof dest);
        ASSERT_EQ(GetPrivateProfileString("LEDRO", "MchntId", nullptr, dest, size, C("Ledro.ini")),
                  0);
        // One byte of the size is reserved for the end byte, so size 12 gives the first 11 digits.
        std::string expected = std::string("1234567890123456").substr(0, size - 1);
        EXPECT_EQ(std::string(dest), expected);
        for (int i = size; i < (int)sizeof dest; ++i) ASSERT_EQ(dest[i], '#') << i;
    }
}

TEST(ProfileReadString, DefaultCopiedOnlyWhenNotFound)
{
    TempDir dir;
    WriteFile("Ledro.ini", "[A]\nk=v\n");
    // The return value stays -1 when the default is copied, so a caller can tell a default from a
    // value that was found. In four bytes "dflt" becomes "dfl" and the end byte.
    struct {
        const char* entry;
        int size;
        int ret;
        std::string value;
    } cases[] = {
        {"k", 8, 0, "v"},
        {"missing", 8, -1, "dflt"},
        {"missing", 4, -1, "dfl"},  // the default is cut like a value
        {"missing", 1, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " size " + std::to_string(c.size));
        char dest[16];
        memset(dest, '#', sizeof dest);
        EXPECT_EQ(GetPrivateProfileString("A", c.entry, C("dflt"), dest, c.size, C("Ledro.ini")),
                  c.ret);
        // The text is compared by count and its end byte separately, so a missing end byte fails
        // here instead of letting the comparison run on into the markers.
        EXPECT_EQ(std::string(dest, c.value.size()), c.value);
        EXPECT_EQ(dest[c.value.size()], '\0');
        for (size_t i = c.value.size() + 1; i < sizeof dest; ++i) ASSERT_EQ(dest[i], '#') << i;
    }
}

TEST(ProfileReadString, MissingFilePrintsTwoLines)
{
    TempDir dir;
    // A null default means the destination keeps its earlier text, which the last check looks for.
    char dest[8] = "keep";
    testing::internal::CaptureStdout();
    int ret =
        GetPrivateProfileString("NETWORK", "SvrAddr", nullptr, dest, sizeof dest, C("nofile.ini"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, -1);
    // The exact text matters, including the missing blanks between "section" or "entry" and the
    // names behind them.
    EXPECT_EQ(out, "Open INI fail!File name :nofile.ini\nsectionNETWORK   entrySvrAddr\n");
    EXPECT_STREQ(dest, "keep");
}

TEST(ProfileReadString, FoundOrNotFoundPrintsNothing)
{
    TempDir dir;
    WriteFile("Ledro.ini", "[A]\nk=v\n");
    char dest[8];
    testing::internal::CaptureStdout();
    GetPrivateProfileString("A", "k", nullptr, dest, sizeof dest, C("Ledro.ini"));
    // A missing entry is no error worth a message; only a file that cannot be opened prints one.
    GetPrivateProfileString("A", "missing", nullptr, dest, sizeof dest, C("Ledro.ini"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------
// GetPrivateProfileInt

TEST(ProfileReadInt, ConvertsLeadingDigits)
{
    TempDir dir;
    struct {
        // The text goes through the same line normalisation as any entry, so blanks and a comment
        // are gone before the number is converted.
        std::string value;  // the entry line's value; "<none>" for no entry
        int expected;
    } cases[] = {
        {"8000", 8000},
        {" 8000 ; port", 8000},
        {"8000\r", 8000},  // CR LF file
        {"-17x", -17},
        {"+5", 5},
        {"12 34", 12},
        {"", 0},  // found, empty: 0, not the default
        {"abc", 0},
        {"\r", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},  // out of range: saturates
        {"99999999999999999999", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999", INT_MIN},
        {"<none>", 77},
    };
    for (const auto& c : cases) {
        // Shown in hex because some of the values hold a carriage return, which would garble the
        // trace.
        SCOPED_TRACE(Hex(c.value));
        WriteFile("Ledro.ini", c.value == "<none>" ? "[A]\nother=1\n" : "[A]\nk=" + c.value + "\n");
        // No other row expects 77, so a default returned by mistake for an empty or non-numeric
        // value cannot pass unnoticed.
        EXPECT_EQ(GetPrivateProfileInt("A", "k", 77, C("Ledro.ini")), c.expected);
    }
}

TEST(ProfileReadInt, MissingFileGivesDefault)
{
    TempDir dir;
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetPrivateProfileInt("NETWORK", "SvrPort", 33, C("nofile.ini")), 33);
    // The integer reader prints the same two lines as the string reader and still hands back the
    // caller's default.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Open INI fail!File name :nofile.ini\nsectionNETWORK   entrySvrPort\n");
}

// ---------------------------------------------------------------------------
// WritePrivateProfileString

// Its state before and after a test: the writer must never use it.
struct FixedTmpFile {
    bool exists;
    std::string content;
    // Stays zero when the file does not exist, so two snapshots of a missing file compare equal.
    timespec mtime{};
    static FixedTmpFile Now()
    {
        FixedTmpFile f{FileExists("/tmp/profile.tmp"), ReadFile("/tmp/profile.tmp")};
        struct stat st;
        if (stat("/tmp/profile.tmp", &st) == 0) f.mtime = st.st_mtim;
        return f;
    }
    bool operator==(const FixedTmpFile& o) const
    {
        // The time is compared as well as the content, because a rewrite with the same bytes would
        // leave the content equal.
        return exists == o.exists && content == o.content && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// Each test runs in its own directory, and the snapshot taken in SetUp is compared again in
// TearDown. Every test built on this class therefore also checks that the fixed temporary path was
// left alone.
class ProfileWrite : public testing::Test {
  protected:
    void SetUp() override { fixedTmp_ = FixedTmpFile::Now(); }
    void TearDown() override
    {
        EXPECT_TRUE(FixedTmpFile::Now() == fixedTmp_) << "/tmp/profile.tmp used";
    }

    // The directory holds the profile file and nothing else.
    void ExpectOnlyProfile(const std::string& path = ".", const std::string& name = "Ledro.ini")
    {
        // Comparing the whole set catches a leftover temporary file of any name, as well as a
        // profile that has vanished.
        EXPECT_EQ(DirEntries(path), std::set<std::string>{name});
    }

    TempDir dir;
    FixedTmpFile fixedTmp_;
};

TEST_F(ProfileWrite, RewritesEveryOccurrenceAndKeepsEveryOtherByte)
{
    // Kept as a string of its own, since a zero byte inside a literal would cut off the rest of
    // that literal.
    const std::string nul(1, '\0');
    // More than two pieces of 255 characters long, so the copy must join the pieces again without
    // adding or losing a byte.
    const std::string longComment = "; " + std::string(600, 'c') + "\n";
    const std::string before = "; profile\r\n"
                               "BatSeq=1 ; before any section\n"
                               "\n"
                               "[NETWORK]\r\n"
                               "SvrAddr = 10.0.0.1 ; host\r\n"
                               "BatSeq=2\n" +
                               longComment +
                               "[LEDRO]\n"
                               "  PosId = 12345678\n"
                               "  BatSeq =  000041   ; counter\r\n"
                               "BatSeqX=5\n"
                               "odd" +
                               nul +
                               "byte line\n"
                               "BatSeq=again\n"
                               "[CONFIG]\n"
                               "BatSeq=3\n"
                               "[LEDROX]\n"
                               "BatSeq=4\n"
                               "   [OTHER]\n"
                               "BatSeq=5\n"
                               "last line without end";
    // Four entries change: two under [LEDRO], one under [LEDROX], which matches by prefix, and one
    // behind the indented [OTHER], which does not end the section. A rewritten line is made anew
    // as name, equals sign, value and line feed, so its indentation, comment and carriage return
    // are gone.
    const std::string after = "; profile\r\n"
                              "BatSeq=1 ; before any section\n"
                              "\n"
                              "[NETWORK]\r\n"
                              "SvrAddr = 10.0.0.1 ; host\r\n"
                              "BatSeq=2\n" +
                              longComment +
                              "[LEDRO]\n"
                              "  PosId = 12345678\n"
                              "BatSeq=42\n"
                              "BatSeqX=5\n"
                              "odd" +
                              nul +
                              "byte line\n"
                              "BatSeq=42\n"
                              "[CONFIG]\n"
                              "BatSeq=3\n"
                              "[LEDROX]\n"
                              "BatSeq=42\n"
                              "   [OTHER]\n"
                              "BatSeq=42\n"
                              "last line without end";
    WriteFile("Ledro.ini", before);

    testing::internal::CaptureStdout();
    int ret = WritePrivateProfileString("LEDRO", "BatSeq", C("42"), C("Ledro.ini"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ret, 0);
    // Compared in hex so that a failure shows the carriage returns and the zero byte.
    EXPECT_EQ(Hex(ReadFile("Ledro.ini")), Hex(after));
    ExpectOnlyProfile();
}

TEST_F(ProfileWrite, NotFoundLeavesFileUnchangedAndNoTempFile)
{
    // Holds near misses for the lookups: the entry commented out, the entry with a longer name,
    // and PosId present in [LEDRO] alone.
    const std::string content =
        "[NETWORK]\r\nSvrPort=8000\r\n[LEDRO]\nPosId=1\n;BatSeq=1\nBatSeqX=1\n";
    struct {
        const char* section;
        const char* entry;
    } cases[] = {
        {"LEDRO", "BatSeq"},   // entry missing (commented out, longer name)
        {"CONFIG", "PosId"},   // section missing
        {"NETWORK", "PosId"},  // entry only in another section
        {"ledro", "PosId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.entry);
        WriteFile("Ledro.ini", content);
        struct stat st0;
        ASSERT_EQ(stat("Ledro.ini", &st0), 0);
        testing::internal::CaptureStdout();
        // The writer only replaces existing entries: a missing entry or section is not added but
        // reported with -1.
        EXPECT_EQ(WritePrivateProfileString(c.section, c.entry, C("9"), C("Ledro.ini")), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(ReadFile("Ledro.ini"), content);
        struct stat st1;
        ASSERT_EQ(stat("Ledro.ini", &st1), 0);
        // A rename would bring in a new inode even with identical content, so an equal number
        // shows that the file itself stayed in place.
        EXPECT_EQ(st0.st_ino, st1.st_ino) << "profile file replaced";
        ExpectOnlyProfile();
    }
}

TEST_F(ProfileWrite, MissingFilePrintsAndCreatesNothing)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(WritePrivateProfileString("LEDRO", "BatSeq", C("1"), C("nofile.ini")), -1);
    // The writer prints one line without the file name, unlike the two lines of the readers.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open INI fail!\n");
    EXPECT_TRUE(DirEntries(".").empty());
}

TEST_F(ProfileWrite, FileNamesWithAndWithoutDirectory)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    const struct {
        // The last row but one is absolute, and the last holds ".." and a double slash, so the
        // directory part cannot be taken for a plain single name.
        std::string name;  // as passed
        std::string dir;   // where the file lies
    } cases[] = {
        {"Ledro.ini", "."},
        {"./Ledro.ini", "."},
        {"sub/Ledro.ini", "sub"},
        {dir.path() + "/sub/Ledro.ini", "sub"},
        {"sub/../sub//Ledro.ini", "sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for each spelling, because the previous round may have left "new" in the
        // same file.
        WriteFile(c.dir + "/Ledro.ini", "[A]\nk=old\n");
        EXPECT_EQ(WritePrivateProfileString("A", "k", C("new"), C(c.name)), 0);
        EXPECT_EQ(ReadFile(c.dir + "/Ledro.ini"), "[A]\nk=new\n");
        // Both directories are searched, so a temporary file is noticed even if it was made beside
        // the wrong one.
        for (const auto& d : {std::string("."), std::string("sub")})
            for (const auto& n : DirEntries(d))
                EXPECT_TRUE(n == "Ledro.ini" || n == "sub") << d << "/" << n << " left behind";
    }
}

TEST_F(ProfileWrite, KeepsPermissionBits)
{
    // A file the process may not write itself is not replaced either; root
    // may write a 0444 file in place, so it may rewrite it too.
    const bool root = geteuid() == 0;
    // 0444 is the one mode without the owner's write bit, and 02644 carries the set-group-ID bit,
    // which the ordinary nine bits do not cover.
    for (mode_t mode : {0600, 0640, 0664, 0755, 0444, 02644}) {
        SCOPED_TRACE(mode);
        WriteFile("Ledro.ini", "[A]\nk=old\n");
        // The mode is set with chmod because the umask would take bits away from a mode given at
        // creation.
        ASSERT_EQ(chmod("Ledro.ini", mode), 0);
        const bool writable = root || (mode & 0200) != 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(WritePrivateProfileString("A", "k", C("new"), C("Ledro.ini")), writable ? 0 : -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), writable ? "" : "Open INI fail!\n");
        struct stat st;
        ASSERT_EQ(stat("Ledro.ini", &st), 0);
        // The mask 07777 keeps the special bits in the comparison; 0777 would hide a lost
        // set-group-ID bit.
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(ReadFile("Ledro.ini"), writable ? "[A]\nk=new\n" : "[A]\nk=old\n");
        ExpectOnlyProfile();
        // Without this, the next round's WriteFile could not open the file again after the 0444
        // case when the test runs as an ordinary user.
        chmod("Ledro.ini", 0644);
    }
}

// Ledro.ini of every other kind than a regular file counts as one that
// cannot be opened: the messages, -1, the destination untouched, the thing
// itself unchanged, and no call is ever held by it.
enum class IniKind { FifoAlone, FifoHeldOpen, Directory, Device, DanglingLink, LinkLoop };

struct IniKindCase {
    const char* name;
    IniKind kind;
};

LEDRO_ROW_PRINTS_ITS_NAME(IniKindCase)

class ProfileFileKinds : public ProfileWrite, public testing::WithParamInterface<IniKindCase> {};

TEST_P(ProfileFileKinds, CountAsFilesThatCannotBeOpened)
{
    int held = -1;
    switch (GetParam().kind) {
    // Nobody holds the other end, so an ordinary blocking open for reading would wait here for a
    // writer.
    case IniKind::FifoAlone: ASSERT_EQ(mkfifo("Ledro.ini", 0644), 0); break;
    case IniKind::FifoHeldOpen:
        ASSERT_EQ(mkfifo("Ledro.ini", 0644), 0);
        // With a writer present an open for reading succeeds, and it is the read that would wait
        // without end. Opening for both directions lets the test hold the pipe without a second
        // process.
        held = open("Ledro.ini", O_RDWR | O_NONBLOCK);  // a writer that never writes
        break;
    case IniKind::Directory: ASSERT_EQ(mkdir("Ledro.ini", 0755), 0); break;
    // The link leads to a device that opens without trouble, so success of the open alone cannot
    // be the rule; the kind of file has to count.
    case IniKind::Device: ASSERT_EQ(symlink("/dev/null", "Ledro.ini"), 0); break;
    case IniKind::DanglingLink: ASSERT_EQ(symlink("missing.ini", "Ledro.ini"), 0); break;
    case IniKind::LinkLoop: ASSERT_EQ(symlink("Ledro.ini", "Ledro.ini"), 0); break;
    }
    struct stat before;
    // lstat looks at the entry itself, whereas stat would follow the link and fail for the
    // dangling one and the loop.
    ASSERT_EQ(lstat("Ledro.ini", &before), 0);
    const auto start = std::chrono::steady_clock::now();
    char dest[16] = "keep";
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetPrivateProfileString("A", "k", nullptr, dest, sizeof dest, C("Ledro.ini")), -1);
    // The default of 77 comes back as for a missing file, together with the same messages as the
    // string reader.
    EXPECT_EQ(GetPrivateProfileInt("A", "k", 77, C("Ledro.ini")), 77);
    EXPECT_EQ(WritePrivateProfileString("A", "k", C("new"), C("Ledro.ini")), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Open INI fail!File name :Ledro.ini\nsectionA   entryk\n"
              "Open INI fail!File name :Ledro.ini\nsectionA   entryk\n"
              "Open INI fail!\n");
    // The bound covers all three calls together, so a wait in any one of them uses it up.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              kCallSlackSeconds)
        << "s: the profile calls waited on the file";
    EXPECT_STREQ(dest, "keep");
    struct stat after;
    ASSERT_EQ(lstat("Ledro.ini", &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The same inode shows that the entry was not replaced by a regular file through a rename.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ExpectOnlyProfile();
    // The pipe is closed only now, since the writing end must stay open during all three calls for
    // the case to mean anything.
    if (held >= 0) close(held);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProfileFileKinds,
    testing::Values(IniKindCase{"FifoWithoutWriter", IniKind::FifoAlone},
                    IniKindCase{"FifoHeldOpenNeverFed", IniKind::FifoHeldOpen},
                    IniKindCase{"Directory", IniKind::Directory},
                    IniKindCase{"CharacterDevice", IniKind::Device},
                    IniKindCase{"DanglingLink", IniKind::DanglingLink},
                    IniKindCase{"LinkLoop", IniKind::LinkLoop}),
    ::ledro::test::ByRowName());
// clang-format on

// The writer's copy and rename go on through signals that interrupt the
// process (a register's 1 ms UI timer, handler without SA_RESTART).
TEST_F(ProfileWrite, RewritesThroughASignalStorm)
{
    // Thirty thousand semicolons form one comment line that has to be copied on every rewrite,
    // which gives the signals something to interrupt.
    const std::string tail = std::string(30000, ';') + "\n";
    WriteFile("Ledro.ini", "[A]\nk=0\n" + tail);
    // The signals keep coming for as long as this object lives, so the checks below run under them
    // too.
    SignalStorm storm(SignalMode::Alarm1msNoRestart);
    for (int i = 1; i <= 100; i++) {
        std::string value = std::to_string(i);
        ASSERT_EQ(WritePrivateProfileString("A", "k", C(value), C("Ledro.ini")), 0) << i;
    }
    // Without a delivered signal the loop would prove nothing, so at least one is required.
    EXPECT_GT(storm.delivered(), 0);
    EXPECT_EQ(ReadFile("Ledro.ini"), "[A]\nk=100\n" + tail);
    ExpectOnlyProfile();
}

TEST_F(ProfileWrite, ReplacesTheFileWholeInsteadOfEditingIt)
{
    const std::string before = "[A]\nk=old\n" + std::string(5000, ';') + "\n";
    WriteFile("Ledro.ini", before);
    // A reader that opened the profile before the write still sees the whole
    // old file afterwards: the old file was never changed in place.
    std::ifstream early("Ledro.ini", std::ios::binary);
    // The stream above is already open at this point and is read only afterwards; reading it
    // earlier would not test anything.
    ASSERT_EQ(WritePrivateProfileString("A", "k", C("new"), C("Ledro.ini")), 0);
    std::string seen((std::istreambuf_iterator<char>(early)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, before);
    // A new open by name finds the new content, while the older stream still belongs to the
    // replaced file.
    EXPECT_EQ(ReadFile("Ledro.ini"), "[A]\nk=new\n" + std::string(5000, ';') + "\n");
}

TEST_F(ProfileWrite, FailedCopyLeavesProfileAndNoTempFile)
{
    // Well beyond the 4096 bytes allowed below, so the copy must fail part of the way. It is
    // written before the limit takes effect.
    const std::string before = "[A]\nk=old\n" + std::string(20000, ';') + "\n";
    WriteFile("Ledro.ini", before);

    // Writes beyond 4096 bytes fail (EFBIG) while the limit holds.
    struct sigaction ignore {
    }, oldAction{};
    // With the signal ignored, a write beyond the limit returns an error; by default SIGXFSZ would
    // end the test process.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
    rlimit oldLimit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
    rlimit small = oldLimit;
    // Lowering just the soft limit lets the test raise it again without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    int ret = WritePrivateProfileString("A", "k", C("new"), C("Ledro.ini"));

    // The limit goes first and the signal action second: in the other order a write in between
    // could meet the default action and end the process.
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    sigaction(SIGXFSZ, &oldAction, nullptr);

    EXPECT_EQ(ret, -1);
    // The old content must be complete, which holds because the profile is replaced only after the
    // copy has succeeded.
    EXPECT_EQ(ReadFile("Ledro.ini"), before);
    ExpectOnlyProfile();
}

TEST_F(ProfileWrite, TempPathTooLongFailsCleanly)
{
    // A profile path that can be opened but leaves no room for the
    // temporary file's name in a path buffer.  The tree is deeper than an
    // absolute path can name, so it is removed here, bottom up.
    std::vector<std::string> made;
    // The destructor runs even when an ASSERT leaves the test early, and it holds a reference, so
    // it sees the directories added after it was set up. The file goes first and then the deepest
    // directory, because rmdir removes only empty ones.
    struct RemoveTree {
        std::vector<std::string>& dirs;
        ~RemoveTree()
        {
            if (!dirs.empty()) unlink((dirs.back() + "/Ledro.ini").c_str());
            for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) rmdir(it->c_str());
        }
    } cleanup{made};
    std::string path;
    const std::string component(200, 'd');
    // Each level adds 201 characters with its slash. The 10 keeps room for "/Ledro.ini" and the 4
    // is the distance the final path keeps from PATH_MAX.
    while (path.size() + component.size() + 1 + 10 < PATH_MAX - 4) {
        path += (path.empty() ? "" : "/") + component;
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path.size();
        made.push_back(path);
    }
    // Fills up to the exact length. With a PATH_MAX of 4096 the loop stops at 20 levels and 4019
    // characters, so this name gets 62 and the file's path is 4092 long.
    std::string last(PATH_MAX - 4 - path.size() - 1 - 10, 'e');
    path += "/" + last;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    made.push_back(path);
    const std::string file = path + "/Ledro.ini";
    ASSERT_GE(file.size(), (size_t)PATH_MAX - 8);
    ASSERT_LT(file.size(), (size_t)PATH_MAX);
    WriteFile(file, "[A]\nk=old\n");
    // Confirms that the path can still be opened, so the failure below comes from the temporary
    // file and not from the profile.
    ASSERT_EQ(ReadFile(file), "[A]\nk=old\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(WritePrivateProfileString("A", "k", C("new"), C(file)), -1);
    // The message differs from "Open INI fail!" and so shows which of the two files the writer
    // gave up on.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open INI tmp fail!\n");
    EXPECT_EQ(ReadFile(file), "[A]\nk=old\n");
    EXPECT_EQ(DirEntries(path), std::set<std::string>{"Ledro.ini"});
}

}  // namespace
