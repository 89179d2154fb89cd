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

struct Row {
    const char* name;
    long op;
    const char* src;
    const char* fail;      // softterm key after "fail.", "" for none
    int status;            // injected status
    int result;
    std::string written;   // bytes expected at the start of dest ("" = untouched)
    int connections;
    const char* seqAfter;  // trace number in the record afterwards
    const char* logLine;   // must be in the log ("" = none required)
    const char* notInLog;  // must not be in the log ("" = no such check)
    const char* notCalled; // device function that must not be called ("" = none)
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
        {"SignIn_RecordRead", 6215, nullptr, "Handle_RWDevice.read", 7, 5, "", 0, kKept, kDevInfoError, "", "DownLoadWorkkey"},
        {"SignIn_RecordWrite", 6215, nullptr, "Handle_RWDevice.write", 8, 5, "", 0, kKept, kDevInfoError, "", "DownLoadWorkkey"},
        {"SignIn_PinKey", 6215, nullptr, "DownLoadWorkkey", 9, 5, kZero4, 1, kKept, "", "", "DownLoadMackey"},
        {"SignIn_MacKey", 6215, nullptr, "DownLoadMackey", 10, 5, kZero4, 1, kKept, "", "", ""},
        {"SignIn_DeviceExit", 6215, nullptr, "DeviceExit", 11, 0, "00\0\0"s, 1, kKept, "", "", ""},

        {"SignOff_RecordRead", 6225, nullptr, "Handle_RWDevice.read", 7, 5, "", 0, kKept, kDevInfoError, "", ""},
        {"SignOff_RecordWrite", 6225, nullptr, "Handle_RWDevice.write", 8, 5, "", 0, kKept, kDevInfoError, "", ""},
        {"SignOff_DeviceExit", 6225, nullptr, "DeviceExit", 12, 0, "00", 1, kAdvanced, "", "", ""},

        {"Balance_RecordRead", 1025, nullptr, "Handle_RWDevice.read", 7, 5, "", 0, kKept, kDevInfoError, "", "GetCard_CsnCarId"},
        {"Balance_RecordWrite", 1025, nullptr, "Handle_RWDevice.write", 8, 5, "", 0, kKept, kDevInfoError, "", "GetCard_CsnCarId"},
        {"Balance_Card", 1025, nullptr, "GetCard_CsnCarId", 13, 5, "", 0, kAdvanced, "GetCard_CsnCarId error res:13", "", "GetPin_MiWen"},
        {"Balance_Pin", 1025, nullptr, "GetPin_MiWen", 14, 5, "", 0, kAdvanced, "GetPin_MiWen error res:14", "", "GetMac"},
        {"Balance_Mac", 1025, nullptr, "GetMac", 15, 0, "00#000000012345#123456789", 1, kAdvanced, "Txn_1025 end!", "", ""},
        {"BalanceNoPin_Card", 71025, nullptr, "GetCard_CsnCarId", -1, 5, "", 0, kAdvanced, "GetCard_CsnCarId error res:-1", "", "GetPin_MiWen"},
        {"BalanceNoPin_PinNeverAsked", 71025, nullptr, "GetPin_MiWen", 14, 0, "00#000000012345#123456789", 1, kAdvanced, "", "GetPin_MiWen error", "GetPin_MiWen"},

        {"Purchase_RecordRead", 1105, nullptr, "Handle_RWDevice.read", 7, 5, "", 0, kKept, kDevInfoError, "", "GetCard_CsnCarId"},
        {"Purchase_RecordWrite", 1105, nullptr, "Handle_RWDevice.write", 8, 5, "", 0, kKept, kDevInfoError, "", "GetCard_CsnCarId"},
        {"Purchase_Card", 1105, nullptr, "GetCard_CsnCarId", 16, 5, "", 0, kAdvanced, "GetCard_CsnCarId error res:16", "", "GetPin_MiWen"},
        {"Purchase_Pin", 1105, nullptr, "GetPin_MiWen", 17, 5, "", 0, kAdvanced, "GetPin_MiWen error res:17", "", "GetMac"},
        // The request goes out with MAC "00000000"; the approved answer
        // then cannot be authenticated, so its outcome is unknown: reversed
        // (the host confirms the reversal), 1 and the reversal's answer.
        {"Purchase_Mac", 1105, nullptr, "GetMac", 18, 1, kReversalAnswer, 2, kAdvanced, "", "", ""},
        {"Purchase_DeviceExit", 1105, nullptr, "DeviceExit", 19, 0, purchaseBill, 1, kAdvanced, "", "", ""},
        {"PurchaseNoPin_PinNeverAsked", 71105, nullptr, "GetPin_MiWen", 17, 0, purchaseBill, 1, kAdvanced, "", "GetPin_MiWen error", "GetPin_MiWen"},

