// Purchase through Ledro_Handle against a scripted host: every outcome with
// the exact bytes it leaves in a marker-filled result buffer, the purchase
// and reversal messages against hex written out here, the amount limits,
// and the PIN pad left alone without PIN entry.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/money_env.h"
#include "tests/support/gtest_rows.h"

namespace ledro::test::txn {
namespace {

// Larger than the 512 bytes a reversal answer can fill, so even the longest copied answer leaves
// marker bytes behind it to check.
constexpr size_t kDestSize = 600;
constexpr long kAmt = 1234;

std::string PurchaseHex(const std::string& acct, const std::string& pinHex, long amt)
{
    return kTpduHeader + "0200" + "702004C000C01013" + kField2 + "000000" + Amount12(amt) +
           "000123" + "002100" + acct + kPosIdHex + kMchntHex + pinHex +
           "001111"
           "000045"
           "0020" +
           kEightZeroBytes;
}

std::string ReversalHex(const std::string& acct, long amt)
{
    return kTpduHeader + "0400" + "702004C002C00013" + kField2 + "000000" + Amount12(amt) +
           "000123" + "002100" + acct + "3936" + kPosIdHex + kMchntHex +
           "001111"
           "000045"
           "0020" +
           kEightZeroBytes;
}

HostScript Lost()
{
    return HostScript().readRequest().close();
}

// The answer to a confirmed reversal: handed to the caller unchanged.
const std::string kReversalOk = "00" + Unhex("60000000000000000000000410") + "REVERSED-OK";

std::string WithBadMac(std::string answer)
{
    // A '0' becomes '1' and anything else becomes '0', so the byte is sure to change. The answer
    // must not be empty, since back() needs a character.
    answer.back() = answer.back() == '0' ? '1' : '0';
    return answer;
}

// ---------------------------------------------------------------------------
// Outcomes

enum class DestIs { Untouched, Written, Doubtful };

// The scripts are used one per connection: the first answers the purchase, the second the reversal
// that may follow it.
struct Outcome {
    const char* name;
    std::vector<HostScript> scripts;
    bool hostUp;
    // 0 is approved, 1 a purchase undone by a confirmed reversal, 2 a reversal without
    // confirmation, 3 a refusal, and 4 no connection to the host.
    int result;
    int connections;
    int macs;  // GetMac calls: one per message built, one per MAC checked
    DestIs dest;
    std::string written;  // DestIs::Written: the bytes at the start of dest
    const char* logLine;  // a line the log must hold, or nullptr
};

// In MacMismatch the 3 MACs are the purchase built, its answer checked and the reversal built; the
// reversal's own answer adds none. An approval of 20 bytes is too short to be checked, so that row
// counts only 2.
std::vector<Outcome> Outcomes()
{
    // Another length in field 63 must not undo the approval: the result stays 0, and only the
    // expected bill changes, built with nine zero bytes.
    BillAnswerFields other63 = HostFields();
    other63.f63Len = "0046";
    // clang-format off
    return {
        {"Approved", {HostScript::Answer(ApprovedAnswer())}, true, 0, 1, 2, DestIs::Written,
         ExpectedBill("消费"), nullptr},
        {"ApprovedOtherField63Length", {HostScript::Answer(ApprovedAnswer(other63))}, true, 0, 1, 2,
         DestIs::Written, ExpectedBill("消费", std::string(9, '\0')), nullptr},
        {"Refused", {HostScript::Answer("51" + Unhex("600000000000000000000002"))}, true, 3, 1, 1,
         DestIs::Written, "51", nullptr},
        // An approval that does not authenticate, or an answer too short to
        // hold a response code, leaves the outcome unknown: one reversal.
        {"MacMismatch", {HostScript::Answer(WithBadMac(ApprovedAnswer())), HostScript::Answer(kReversalOk)},
         true, 1, 2, 3, DestIs::Written, kReversalOk, nullptr},
        {"MacMismatchThenReversalLost", {HostScript::Answer(WithBadMac(ApprovedAnswer())), Lost()}, true, 2,
         2, 3, DestIs::Doubtful, "", nullptr},
        {"ApprovedTooShortForAMac", {HostScript::Answer("00" + std::string(18, '1')), HostScript::Answer(kReversalOk)},
         true, 1, 2, 2, DestIs::Written, kReversalOk, nullptr},
        {"AnswerOfOneByte", {HostScript::Answer("0"), HostScript::Answer(kReversalOk)}, true, 1, 2, 2,
         DestIs::Written, kReversalOk, "Error respMsgLen < 2"},
        {"ConnectionRefused", {}, false, 4, 0, 1, DestIs::Untouched, "", nullptr},
        {"LostThenReversalConfirmed", {Lost(), HostScript::Answer(kReversalOk)}, true, 1, 2, 2,
         DestIs::Written, kReversalOk, nullptr},
        {"LostThenReversalLost", {Lost(), Lost()}, true, 2, 2, 2, DestIs::Doubtful, "", nullptr},
        {"LostThenReversalRefused", {Lost(), HostScript::Answer("96")}, true, 2, 2, 2,
         DestIs::Doubtful, "", nullptr},
        {"LostThenReversalTooShort", {Lost(), HostScript::Answer("0")}, true, 2, 2, 2,
         DestIs::Doubtful, "", "Error respMsgLen < 2"},
    };
    // clang-format on
}

LEDRO_ROW_PRINTS_ITS_NAME(Outcome)

class PurchaseOutcome : public ::testing::TestWithParam<Outcome> {};

TEST_P(PurchaseOutcome, ResultAndExactlyTheBytesWritten)
{
    const Outcome& c = GetParam();
    TxnEnv env;
    env.term().set("card_face", kCardFace);
    ScriptedHost host(c.scripts);
    if (c.hostUp) env.useHost(host);
    std::string dest(kDestSize, kMarker);
    std::string mmdd = TodayMmdd();

    EXPECT_EQ(env.run(1105, &dest, kAmt), c.result);
    EXPECT_EQ(host.connections(), c.connections);

    switch (c.dest) {
    case DestIs::Untouched: EXPECT_EQ(Hex(dest), Hex(Marked("", kDestSize))); break;
    case DestIs::Written: EXPECT_EQ(Hex(dest), Hex(Marked(c.written, kDestSize))); break;
    case DestIs::Doubtful: {
        auto requests = host.requests();
        ASSERT_EQ(requests.size(), 2u);
        // The trace number of the text is the reversal's field 11.
        std::string reversalTrace = Hex(requests[1].substr(36, 3));
        EXPECT_EQ(reversalTrace, "000123");
        ExpectDoubtful(dest, "123456789012", "消费", reversalTrace, kAmt, mmdd);
        EXPECT_EQ(dest[80], '\0');
        EXPECT_EQ(dest.substr(81), std::string(kDestSize - 81, kMarker));
        break;
    }
    }
    EXPECT_EQ(env.countCalls("GetMac"), c.macs);
    if (c.logLine) EXPECT_TRUE(env.logHas(c.logLine)) << c.logLine;
    EXPECT_TRUE(env.logHas("Txn_1105 start!"));
}

INSTANTIATE_TEST_SUITE_P(Purchase, PurchaseOutcome, ::testing::ValuesIn(Outcomes()),
                         ::ledro::test::ByRowName());

// A reversal answer announced longer than the answer area: at most the 512
// bytes of the area reach the caller.
TEST(PurchaseReversalAnswer, NothingBeyondTheAnswerAreaIsCopied)
{
    TxnEnv env;
    // 2 + 598 = 600 bytes, 88 more than the area holds. The leading "00" still confirms the
    // reversal, so the result is 1.
    std::string longAnswer = "00" + std::string(598, 'r');
    ScriptedHost host({Lost(), HostScript::Answer(longAnswer)});
    env.useHost(host);
    std::string dest(1024, kMarker);

    EXPECT_EQ(env.run(1105, &dest, kAmt), 1);
    EXPECT_EQ(dest.substr(0, 512), longAnswer.substr(0, 512));
    EXPECT_EQ(dest.substr(512), std::string(512, kMarker));
}

// ---------------------------------------------------------------------------
// Messages on the wire

struct Variant {
    const char* name;
    long op;
    const char* acct;
    bool pin;
};

LEDRO_ROW_PRINTS_ITS_NAME(Variant)

class PurchaseMessages : public ::testing::TestWithParam<Variant> {};

// Losing the first answer forces a reversal, so a single run puts both messages on the wire.
TEST_P(PurchaseMessages, PurchaseAndReversalMatchTheHandWrittenBytes)
{
    const Variant& v = GetParam();
    TxnEnv env;
    ScriptedHost host({Lost(), HostScript::Answer(kReversalOk)});
    env.useHost(host);
    std::string dest(kDestSize, kMarker);
    ASSERT_EQ(env.run(v.op, &dest, kAmt), 1);

    std::string purchaseHex = PurchaseHex(v.acct, v.pin ? PinHex() : kNoPinHex, kAmt);
    std::string reversalHex = ReversalHex(v.acct, kAmt);
    // Checks the hand-written text itself, so that a slip in it is not taken for a fault of the
    // library.
    ASSERT_EQ(purchaseHex.size(), 176u);
    ASSERT_EQ(reversalHex.size(), 164u);

    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Hex(requests[0]), Hex(Sealed(purchaseHex)));
    EXPECT_EQ(Hex(requests[1]), Hex(Sealed(reversalHex)));
    EXPECT_EQ(env.countCalls("GetPin_MiWen"), v.pin ? 1 : 0);
    EXPECT_EQ(env.countCalls("GetCard_CsnCarId shown=\"12.34\" -> 0"), 1);
    // One trace number consumed; the reversal reused it.
    EXPECT_EQ(env.recordSeq(), "000124");
}

INSTANTIATE_TEST_SUITE_P(Purchase, PurchaseMessages,
                         ::testing::Values(Variant{"WithPin", 1105, "0001", true},
                                           Variant{"WithoutPin", 71105, "0003", false}),
                         ::ledro::test::ByRowName());

// ---------------------------------------------------------------------------
// Amounts

struct AmountCase {
    long amt;
    const char* shown;  // nullptr: refused before any device call
};

void PrintTo(const AmountCase& c, std::ostream* os)
{
    *os << c.amt;
}

class PurchaseAmount : public ::testing::TestWithParam<AmountCase> {};

TEST_P(PurchaseAmount, ShownOnTheDeviceAndSentAsTwelveDigitsOrRefused)
{
    const AmountCase& c = GetParam();
    TxnEnv env;
    ScriptedHost host({HostScript::Answer("51")});
    env.useHost(host);
    std::string dest(kDestSize, kMarker);
    int result = env.run(71105, &dest, c.amt);

    if (c.shown == nullptr) {
        EXPECT_EQ(result, 3);
        EXPECT_EQ(host.connections(), 0);
        for (const std::string& line : env.calls())
            EXPECT_TRUE(line.rfind("DeviceInit", 0) == 0 || line.rfind("DeviceExit", 0) == 0)
                << line;
        EXPECT_EQ(env.recordSeq(), "000123");
        EXPECT_EQ(dest, std::string(kDestSize, kMarker));
        return;
    }
    EXPECT_EQ(result, 3);
    EXPECT_EQ(env.countCalls(std::string("GetCard_CsnCarId shown=\"") + c.shown + "\""), 1);
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Hex(requests[0].substr(30, 6)), Amount12(c.amt));
}

