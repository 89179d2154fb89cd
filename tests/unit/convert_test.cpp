// Hex text, packed BCD, digit test, dates and times, program path and the
// raw append of the common unit.
#include <gtest/gtest.h>

#include <time.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "ledro_internals.h"
#include "tests/support/fs.h"
#include "tests/support/gtest_rows.h"

using ledro::test::Hex;
using ledro::test::ReadFile;
using ledro::test::ScopedEnv;
using ledro::test::TempDir;
using ledro::test::Unhex;
using ledro::test::WriteFile;

namespace {

constexpr unsigned char kSentinel = 0xEE;

BYTE* Bytes(std::string& s)
{
    return reinterpret_cast<BYTE*>(s.data());
}

// A destination of `used` bytes followed by sentinel bytes, to see exactly
// how much a converter wrote.
struct Dest {
    explicit Dest(size_t used) : buf(used + 4, kSentinel), used(used) {}
    BYTE* data() { return buf.data(); }
    std::string written() const { return std::string(buf.begin(), buf.begin() + used); }
    bool tailUntouched() const
    {
        for (size_t i = used; i < buf.size(); i++)
            if (buf[i] != kSentinel) return false;
        return true;
    }
    std::vector<BYTE> buf;
    size_t used;
};

// ---------------------------------------------------------------- hex text

struct HexToBytesCase {
    const char* text;
    int len;
    const char* bytesHex;  // expected bytes as hex
};
void PrintTo(const HexToBytesCase& c, std::ostream* os)
{
    *os << '"' << std::string(c.text, c.len) << "\" -> " << c.bytesHex;
}

class ConvertHexToBytes : public ::testing::TestWithParam<HexToBytesCase> {};

TEST_P(ConvertHexToBytes, WritesHalfTheCharactersAsBytes)
{
    const auto& c = GetParam();
    // Exactly the characters to convert, on the heap, so reading past them
    // is caught by the sanitizer build.
    std::vector<BYTE> src(c.text, c.text + c.len);
    std::string expected = Unhex(c.bytesHex);
    Dest dest(expected.size());
    HexStrToBytes(src.empty() ? nullptr : src.data(), c.len, dest.data());
    EXPECT_EQ(Hex(dest.written()), c.bytesHex);
    EXPECT_TRUE(dest.tailUntouched());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ConvertHexToBytes, ::testing::Values(
    HexToBytesCase{"0A1B", 4, "0A1B"},
    HexToBytesCase{"0a1b", 4, "2A3B"},  // lower case: bit 5 leaks in the low nibble
    HexToBytesCase{"a0", 2, "A0"},      // ... but not in the high one
    HexToBytesCase{"009FA0FF", 8, "009FA0FF"},
    HexToBytesCase{"0A1B", 2, "0A"},    // only Len characters are read
    HexToBytesCase{"", 0, ""}));
// clang-format on

TEST(ConvertHexToBytesOdd, OddCountWritesOneMoreByteAndReadsNoFurther)
{
    // Three characters on the heap with nothing after them: the last one is
    // paired with the end of the text.
    std::vector<BYTE> src = {'A', 'B', 'C'};
    Dest dest(2);
    HexStrToBytes(src.data(), 3, dest.data());
    EXPECT_EQ(dest.buf[0], 0xAB);
    EXPECT_TRUE(dest.tailUntouched());
}

TEST(ConvertBytesToHex, UpperCaseTwoCharactersPerByteNoTerminator)
{
    std::string src = Unhex("009FA0FF");
    Dest dest(8);
    BytesToHexStr(Bytes(src), 4, dest.data());
    EXPECT_EQ(dest.written(), "009FA0FF");
    EXPECT_TRUE(dest.tailUntouched());

    Dest none(0);
    BytesToHexStr(Bytes(src), 0, none.data());
    EXPECT_TRUE(none.tailUntouched());
}

TEST(ConvertHexRoundTrip, EveryByteValueSurvives)
{
    std::string all;
    for (int b = 0; b < 256; b++) all.push_back(static_cast<char>(b));
    std::string hex(512, '\0');
    BytesToHexStr(Bytes(all), 256, Bytes(hex));
    EXPECT_EQ(hex, Hex(all));
    std::string back(256, '\0');
    HexStrToBytes(Bytes(hex), 512, Bytes(back));
    EXPECT_EQ(back, all);
}

// ---------------------------------------------------------------- BCD

struct Asc2BcdCase {
    const char* digits;
    bool rightAligned;  // non-null vspType
    const char* bcdHex;
};
void PrintTo(const Asc2BcdCase& c, std::ostream* os)
{
    *os << '"' << c.digits << "\" " << (c.rightAligned ? "right" : "left") << " -> " << c.bcdHex;
}

class ConvertAsc2Bcd : public ::testing::TestWithParam<Asc2BcdCase> {};

TEST_P(ConvertAsc2Bcd, PacksTwoDigitsPerByte)
{
    const auto& c = GetParam();
    std::vector<unsigned char> src(c.digits, c.digits + strlen(c.digits));
    unsigned char flag = 0;
    std::string expected = Unhex(c.bcdHex);
    Dest dest(expected.size());
    Asc2Bcd(dest.data(), src.empty() ? nullptr : src.data(), static_cast<int>(src.size()),
            c.rightAligned ? &flag : nullptr);
    EXPECT_EQ(Hex(dest.written()), c.bcdHex);
    EXPECT_TRUE(dest.tailUntouched());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ConvertAsc2Bcd, ::testing::Values(
    Asc2BcdCase{"123", true, "0123"},
    Asc2BcdCase{"123", false, "1230"},
    Asc2BcdCase{"1234", true, "1234"},
    Asc2BcdCase{"1234", false, "1234"},
    Asc2BcdCase{"1", true, "01"},
    Asc2BcdCase{"1", false, "10"},
    Asc2BcdCase{"1a F", false, "1A0F"},  // lower and upper hex letters, blank as 0
    Asc2BcdCase{"", true, ""},
    Asc2BcdCase{"", false, ""}));
// clang-format on

struct Bcd2AscCase {
    const char* bcdHex;
    int digits;
    bool rightAligned;
    const char* text;
};

void PrintTo(const Bcd2AscCase& c, std::ostream* os)
{
    *os << c.bcdHex << " " << c.digits << (c.rightAligned ? " right" : " left") << " -> \""
        << c.text << '"';
}

class ConvertBcd2Asc : public ::testing::TestWithParam<Bcd2AscCase> {};

TEST_P(ConvertBcd2Asc, UnpacksTheWantedDigits)
{
    const auto& c = GetParam();
    std::string src = Unhex(c.bcdHex);
    unsigned char flag = 0;
    Dest dest(strlen(c.text));
    Bcd2Asc(dest.data(), Bytes(src), c.digits, c.rightAligned ? &flag : nullptr);
    EXPECT_EQ(dest.written(), c.text);
    EXPECT_TRUE(dest.tailUntouched());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ConvertBcd2Asc, ::testing::Values(
    Bcd2AscCase{"0123", 3, true, "123"},    // front filler skipped
    Bcd2AscCase{"1230", 3, false, "123"},   // end filler not produced
    Bcd2AscCase{"123F", 4, false, "123F"},
    Bcd2AscCase{"123F", 4, true, "123F"},   // even count: flag makes no difference
    Bcd2AscCase{"AB", 1, false, "A"},
    Bcd2AscCase{"AB", 1, true, "B"},
    Bcd2AscCase{"12", 0, true, ""}));
// clang-format on

TEST(ConvertBcdRoundTrip, DigitTextsOfEveryLengthUpTo12BothAlignments)
{
    const std::string digits = "908172635445";
    unsigned char flag = 0;
    for (size_t n = 0; n <= digits.size(); n++) {
        for (unsigned char* type : {&flag, static_cast<unsigned char*>(nullptr)}) {
            std::string src = digits.substr(0, n);
            std::string bcd((n + 1) / 2, '\0');
            std::string back(n, '\0');
            Asc2Bcd(Bytes(bcd), Bytes(src), static_cast<int>(n), type);
            Bcd2Asc(Bytes(back), Bytes(bcd), static_cast<int>(n), type);
            EXPECT_EQ(back, src) << "length " << n << (type ? " right" : " left");
        }
    }
}

// ---------------------------------------------------------------- digit test

struct DigitCase {
    std::string text;
    int len;
    int expected;
};
void PrintTo(const DigitCase& c, std::ostream* os)
{
    *os << Hex(c.text.substr(0, c.len)) << " -> " << c.expected;
}

class ConvertIsDigitl : public ::testing::TestWithParam<DigitCase> {};

TEST_P(ConvertIsDigitl, DigitsThenTrailingBlanksOnly)
{
    const auto& c = GetParam();
    std::vector<char> buf(c.text.begin(), c.text.end());
    EXPECT_EQ(isDigitl(buf.empty() ? nullptr : buf.data(), c.len), c.expected)
        << "\"" << c.text << "\" len " << c.len;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ConvertIsDigitl, ::testing::Values(
    DigitCase{"123", 3, 1},
    DigitCase{"123  ", 5, 1},
    DigitCase{"   ", 3, 1},
    DigitCase{"", 0, 1},
    DigitCase{"0123456789", 10, 1},
    DigitCase{" 123", 4, 0},
    DigitCase{"1 23", 4, 0},
    DigitCase{"12a", 3, 0},
    DigitCase{"12a", 2, 1},               // only len characters are looked at
    DigitCase{"123\t", 4, 0},
    DigitCase{std::string("12\0", 3), 3, 0},
    DigitCase{"12\xB3", 3, 0},            // high bytes are not digits
    DigitCase{"/9:", 3, 0},               // neighbours of '0' and '9'
    DigitCase{"0/", 2, 0},
    DigitCase{"9:", 2, 0}));
// clang-format on

// ---------------------------------------------------------------- dates

struct AddDateCase {
    long date;
    int add;
    long expected;
};
void PrintTo(const AddDateCase& c, std::ostream* os)
{
    *os << c.date << (c.add < 0 ? " - " : " + ") << (c.add < 0 ? -c.add : c.add) << " = "
        << c.expected;
}

// Each case in several time zones, including two with daylight saving.
class ConvertAddDate : public ::testing::TestWithParam<std::tuple<std::string, AddDateCase>> {};

TEST_P(ConvertAddDate, WholeDaysAcrossMonthAndYearEnds)
{
    const auto& [zone, c] = GetParam();
    ScopedEnv tz("TZ", zone);
    tzset();
    EXPECT_EQ(add_date(c.date, c.add), c.expected) << zone << " " << c.date << " + " << c.add;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ConvertAddDate, ::testing::Combine(
    ::testing::Values(std::string("UTC"), std::string("Asia/Shanghai"),
                      std::string("Europe/Berlin"), std::string("America/New_York")),
    ::testing::Values(
        AddDateCase{20240228, 1, 20240229},   // leap day
        AddDateCase{20230228, 1, 20230301},   // no leap day
        AddDateCase{20231231, 1, 20240101},   // year end
        AddDateCase{20240101, -1, 20231231},
        AddDateCase{20240301, -1, 20240229},
        AddDateCase{20240131, 1, 20240201},   // month end
        AddDateCase{20240230, 0, 20240301},   // impossible day rolls over
        AddDateCase{20241301, 0, 20250101},   // impossible month rolls over
        AddDateCase{20240229, 366, 20250301},
        AddDateCase{20240330, 1, 20240331},   // daylight saving starts (Europe)
        AddDateCase{20240331, 1, 20240401},
        AddDateCase{20240310, 1, 20240311},   // daylight saving starts (US)
        AddDateCase{20241027, 1, 20241028},   // daylight saving ends (Europe)
        AddDateCase{20241104, -1, 20241103},  // daylight saving ends (US)
        AddDateCase{20240715, -200, 20231228},
        AddDateCase{20240715, 0, 20240715})));
// clang-format on

TEST(ConvertAddDateRange, DayCountBeyondTheClockGivesNoDate)
{
    // INT_MAX days cannot be represented by a 32-bit clock, and with a
    // 64-bit clock the year (about 5.9 million) has no YYYYMMDD number that
    // fits a long: no date either way, never a wrapped-around one.
    EXPECT_EQ(add_date(20240101, INT_MAX), 0);
    EXPECT_EQ(add_date(20240101, INT_MIN), 0);
    // 70 million days later (28 June 193677) still fits a long with a
    // 64-bit clock.
    EXPECT_EQ(add_date(20240101, 70000000), sizeof(time_t) == 4 ? 0L : 1936770628L);
}

// The clock readers agree with the local time read around the call.
TEST(ConvertClock, TextsAndNumbersMatchTheLocalTime)
{
    ScopedEnv tz("TZ", "Asia/Shanghai");
    tzset();
    auto now = [](const char* fmt) {
        time_t t = time(nullptr);
        struct tm tm;
        localtime_r(&t, &tm);
        char buf[16];
        strftime(buf, sizeof buf, fmt, &tm);
        return std::string(buf);
    };

    for (int attempt = 0; attempt < 3; attempt++) {
        std::string dateBefore = now("%Y%m%d"), timeBefore = now("%H%M%S");
        Dest date(9), tim(7);
        get_today_str(reinterpret_cast<char*>(date.data()));
        get_time_str(reinterpret_cast<char*>(tim.data()));
        long lDate = get_today_long();
        long lTime = get_today_time();
        if (now("%H%M%S") != timeBefore || now("%Y%m%d") != dateBefore)
            continue;  // the second changed during the calls: read again
        EXPECT_EQ(date.written(), dateBefore + '\0');
        EXPECT_EQ(tim.written(), timeBefore + '\0');
        EXPECT_TRUE(date.tailUntouched());
        EXPECT_TRUE(tim.tailUntouched());
        EXPECT_EQ(lDate, std::stol(dateBefore));
        EXPECT_EQ(lTime, std::stol(timeBefore));  // leading zeros dropped
        return;
    }
    FAIL() << "clock kept moving";
}

// ---------------------------------------------------------------- program path

std::string FirstCommandLineArgument()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    std::getline(in, arg, '\0');
    return arg;
}

