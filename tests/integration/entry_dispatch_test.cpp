// The entry point's frame around every operation: banner, device open,
// settings reload, dispatch, device close; what happens for codes it does
// not know, when the device cannot be opened, and for the card serial
// number, whose status goes back unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/money_env.h"
#include "tests/support/gtest_rows.h"

namespace ledro::test::txn {
namespace {

const char kBanner[] = "************ LedroDll begin ... ************";
const char kSettleSrc[] = "000000001000"
                          "0002"
                          "000000000500"
                          "0001";

int Occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class UnknownCode : public ::testing::TestWithParam<long> {};

TEST_P(UnknownCode, OpensAndClosesTheDeviceReloadsSettingsAndWritesNothing)
{
    TxnEnv env;
    env.ini.svrPort = 5555;
    env.writeIni();
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(GetParam(), &dest, 100, kSettleSrc), 0);

    EXPECT_EQ(dest, MarkedBuffer());
    EXPECT_EQ(env.calls(), (std::vector<std::string>{"DeviceInit -> 0", "DeviceExit -> 0"}));
    EXPECT_EQ(*env.ledro().var<int>("gnSvrPort"), 5555);
    EXPECT_TRUE(env.logHas(kBanner));
    EXPECT_EQ(env.recordSeq(), kSeq);
}

INSTANTIATE_TEST_SUITE_P(Entry, UnknownCode, ::testing::Values(0L, 1000L, 9999L, -1L, 7105L));

// With the device unavailable every code, listed or not, returns 5 and
// nothing else happens: no settings load, no operation, no device close.
class DeviceUnavailable : public ::testing::TestWithParam<long> {};

TEST_P(DeviceUnavailable, EveryCodeReturnsFiveAndLoadsNoSettings)
{
    TxnEnv env;
    env.ini.svrPort = 5555;
    env.writeIni();
    env.term().fail("DeviceInit", 5);
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(GetParam(), &dest, 100, kSettleSrc), 5);

    EXPECT_EQ(dest, MarkedBuffer());
    EXPECT_EQ(env.calls(), std::vector<std::string>{"DeviceInit -> 5"});
    EXPECT_EQ(*env.ledro().var<int>("gnSvrPort"), 0);
    EXPECT_TRUE(env.logHas(kBanner));
    EXPECT_TRUE(env.logHas("LedroInit Error nRet[5]"));
    EXPECT_EQ(Hex(env.term().record()), Hex(SoftTerm::Record(kPosId, kSeq, kBatch)));
}

INSTANTIATE_TEST_SUITE_P(Entry, DeviceUnavailable,
                         ::testing::Values(1025L, 71025L, 1105L, 71105L, 6105L, 76105L, 6215L,
                                           6225L, 6231L, 1705L, 3000L, 0L, 9999L));

// Any device open status other than 0 is reported as 5.
TEST(DeviceUnavailable, OtherOpenStatusIsReportedAsFive)
{
    TxnEnv env;
    env.term().fail("DeviceInit", 9);
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(6225, &dest), 5);
    EXPECT_TRUE(env.logHas("LedroInit Error nRet[5]"));
}

// Operation 3000 hands back the device library's own status unchanged.
struct CardSnCase {
    const char* name;
    int status;
    std::string dest;
};
LEDRO_ROW_PRINTS_ITS_NAME(CardSnCase)

class CardSerialNumber : public ::testing::TestWithParam<CardSnCase> {};

TEST_P(CardSerialNumber, ReturnsTheDeviceStatusUnchanged)
{
    const CardSnCase& c = GetParam();
    TxnEnv env;
    env.term().set("card_sn", "CSN0042");
    if (c.status != 0) env.term().fail("GetCardNo", c.status);
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(3000, &dest), c.status);
    EXPECT_EQ(Hex(dest), Hex(Marked(c.dest)));
    EXPECT_EQ(env.countCalls("GetCardNo"), 1);
    EXPECT_EQ(env.countCalls("DeviceExit"), 1);
}

INSTANTIATE_TEST_SUITE_P(Entry, CardSerialNumber,
                         ::testing::Values(CardSnCase{"Read", 0, std::string("CSN0042\0", 8)},
                                           CardSnCase{"DeviceFive", 5, ""},
                                           CardSnCase{"DeviceNine", 9, ""}),
                         ::ledro::test::ByRowName());

// A failing device close does not change the operation's result.
TEST(Entry, FailedDeviceCloseLeavesTheResult)
{
    TxnEnv env;
    env.term().fail("DeviceExit", 3);
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(3000, &dest), 0);
    EXPECT_EQ(env.countCalls("DeviceExit -> 3"), 1);
}

// Each call writes its own banner and closes the device it opened.
TEST(Entry, EveryCallIsFramedByItsOwnBannerOpenAndClose)
{
    TxnEnv env;
    std::string dest = MarkedBuffer();
    env.run(9999, &dest);
    env.run(3000, &dest);
    EXPECT_EQ(Occurrences(env.log(), kBanner), 2);
    EXPECT_EQ(env.calls(),
              (std::vector<std::string>{"DeviceInit -> 0", "DeviceExit -> 0", "DeviceInit -> 0",
                                        "GetCardNo -> 0", "DeviceExit -> 0"}));
}

