// Every device function an operation uses, failing in turn through the soft
// terminal's fail.<Function>=N: the result number, the bytes left in a
// marker-filled result buffer, whether a request reached the host, the
// device record afterwards, the log line with the device's status and the
// device calls that must not follow the failure.
#include <gtest/gtest.h>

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

const std::string kSettleText = "00#000000001234#001#000000000000#000#000045";

const char* kAdvanced = "000124";
const char* kKept = "000123";

// A row names the fields it sets; the others keep these defaults.
struct Row {
    const char* name;
    long op;
    const char* src = nullptr;    // caller's text (void, refund, settlement)
    const char* fail;             // softterm key after "fail."
    int status;                   // injected status
    int result;
    std::string written = "";     // bytes expected at the start of dest ("" = untouched)
    int connections = 0;          // connections the host sees
    const char* seqAfter;         // trace number in the record afterwards
    const char* logLine = "";     // must be in the log ("" = none required)
    const char* notInLog = "";    // must not be in the log ("" = no such check)
    const char* notCalled = "";   // device function that must not be called ("" = none)
};

LEDRO_ROW_PRINTS_ITS_NAME(Row)

const std::string kZero2 = "\0\0"s;
const std::string kZero4 = "\0\0\0\0"s;
const char* kDevInfoError = "GetDevInfo error!";

