// The exact bytes of the requests that balance inquiry, sign-in, sign-off
// and settlement put on the wire, against messages written out by hand
// here field by field; the MAC over everything after TPDU and header; the
// PIN block and the card number kept out of the logged dump; the 1705
// request that is built and sealed but never sent.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/txn_env.h"
#include "tests/support/gtest_rows.h"

namespace ledro::test::txn {
namespace {

// Written-out pieces of the messages.
const std::string kTpduHeader = "6000000000"
                                "000000000000";
const std::string kPosIdHex = "3132333435363738";          // "12345678"
const std::string kMchntHex = "313233343536373839303132";  // "123456789012"
const std::string kShortMchntHex = "31323334353637"
                                   "0000000000";  // "1234567" + 5 zero bytes
const std::string kField2 = "10"
                            "1000000001";
const std::string kTrace = "000123";

std::string PinHex()
{
    return Hex(SoftTerm::PinBlock(kPin, kCardNo, PinKey()));
}

std::string BalanceHex(const std::string& account, const std::string& pinHex,
                       const std::string& mchntHex)
{
    return kTpduHeader + "0200" + "602004C000C01011" + kField2 + "500000" + kTrace + "002100" +
           account + kPosIdHex + mchntHex + pinHex +
           "001111"
           "000045"
           "0000";
}

std::string SignInHex(const std::string& mchntHex)
{
    return kTpduHeader + "0800" + "0020000000C00012" + kTrace + kPosIdHex + mchntHex +
           "0011009999990010" +
           "0008"
           "3030303030303030";
}

std::string SignOffHex(const std::string& mchntHex)
{
    return kTpduHeader + "0820" + "0020000000C00010" + kTrace + kPosIdHex + mchntHex +
           "0011009999990020";
}

std::string SettlementHex(const std::string& mchntHex)
{
    return kTpduHeader + "0570" + "0020000000C18012" + kTrace + kPosIdHex + mchntHex + "0031" +
           std::string(32, '0') + "313536" +
           "001100"
           "000045"
           "2010" +
           "0003003";
}

const char kSettleSrc[] = "000000001000"
                          "0002"
                          "000000000500"
                          "0001";

struct RequestCase {
    const char* name;
    long op;
    const char* src;
    std::string mchntId;
    std::string hex;  // the message as hex text, before the MAC
    size_t hexChars;  // its length as written in the template
    bool mac;
    size_t sentBytes;
};
LEDRO_ROW_PRINTS_ITS_NAME(RequestCase)

std::vector<RequestCase> Cases()
{
    return {
        {"BalanceWithPin", 1025, nullptr, "123456789012", BalanceHex("0001", PinHex(), kMchntHex),
         148, true, 82},
        {"BalanceWithoutPin", 71025, nullptr, "123456789012",
         BalanceHex("0003", "3030303030303030", kMchntHex), 148, true, 82},
        {"BalanceShortMerchantId", 71025, nullptr, "1234567",
         BalanceHex("0003", "3030303030303030", kShortMchntHex), 148, true, 82},
        {"SignIn", 6215, nullptr, "123456789012", SignInHex(kMchntHex), 124, false, 62},
        {"SignInShortMerchantId", 6215, nullptr, "1234567", SignInHex(kShortMchntHex), 124, false,
         62},
        {"SignOff", 6225, nullptr, "123456789012", SignOffHex(kMchntHex), 104, false, 52},
        {"Settlement", 6231, kSettleSrc, "123456789012", SettlementHex(kMchntHex), 153, true, 84},
    };
}

class RequestBytes : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestBytes, MatchesTheMessageWrittenOutByHand)
{
    const RequestCase& c = GetParam();
    ASSERT_EQ(c.hex.size(), c.hexChars) << "hand-written expectation";

    TxnEnv env;
    env.ini.mchntId = c.mchntId;
    ScriptedHost host({HostScript::Answer("99")});
    env.useHost(host);
    std::string dest = MarkedBuffer();
    env.run(c.op, &dest, 0, c.src);

