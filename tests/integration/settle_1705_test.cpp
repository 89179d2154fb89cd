// Settlement (6231) and operation 1705 through the entry point, the soft
// terminal and a scripted host: the request's trace number and field 60,
// the next batch started after any answer of two or more characters, the
// 43-character result text, the checks of src; and the 1705 request that
// consumes a trace number and never reaches the host.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/txn_env.h"
#include "tests/support/gtest_rows.h"

namespace ledro::test::txn {
namespace {

enum class Host { Refused, Silent, Answer, Raw };

// Four totals of src: amount 1, count 1, amount 2, count 2.
const std::string kSrc = "000000001000"
                         "0002"
                         "000000000500"
                         "0001";
// An answer of 38 characters and the result text made of it.
const std::string kAnswer = "00"
                            "000000001000"
                            "002"
                            "000000000500"
                            "001"
                            "ABCDEF";
const std::string kResult = "00#000000001000#002#000000000500#001#ABCDEF";

struct SettleCase {
    const char* name;
    bool nullSrc;
    std::string src;
    std::string seq, batch;  // record before
    Host host;
    std::string bytes;
    int result;
    std::string dest;
    std::string seqAfter, batchAfter;
    bool sent;
    std::string logLine;
};
LEDRO_ROW_PRINTS_ITS_NAME(SettleCase)

std::string Bytes(const char* p, size_t n)
{
    return std::string(p, n);
}

class Settlement : public ::testing::TestWithParam<SettleCase> {};

TEST_P(Settlement, ResultDestAndBatch)
{
    const SettleCase& c = GetParam();
    TxnEnv env;
    env.term().setRecord(kPosId, c.seq, c.batch);
    std::vector<HostScript> scripts;
    if (c.host == Host::Answer) scripts.push_back(HostScript::Answer(c.bytes));
    if (c.host == Host::Raw) scripts.push_back(HostScript().readRequest().send(c.bytes).close());
    ScriptedHost host(scripts);
    if (c.host != Host::Refused) env.useHost(host);
    env.term().clearCalls();

    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(6231, &dest, 0, c.nullSrc ? nullptr : c.src.c_str()), c.result);
    EXPECT_EQ(Hex(dest), Hex(Marked(c.dest)));
    EXPECT_EQ(env.recordSeq(), c.seqAfter);
    EXPECT_EQ(env.recordBatch(), c.batchAfter);
    EXPECT_EQ(host.connections(), c.sent && c.host != Host::Refused ? 1 : 0);
    EXPECT_TRUE(env.logHas("Txn_6231 start!"));
    if (!c.logLine.empty()) EXPECT_TRUE(env.logHas(c.logLine)) << c.logLine;
    EXPECT_EQ(env.logHas("Txn_6231 end!"), c.result == 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Settle, Settlement,
    ::testing::Values(
        SettleCase{"Approved", false, kSrc, "000317", "000041", Host::Answer, kAnswer, 0, kResult,
                   "000001", "000042", true, ""},
        // A refusal is no error of the settlement: the next batch starts.
        SettleCase{"Refused", false, kSrc, "000317", "000041", Host::Answer, "94" + kAnswer.substr(2),
                   0, "94" + kResult.substr(2), "000001", "000042", true, ""},
        // Zero bytes among the answer characters are copied as they are.
        SettleCase{"ZeroBytesInAnswer", false, kSrc, "000317", "000041", Host::Answer,
                   "00" + Bytes("1\0\0" "000001000" "0\0" "2" "000000000500" "00\0" "AB\0DEF", 36), 0,
                   "00#" + Bytes("1\0\0" "000001000", 12) + "#" + Bytes("0\0" "2", 3) +
                       "#000000000500#" + Bytes("00\0", 3) + "#" + Bytes("AB\0DEF", 6),
                   "000001", "000042", true, ""},
        // Unreceived answer positions are the zeros of the cleared buffer.
        SettleCase{"OnlyTheCode", false, kSrc, "000317", "000041", Host::Answer, "00", 0,
                   "00#" + std::string(12, '\0') + "#" + std::string(3, '\0') + "#" +
                       std::string(12, '\0') + "#" + std::string(3, '\0') + "#" + std::string(6, '\0'),
                   "000001", "000042", true, ""},
        SettleCase{"LastBatch", false, kSrc, "000317", "999999", Host::Answer, kAnswer, 0, kResult,
                   "000001", "000001", true, ""},
        SettleCase{"MinusSignInSrc", false, "-00000001000" "0002" "000000000500" "0001", "000317",
                   "000041", Host::Silent, "", 3, "", "000318", "000041", false, ""},
        SettleCase{"NegativeCountInSrc", false, "000000001000" "0002" "000000000500" "-001", "000317",
                   "000041", Host::Silent, "", 3, "", "000318", "000041", false, ""},
        SettleCase{"NotSent", false, kSrc, "000317", "000041", Host::Refused, "", 4, "", "000318",
                   "000041", false, "connect Error"},
        SettleCase{"NoAnswer", false, kSrc, "000317", "000041", Host::Silent, "", 7, "", "000318",
                   "000041", true, ""},
        // Announced length 1: the first two bytes of the answer buffer.
        SettleCase{"AnnouncedLengthOne", false, kSrc, "000317", "000041", Host::Raw, "0001" "77XYZ", 3,
                   "77", "000318", "000041", true, "Error respMsgLen < 2"},
        // Too short a src is refused before anything is consumed.
        SettleCase{"ShortSrc", false, kSrc.substr(0, 31), "000317", "000041", Host::Silent, "", 6, "",
                   "000317", "000041", false, ""},
        SettleCase{"EmptySrc", false, "", "000317", "000041", Host::Silent, "", 6, "", "000317",
                   "000041", false, ""},
        SettleCase{"NullSrc", true, "", "000317", "000041", Host::Silent, "", 6, "", "000317",
                   "000041", false, ""}),
    ::ledro::test::ByRowName());
// clang-format on

TEST(Settlement, SendsTheTraceAndBatchOfTheRecordAndRecordsTheNextBatch)
{
    TxnEnv env;
    env.term().setRecord(kPosId, "000317", "000041");
    ScriptedHost host({HostScript::Answer(kAnswer), HostScript::Answer("00")});
    env.useHost(host);
    std::string dest = MarkedBuffer();
    ASSERT_EQ(env.run(6231, &dest, 0, kSrc.c_str()), 0);

    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    ASSERT_EQ(r.size(), 84u);
    EXPECT_EQ(Hex(r.substr(21, 3)), "000317");
    // Field 60 after trace (3), terminal id (8), merchant id (12), field 48
    // (18) and field 49 (3); field 63 goes out as 00 03 00.
    EXPECT_EQ(Hex(r.substr(65, 8)), "0011000000412010");
    EXPECT_EQ(Hex(r.substr(73, 3)), "000300");
    EXPECT_EQ(Hex(env.term().record()), Hex(SoftTerm::Record(kPosId, "000001", "000042")));
    EXPECT_NE(("\n" + env.profile()).find("\nBatSeq=42\n"), std::string::npos);

    // The next operation starts the new batch with trace number 000001.
    ASSERT_EQ(env.run(6225, &dest), 0);
    requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Hex(requests[1].substr(21, 3)), "000001");
}

// The totals are checked, not sent: every valid src gives the same field 48.
TEST(Settlement, TotalsDoNotChangeTheRequest)
{
    std::vector<std::string> sent;
    for (const std::string src : {kSrc, std::string("999999999999"
                                                    "9999"
                                                    "000000000000"
                                                    "0000")}) {
        TxnEnv env;
        ScriptedHost host({HostScript::Answer(kAnswer)});
        env.useHost(host);
        std::string dest = MarkedBuffer();
        ASSERT_EQ(env.run(6231, &dest, 0, src.c_str()), 0);
        ASSERT_EQ(host.requests().size(), 1u);
        sent.push_back(host.requests()[0]);
    }
    EXPECT_EQ(Hex(sent[0]), Hex(sent[1]));
    EXPECT_EQ(Hex(sent[0].substr(44, 18)), "0031" + std::string(32, '0'));
}

TEST(Settlement, UnreadableRecordGivesFive)
{
    TxnEnv env;
    env.term().fail("Handle_RWDevice.read", 2);
    ScriptedHost host({});
    env.useHost(host);
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(6231, &dest, 0, kSrc.c_str()), 5);
    EXPECT_EQ(dest, MarkedBuffer());
    EXPECT_EQ(host.connections(), 0);
    EXPECT_TRUE(env.logHas("GetDevInfo error!"));
}