class ConvertGetModuleFileName : public ::testing::TestWithParam<int> {};

TEST_P(ConvertGetModuleFileName, FirstArgumentCutToSizeMinusOne)
{
    const int size = GetParam();
    const std::string arg = FirstCommandLineArgument();
    ASSERT_FALSE(arg.empty());
    ASSERT_LT(arg.size(), 256u);
    const std::string expected = arg.substr(0, size > 0 ? size - 1 : 0);

    Dest dest(static_cast<size_t>(size));
    char* name = reinterpret_cast<char*>(dest.data());
    int n = GetModuleFileName(nullptr, name, size);
    EXPECT_EQ(n, static_cast<int>(expected.size()));
    if (size > 0) {
        EXPECT_EQ(std::string(name), expected);
    }
    EXPECT_TRUE(dest.tailUntouched());
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConvertGetModuleFileName, ::testing::Values(256, 5, 2, 1, 0));

TEST(ConvertGetExeRunPath, WholePathWithoutBackslashAndPrintsIt)
{
    const std::string arg = FirstCommandLineArgument();
    ASSERT_EQ(arg.find('\\'), std::string::npos);
    __path[0] = 'x';
    __path[1] = '\0';

    ::testing::internal::CaptureStdout();
    char* p = GetExeRunPath();
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(p, __path);
    EXPECT_EQ(std::string(p), arg);
    EXPECT_EQ(out, "__path:" + arg + "\n");
}