    // An odd hex text loses its last digit.
    std::string message = Unhex(c.hex.substr(0, c.hex.size() / 2 * 2));
    std::string expected = c.mac ? message + MacText(message) : message;
    ASSERT_EQ(expected.size(), c.sentBytes);

    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Hex(requests[0]), Hex(expected));
    auto prefixes = host.lengthPrefixes();
    ASSERT_EQ(prefixes.size(), 1u);
    EXPECT_EQ(Hex(prefixes[0]), Hex(std::string{static_cast<char>(c.sentBytes >> 8),
                                                static_cast<char>(c.sentBytes & 0xFF)}));
    if (c.mac)
        EXPECT_EQ(env.countCalls("GetMac len=" + std::to_string(message.size() - 11)), 1);
    else
        EXPECT_EQ(env.countCalls("GetMac"), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestBytes, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A MAC engine that fails leaves zero bytes: "00000000" goes out as MAC.
TEST(RequestMac, FailedMacEngineSendsEightZeroCharacters)
{
    TxnEnv env;
    env.term().fail("GetMac", 3);
    ScriptedHost host({HostScript::Answer("99")});
    env.useHost(host);
    std::string dest = MarkedBuffer();
    env.run(71025, &dest);

    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].size(), 82u);
    EXPECT_EQ(requests[0].substr(74), "00000000");
}

// An entered PIN block reaches the host but never the log: the logged dump
// equals the request except the eight bytes of field 52, shown masked, and
// the card digits of field 2 but the last four (bytes 22-24).  Without PIN
// entry the PIN block is not masked: the fixed block is no secret.
struct MaskCase {
    const char* name;
    long op;
    long amt;
    size_t pinOffset;
    const char* src = nullptr;
};
LEDRO_ROW_PRINTS_ITS_NAME(MaskCase)

bool PinEntered(const MaskCase& c)
{
    return c.op < 70000;
}

class PinBlockDump : public ::testing::TestWithParam<MaskCase> {};