        // Void and refund: the batch number (no log line), card and PIN come
        // before the record is read and advanced.
        {"Void_BatchRead", 6105, kVoidSrc, "Handle_RWDevice.read", 7, 5, "", 0, kKept, "", kDevInfoError, "GetCard_CsnCarId"},
        {"Void_RecordWrite", 6105, kVoidSrc, "Handle_RWDevice.write", 8, 5, kZero2, 0, kKept, kDevInfoError, "", ""},
        {"Void_Card", 6105, kVoidSrc, "GetCard_CsnCarId", 20, 5, "", 0, kKept, "GetCard_CsnCarId error res:20", "", "GetPin_MiWen"},
        {"Void_Pin", 6105, kVoidSrc, "GetPin_MiWen", 21, 5, "", 0, kKept, "GetPin_MiWen error res:21", "Txn_3105 start!", "GetMac"},
        {"Void_Mac", 6105, kVoidSrc, "GetMac", 22, 1, kZero2, 2, kAdvanced, "", "", ""},
        {"VoidNoPin_PinNeverAsked", 76105, kVoidSrc, "GetPin_MiWen", 21, 0, ExpectedBill("撤销"), 1, kAdvanced, "", "GetPin_MiWen error", "GetPin_MiWen"},
        {"Refund_BatchRead", 6105, kRefundSrc, "Handle_RWDevice.read", 7, 5, "", 0, kKept, "", kDevInfoError, "GetCard_CsnCarId"},
        {"Refund_RecordWrite", 6105, kRefundSrc, "Handle_RWDevice.write", 8, 5, kZero2, 0, kKept, kDevInfoError, "", ""},
        {"Refund_Card", 6105, kRefundSrc, "GetCard_CsnCarId", 23, 5, "", 0, kKept, "GetCard_CsnCarId error res:23", "", "GetPin_MiWen"},
        {"Refund_Pin", 6105, kRefundSrc, "GetPin_MiWen", 24, 5, "", 0, kKept, "GetPin_MiWen error res:24", "Txn_5105 start!", "GetMac"},
        {"Refund_Mac", 6105, kRefundSrc, "GetMac", 25, 1, kZero2, 2, kAdvanced, "", "", ""},

        {"Settle_RecordRead", 6231, kSettleSrc, "Handle_RWDevice.read", 7, 5, "", 0, kKept, kDevInfoError, "", ""},
        {"Settle_RecordWrite", 6231, kSettleSrc, "Handle_RWDevice.write", 8, 5, "", 0, kKept, kDevInfoError, "", ""},
        // No MAC on the settlement answer: the zero MAC only affects the request.
        {"Settle_Mac", 6231, kSettleSrc, "GetMac", 26, 0, kSettleText, 1, "000001", "Txn_6231 end!", "", ""},
        {"Settle_DeviceExit", 6231, kSettleSrc, "DeviceExit", 27, 0, kSettleText, 1, "000001", "", "", ""},

        // Operation 1705 never sends and never writes dest.
        {"Op1705_RecordRead", 1705, nullptr, "Handle_RWDevice.read", 7, 5, "", 0, kKept, kDevInfoError, "", "GetCard_CsnCarId"},
        {"Op1705_RecordWrite", 1705, nullptr, "Handle_RWDevice.write", 8, 5, "", 0, kKept, kDevInfoError, "", "GetCard_CsnCarId"},
        {"Op1705_Card", 1705, nullptr, "GetCard_CsnCarId", 28, 5, "", 0, kAdvanced, "GetCard_CsnCarId error res:28", "", "GetPin_MiWen"},
        {"Op1705_Pin", 1705, nullptr, "GetPin_MiWen", 29, 5, "", 0, kAdvanced, "GetPin_MiWen error res:29", "", "GetMac"},
        {"Op1705_Mac", 1705, nullptr, "GetMac", 30, 0, "", 0, kAdvanced, "", "", ""},
        {"Op1705_DeviceExit", 1705, nullptr, "DeviceExit", 31, 0, "", 0, kAdvanced, "", "", ""},

        // Card serial number: the device's status, unchanged.
        {"CardSn_Fails", 3000, nullptr, "GetCardNo", 37, 37, "", 0, kKept, "", "", ""},
        {"CardSn_DeviceExit", 3000, nullptr, "DeviceExit", 5, 0, "SN00000001\0"s, 0, kKept, "", "", ""},
        {"UnknownCode_DeviceExit", 9999, nullptr, "DeviceExit", 5, 0, "", 0, kKept, "", "", ""},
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
    std::string body = record.substr(0, 20);
    for (size_t j = 0; j < 8; ++j)
        EXPECT_EQ(record[20 + j], static_cast<char>(body[j] ^ body[8 + j] ^ (j < 4 ? body[16 + j] : 0)))
            << "check value byte " << j;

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