// ---------------------------------------------------------------- raw append

TEST(ConvertLogStr, AppendsWholeTextsAndCreatesTheFile)
{
    TempDir dir;
    char name[] = "raw.txt";
    char abc[] = "abc";  // shorter than four bytes
    char def[] = "defgh";
    char empty[] = "";
    std::string big(10000, 'z');

    EXPECT_TRUE(LogStr(name, abc));
    EXPECT_EQ(ReadFile(dir.file("raw.txt")), "abc");
    EXPECT_TRUE(LogStr(name, def));
    EXPECT_TRUE(LogStr(name, empty));
    EXPECT_TRUE(LogStr(name, big.data()));
    EXPECT_EQ(ReadFile(dir.file("raw.txt")), "abcdefgh" + big);
}

TEST(ConvertLogStr, FalseWhenTheFileCannotBeOpened)
{
    TempDir dir;
    char missingDir[] = "no/such/dir/raw.txt";
    char text[] = "abc";
    EXPECT_FALSE(LogStr(missingDir, text));
    char isDir[] = ".";
    EXPECT_FALSE(LogStr(isDir, text));
}

// ------------------------------------------- decimal reader and next number

// The library reads every decimal text with one rule (leading white space,
// an optional sign, the digits up to the first other character, saturating
// at the range of long) and follows every trace and batch number with one
// rule (1 after 999999 and after anything below 0).  Seen here through the
// profile's number reader and the batch counter.
struct DecimalCase {
    const char* name;
    std::string value;  // the BatSeq line's value before
    int asInt;          // GetPrivateProfileInt of it
    long batSeq;        // GetBatSeq of it (six characters at most)
    std::string next;   // the BatSeq line's value after BatAddSeq
};
LEDRO_ROW_PRINTS_ITS_NAME(DecimalCase)