std::vector<Row> Rows()
{
    const std::string purchaseBill = ExpectedBill("消费");
    return {
        // Sign-in: record read and write-back before the exchange; the keys after it.
        {.name = "SignIn_RecordRead", .op = 6215, .fail = "Handle_RWDevice.read", .status = 7,
         .result = 5, .seqAfter = kKept, .logLine = kDevInfoError, .notCalled = "DownLoadWorkkey"},
        {.name = "SignIn_RecordWrite", .op = 6215, .fail = "Handle_RWDevice.write", .status = 8,
         .result = 5, .seqAfter = kKept, .logLine = kDevInfoError, .notCalled = "DownLoadWorkkey"},
        {.name = "SignIn_PinKey", .op = 6215, .fail = "DownLoadWorkkey", .status = 9,
         .result = 5, .written = kZero4, .connections = 1, .seqAfter = kKept, .notCalled = "DownLoadMackey"},
        {.name = "SignIn_MacKey", .op = 6215, .fail = "DownLoadMackey", .status = 10,
         .result = 5, .written = kZero4, .connections = 1, .seqAfter = kKept},
        {.name = "SignIn_DeviceExit", .op = 6215, .fail = "DeviceExit", .status = 11,
         .result = 0, .written = "00\0\0"s, .connections = 1, .seqAfter = kKept},

        {.name = "SignOff_RecordRead", .op = 6225, .fail = "Handle_RWDevice.read", .status = 7,
         .result = 5, .seqAfter = kKept, .logLine = kDevInfoError},
        {.name = "SignOff_RecordWrite", .op = 6225, .fail = "Handle_RWDevice.write", .status = 8,
         .result = 5, .seqAfter = kKept, .logLine = kDevInfoError},
        {.name = "SignOff_DeviceExit", .op = 6225, .fail = "DeviceExit", .status = 12,
         .result = 0, .written = "00", .connections = 1, .seqAfter = kAdvanced},

        {.name = "Balance_RecordRead", .op = 1025, .fail = "Handle_RWDevice.read", .status = 7,
         .result = 5, .seqAfter = kKept, .logLine = kDevInfoError, .notCalled = "GetCard_CsnCarId"},
        {.name = "Balance_RecordWrite", .op = 1025, .fail = "Handle_RWDevice.write", .status = 8,
         .result = 5, .seqAfter = kKept, .logLine = kDevInfoError, .notCalled = "GetCard_CsnCarId"},
        {.name = "Balance_Card", .op = 1025, .fail = "GetCard_CsnCarId", .status = 13,
         .result = 5, .seqAfter = kAdvanced, .logLine = "GetCard_CsnCarId error res:13",
         .notCalled = "GetPin_MiWen"},
        {.name = "Balance_Pin", .op = 1025, .fail = "GetPin_MiWen", .status = 14,
         .result = 5, .seqAfter = kAdvanced, .logLine = "GetPin_MiWen error res:14", .notCalled = "GetMac"},
        {.name = "Balance_Mac", .op = 1025, .fail = "GetMac", .status = 15,
         .result = 0, .written = "00#000000012345#123456789", .connections = 1, .seqAfter = kAdvanced,
         .logLine = "Txn_1025 end!"},
        {.name = "BalanceNoPin_Card", .op = 71025, .fail = "GetCard_CsnCarId", .status = -1,
         .result = 5, .seqAfter = kAdvanced, .logLine = "GetCard_CsnCarId error res:-1",
         .notCalled = "GetPin_MiWen"},
        {.name = "BalanceNoPin_PinNeverAsked", .op = 71025, .fail = "GetPin_MiWen", .status = 14,
         .result = 0, .written = "00#000000012345#123456789", .connections = 1, .seqAfter = kAdvanced,
         .notInLog = "GetPin_MiWen error", .notCalled = "GetPin_MiWen"},

        {.name = "Purchase_RecordRead", .op = 1105, .fail = "Handle_RWDevice.read", .status = 7,
         .result = 5, .seqAfter = kKept, .logLine = kDevInfoError, .notCalled = "GetCard_CsnCarId"},
        {.name = "Purchase_RecordWrite", .op = 1105, .fail = "Handle_RWDevice.write", .status = 8,
         .result = 5, .seqAfter = kKept, .logLine = kDevInfoError, .notCalled = "GetCard_CsnCarId"},
        {.name = "Purchase_Card", .op = 1105, .fail = "GetCard_CsnCarId", .status = 16,
         .result = 5, .seqAfter = kAdvanced, .logLine = "GetCard_CsnCarId error res:16",
         .notCalled = "GetPin_MiWen"},
        {.name = "Purchase_Pin", .op = 1105, .fail = "GetPin_MiWen", .status = 17,
         .result = 5, .seqAfter = kAdvanced, .logLine = "GetPin_MiWen error res:17", .notCalled = "GetMac"},
        // The request goes out with MAC "00000000"; the approved answer
        // then cannot be authenticated, so its outcome is unknown: reversed
        // (the host confirms the reversal), 1 and the reversal's answer.
        {.name = "Purchase_Mac", .op = 1105, .fail = "GetMac", .status = 18,
         .result = 1, .written = kReversalAnswer, .connections = 2, .seqAfter = kAdvanced},
        {.name = "Purchase_DeviceExit", .op = 1105, .fail = "DeviceExit", .status = 19,
         .result = 0, .written = purchaseBill, .connections = 1, .seqAfter = kAdvanced},
        {.name = "PurchaseNoPin_PinNeverAsked", .op = 71105, .fail = "GetPin_MiWen", .status = 17,
         .result = 0, .written = purchaseBill, .connections = 1, .seqAfter = kAdvanced,
         .notInLog = "GetPin_MiWen error", .notCalled = "GetPin_MiWen"},

        // Void and refund: the batch number (no log line), card and PIN come
        // before the record is read and advanced.
        {.name = "Void_BatchRead", .op = 6105, .src = kVoidSrc, .fail = "Handle_RWDevice.read", .status = 7,
         .result = 5, .seqAfter = kKept, .notInLog = kDevInfoError, .notCalled = "GetCard_CsnCarId"},
        {.name = "Void_RecordWrite", .op = 6105, .src = kVoidSrc, .fail = "Handle_RWDevice.write", .status = 8,
         .result = 5, .written = kZero2, .seqAfter = kKept, .logLine = kDevInfoError},
        {.name = "Void_Card", .op = 6105, .src = kVoidSrc, .fail = "GetCard_CsnCarId", .status = 20,
         .result = 5, .seqAfter = kKept, .logLine = "GetCard_CsnCarId error res:20",
         .notCalled = "GetPin_MiWen"},
        {.name = "Void_Pin", .op = 6105, .src = kVoidSrc, .fail = "GetPin_MiWen", .status = 21,
         .result = 5, .seqAfter = kKept, .logLine = "GetPin_MiWen error res:21",
         .notInLog = "Txn_3105 start!", .notCalled = "GetMac"},
        {.name = "Void_Mac", .op = 6105, .src = kVoidSrc, .fail = "GetMac", .status = 22,
         .result = 1, .written = kZero2, .connections = 2, .seqAfter = kAdvanced},
        {.name = "VoidNoPin_PinNeverAsked", .op = 76105, .src = kVoidSrc, .fail = "GetPin_MiWen", .status = 21,
         .result = 0, .written = ExpectedBill("撤销"), .connections = 1, .seqAfter = kAdvanced,
         .notInLog = "GetPin_MiWen error", .notCalled = "GetPin_MiWen"},
        {.name = "Refund_BatchRead", .op = 6105, .src = kRefundSrc, .fail = "Handle_RWDevice.read", .status = 7,
         .result = 5, .seqAfter = kKept, .notInLog = kDevInfoError, .notCalled = "GetCard_CsnCarId"},
        {.name = "Refund_RecordWrite", .op = 6105, .src = kRefundSrc, .fail = "Handle_RWDevice.write", .status = 8,
         .result = 5, .written = kZero2, .seqAfter = kKept, .logLine = kDevInfoError},
        {.name = "Refund_Card", .op = 6105, .src = kRefundSrc, .fail = "GetCard_CsnCarId", .status = 23,
         .result = 5, .seqAfter = kKept, .logLine = "GetCard_CsnCarId error res:23",
         .notCalled = "GetPin_MiWen"},
        {.name = "Refund_Pin", .op = 6105, .src = kRefundSrc, .fail = "GetPin_MiWen", .status = 24,
         .result = 5, .seqAfter = kKept, .logLine = "GetPin_MiWen error res:24",
         .notInLog = "Txn_5105 start!", .notCalled = "GetMac"},
        {.name = "Refund_Mac", .op = 6105, .src = kRefundSrc, .fail = "GetMac", .status = 25,
         .result = 1, .written = kZero2, .connections = 2, .seqAfter = kAdvanced},

        {.name = "Settle_RecordRead", .op = 6231, .src = kSettleSrc, .fail = "Handle_RWDevice.read", .status = 7,
         .result = 5, .seqAfter = kKept, .logLine = kDevInfoError},
        {.name = "Settle_RecordWrite", .op = 6231, .src = kSettleSrc, .fail = "Handle_RWDevice.write", .status = 8,
         .result = 5, .seqAfter = kKept, .logLine = kDevInfoError},
        // No MAC on the settlement answer: the zero MAC only affects the request.
        {.name = "Settle_Mac", .op = 6231, .src = kSettleSrc, .fail = "GetMac", .status = 26,
         .result = 0, .written = kSettleText, .connections = 1, .seqAfter = "000001",
         .logLine = "Txn_6231 end!"},
        {.name = "Settle_DeviceExit", .op = 6231, .src = kSettleSrc, .fail = "DeviceExit", .status = 27,
         .result = 0, .written = kSettleText, .connections = 1, .seqAfter = "000001"},

        // Operation 1705 never sends and never writes dest.
        {.name = "Op1705_RecordRead", .op = 1705, .fail = "Handle_RWDevice.read", .status = 7,
         .result = 5, .seqAfter = kKept, .logLine = kDevInfoError, .notCalled = "GetCard_CsnCarId"},
        {.name = "Op1705_RecordWrite", .op = 1705, .fail = "Handle_RWDevice.write", .status = 8,
         .result = 5, .seqAfter = kKept, .logLine = kDevInfoError, .notCalled = "GetCard_CsnCarId"},
        {.name = "Op1705_Card", .op = 1705, .fail = "GetCard_CsnCarId", .status = 28,
         .result = 5, .seqAfter = kAdvanced, .logLine = "GetCard_CsnCarId error res:28",
         .notCalled = "GetPin_MiWen"},
        {.name = "Op1705_Pin", .op = 1705, .fail = "GetPin_MiWen", .status = 29,
         .result = 5, .seqAfter = kAdvanced, .logLine = "GetPin_MiWen error res:29", .notCalled = "GetMac"},
        {.name = "Op1705_Mac", .op = 1705, .fail = "GetMac", .status = 30,
         .result = 0, .seqAfter = kAdvanced},
        {.name = "Op1705_DeviceExit", .op = 1705, .fail = "DeviceExit", .status = 31,
         .result = 0, .seqAfter = kAdvanced},

        // Card serial number: the device's status, unchanged.
        {.name = "CardSn_Fails", .op = 3000, .fail = "GetCardNo", .status = 37,
         .result = 37, .seqAfter = kKept},
        {.name = "CardSn_DeviceExit", .op = 3000, .fail = "DeviceExit", .status = 5,
         .result = 0, .written = "SN00000001\0"s, .seqAfter = kKept},
        {.name = "UnknownCode_DeviceExit", .op = 9999, .fail = "DeviceExit", .status = 5,
         .result = 0, .seqAfter = kKept},
    };
}

