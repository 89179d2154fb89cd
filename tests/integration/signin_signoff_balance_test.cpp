// Sign-in (6215), sign-off (6225) and balance inquiry (1025 / 71025) through
// the entry point, the soft terminal and a scripted host: every result of
// their failure tables with the exact bytes written into a marker-filled
// result buffer, the device calls made and not made, and the device record,
// keys and profile file afterwards.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/txn_env.h"
#include "tests/support/gtest_rows.h"

namespace ledro::test::txn {
namespace {

// How the host behaves for a case.
enum class Host {
    Refused,  // nothing listens: the request does not get out (class 1)
    Silent,   // reads the request and closes: no answer (class 2)
    Answer,   // answers `bytes` framed with its 4-digit length
    Raw       // sends `bytes` as they are (hand-made length text)
};

struct OpCase {
    const char* name;
    long op;
    std::vector<std::pair<std::string, int>> fails;  // soft terminal injections
    std::string record;                              // raw record, "" = default
    Host host;
    std::string bytes;
    int result;
    std::string dest;                  // written at the start of the buffer
    std::vector<std::string> made;     // call-log prefixes that must appear
    std::vector<std::string> notMade;  // call-log prefixes that must not
    std::string logLine;               // "" = none required
    std::string seqAfter;              // trace number in the device afterwards
    std::string batchAfter;            // batch number in the device afterwards
    bool sent = true;                  // the request reached the host
};

LEDRO_ROW_PRINTS_ITS_NAME(OpCase)

std::string Bytes(const char* p, size_t n)
{
    return std::string(p, n);
}

// Sign-in answer pieces.
const std::string kPik = Bytes("\x11\x22\x33\x44\x55\x66\x77\x00", 8);
const std::string kMak = Bytes("\x00\x99\xAA\xBB\xCC\xDD\xEE\xF1", 8);
const std::string kKcv = "KCV1";
std::string SignInAnswer(const std::string& code, const std::string& batch)
{
    return code + batch + kPik + kKcv + kMak + kKcv;
}

std::string DamagedRecord()
{
    std::string r = SoftTerm::Record(kPosId, kSeq, kBatch);
    r[21] ^= 0x01;
    return r;
}

void RunCase(const OpCase& c, TxnEnv* env)
{
    if (!c.record.empty()) env->term().setRawRecord(c.record);
    for (const auto& f : c.fails) env->term().fail(f.first, f.second);

    std::vector<HostScript> scripts;
    if (c.host == Host::Answer) scripts.push_back(HostScript::Answer(c.bytes));
    if (c.host == Host::Raw) scripts.push_back(HostScript().readRequest().send(c.bytes).close());
    ScriptedHost host(scripts);
    if (c.host != Host::Refused) env->useHost(host);

    std::string dest = MarkedBuffer();
    EXPECT_EQ(env->run(c.op, &dest), c.result);
    EXPECT_EQ(Hex(dest), Hex(Marked(c.dest)));

    for (const auto& call : c.made) EXPECT_GE(env->countCalls(call), 1) << call;
    for (const auto& call : c.notMade) EXPECT_EQ(env->countCalls(call), 0) << call;
    if (!c.logLine.empty()) EXPECT_TRUE(env->logHas(c.logLine)) << c.logLine;
    EXPECT_EQ(env->recordSeq(), c.seqAfter);
    EXPECT_EQ(env->recordBatch(), c.batchAfter);
    EXPECT_EQ(host.connections(), c.sent && c.host != Host::Refused ? 1 : 0);
}

class Operation : public ::testing::TestWithParam<OpCase> {};

TEST_P(Operation, ResultDestDeviceCallsAndRecord)
{
    TxnEnv env;
    RunCase(GetParam(), &env);
}

const std::string kZero4(4, '\0');

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    SignIn, Operation,
    ::testing::Values(
        OpCase{"RecordUnreadable", 6215, {{"Handle_RWDevice.read", 3}}, "", Host::Silent, "",
               5, "", {}, {"Handle_RWDevice mode=1", "DownLoadWorkkey"}, "GetDevInfo error!",
               kSeq, kBatch, false},
        OpCase{"NotSent", 6215, {}, "", Host::Refused, "", 4, kZero4, {}, {"DownLoadWorkkey"},
               "connect Error", "000124", kBatch},
        OpCase{"NoAnswer", 6215, {}, "", Host::Silent, "", 7, kZero4, {}, {"DownLoadWorkkey"},
               "", "000124", kBatch},
        OpCase{"Refused97", 6215, {}, "", Host::Answer, "97", 3, std::string("97\0\0", 4), {},
               {"DownLoadWorkkey", "DownLoadMackey"}, "", "000124", kBatch},
        OpCase{"PinKeyNotAccepted", 6215, {{"DownLoadWorkkey", 6}}, "", Host::Answer,
               SignInAnswer("00", "000077"), 5, kZero4, {"DownLoadWorkkey"}, {"DownLoadMackey"}, "",
               kSeq, "000077"},
        OpCase{"MacKeyNotAccepted", 6215, {{"DownLoadMackey", 6}}, "", Host::Answer,
               SignInAnswer("00", "000077"), 5, kZero4, {"DownLoadWorkkey -> 0", "DownLoadMackey"},
               {}, "", kSeq, "000077"},
        OpCase{"Approved", 6215, {}, "", Host::Answer, SignInAnswer("00", "000077"), 0,
               std::string("00\0\0", 4), {"DownLoadWorkkey -> 0", "DownLoadMackey -> 0"}, {}, "",
               kSeq, "000077"},
        // The answer length is not consulted: a length text of 0 with "00"
        // at the start of the buffer still signs in.
        OpCase{"AnnouncedLengthZero", 6215, {}, "", Host::Raw, "0000" + SignInAnswer("00", "000078"),
               0, std::string("00\0\0", 4), {"DownLoadMackey -> 0"}, {}, "", kSeq, "000078"}),
    ::ledro::test::ByRowName());
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    SignOff, Operation,
    ::testing::Values(
        OpCase{"RecordUnreadable", 6225, {{"Handle_RWDevice.read", 3}}, "", Host::Silent, "", 5, "",
               {}, {}, "GetDevInfo error!", kSeq, kBatch, false},
        OpCase{"NotSent", 6225, {}, "", Host::Refused, "", 4, "", {}, {}, "connect Error",
               "000124", kBatch},
        OpCase{"NoAnswer", 6225, {}, "", Host::Silent, "", 7, "", {}, {}, "", "000124", kBatch},
        OpCase{"ShortAnswer", 6225, {}, "", Host::Answer, "0", 3, "", {}, {},
               "Error respMsgLen < 2", "000124", kBatch},
        OpCase{"Refused12", 6225, {}, "", Host::Answer, "12", 3, "12", {}, {}, "", "000124", kBatch},
        OpCase{"Approved", 6225, {}, "", Host::Answer, "00", 0, "00", {},
               {"DownLoadWorkkey", "DownLoadMackey", "GetMac"}, "", "000124", kBatch}),
    ::ledro::test::ByRowName());
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Balance, Operation,
    ::testing::Values(
        // The balance inquiry tests the check value: three reads, refused.
        OpCase{"DamagedRecord", 1025, {}, DamagedRecord(), Host::Silent, "", 5, "",
               {"Handle_RWDevice mode=2"}, {"Handle_RWDevice mode=1", "GetCard_CsnCarId"},
               "GetDevInfo error!", kSeq, kBatch, false},
        OpCase{"CardReadFails", 1025, {{"GetCard_CsnCarId", 8}}, "", Host::Silent, "", 5, "",
               {"GetCard_CsnCarId shown=\"\""}, {"GetPin_MiWen", "GetMac"},
               "GetCard_CsnCarId error res:8", "000124", kBatch, false},
        OpCase{"PinEntryFails", 1025, {{"GetPin_MiWen", 7}}, "", Host::Silent, "", 5, "",
               {"GetPin_MiWen mode=\"1\""}, {"GetMac"}, "GetPin_MiWen error res:7", "000124", kBatch, false},
        OpCase{"NotSent", 1025, {}, "", Host::Refused, "", 4, "", {"GetMac len=63"}, {},
               "connect Error", "000124", kBatch},
        OpCase{"NoAnswer", 1025, {}, "", Host::Silent, "", 7, "", {}, {}, "", "000124", kBatch},
        OpCase{"ShortAnswer", 1025, {}, "", Host::Answer, "0", 3, "", {}, {},
               "Error respMsgLen < 2", "000124", kBatch},
        OpCase{"Refused51", 1025, {}, "", Host::Answer, "51", 3, "51", {}, {},
               "TXN Error respMsg[51]", "000124", kBatch},
        OpCase{"Approved", 1025, {}, "", Host::Answer, "00" "000000012345" "123456789", 0,
               "00#000000012345#123456789", {"GetPin_MiWen mode=\"1\" -> 0"}, {}, "Txn_1025 end!",
               "000124", kBatch},
        // Unreceived positions are zero bytes and format as empty texts.
        OpCase{"OnlyTheCode", 1025, {}, "", Host::Answer, "00", 0,
               "00#" + std::string(12, ' ') + "#" + std::string(9, ' '), {}, {}, "", "000124", kBatch},
        // A zero byte inside the amount ends its text early.
        OpCase{"ZeroByteInAmount", 1025, {}, "", Host::Answer,
               "00" + Bytes("12\0" "456789012", 12) + "ABCDEFGHI", 0,
               "00#" + std::string(10, ' ') + "12#ABCDEFGHI", {}, {}, "", "000124", kBatch},
        OpCase{"WithoutPinApproved", 71025, {}, "", Host::Answer, "00" "000000000100" "CARD00001", 0,
               "00#000000000100#CARD00001", {"GetCard_CsnCarId"}, {"GetPin_MiWen"}, "",
               "000124", kBatch},
        OpCase{"WithoutPinRefused", 71025, {}, "", Host::Answer, "55", 3, "55", {}, {"GetPin_MiWen"},
               "", "000124", kBatch}),
    ::ledro::test::ByRowName());
