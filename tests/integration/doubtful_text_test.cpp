// The doubtful-transaction text through Ledro_Handle, with texts shorter
// than their fields: a purchase right-aligns each text with blanks in front
// and ends the 80 characters with a zero byte; a void or refund copies the
// record fields as they are (zero bytes after a short text) and writes
// nothing after the 80 characters.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/integration/money_env.h"
#include "tests/support/gtest_rows.h"

namespace ledro::test::txn {
namespace {

constexpr size_t kDestSize = 200;
constexpr long kAmt = 1234;

HostScript Lost()
{
    return HostScript().readRequest().close();
}

struct DoubtCase {
    const char* name;
    long op;
    const char* src;
    std::string mchntId;   // the profile's MchntId
    std::string cardNo;    // the card number the card read gives
    std::string merchant;  // text bytes 0-11
    std::string card;      // text bytes 38-47
    std::string txnName;
    bool terminated;  // a zero byte at 80, else the marker stays
};
LEDRO_ROW_PRINTS_ITS_NAME(DoubtCase)

const std::string kZeros5(5, '\0');

class DoubtfulText : public ::testing::TestWithParam<DoubtCase> {};

TEST_P(DoubtfulText, FieldsShorterThanTheirPlaces)
{
    const DoubtCase& c = GetParam();
    TxnEnv env;
    env.ini.mchntId = c.mchntId;
    env.term().set("card_no", c.cardNo);
    ScriptedHost host({Lost(), Lost()});
    env.useHost(host);
    std::string dest(kDestSize, kMarker);

    ASSERT_EQ(env.run(c.op, &dest, kAmt, c.src), 2);
    ASSERT_EQ(host.requests().size(), 2u);

    EXPECT_EQ(Hex(dest.substr(0, 12)), Hex(c.merchant));
    EXPECT_EQ(dest.substr(12, 26), "#12345678#" + Gbk("公共卡账户") + "#" + Gbk(c.txnName) + "#");
    EXPECT_EQ(Hex(dest.substr(38, 10)), Hex(c.card));
    EXPECT_EQ(dest[48], '#');
    EXPECT_EQ(dest.substr(60, 8), "#000123#");
    EXPECT_EQ(dest.substr(68, 12), Amount12(kAmt));
    EXPECT_EQ(Hex(dest.substr(80, 1)), c.terminated ? "00" : Hex(std::string(1, kMarker)));
    EXPECT_EQ(dest.substr(81), std::string(kDestSize - 81, kMarker));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Operations, DoubtfulText,
    ::testing::Values(
        DoubtCase{"PurchaseFull", 71105, nullptr, "123456789012", "1000000001", "123456789012",
                  "1000000001", "消费", true},
        DoubtCase{"PurchaseShort", 71105, nullptr, "1234567", "12345", "     1234567",
                  "     12345", "消费", true},
        DoubtCase{"VoidFull", 76105, "000123", "123456789012", "1000000001", "123456789012",
                  "1000000001", "撤销", false},
        DoubtCase{"VoidShort", 76105, "000123", "1234567", "12345", "1234567" + kZeros5,
                  "12345" + kZeros5, "撤销", false},
        DoubtCase{"RefundShort", 76105, "123456789012", "1234567", "12345",
                  "1234567" + kZeros5, "12345" + kZeros5, "退货", false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace ledro::test::txn
