// The soft terminal's file formats: key=value lines read by the parser and
// by the soft terminal itself (its script, in a temporary folder), and the
// identity record's check value.
#include "sim/termfiles/termfiles.h"

#include "device/device.h"
#include "tests/support/fs.h"
#include "tests/support/gtest_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ledro::test {
namespace {

using termfiles::KeyValues;

// The soft terminal's own fallback, repeated here: rows without a card_sn entry, such as
// EmptyText, expect it, so the two must change together.
const char kDefaultCardSn[] = "SN00000001";

struct ParseRow {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> entries;
};
LEDRO_ROW_PRINTS_ITS_NAME(ParseRow)

// clang-format off
const ParseRow kParseRows[] = {
    { "CrOfCrLfIsDropped", "card_sn=SN1\r\n", { { "card_sn", "SN1" } } },
    { "OnlyOneCrIsDropped", "card_sn=SN1\r\r\n", { { "card_sn", "SN1\r" } } },
    { "CommentAfterBlanks", " \t# card_sn=SN1\n", {} },
    { "HashInsideAValueIsKept", "card_sn=SN1 # note\n", { { "card_sn", "SN1 # note" } } },
    { "BlankAndEqualsLessLinesPassedOver",
      "\n \t\n\r\ncard_sn\npin 1234\ncard_sn=SN1\n",
      { { "card_sn", "SN1" } } },
    { "KeyIsTrimmed", " \tcard_sn \t=SN1\n", { { "card_sn", "SN1" } } },
    { "ValueIsKeptByteForByte", "card_sn= SN 1\t\n", { { "card_sn", " SN 1\t" } } },
    { "FirstEqualsSplits", "card_sn=SN=1\n", { { "card_sn", "SN=1" } } },
    { "LaterLineWins", "card_sn=SN1\ncard_sn=SN2\n", { { "card_sn", "SN2" } } },
    { "LastLineNeedsNoNewline",
      "pin=1234\ncard_sn=SN1",
      { { "pin", "1234" }, { "card_sn", "SN1" } } },
    { "EmptyValueIsAValue", "card_sn=\n", { { "card_sn", "" } } },
    { "EmptyKeyIsNoOtherKey", " =SN1\n", { { "", "SN1" } } },
    { "EmptyText", "", {} },
};
// clang-format on

class ParseTest : public ::testing::TestWithParam<ParseRow> {
  protected:
    TempDir dir_;
    ScopedEnv termDir_{"LEDRO_TERM_DIR", dir_.path()};
};

// Puts one text through both readers, so a change to the rules of one alone fails here. The
// parser's entries are compared whole; the soft terminal is seen through card_sn only.
TEST_P(ParseTest, ParserAndSoftTerminalReadTheSameEntries)
{
    const ParseRow& row = GetParam();
    const KeyValues expected(row.entries.begin(), row.entries.end());
    EXPECT_EQ(termfiles::ParseKeyValues(row.text), expected);

    // The soft terminal reading the same text as its script: GetCardNo
    // hands out card_sn as parsed, or the default without one.
    WriteFile(dir_.file("softterm.conf"), row.text);
    auto it = expected.find("card_sn");
    // An empty value is still an entry: "card_sn=" expects "" here and not the default.
    const std::string cardSn = it == expected.end() ? kDefaultCardSn : it->second;
    char sn[40];
    // The filler makes the check of the terminator real: in a zeroed buffer the byte after the
    // text would be NUL even if GetCardNo wrote none.
    std::memset(sn, 'Z', sizeof sn);
    ASSERT_EQ(GetCardNo(sn), 0);
    // One byte past the text is compared to cover the NUL: "SN1" checks four bytes. A row's value
    // can have 39 characters at most, or this reads beyond sn.
    EXPECT_EQ(std::string(sn, cardSn.size() + 1), cardSn + '\0');
}

INSTANTIATE_TEST_SUITE_P(Each, ParseTest, ::testing::ValuesIn(kParseRows), ByRowName());

struct FormatRow {
    const char* name;
    // A list, since the order counts: pos_seq comes before bat_id in InTheOrderGiven, so a writer
    // that sorted its keys would fail.
    std::vector<std::pair<std::string, std::string>> entries;
    std::string text;
};
LEDRO_ROW_PRINTS_ITS_NAME(FormatRow)

// clang-format off
const FormatRow kFormatRows[] = {
    { "Nothing", {}, "" },
    { "InTheOrderGiven",
      { { "pos_seq", "000124" }, { "bat_id", "" } },
      "pos_seq=000124\nbat_id=\n" },
    { "BlanksHashAndEqualsInAValue", { { "pos_id", " a#b=c\t" } }, "pos_id= a#b=c\t\n" },
};
// clang-format on

class FormatTest : public ::testing::TestWithParam<FormatRow> {};

TEST_P(FormatTest, WritesLinesTheParserReadsBack)
{
    const FormatRow& row = GetParam();
    const std::string text = termfiles::FormatKeyValues(row.entries);
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(termfiles::ParseKeyValues(text), KeyValues(row.entries.begin(), row.entries.end()));
}

INSTANTIATE_TEST_SUITE_P(Each, FormatTest, ::testing::ValuesIn(kFormatRows), ByRowName());

// Check byte i is the XOR of body bytes i, i+8 and i+16 (bytes 4-7 have
// no third): hand-worked from digits '0' (0x30) and '1' (0x31).
struct RecordRow {
    const char* name;
    std::string body;
    const char* checkHex;
};
LEDRO_ROW_PRINTS_ITS_NAME(RecordRow)

// clang-format off
const RecordRow kRecordRows[] = {
    // The test record, with the check value its documentation gives.
    { "TestRecord",
      "12345678"
      "000001"
      "000001",
      "3132333505070708" },
    { "AllZeroDigits", std::string(20, '0'), "3030303000000000" },
    { "FirstByteFoldsIntoCheckByte0", "1" + std::string(19, '0'), "3130303000000000" },
    { "SixteenthByteFoldsIntoCheckByte7", std::string(15, '0') + "1" + std::string(4, '0'),
      "3030303000000001" },
    { "LastByteFoldsIntoCheckByte3", std::string(19, '0') + "1", "3030303100000000" },
};
// clang-format on

class RecordTest : public ::testing::TestWithParam<RecordRow> {};

TEST_P(RecordTest, BodyThenItsCheckValue)
{
    const RecordRow& row = GetParam();
    // Worked for TestRecord, check byte 5: body bytes 5 and 13 are '6' and '1', and 0x36 ^ 0x31 =
    // 0x07. The body itself must come first and unchanged.
    EXPECT_EQ(Hex(termfiles::RecordFromBody(row.body)), Hex(row.body) + row.checkHex);
}

INSTANTIATE_TEST_SUITE_P(Each, RecordTest, ::testing::ValuesIn(kRecordRows), ByRowName());

TEST(RecordBody, OtherThanTwentyBytesIsRefused)
{
    for (size_t size : {0u, 19u, 21u, 28u})
        EXPECT_THROW(termfiles::RecordFromBody(std::string(size, '0')), std::invalid_argument)
            << size;
}

TEST(RecordBody, SoftTerminalWithoutStateHoldsTheTestRecord)
{
    TempDir dir;
    ScopedEnv termDir("LEDRO_TERM_DIR", dir.path());
    unsigned char buf[29] = {};
    ASSERT_EQ(Handle_RWDevice('2', 0, 28, buf), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 28), termfiles::TestRecord());
    // Pins TestRecord to literal bytes; without this the function and the device could change
    // together and the comparison above would still pass.
    EXPECT_EQ(Hex(termfiles::TestRecord()),
              "31323334353637383030303030313030303030313132333505070708");
}

}  // namespace
}  // namespace ledro::test