// clang-format on

TEST(SignIn, LoadsThePinKeyBeforeTheMacKeyAndRecordsTheBatch)
{
    TxnEnv env;
    ScriptedHost host({HostScript::Answer(SignInAnswer("00", "000077"))});
    env.useHost(host);
    std::string dest = MarkedBuffer();
    ASSERT_EQ(env.run(6215, &dest), 0);

    int nPin = env.callIndex("DownLoadWorkkey");
    int nMac = env.callIndex("DownLoadMackey");
    ASSERT_GE(nPin, 0);
    EXPECT_LT(nPin, nMac);
    EXPECT_EQ(env.term().state("pin_key"), Hex(kPik));
    EXPECT_EQ(env.term().state("mac_key"), Hex(kMak));
    EXPECT_EQ(Hex(env.term().record()), Hex(SoftTerm::Record(kPosId, kSeq, "000077")));
    EXPECT_NE(("\n" + env.profile()).find("\nBatSeq=77\n"), std::string::npos);
    EXPECT_EQ(std::string(env.ledro().var<char>("gnBatchId"), 7), std::string("000077\0", 7));
    EXPECT_FALSE(env.logHas("Error respMsgLen < 2"));
}

TEST(SignIn, AnswerOfOnlyCodeAndBatchLoadsTwoZeroKeys)
{
    TxnEnv env;
    ScriptedHost host({HostScript::Answer("00"
                                          "000079")});
    env.useHost(host);
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(6215, &dest), 0);
    EXPECT_EQ(env.term().state("pin_key"), std::string(16, '0'));
    EXPECT_EQ(env.term().state("mac_key"), std::string(16, '0'));
    EXPECT_EQ(env.recordBatch(), "000079");
}

