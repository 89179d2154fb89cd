// Void and refund through Ledro_Handle against a scripted host: how src is
// classified, every outcome with the exact bytes left in a marker-filled
// result buffer, the four messages against hex written out here, the PIN
// pad left alone without PIN entry, and the amount limits.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/money_env.h"
#include "tests/support/gtest_rows.h"

namespace ledro::test::txn {
namespace {

constexpr size_t kDestSize = 600;
constexpr long kAmt = 1234;
constexpr const char* kPurchaseTrace = "000077";
constexpr const char* kReference = "202607040001";
const std::string kReferenceHex = "323032363037303430303031";    // "202607040001"
const std::string kVoidField37Hex = "303930313032303132313132";  // "090102012112"
const std::string kField60 = "001111"
                             "000045"
                             "0000";

std::string VoidHex(const std::string& acct, const std::string& pinHex)
{
    return kTpduHeader + "0200" + "702004C008C0101B" + kField2 + "250000" + Amount12(kAmt) +
           "000123" + "002100" + acct + kVoidField37Hex + kPosIdHex + kMchntHex + pinHex +
           kField60 +
           "0012"
           "000045"
           "000077" +
           kEightZeroBytes;
}

std::string VoidReversalHex(const std::string& acct)
{
    return kTpduHeader + "0400" + "702004C002C0001B" + kField2 + "200000" + Amount12(kAmt) +
           "000123" + "002100" + acct + "3936" + kPosIdHex + kMchntHex + kField60 +
           "0012"
           "000045"
           "000077" +
           kEightZeroBytes;
}

std::string RefundHex(const std::string& pinHex)
{
    return kTpduHeader + "0200" + "702004C008C0101B" + kField2 + "230000" + Amount12(kAmt) +
           "000123" + "002100" + "0001" + kReferenceHex + kPosIdHex + kMchntHex + pinHex +
           kField60 +
           "0012"
           "000045"
           "000123" +
           kEightZeroBytes;
}

std::string RefundReversalHex()
{
    return kTpduHeader + "0400" + "702004C002C0001B" + kField2 + "230000" + Amount12(kAmt) +
           "000123" + "002100" + "0001" + "3936" + kPosIdHex + kMchntHex + kField60 +
           "0012"
           "000045"
           "000123" +
           kEightZeroBytes;
}

HostScript Lost()
{
    return HostScript().readRequest().close();
}

std::string WithBadMac(std::string answer)
{
    // SealAnswer puts the MAC text last, so changing the final character spoils the MAC but leaves
    // the response code and length as they were. The choice between '0' and '1' guarantees a real
    // change; the answer must not be empty.
    answer.back() = answer.back() == '0' ? '1' : '0';
    return answer;
}

// Built by length because a literal of NUL characters would convert to an empty string.
const std::string kTwoZeros(2, '\0');

// ---------------------------------------------------------------------------
// Outcomes

enum class DestIs { Written, Doubtful };

// One row of the outcome table: what the host does, then the result, the connection count and the
// buffer contents that must follow.
struct Outcome {
    const char* name;
    const char* src;
    // One script for each connection, in order: the first serves the request, the second the
    // reversal.
    std::vector<HostScript> scripts;
    // When false, the profile keeps the unused port chosen by TxnEnv, so connecting fails.
    bool hostUp;
    int result;
    int connections;
    DestIs dest;
    std::string written;  // DestIs::Written: the bytes at the start of dest
    const char* txnName;  // DestIs::Doubtful
    bool badRecord;       // a record that GetBatID reads but GetDevInfo refuses
};

// The rows fix the meaning of the results: 0 approved, 1 undone by a confirmed reversal, 2 still
// in doubt after the reversal, 3 refused, 4 no connection, 5 device record refused.
std::vector<Outcome> Outcomes()
{
    // Response code, then 13 bytes ending in message type 0410, then text that is no MAC. The rows
    // still expect a confirmed reversal, so its answer is judged without a MAC, unlike an
    // approval.
    const std::string kConfirmed = "00" + Unhex("60000000000000000000000410") + "REVERSED-OK";
    // clang-format off
    return {
        {"VoidApproved", kPurchaseTrace, {HostScript::Answer(ApprovedAnswer())}, true, 0, 1,
         DestIs::Written, ExpectedBill("撤销"), nullptr, false},
        {"VoidRefused", kPurchaseTrace, {HostScript::Answer("51" + Unhex("6000000000"))}, true, 3, 1,
         DestIs::Written, "51", nullptr, false},
        // An approval that does not authenticate, or an answer too short to
        // hold a response code, leaves the outcome unknown: one reversal.
        {"VoidMacMismatch", kPurchaseTrace,
         {HostScript::Answer(WithBadMac(ApprovedAnswer())), HostScript::Answer(kConfirmed)}, true, 1, 2,
         DestIs::Written, kTwoZeros, nullptr, false},
        {"VoidMacMismatchThenReversalLost", kPurchaseTrace,
         {HostScript::Answer(WithBadMac(ApprovedAnswer())), Lost()}, true, 2, 2, DestIs::Doubtful, "",
         "撤销", false},
        {"VoidAnswerOfOneByte", kPurchaseTrace, {HostScript::Answer("0"), HostScript::Answer(kConfirmed)},
         true, 1, 2, DestIs::Written, kTwoZeros, nullptr, false},
        {"VoidConnectionRefused", kPurchaseTrace, {}, false, 4, 0, DestIs::Written, kTwoZeros,
         nullptr, false},
        {"VoidRecordRefused", kPurchaseTrace, {}, true, 5, 0, DestIs::Written, kTwoZeros, nullptr,
         true},
        {"VoidLostThenReversalConfirmed", kPurchaseTrace, {Lost(), HostScript::Answer(kConfirmed)},
         true, 1, 2, DestIs::Written, kTwoZeros, nullptr, false},
        {"VoidLostThenReversalLost", kPurchaseTrace, {Lost(), Lost()}, true, 2, 2,
         DestIs::Doubtful, "", "撤销", false},
        {"VoidLostThenReversalRefused", kPurchaseTrace, {Lost(), HostScript::Answer("96")}, true, 2,
         2, DestIs::Doubtful, "", "撤销", false},
        {"VoidLostThenReversalTooShort", kPurchaseTrace, {Lost(), HostScript::Answer("0")}, true, 2,
         2, DestIs::Doubtful, "", "撤销", false},
        {"RefundApproved", kReference, {HostScript::Answer(ApprovedAnswer())}, true, 0, 1,
         DestIs::Written, ExpectedBill("退货"), nullptr, false},
        {"RefundRefused", kReference, {HostScript::Answer("25")}, true, 3, 1, DestIs::Written, "25",
         nullptr, false},
        {"RefundMacMismatch", kReference,
         {HostScript::Answer(WithBadMac(ApprovedAnswer())), HostScript::Answer(kConfirmed)}, true, 1, 2,
         DestIs::Written, kTwoZeros, nullptr, false},
        {"RefundLostThenReversalConfirmed", kReference, {Lost(), HostScript::Answer(kConfirmed)},
         true, 1, 2, DestIs::Written, kTwoZeros, nullptr, false},
        {"RefundLostThenReversalLost", kReference, {Lost(), Lost()}, true, 2, 2, DestIs::Doubtful,
         "", "退货", false},
    };
    // clang-format on
}

LEDRO_ROW_PRINTS_ITS_NAME(Outcome)

class VoidRefundOutcome : public ::testing::TestWithParam<Outcome> {};

// Runs each row through operation 6105 and compares the whole buffer, so both missing and surplus
// bytes fail.
TEST_P(VoidRefundOutcome, ResultAndExactlyTheBytesWritten)
{
    const Outcome& c = GetParam();
    TxnEnv env;
    env.term().set("card_face", kCardFace);
    // The letter in the terminal number is what makes the record unacceptable; sequence and batch
    // stay valid.
    if (c.badRecord) env.term().setRecord("1234567A", kSeq, kBatch);
    ScriptedHost host(c.scripts);
    if (c.hostUp) env.useHost(host);
    std::string dest(kDestSize, kMarker);
    std::string mmdd = TodayMmdd();

    EXPECT_EQ(env.run(6105, &dest, kAmt, c.src), c.result);
    EXPECT_EQ(host.connections(), c.connections);

    if (c.dest == DestIs::Written) {
        // For a two-byte code such as "51" this also demands that the other 598 bytes still hold
        // the marker.
        EXPECT_EQ(Hex(dest), Hex(Marked(c.written, kDestSize)));
    } else {
        auto requests = host.requests();
        // Stops here if the reversal was not sent, because the next step indexes the second
        // request.
        ASSERT_EQ(requests.size(), 2u);
        // The text carries the trace number of the cancelling message (and
        // its reversal), not that of the purchase cancelled.
        std::string reversalTrace = Hex(requests[1].substr(36, 3));
        // Bytes 36 to 38 follow header (11), type (2), bitmap (8), field 2 (6), processing code
        // (3) and amount (6).
        EXPECT_EQ(reversalTrace, "000123");
        ExpectDoubtful(dest, "123456789012", c.txnName, reversalTrace, kAmt, mmdd);
        // The text for a doubtful outcome takes up the first 80 bytes; nothing may be written
        // after them.
        EXPECT_EQ(dest.substr(80), std::string(kDestSize - 80, kMarker));
    }
    // The number advances once, from 000123 to 000124, even when a reversal was sent too, because
    // the reversal reuses the request's number. Rows without a host or with a bad record leave it
    // unchecked.
    if (c.hostUp && !c.badRecord) EXPECT_EQ(env.recordSeq(), "000124");
}

INSTANTIATE_TEST_SUITE_P(VoidRefund, VoidRefundOutcome, ::testing::ValuesIn(Outcomes()),
                         ::ledro::test::ByRowName());

// ---------------------------------------------------------------------------
// What src selects

enum class Path { Void, Refund, RefundOff, Bad };

struct SrcCase {
    const char* name;
    const char* src;  // nullptr: no text at all
    // Profile switch for refunds. With 0 a twelve-character src is refused, while voids go on
    // working.
    int grTuihuo;
    Path path;
};

LEDRO_ROW_PRINTS_ITS_NAME(SrcCase)

class VoidRefundSrc : public ::testing::TestWithParam<SrcCase> {};

// The host would answer "51" to whatever reaches it, so result 3 with "51" proves a request was
// sent, and its processing code tells void from refund.
TEST_P(VoidRefundSrc, LengthSelectsVoidRefundOrRefusal)
{
    const SrcCase& c = GetParam();
    TxnEnv env;
    env.ini.grTuihuo = c.grTuihuo;
    ScriptedHost host({HostScript::Answer("51")});
    env.useHost(host);
    std::string dest(kDestSize, kMarker);
    int result = env.run(6105, &dest, kAmt, c.src);
    auto requests = host.requests();

    switch (c.path) {
    case Path::Void:
    case Path::Refund:
        EXPECT_EQ(result, 3);
        EXPECT_EQ(Hex(dest), Hex(Marked("51", kDestSize)));
        ASSERT_EQ(requests.size(), 1u);
        // Bytes 27 to 29 hold the processing code.
        EXPECT_EQ(Hex(requests[0].substr(27, 3)), c.path == Path::Void ? "250000" : "230000");
        break;
    case Path::RefundOff:
        EXPECT_EQ(result, 3);
        // Result 3 is the same as for a refusal by the host, but the code "40" is set locally and
        // is followed by a NUL, while a host's code leaves the third byte alone. The explicit
        // length 3 keeps that NUL in the string.
        EXPECT_EQ(Hex(dest), Hex(Marked(std::string("40\0", 3), kDestSize)));
        break;
    case Path::Bad:
        // A src of the wrong length has its own result, and the buffer is not touched at all.
        EXPECT_EQ(result, 6);
        EXPECT_EQ(dest, std::string(kDestSize, kMarker));
        break;
    }
    if (c.path == Path::RefundOff || c.path == Path::Bad) {
        // A local refusal must cost nothing: no connection, no card read and no sequence number
        // used up.
        EXPECT_EQ(host.connections(), 0);
        EXPECT_EQ(env.countCalls("GetCard_CsnCarId"), 0);
        EXPECT_EQ(env.recordSeq(), "000123");
        // The batch number is read first, except without any text.
        EXPECT_EQ(env.countCalls("Handle_RWDevice mode=2"), c.src ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    VoidRefund, VoidRefundSrc,
    ::testing::Values(SrcCase{"Six", "000077", 1, Path::Void},
                      SrcCase{"SixRefundsOff", "000077", 0, Path::Void},
                      SrcCase{"Twelve", kReference, 1, Path::Refund},
                      SrcCase{"TwelveRefundsOff", kReference, 0, Path::RefundOff},
                      SrcCase{"Five", "00007", 1, Path::Bad},
                      SrcCase{"Seven", "0000777", 1, Path::Bad},
                      SrcCase{"Eleven", "20260704000", 1, Path::Bad},
                      SrcCase{"Thirteen", "2026070400011", 1, Path::Bad},
                      SrcCase{"Empty", "", 1, Path::Bad}, SrcCase{"Null", nullptr, 1, Path::Bad}),
    ::ledro::test::ByRowName());

// ---------------------------------------------------------------------------
// Messages on the wire

enum class Kind { Void, Refund };

struct Variant {
    const char* name;
    long op;
    Kind kind;
    // Expected account code of a void and its reversal; the refund builders ignore it and use
    // 0001.
    const char* acct;
    bool pin;
};

LEDRO_ROW_PRINTS_ITS_NAME(Variant)

class VoidRefundMessages : public ::testing::TestWithParam<Variant> {};

// Losing the first answer makes a single run produce both the request and its reversal, so each is
// compared byte for byte with the hand-written text.
TEST_P(VoidRefundMessages, RequestAndReversalMatchTheHandWrittenBytes)
{
    const Variant& v = GetParam();
    TxnEnv env;
    // The bare two characters "00" are enough to confirm a reversal.
    ScriptedHost host({Lost(), HostScript::Answer("00")});
    env.useHost(host);
    std::string dest(kDestSize, kMarker);
    ASSERT_EQ(env.run(v.op, &dest, kAmt, v.kind == Kind::Void ? kPurchaseTrace : kReference), 1);
    EXPECT_EQ(Hex(dest), Hex(Marked(kTwoZeros, kDestSize)));

    std::string pinHex = v.pin ? PinHex() : kNoPinHex;
    std::string requestHex = v.kind == Kind::Void ? VoidHex(v.acct, pinHex) : RefundHex(pinHex);
    std::string reversalHex = v.kind == Kind::Void ? VoidReversalHex(v.acct) : RefundReversalHex();
    // Guards the expected texts themselves: 216 hex digits are 108 bytes and 180 are 90, so a slip
    // in a shared constant shows here first.
    ASSERT_EQ(requestHex.size(), 216u);
    ASSERT_EQ(reversalHex.size(), 180u);

    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Hex(requests[0]), Hex(Sealed(requestHex)));
    EXPECT_EQ(Hex(requests[1]), Hex(Sealed(reversalHex)));
    // Without PIN entry the pad must not be called at all, and with it only once for request and
    // reversal together.
    EXPECT_EQ(env.countCalls("GetPin_MiWen"), v.pin ? 1 : 0);
    // The amount is in hundredths: 1234 is shown as 12.34. One card read serves both messages.
    EXPECT_EQ(env.countCalls("GetCard_CsnCarId shown=\"12.34\" -> 0"), 1);
    EXPECT_EQ(env.recordSeq(), "000124");
}

INSTANTIATE_TEST_SUITE_P(
    VoidRefund, VoidRefundMessages,
    ::testing::Values(Variant{"VoidWithPin", 6105, Kind::Void, "0001", true},
                      Variant{"VoidWithoutPin", 76105, Kind::Void, "0003", false},
                      Variant{"RefundWithPin", 6105, Kind::Refund, "0001", true},
                      Variant{"RefundWithoutPin", 76105, Kind::Refund, "0001", false}),
    ::ledro::test::ByRowName());

// ---------------------------------------------------------------------------
// Amounts and front-end device failures

struct FrontCase {
    const char* name;
    long amt;
    const char* failFunction;  // or nullptr
    int result;
    const char* shown;  // amount text shown on the card read, or nullptr
};

LEDRO_ROW_PRINTS_ITS_NAME(FrontCase)

class VoidRefundFront : public ::testing::TestWithParam<FrontCase> {};

TEST_P(VoidRefundFront, AmountsAndDeviceFailures)
{
    const FrontCase& c = GetParam();
    TxnEnv env;
    if (c.failFunction) env.term().fail(c.failFunction, 6);
    ScriptedHost host({HostScript::Answer("51")});
    env.useHost(host);
    std::string dest(kDestSize, kMarker);

    EXPECT_EQ(env.run(76105, &dest, c.amt, kPurchaseTrace), c.result);
    if (c.shown) {
        EXPECT_EQ(env.countCalls(std::string("GetCard_CsnCarId shown=\"") + c.shown + "\" -> 0"),
                  1);
        auto requests = host.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(Hex(requests[0].substr(30, 6)), Amount12(c.amt));
        return;
    }
    EXPECT_EQ(host.connections(), 0);
    EXPECT_EQ(dest, std::string(kDestSize, kMarker));
    if (!c.failFunction) {
        // Refused before any device call beyond open and close.
        for (const std::string& line : env.calls())
            EXPECT_TRUE(line.rfind("DeviceInit", 0) == 0 || line.rfind("DeviceExit", 0) == 0)
                << line;
    }
}

// Accepted amounts run from 1 to 9999999, shown as 0.01 and 99999.99; zero and 10000000 are the
// nearest values outside.
INSTANTIATE_TEST_SUITE_P(
    VoidRefund, VoidRefundFront,
    ::testing::Values(FrontCase{"AmountOne", 1, nullptr, 3, "0.01"},
                      FrontCase{"AmountMax", 9999999, nullptr, 3, "99999.99"},
                      FrontCase{"AmountAboveMax", 10000000, nullptr, 3, nullptr},
                      FrontCase{"AmountZero", 0, nullptr, 3, nullptr},
                      FrontCase{"BatchReadFails", kAmt, "Handle_RWDevice.read", 5, nullptr},
                      FrontCase{"CardReadFails", kAmt, "GetCard_CsnCarId", 5, nullptr}),
    ::ledro::test::ByRowName());

}  // namespace
}  // namespace ledro::test::txn