// Each row also runs with the register's signals arriving during the call.
class DeviceFaults : public ::testing::TestWithParam<std::tuple<Row, SignalMode>> {};

TEST_P(DeviceFaults, ResultDestRequestRecordAndLog)
{
    const Row& row = std::get<0>(GetParam());
    TxnEnv env;
    env.term().set("card_face", kCardFace);
    env.term().fail(row.fail, row.status);
    // The approved answer, then a confirmed reversal for an answer that
    // cannot be trusted.
    ScriptedHost host({HostScript::Answer(ApprovedAnswerFor(row.op)), HostScript::Answer(kReversalAnswer)});
    env.ini.grTuihuo = 1;
    env.useHost(host);

    std::string dest(kDestSize, kFill);
    int result;
    {
        SignalStorm storm(std::get<1>(GetParam()));
        result = env.run(row.op, &dest, kAmt, row.src);
    }

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(Hex(dest.substr(0, row.written.size())), Hex(row.written));
    EXPECT_EQ(dest.find_first_not_of(kFill, row.written.size()), std::string::npos)
        << "written beyond " << row.written.size() << ": " << Hex(dest.substr(0, 160));
    EXPECT_EQ(host.connections(), row.connections);

    // A failing MAC engine leaves zero bytes: every request carries "00000000".
    if (std::string(row.fail) == "GetMac" && row.connections > 0) {
        auto requests = host.requests();
        ASSERT_EQ(requests.size(), static_cast<size_t>(row.connections));
        for (const auto& request : requests) EXPECT_EQ(request.substr(request.size() - 8), "00000000");
    }

    std::string record = env.term().record();
    EXPECT_EQ(record.substr(0, 8), kPosId);
    EXPECT_EQ(record.substr(8, 6), row.seqAfter);
    EXPECT_EQ(Hex(record.substr(20)),
              Hex(SoftTerm::Record(record.substr(0, 8), record.substr(8, 6), record.substr(14, 6)).substr(20)))
        << "check value";

    std::string log = env.log();
    if (*row.logLine) EXPECT_TRUE(env.logHas(row.logLine)) << row.logLine << "\n" << log;
    if (*row.notInLog) EXPECT_FALSE(env.logHas(row.notInLog)) << row.notInLog;

    // The steps after a failed one are not taken; the device is closed.
    if (*row.notCalled)
        EXPECT_EQ(env.countCalls(std::string(row.notCalled) + " "), 0) << row.notCalled;
    auto calls = env.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "DeviceInit -> 0");
    EXPECT_EQ(calls.back(), "DeviceExit -> " + std::to_string(std::string(row.fail) == "DeviceExit" ? row.status : 0));
}