// A batch number that fails the digit test is not stored (record and
// profile unchanged) yet gnBatchId takes it and the keys are loaded.
TEST(SignIn, BatchWithALetterLoadsKeysButChangesNoRecord)
{
    TxnEnv env;
    ScriptedHost host({HostScript::Answer(SignInAnswer("00", "0000A7"))});
    env.useHost(host);
    std::string profileBefore = env.profile();
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(6215, &dest), 0);
    EXPECT_EQ(Hex(dest), Hex(Marked(std::string("00\0\0", 4))));
    // Only GetDevInfo's own advance of the trace number is left.
    EXPECT_EQ(Hex(env.term().record()), Hex(SoftTerm::Record(kPosId, "000124", kBatch)));
    EXPECT_EQ(env.profile(), profileBefore);
    EXPECT_EQ(std::string(env.ledro().var<char>("gnBatchId"), 7), std::string("0000A7\0", 7));
    EXPECT_EQ(env.term().state("pin_key"), Hex(kPik));
    EXPECT_EQ(env.term().state("mac_key"), Hex(kMak));
}

TEST(SignOff, WritesTwoBytesWithoutTerminator)
{
    TxnEnv env;
    ScriptedHost host({HostScript::Answer("00")});
    env.useHost(host);
    std::string dest = "XXXX";
    EXPECT_EQ(env.run(6225, &dest), 0);
    EXPECT_EQ(dest, "00XX");
}