// ---------------------------------------------------------------------------
// The line that ends every call: operation, result and its name, and what
// went over the wire; never card numbers, PIN blocks, keys or amounts.

struct EndLineCase {
    const char* name;
    long op;
    long amt;
    std::vector<HostScript> scripts;  // empty: nothing listens
    const char* deviceFailure;        // soft-terminal function made to fail, or ""
    int failStatus;
    std::string line;  // the call's last log line ends with it
};
LEDRO_ROW_PRINTS_ITS_NAME(EndLineCase)

std::vector<EndLineCase> EndLineCases()
{
    const HostScript lost = HostScript().readRequest().close();
    const std::string reversalOk = "00"
                                   "000123"
                                   "000000001234";
    // clang-format off
    return {
        {"PurchaseApproved", 1105, 1234, {HostScript::Answer(ApprovedAnswer())}, "", 0,
         "Ledro_Handle end: op=1105 result=0 ERROR_NONE resp=00 trace=000123 ref=R00000000777"},
        {"PurchaseRefused", 1105, 1234, {HostScript::Answer("51")}, "", 0,
         "Ledro_Handle end: op=1105 result=3 ERROR_TXN_ERROR resp=51 trace=000123"},
        // An unreadable code proves nothing: reversed, its bytes escaped.
        {"PurchaseUnreadableCodeReversed", 1105, 1234,
         {HostScript::Answer(std::string("\x01 ", 2)), HostScript::Answer(reversalOk)}, "", 0,
         "Ledro_Handle end: op=1105 result=1 ERROR_TXN_FRRESH resp=\\x01\\x20 trace=000123"},
        {"PurchaseLostThenReversed", 1105, 1234, {lost, HostScript::Answer(reversalOk)}, "", 0,
         "Ledro_Handle end: op=1105 result=1 ERROR_TXN_FRRESH trace=000123"},
        {"PurchaseLostReversalLost", 1105, 1234, {lost, lost}, "", 0,
         "Ledro_Handle end: op=1105 result=2 ERROR_DOUBT_TXN trace=000123"},
        {"PurchaseBadMacReversed", 1105, 1234, {HostScript::Answer(ApprovedAnswer() + "X"), HostScript::Answer(reversalOk)},
         "", 0, "Ledro_Handle end: op=1105 result=1 ERROR_TXN_FRRESH resp=00 trace=000123"},
        {"PurchaseLocalRefusal", 1105, 0, {}, "", 0, "Ledro_Handle end: op=1105 result=3 ERROR_TXN_ERROR"},
        {"PurchaseNotSent", 1105, 1234, {}, "", 0, "Ledro_Handle end: op=1105 result=4 ERROR_NETWORK_ERROR"},
        {"SignOffLost", 6225, 0, {lost}, "", 0, "Ledro_Handle end: op=6225 result=7 ERROR_REPS_REVERROR trace=000123"},
        {"SignOffApproved", 6225, 0, {HostScript::Answer("00")}, "", 0,
         "Ledro_Handle end: op=6225 result=0 ERROR_NONE resp=00 trace=000123"},
        {"UnknownCode", 9999, 0, {}, "", 0, "Ledro_Handle end: op=9999 result=0 ERROR_NONE"},
        {"DeviceUnavailable", 1105, 1234, {}, "DeviceInit", 5, "Ledro_Handle end: op=1105 result=5 ERROR_PINPAND_ERROR"},
        {"CardSnDeviceStatus", 3000, 0, {}, "GetCardNo", 3000, "Ledro_Handle end: op=3000 result=3000 OTHER"},
    };
    // clang-format on
}

class EndLine : public ::testing::TestWithParam<EndLineCase> {};

TEST_P(EndLine, IsTheLastLineOfTheCall)
{
    const EndLineCase& c = GetParam();
    TxnEnv env;
    env.ini.timeOut = 1;
    std::unique_ptr<ScriptedHost> host;
    if (!c.scripts.empty()) {
        host = std::make_unique<ScriptedHost>(c.scripts);
        env.useHost(*host);
    }
    if (*c.deviceFailure) env.term().fail(c.deviceFailure, c.failStatus);
    std::string dest(1024, kMarker);
    env.run(c.op, &dest, c.amt);

    std::string log = env.log();
    while (!log.empty() && log.back() == '\n') log.pop_back();
    std::string last = log.substr(log.rfind('\n') + 1);
    EXPECT_NE(last.find("[LedroDll]"), std::string::npos) << last;
    ASSERT_GE(last.size(), c.line.size());
    EXPECT_EQ(last.substr(last.size() - c.line.size()), c.line) << last;
    EXPECT_EQ(Occurrences(env.log(), "Ledro_Handle end:"), 1);
    // Nothing secret: the card number, the PIN block and the amount.
    EXPECT_EQ(last.find(kCardNo), std::string::npos);
    EXPECT_EQ(last.find(PinHex()), std::string::npos);
    EXPECT_EQ(last.find("1234 "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Entry, EndLine, ::testing::ValuesIn(EndLineCases()),
                         ::ledro::test::ByRowName());

}  // namespace
}  // namespace ledro::test::txn