INSTANTIATE_TEST_SUITE_P(EachFunction, DeviceFaults,
                         ::testing::Combine(::testing::ValuesIn(Rows()), ::testing::ValuesIn(kAllSignalModes)),
                         ::ledro::test::ByRowName());

// The device does not open: 5 for every code, whatever the status, and
// nothing else happens: no settings, no operation, no device close.
struct InitRow {
    long op;
    int status;
};

LEDRO_ROW_PRINTS(InitRow, c, c.op << "_" << c.status)

class DeviceInitFails : public ::testing::TestWithParam<std::tuple<InitRow, SignalMode>> {};

TEST_P(DeviceInitFails, FiveAndNothingElse)
{
    const InitRow& row = std::get<0>(GetParam());
    TxnEnv env;
    env.term().fail("DeviceInit", row.status);
    ScriptedHost host({HostScript::Answer(ApprovedAnswerFor(row.op))});
    env.useHost(host);
    const std::string recordBefore = env.term().record();

    std::string dest(kDestSize, kFill);
    const char* src = row.op == 6105 ? kVoidSrc : row.op == 6231 ? kSettleSrc : nullptr;
    int result;
    {
        SignalStorm storm(std::get<1>(GetParam()));
        result = env.run(row.op, &dest, kAmt, src);
    }
    EXPECT_EQ(result, 5);

    EXPECT_EQ(dest, std::string(kDestSize, kFill));
    EXPECT_EQ(host.connections(), 0);
    EXPECT_EQ(env.calls(), std::vector<std::string>{"DeviceInit -> " + std::to_string(row.status)});
    EXPECT_EQ(env.term().record(), recordBefore);
    EXPECT_TRUE(env.logHas("LedroInit Error nRet[5]"));
    EXPECT_FALSE(env.logHas(" start!"));
}

INSTANTIATE_TEST_SUITE_P(EveryCode, DeviceInitFails,
                         ::testing::Combine(::testing::Values(InitRow{6215, 1}, InitRow{6225, 5}, InitRow{1025, 9},
                                                              InitRow{71025, -1}, InitRow{1105, 255}, InitRow{71105, 2},
                                                              InitRow{6105, 3}, InitRow{76105, 4}, InitRow{6231, 6},
                                                              InitRow{1705, 7}, InitRow{3000, 8}, InitRow{0, 100},
                                                              InitRow{9999, -5}),
                                            ::testing::ValuesIn(kAllSignalModes)),
                         [](const ::testing::TestParamInfo<std::tuple<InitRow, SignalMode>>& p) {
                             const InitRow& row = std::get<0>(p.param);
                             return "Code" + std::to_string(row.op) + "_Status" +
                                    (row.status < 0 ? "Minus" + std::to_string(-row.status)
                                                    : std::to_string(row.status)) +
                                    "_" + SignalModeName(std::get<1>(p.param));
                         });

}  // namespace
}  // namespace ledro::test::txn