TEST_P(PinBlockDump, MasksExactlyAnEnteredPinBlock)
{
    const MaskCase& c = GetParam();
    TxnEnv env;
    ScriptedHost host({HostScript::Answer("99")});
    env.useHost(host);
    std::string dest = MarkedBuffer(512);
    env.run(c.op, &dest, c.amt, c.src);

    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& sent = requests[0];
    ASSERT_GE(sent.size(), c.pinOffset + 8);
    EXPECT_EQ(Hex(sent.substr(c.pinOffset, 8)), PinEntered(c) ? PinHex() : "3030303030303030");

    EXPECT_EQ(Hex(sent.substr(21, 6)), kField2);
    std::string expected = sent;
    expected.replace(22, 3, std::string(3, '*'));
    if (PinEntered(c)) expected.replace(c.pinOffset, 8, std::string(8, '*'));
    auto dumps = LoggedDumps(env.log());
    ASSERT_GE(dumps.size(), 1u);
    EXPECT_EQ(Hex(dumps[0]), Hex(expected));
    if (PinEntered(c)) EXPECT_FALSE(env.logHas(PinHex()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Requests, PinBlockDump,
                         ::testing::Values(MaskCase{"Balance", 1025, 0, 58},
                                           MaskCase{"Purchase", 1105, 1234, 64},
                                           MaskCase{"Void", 6105, 1234, 76, "000123"},
                                           MaskCase{"Refund", 6105, 1234, 76, "123456789012"},
                                           MaskCase{"BalanceNoPin", 71025, 0, 58},
                                           MaskCase{"PurchaseNoPin", 71105, 1234, 64},
                                           MaskCase{"VoidNoPin", 76105, 1234, 76, "000123"},
                                           MaskCase{"RefundNoPin", 76105, 1234, 76, "123456789012"}),
                         [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// No card number reaches the log of a real operation: not as its digits,
// not as the BCD bytes or hex text of its first six digits in a dump, for
// every request that carries it, reversals included.  The host still gets
// the whole number.  The last four digits stay readable in each dump.
struct CardLogCase {
    const char* name;
    long op;
    long amt;
    const char* src;
    bool lost;  // the answer is lost: a reversal follows
};
LEDRO_ROW_PRINTS_ITS_NAME(CardLogCase)

class CardNumberInLogs : public ::testing::TestWithParam<CardLogCase> {};

TEST_P(CardNumberInLogs, OnlyTheLastFourDigitsAreLogged)
{
    const CardLogCase& c = GetParam();
    const std::string card = "6217003810";
    const std::string field2 = Unhex("10" + card);
    TxnEnv env;
    env.term().set("card_no", card);
    std::vector<HostScript> scripts;
    scripts.push_back(c.lost ? HostScript().readRequest().close() : HostScript::Answer("99"));
    if (c.lost) scripts.push_back(HostScript::Answer("00"));
    ScriptedHost host(scripts);
    env.useHost(host);
    std::string dest = MarkedBuffer(512);
    env.run(c.op, &dest, c.amt, c.src);

    auto requests = host.requests();
    ASSERT_EQ(requests.size(), c.lost ? 2u : 1u);
    auto dumps = LoggedDumps(env.log());
    ASSERT_EQ(dumps.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        ASSERT_GE(requests[i].size(), 27u);
        EXPECT_EQ(requests[i].substr(21, 6), field2) << i;
        ASSERT_EQ(dumps[i].size(), requests[i].size()) << i;
        EXPECT_EQ(Hex(dumps[i].substr(21, 6)), "102A2A2A3810") << i;
        EXPECT_EQ(dumps[i].find(field2.substr(1, 3)), std::string::npos) << i;
    }
    // Every file the library wrote, scanned as text: the digits, and the
    // hex text of the hidden BCD bytes with and without the dump's blanks.
    int scanned = 0;
    for (const auto& name : DirNames(env.dir())) {
        if (name.rfind("LedroDll.log.", 0) != 0) continue;
        ++scanned;
        std::string text = ReadFile(env.dir() + "/" + name);
        for (const std::string& secret :
             {card, card.substr(0, 6), std::string("621700"), std::string("62 17 00")})
            EXPECT_EQ(text.find(secret), std::string::npos) << name << ": " << secret;
    }
    EXPECT_EQ(scanned, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CardNumberInLogs,
    ::testing::Values(CardLogCase{"Balance", 1025, 0, nullptr, false},
                      CardLogCase{"BalanceNoPin", 71025, 0, nullptr, false},
                      CardLogCase{"Purchase", 1105, 1234, nullptr, false},
                      CardLogCase{"PurchaseReversed", 71105, 1234, nullptr, true},
                      CardLogCase{"Void", 6105, 1234, "000123", false},
                      CardLogCase{"VoidReversed", 76105, 1234, "000123", true},
                      CardLogCase{"Refund", 6105, 1234, "123456789012", false},
                      CardLogCase{"RefundReversed", 76105, 1234, "123456789012", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A card number shorter than its 10 digits (the card data holds zero bytes
// after it) leaves a shorter field 2 text: it goes out right-aligned in its
// 12 places with blanks in front, which the hex conversion turns into F0
// bytes and a leading 0 nibble.  The same bytes for every card request.
struct ShortCardCase {
    const char* name;
    long op;
    long amt;
    const char* src;
    const char* cardNo;
    const char* field2Hex;  // request bytes 21-26
};
LEDRO_ROW_PRINTS_ITS_NAME(ShortCardCase)

class ShortCardNumber : public ::testing::TestWithParam<ShortCardCase> {};

TEST_P(ShortCardNumber, GoesOutRightAlignedInField2)
{
    const ShortCardCase& c = GetParam();
    TxnEnv env;
    env.term().set("card_no", c.cardNo);
    ScriptedHost host({HostScript::Answer("99")});
    env.useHost(host);
    std::string dest = MarkedBuffer(512);
    env.run(c.op, &dest, c.amt, c.src);

    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_GE(requests[0].size(), 27u);
    EXPECT_EQ(Hex(requests[0].substr(0, 13)), kTpduHeader + "0200");
    EXPECT_EQ(Hex(requests[0].substr(21, 6)), c.field2Hex);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Requests, ShortCardNumber,
    ::testing::Values(ShortCardCase{"BalanceFiveDigits", 71025, 0, nullptr, "12345", "F0F001012345"},
                      ShortCardCase{"PurchaseFiveDigits", 71105, 1234, nullptr, "12345", "F0F001012345"},
                      ShortCardCase{"VoidFiveDigits", 76105, 1234, "000123", "12345", "F0F001012345"},
                      ShortCardCase{"RefundFiveDigits", 76105, 1234, "123456789012", "12345",
                                    "F0F001012345"},
                      ShortCardCase{"PurchaseNineDigits", 71105, 1234, nullptr, "123456789",
                                    "010123456789"},
                      ShortCardCase{"PurchaseNoDigits", 71105, 1234, nullptr, "", "F0F0F0F0F010"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Txn_3105 called directly takes the void text as it is: the purchase's
// trace number, then the batch number.  A shorter text leaves zero bytes:
// an empty batch number shortens field 60, and field 61 right-aligns both
// numbers with blanks in front (F0 bytes).  The tail of the request, fields
// 60 and 61 and the eight zero bytes before the MAC, written out.
struct VoidTextCase {
    const char* name;
    const char* text;
    size_t messageBytes;  // before the MAC
    const char* tailHex;
};
LEDRO_ROW_PRINTS_ITS_NAME(VoidTextCase)

class VoidText : public ::testing::TestWithParam<VoidTextCase> {};

TEST_P(VoidText, GoesIntoFields60And61)
{
    const VoidTextCase& c = GetParam();
    TxnEnv env;
    ScriptedHost host({HostScript::Answer("99")});
    env.useHost(host);
    auto init = env.ledro().fn<int()>("_Z9LedroInitv");
    auto readInit = env.ledro().fn<void()>("_Z8ReadInitv");
    auto voidStep = env.ledro().fn<int(long, char*, void*, char*, char*, char*, int)>(
        "_Z8Txn_3105lPcP12Txn_Bill_defS_S_S_i");
    ASSERT_NE(voidStep, nullptr);
    ASSERT_EQ(init(), 0);
    readInit();

    std::string text = c.text;
    std::string bill(149, '#');
    char cardNo[] = "101000000001";
    char pin[] = "00000000";
    char resp[3] = {};
    EXPECT_EQ(voidStep(1234, text.data(), bill.data(), cardNo, pin, resp, 1), 3);

    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].size(), c.messageBytes + 8);
    std::string tail = Unhex(c.tailHex);
    EXPECT_EQ(Hex(requests[0].substr(c.messageBytes - tail.size(), tail.size())), c.tailHex);
    EXPECT_EQ(std::string(resp, 2), "99");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Requests, VoidText,
    ::testing::Values(
        VoidTextCase{"TraceAndBatch", "000777000045", 108,
                     "0011110000450000" "0012000045000777" "0000000000000000"},
        VoidTextCase{"TraceOnly", "000777", 105,
                     "0011110000" "0012F0F0F0000777" "0000000000000000"},
        VoidTextCase{"ShortTrace", "00077", 105,
                     "0011110000" "0012F0F0F0000077" "0000000000000000"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The 1705 request: 241 hex digits, so 120 bytes, sealed over bytes 11 to
// 119 and never sent.
TEST(Request1705, IsSealedOverItsWholeBytesAndNeverSent)
{
    TxnEnv env;
    ScriptedHost host({});
    env.useHost(host);
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(1705, &dest, 1234), 0);

    EXPECT_EQ(env.countCalls("GetMac len=109 -> 0"), 1);
    EXPECT_EQ(env.countCalls("GetCard_CsnCarId shown=\"1\""), 1);
    EXPECT_EQ(env.countCalls("GetPin_MiWen mode=\"1\""), 1);
    EXPECT_EQ(host.connections(), 0);
    EXPECT_EQ(dest, MarkedBuffer());
}

}  // namespace
}  // namespace ledro::test::txn