INSTANTIATE_TEST_SUITE_P(Purchase, PurchaseAmount,
                         ::testing::Values(AmountCase{1, "0.01"}, AmountCase{100, "1.00"},
                                           AmountCase{9999999, "99999.99"},
                                           AmountCase{10000000, nullptr}, AmountCase{0, nullptr},
                                           AmountCase{-1, nullptr}),
                         [](const auto& info) {
                             long a = info.param.amt;
                             // Test names may not hold a minus sign, so -1 becomes "minus1" and
                             // 100 becomes "amt100".
                             return (a < 0 ? "minus" : "amt") + std::to_string(a < 0 ? -a : a);
                         });

// Device failures before the message: 5, nothing sent, dest untouched.
struct DeviceFailure {
    const char* name;
    const char* function;
    int status;
    const char* logLine;
};

LEDRO_ROW_PRINTS_ITS_NAME(DeviceFailure)

class PurchaseDeviceFailure : public ::testing::TestWithParam<DeviceFailure> {};

// The result is 5 whatever status the device gave; the status of a card or PIN failure shows only
// in the log line. Operation 1105 is needed here, since 71105 never asks for a PIN.
TEST_P(PurchaseDeviceFailure, GivesFiveAndSendsNothing)
{
    const DeviceFailure& c = GetParam();
    TxnEnv env;
    env.term().fail(c.function, c.status);
    // An approval stands ready, so a purchase sent in spite of the failure would show up as a
    // connection.
    ScriptedHost host({HostScript::Answer(ApprovedAnswer())});
    env.useHost(host);
    std::string dest(kDestSize, kMarker);

    EXPECT_EQ(env.run(1105, &dest, kAmt), 5);
    EXPECT_EQ(host.connections(), 0);
    EXPECT_EQ(dest, std::string(kDestSize, kMarker));
    EXPECT_TRUE(env.logHas(c.logLine)) << c.logLine;
}

INSTANTIATE_TEST_SUITE_P(
    Purchase, PurchaseDeviceFailure,
    ::testing::Values(DeviceFailure{"Record", "Handle_RWDevice.read", 4, "GetDevInfo error!"},
                      DeviceFailure{"Card", "GetCard_CsnCarId", 9, "GetCard_CsnCarId error res:9"},
                      DeviceFailure{"Pin", "GetPin_MiWen", 7, "GetPin_MiWen error res:7"}),
    ::ledro::test::ByRowName());

}  // namespace
}  // namespace ledro::test::txn
