// What the cash register may hand over: every operation code with a null,
// empty, short or overlong input text and with amounts at and beyond their
// limits, into a 1024-byte result buffer filled with a marker.  Each case
// checks the result number and the exact number of bytes written from the
// start of the buffer (everything after it keeps the marker), whether the
// device was used at all, and how many requests reached the host.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/integration/op_table_env.h"
#include "tests/support/signal_storm.h"
#include "tests/support/gtest_rows.h"

namespace ledro::test::txn {
namespace {

using namespace std::string_literals;

// The input text: none (null pointer) or a text.
struct Src {
    bool null = true;
    std::string text;
    const char* get() const { return null ? nullptr : text.c_str(); }
};
Src Null()
{
    return {};
}
Src T(std::string text)
{
    return {false, std::move(text)};
}
Src Digits(size_t n)
{
    return {false, std::string(n, '1')};
}

enum class Host {
    Approve,              // one exchange, the approved answer of the operation
    LostLost,             // the request and its reversal read, never answered
    LostThenConfirm,      // the request lost, the reversal confirmed
    LostThenLongConfirm,  // the reversal confirmed with a length text of 1024
};

std::vector<HostScript> Scripts(Host host, long op)
{
    HostScript lost = HostScript().readRequest().close();
    switch (host) {
    case Host::LostLost: return {lost, lost};
    case Host::LostThenConfirm: return {lost, HostScript::Answer(kReversalAnswer)};
    case Host::LostThenLongConfirm:
        return {lost, HostScript().readRequest().send("1024" + kReversalAnswer).close()};
    case Host::Approve: break;
    }
    return {HostScript::Answer(ApprovedAnswerFor(op))};
}

struct Row {
    const char* name;
    long op;
    long amt;
    Src src;
    int result;
    size_t written;  // bytes written from the start of dest
    int connections;
    bool noDevice = false;        // refused before any device call but open/close
    const char* shown = nullptr;  // amount text the card read must show
    int grTuihuo = 1;
    Host host = Host::Approve;
};

LEDRO_ROW_PRINTS_ITS_NAME(Row)

constexpr size_t kBill = 149;

std::vector<Row> Rows()
{
    // clang-format off
    return {
        // Purchase amounts: only 1 to 9999999 fen reach the device.
        {"Purchase_Amount0", 1105, 0, Null(), 3, 0, 0, true},
        {"Purchase_AmountMinus1", 1105, -1, Null(), 3, 0, 0, true},
        {"Purchase_AmountLongMin", 1105, LONG_MIN, Null(), 3, 0, 0, true},
        {"Purchase_Amount1", 1105, 1, Null(), 0, kBill, 1, false, "0.01"},
        {"Purchase_Amount9999999", 1105, 9999999, Null(), 0, kBill, 1, false, "99999.99"},
        {"Purchase_Amount10000000", 1105, 10000000, Null(), 3, 0, 0, true},
        {"Purchase_AmountLongMax", 1105, LONG_MAX, Null(), 3, 0, 0, true},
        {"PurchaseNoPin_AmountLongMax", 71105, LONG_MAX, Null(), 3, 0, 0, true},
        {"PurchaseNoPin_OverlongSrcIgnored", 71105, kAmt, Digits(4096), 0, kBill, 1},
        // Doubtful text: 80 characters and its end of text; a confirmed
        // reversal: its 20-byte answer.
        {"Purchase_Doubtful", 1105, kAmt, Null(), 2, 81, 2, false, nullptr, 1, Host::LostLost},
        {"Purchase_Reversed", 1105, kAmt, Null(), 1, 20, 2, false, nullptr, 1, Host::LostThenConfirm},
        // A reversal answer that announces 1024 bytes and brings 20 is no
        // answer: the reversal is not confirmed, the purchase is doubtful.
        {"Purchase_ReversedLongAnswer", 1105, kAmt, Null(), 2, 81, 2, false, nullptr, 1, Host::LostThenLongConfirm},

        // Void and refund: a null text first, then the amount, then the length.
        {"Void_NullSrc", 6105, kAmt, Null(), 6, 0, 0, true},
        {"Void_NullSrcAmount0", 6105, 0, Null(), 6, 0, 0, true},
        {"Void_Amount0", 6105, 0, T(kVoidSrc), 3, 0, 0, true},
        {"Void_AmountMinus1", 6105, -1, T(kVoidSrc), 3, 0, 0, true},
        {"Void_AmountLongMin", 6105, LONG_MIN, T(kVoidSrc), 3, 0, 0, true},
        {"Void_Amount1", 6105, 1, T(kVoidSrc), 0, kBill, 1, false, "0.01"},
        {"Void_Amount9999999", 6105, 9999999, T(kVoidSrc), 0, kBill, 1, false, "99999.99"},
        {"Void_Amount10000000", 6105, 10000000, T(kVoidSrc), 3, 0, 0, true},
        {"Void_AmountLongMax", 6105, LONG_MAX, T(kVoidSrc), 3, 0, 0, true},
        {"Void_EmptySrc", 6105, kAmt, T(""), 6, 0, 0},
        {"Void_Src1", 6105, kAmt, Digits(1), 6, 0, 0},
        {"Void_Src5", 6105, kAmt, Digits(5), 6, 0, 0},
        {"Void_Src7", 6105, kAmt, Digits(7), 6, 0, 0},
        {"Void_Src11", 6105, kAmt, Digits(11), 6, 0, 0},
        {"Void_Src13", 6105, kAmt, Digits(13), 6, 0, 0},
        {"Void_Src31", 6105, kAmt, Digits(31), 6, 0, 0},
        {"Void_Src33", 6105, kAmt, Digits(33), 6, 0, 0},
        {"Void_Src4096", 6105, kAmt, Digits(4096), 6, 0, 0},
        {"VoidNoPin_Src4096", 76105, kAmt, Digits(4096), 6, 0, 0},
        {"Void_Doubtful", 6105, kAmt, T(kVoidSrc), 2, 80, 2, false, nullptr, 1, Host::LostLost},
        {"Void_Reversed", 6105, kAmt, T(kVoidSrc), 2, 80, 2, false, nullptr, 1, Host::LostThenLongConfirm},
        {"Refund_Approved", 6105, kAmt, T(kRefundSrc), 0, kBill, 1},
        {"Refund_NotAllowed", 6105, kAmt, T(kRefundSrc), 3, 3, 0, false, nullptr, 0},
        {"Refund_AmountLongMax", 6105, LONG_MAX, T(kRefundSrc), 3, 0, 0, true},
        {"Refund_Doubtful", 76105, kAmt, T(kRefundSrc), 2, 80, 2, false, nullptr, 1, Host::LostLost},

        // Settlement: 32 characters needed (more are not read); amount ignored.
        {"Settle_NullSrc", 6231, 0, Null(), 6, 0, 0, true},
        {"Settle_EmptySrc", 6231, 0, T(""), 6, 0, 0, true},
        {"Settle_Src1", 6231, 0, Digits(1), 6, 0, 0, true},
        {"Settle_Src31", 6231, 0, Digits(31), 6, 0, 0, true},
        {"Settle_Src32", 6231, 0, T(kSettleSrc), 0, 43, 1},
        {"Settle_Src33", 6231, 0, T(kSettleSrc + "9"s), 0, 43, 1},
        {"Settle_Src4096", 6231, LONG_MIN, Digits(4096), 0, 43, 1},
        {"Settle_NoDigits", 6231, LONG_MAX, T(std::string(32, 'x')), 0, 43, 1},
        {"Settle_NegativeTotal", 6231, 0, T("-00000000001" "0001" "000000000000" "0000"), 3, 0, 0},
        {"Settle_NegativeCount", 6231, 0, T("000000000001" "-001" "000000000000" "0000"), 3, 0, 0},

        // Operations that read neither amount nor text.
        {"SignIn_NullSrcLongMin", 6215, LONG_MIN, Null(), 0, 4, 1},
        {"SignIn_Src4096", 6215, LONG_MAX, Digits(4096), 0, 4, 1},
        {"SignOff_NullSrc", 6225, -1, Null(), 0, 2, 1},
        {"SignOff_Src4096", 6225, LONG_MAX, Digits(4096), 0, 2, 1},
        {"Balance_NullSrcMinus1", 1025, -1, Null(), 0, 25, 1},
        {"BalanceNoPin_Src4096", 71025, LONG_MIN, Digits(4096), 0, 25, 1},
        {"Op1705_Amount0", 1705, 0, Null(), 0, 0, 0},
        {"Op1705_AmountLongMin", 1705, LONG_MIN, Digits(4096), 0, 0, 0},
        {"Op1705_AmountLongMax", 1705, LONG_MAX, T(""), 0, 0, 0},
        {"CardSn_NullSrc", 3000, LONG_MIN, Null(), 0, 11, 0},
        {"Unknown0", 0, LONG_MIN, Null(), 0, 0, 0, true},
        {"Unknown1000", 1000, LONG_MAX, Digits(4096), 0, 0, 0, true},
        {"Unknown9999", 9999, -1, T(""), 0, 0, 0, true},
        {"UnknownMinus1", -1, 0, Null(), 0, 0, 0, true},
        {"UnknownLongMin", LONG_MIN, 0, Null(), 0, 0, 0, true},
    };
    // clang-format on
}

// Each row also runs with the register's signals arriving during the call.
class BadInput : public ::testing::TestWithParam<std::tuple<Row, SignalMode>> {};

TEST_P(BadInput, ResultAndExactBytesWritten)
{
    const Row& row = std::get<0>(GetParam());
    TxnEnv env;
    env.ini.grTuihuo = row.grTuihuo;
    env.ini.timeOut = 2;
    ScriptedHost host(Scripts(row.host, row.op));
    env.useHost(host);
    const std::string recordBefore = env.term().record();

    std::string dest(kDestSize, kFill);
    int result;
    {
        SignalStorm storm(std::get<1>(GetParam()));
        result = env.run(row.op, &dest, row.amt, row.src.get());
    }

    EXPECT_EQ(result, row.result);
    // Bytes 0 .. written-1 all written (no text here holds the marker
    // byte), nothing after them.
    size_t firstUnwritten = dest.find(kFill);
    EXPECT_EQ(firstUnwritten == std::string::npos ? kDestSize : firstUnwritten, row.written)
        << Hex(dest.substr(0, 160));
    EXPECT_EQ(dest.find_first_not_of(kFill, row.written), std::string::npos)
        << "written beyond " << row.written;
    EXPECT_EQ(host.connections(), row.connections);

    if (row.noDevice) {
        EXPECT_EQ(env.calls(), (std::vector<std::string>{"DeviceInit -> 0", "DeviceExit -> 0"}));
        EXPECT_EQ(env.term().record(), recordBefore);
    }
    if (row.shown)
        EXPECT_EQ(env.countCalls("GetCard_CsnCarId shown=\"" + std::string(row.shown) + "\""), 1);
}

INSTANTIATE_TEST_SUITE_P(CallerInput, BadInput,
                         ::testing::Combine(::testing::ValuesIn(Rows()),
                                            ::testing::ValuesIn(kAllSignalModes)),
                         ::ledro::test::ByRowName());

// The texts the void and refund front end writes for its own refusals,
// byte for byte.
TEST(BadInputTexts, RefundNotAllowedWritesFortyAndEndOfText)
{
    TxnEnv env;
    env.ini.grTuihuo = 0;
    env.writeIni();
    std::string dest(kDestSize, kFill);
    EXPECT_EQ(env.run(6105, &dest, kAmt, kRefundSrc), 3);
    EXPECT_EQ(dest.substr(0, 4), "40\0"s + kFill);
    EXPECT_EQ(env.countCalls("GetCard_CsnCarId"), 0);
}

// Settlement refused for a short text has consumed nothing: the record
// still holds its trace number.
TEST(BadInputTexts, ShortSettlementTextConsumesNoTraceNumber)
{
    TxnEnv env;
    std::string dest(kDestSize, kFill);
    EXPECT_EQ(env.run(6231, &dest, 0, "0000000000000000"), 6);
    EXPECT_EQ(env.recordSeq(), kSeq);
}

}  // namespace
}  // namespace ledro::test::txn