class Op1705 : public ::testing::Test {
  protected:
    Op1705() : host({}) { env.useHost(host); }
    TxnEnv env;
    ScriptedHost host;
};

TEST_F(Op1705, TwoRunsConsumeTwoTraceNumbersAndOpenNoConnection)
{
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(1705, &dest, 1234, "ignored"), 0);
    EXPECT_EQ(env.recordSeq(), "000124");
    EXPECT_EQ(env.run(1705, &dest, 0), 0);
    EXPECT_EQ(env.recordSeq(), "000125");
    EXPECT_EQ(env.recordBatch(), kBatch);
    EXPECT_EQ(host.connections(), 0);
    EXPECT_EQ(dest, MarkedBuffer());
    EXPECT_EQ(env.countCalls("GetMac len=109"), 2);
    EXPECT_FALSE(env.logHas("Txn_1705 start!"));
}

// A negative amount is not checked: formatted into the request as it is.
TEST_F(Op1705, NegativeAmountStillBuildsTheRequest)
{
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(1705, &dest, -5), 0);
    EXPECT_EQ(env.countCalls("GetMac"), 1);
    EXPECT_EQ(host.connections(), 0);
}

struct DeviceStepCase {
    const char* name;
    const char* failing;
    int status;
    std::string logLine;
    std::vector<std::string> notMade;
    std::string seqAfter;
};
LEDRO_ROW_PRINTS_ITS_NAME(DeviceStepCase)

class Op1705DeviceStep : public Op1705, public ::testing::WithParamInterface<DeviceStepCase> {};

TEST_P(Op1705DeviceStep, FailureGivesFiveAndStopsTheLaterSteps)
{
    const DeviceStepCase& c = GetParam();
    env.term().fail(c.failing, c.status);
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(1705, &dest, 100), 5);
    EXPECT_EQ(dest, MarkedBuffer());
    EXPECT_TRUE(env.logHas(c.logLine)) << c.logLine;
    for (const auto& call : c.notMade) EXPECT_EQ(env.countCalls(call), 0) << call;
    EXPECT_EQ(env.recordSeq(), c.seqAfter);
    EXPECT_EQ(host.connections(), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Steps, Op1705DeviceStep,
    ::testing::Values(
        DeviceStepCase{"Record", "Handle_RWDevice.read", 3, "GetDevInfo error!",
                       {"GetCard_CsnCarId", "GetPin_MiWen", "GetMac"}, kSeq},
        DeviceStepCase{"Card", "GetCard_CsnCarId", 9, "GetCard_CsnCarId error res:9",
                       {"GetPin_MiWen", "GetMac"}, "000124"},
        DeviceStepCase{"Pin", "GetPin_MiWen", 4, "GetPin_MiWen error res:4", {"GetMac"}, "000124"}),
    ::ledro::test::ByRowName());
// clang-format on

}  // namespace
}  // namespace ledro::test::txn