class ConvertDecimal : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(ConvertDecimal, ProfileNumberBatchCounterAndItsSuccessor)
{
    const DecimalCase& c = GetParam();
    TempDir dir;
    const std::string before = "[LEDRO]\nBatSeq=" + c.value + "\n";
    WriteFile("Ledro.ini", before);
    char section[] = "LEDRO";
    char entry[] = "BatSeq";
    char file[] = "./Ledro.ini";

    EXPECT_EQ(GetPrivateProfileInt(section, entry, 77, file), c.asInt);
    EXPECT_EQ(GetBatSeq(), c.batSeq);
    BatAddSeq();
    EXPECT_EQ(ReadFile("Ledro.ini"), "[LEDRO]\nBatSeq=" + c.next + "\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, ConvertDecimal,
    ::testing::Values(
        DecimalCase{"Digits", "000041", 41, 41, "42"},
        DecimalCase{"PlusSign", "+7", 7, 7, "8"},
        DecimalCase{"StopsAtLetter", "12x4", 12, 12, "13"},
        DecimalCase{"NoDigits", "x1", 0, 0, "1"},
        DecimalCase{"Empty", "", 0, 0, "1"},
        DecimalCase{"Zero", "0", 0, 0, "1"},
        DecimalCase{"Last", "999999", 999999, 999999, "1"},
        DecimalCase{"BelowLast", "999998", 999998, 999998, "999999"},
        // A number below 0 is followed by 1, as a trace number is.
        DecimalCase{"MinusOne", "-1", -1, -1, "1"},
        DecimalCase{"Negative", "-5", -5, -5, "1"},
        // Space and tab never reach the reader (the profile drops them
        // around the value); the other white space is skipped by it.
        DecimalCase{"VerticalTab", "\v12", 12, 12, "13"},
        DecimalCase{"FormFeed", "\f-3", -3, -3, "1"},
        DecimalCase{"CarriageReturn", "\r5", 5, 5, "6"},
        // Seven characters: the counter reads six, the number reader all.
        DecimalCase{"SevenDigits", "1234567", 1234567, 123456, "123457"},
        DecimalCase{"Saturates", "99999999999999999999", INT_MAX, 999999, "1"}),
    [](const ::testing::TestParamInfo<DecimalCase>& i) { return std::string(i.param.name); });
// clang-format on

}  // namespace