// An operation and a sign-off after it, both reaching the host: the trace
// number each request carries and the record's afterwards.  The sign-in
// gives its trace number back, so the next operation sends it again; a
// sign-off consumes its own.
struct TraceCase {
    const char* name;
    long first;               // operation before the sign-off
    std::string firstAnswer;  // the host's answer to it
    const char* secondTrace;  // trace number of the sign-off's request
    const char* recordAfter;  // trace number in the record afterwards
};
LEDRO_ROW_PRINTS_ITS_NAME(TraceCase)

class TraceThenSignOff : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceThenSignOff, SendsAndStoresTheTraceNumbers)
{
    const TraceCase& c = GetParam();
    TxnEnv env;
    ScriptedHost host({HostScript::Answer(c.firstAnswer), HostScript::Answer("00")});
    env.useHost(host);
    std::string dest = MarkedBuffer();
    ASSERT_EQ(env.run(c.first, &dest), 0);
    ASSERT_EQ(env.run(6225, &dest), 0);

    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Hex(requests[0].substr(21, 3)), "000123");
    EXPECT_EQ(Hex(requests[1].substr(21, 3)), c.secondTrace);
    EXPECT_EQ(env.recordSeq(), c.recordAfter);
}

INSTANTIATE_TEST_SUITE_P(
    TwoOperations, TraceThenSignOff,
    ::testing::Values(TraceCase{"SignInGivesItsTraceNumberBack", 6215, SignInAnswer("00", "000077"),
                                "000123", "000124"},
                      TraceCase{"SignOffConsumesATraceNumber", 6225, "00", "000124", "000125"}),
    ::ledro::test::ByRowName());

// A refused balance inquiry does not set the process-wide error number.
TEST(Balance, RefusalLeavesTheErrorNumberAlone)
{
    TxnEnv env;
    ScriptedHost host({HostScript::Answer("51")});
    env.useHost(host);
    int* pError = env.ledro().var<int>("error_number");
    int before = *pError;
    std::string dest = MarkedBuffer();
    EXPECT_EQ(env.run(1025, &dest), 3);
    EXPECT_EQ(*pError, before);
}

}  // namespace
}  // namespace ledro::test::txn
