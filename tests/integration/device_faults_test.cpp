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

// The dest text of a settlement that goes through, expected by Settle_Mac and Settle_DeviceExit.
// The test compares it as the start of dest and wants kFill in everything after it.
const std::string kSettleText = "00#000000001234#001#000000000000#000#000045";

// Trace numbers as the device record holds them, six digits. kKept is the number before the call
// and kAdvanced the one after a single step, 000123 to 000124, so a row's choice tells whether the
// record was written back before the fault took effect.
const char* kAdvanced = "000124";
const char* kKept = "000123";

// A row names the fields it sets; the others keep these defaults.
struct Row {
    const char* name = nullptr;
    long op = 0;
    const char* src = nullptr;   // caller's text (void, refund, settlement)
    // Handle_RWDevice both reads and writes the record, so its keys carry ".read" or ".write" to
    // fail one direction alone. The test body also compares this text with "GetMac" and
    // "DeviceExit" to choose extra checks, so a renamed key must be changed there too.
    const char* fail = nullptr;  // softterm key after "fail."
    int status = 0;              // injected status
    // What the register gets back, which is mostly not the injected status: a record read failing
    // with 7 gives 5. The card serial number row is the exception, where 37 comes back as 37.
    int result = 0;
    // A std::string and not a C string, because several rows expect zero bytes and the test relies
    // on size() to know where the untouched part begins.
    std::string written = "";        // bytes expected at the start of dest ("" = untouched)
    // 0 means the fault struck before anything was sent; 2 means that the request was followed by
    // a reversal.
    int connections = 0;             // connections the host sees
    // Every row must set this: the test compares a std::string with it, which is undefined for a
    // null pointer.
    const char* seqAfter = nullptr;  // trace number in the record afterwards
    // Empty and not null by default, because the test looks at the first character to decide
    // whether to check. The same holds for the two fields below.
    const char* logLine = "";        // must be in the log ("" = none required)
    const char* notInLog = "";       // must not be in the log ("" = no such check)
    const char* notCalled = "";      // device function that must not be called ("" = none)
};

LEDRO_ROW_PRINTS_ITS_NAME(Row)

// One row with its fields set by name (the columns a row leaves out keep
// the defaults above): R([&](Row& r) { r.name = ...; r.op = ...; }).
template <class SetFields> Row R(SetFields set)
{
    Row r;
    set(r);
    return r;
}

// The s suffix keeps the zero bytes. Built from a plain literal, the string would end at the first
// zero and be empty, and the row would then demand an untouched dest.
const std::string kZero2 = "\0\0"s;
const std::string kZero4 = "\0\0\0\0"s;
// Logged when the record cannot be read or written back. The batch number read of void and refund
// fails without it, so those rows use the same text in notInLog.
const char* kDevInfoError = "GetDevInfo error!";

std::vector<Row> Rows()
{
    // One expected record serves the purchase with and without PIN, and also the one whose device
    // close fails: none of these differences may show in dest.
    const std::string purchaseBill = ExpectedBill("消费");
    // clang-format off
    return {
        // Sign-in: record read and write-back before the exchange; the keys after it.
        R([&](Row& r) { r.name = "SignIn_RecordRead"; r.op = 6215; r.fail = "Handle_RWDevice.read";
            r.status = 7; r.result = 5; r.seqAfter = kKept; r.logLine = kDevInfoError;
            r.notCalled = "DownLoadWorkkey"; }),
        R([&](Row& r) { r.name = "SignIn_RecordWrite"; r.op = 6215;
            // The read has succeeded here and the write-back fails, so the record still holds
            // 000123. No connection is expected, since the write comes before the exchange.
            r.fail = "Handle_RWDevice.write"; r.status = 8; r.result = 5; r.seqAfter = kKept;
            r.logLine = kDevInfoError; r.notCalled = "DownLoadWorkkey"; }),
        R([&](Row& r) { r.name = "SignIn_PinKey"; r.op = 6215; r.fail = "DownLoadWorkkey";
            // The host has already answered when the key download fails. The result is still 5,
            // and dest starts with four zero bytes where a completed sign-in has "00" and two zero
            // bytes.
            r.status = 9; r.result = 5; r.written = kZero4; r.connections = 1; r.seqAfter = kKept;
            r.notCalled = "DownLoadMackey"; }),
        R([&](Row& r) { r.name = "SignIn_MacKey"; r.op = 6215; r.fail = "DownLoadMackey";
            // The first key has gone in by now. The register sees the same result and bytes as
            // when that one fails.
            r.status = 10; r.result = 5; r.written = kZero4; r.connections = 1; r.seqAfter = kKept;
            }),
        R([&](Row& r) { r.name = "SignIn_DeviceExit"; r.op = 6215; r.fail = "DeviceExit";
            // A failing close does not spoil a finished operation: result and dest are those of
            // success. The trace number stays at 000123 because sign-in does not advance it.
            r.status = 11; r.result = 0; r.written = "00\0\0"s; r.connections = 1;
            r.seqAfter = kKept; }),

        R([&](Row& r) { r.name = "SignOff_RecordRead"; r.op = 6225; r.fail = "Handle_RWDevice.read";
            r.status = 7; r.result = 5; r.seqAfter = kKept; r.logLine = kDevInfoError; }),
        R([&](Row& r) { r.name = "SignOff_RecordWrite"; r.op = 6225;
            r.fail = "Handle_RWDevice.write"; r.status = 8; r.result = 5; r.seqAfter = kKept;
            r.logLine = kDevInfoError; }),
        R([&](Row& r) { r.name = "SignOff_DeviceExit"; r.op = 6225; r.fail = "DeviceExit";
            // Unlike sign-in, sign-off uses up a trace number, and it leaves two bytes in dest,
            // not four.
            r.status = 12; r.result = 0; r.written = "00"; r.connections = 1;
            r.seqAfter = kAdvanced; }),

        R([&](Row& r) { r.name = "Balance_RecordRead"; r.op = 1025; r.fail = "Handle_RWDevice.read";
            r.status = 7; r.result = 5; r.seqAfter = kKept; r.logLine = kDevInfoError;
            r.notCalled = "GetCard_CsnCarId"; }),
        R([&](Row& r) { r.name = "Balance_RecordWrite"; r.op = 1025;
            r.fail = "Handle_RWDevice.write"; r.status = 8; r.result = 5; r.seqAfter = kKept;
            r.logLine = kDevInfoError; r.notCalled = "GetCard_CsnCarId"; }),
        R([&](Row& r) { r.name = "Balance_Card"; r.op = 1025; r.fail = "GetCard_CsnCarId";
            // The record was advanced before the card was asked for, so 000124 is used up although
            // no request goes out. Void and refund take these steps in the other order and keep
            // 000123.
            r.status = 13; r.result = 5; r.seqAfter = kAdvanced;
            r.logLine = "GetCard_CsnCarId error res:13"; r.notCalled = "GetPin_MiWen"; }),
        R([&](Row& r) { r.name = "Balance_Pin"; r.op = 1025; r.fail = "GetPin_MiWen"; r.status = 14;
            r.result = 5; r.seqAfter = kAdvanced; r.logLine = "GetPin_MiWen error res:14";
            r.notCalled = "GetMac"; }),
        R([&](Row& r) { r.name = "Balance_Mac"; r.op = 1025; r.fail = "GetMac"; r.status = 15;
            // The balance answer is accepted although the MAC could not be computed, and one
            // connection shows that nothing is reversed. The same fault in a purchase leads to a
            // reversal.
            r.result = 0; r.written = "00#000000012345#123456789"; r.connections = 1;
            r.seqAfter = kAdvanced; r.logLine = "Txn_1025 end!"; }),
        R([&](Row& r) { r.name = "BalanceNoPin_Card"; r.op = 71025; r.fail = "GetCard_CsnCarId";
            // A negative status must reach the log with its sign.
            r.status = -1; r.result = 5; r.seqAfter = kAdvanced;
            r.logLine = "GetCard_CsnCarId error res:-1"; r.notCalled = "GetPin_MiWen"; }),
        R([&](Row& r) { r.name = "BalanceNoPin_PinNeverAsked"; r.op = 71025;
            // The fault is set on a function that this code must not reach. If the PIN were asked
            // for, the call would end with 5 as in Balance_Pin, so 0 and the absent device call
            // together show that it is skipped.
            r.fail = "GetPin_MiWen"; r.status = 14; r.result = 0;
            r.written = "00#000000012345#123456789"; r.connections = 1; r.seqAfter = kAdvanced;
            r.notInLog = "GetPin_MiWen error"; r.notCalled = "GetPin_MiWen"; }),

        R([&](Row& r) { r.name = "Purchase_RecordRead"; r.op = 1105;
            r.fail = "Handle_RWDevice.read"; r.status = 7; r.result = 5; r.seqAfter = kKept;
            r.logLine = kDevInfoError; r.notCalled = "GetCard_CsnCarId"; }),
        R([&](Row& r) { r.name = "Purchase_RecordWrite"; r.op = 1105;
            r.fail = "Handle_RWDevice.write"; r.status = 8; r.result = 5; r.seqAfter = kKept;
            r.logLine = kDevInfoError; r.notCalled = "GetCard_CsnCarId"; }),
        R([&](Row& r) { r.name = "Purchase_Card"; r.op = 1105; r.fail = "GetCard_CsnCarId";
            r.status = 16; r.result = 5; r.seqAfter = kAdvanced;
            r.logLine = "GetCard_CsnCarId error res:16"; r.notCalled = "GetPin_MiWen"; }),
        R([&](Row& r) { r.name = "Purchase_Pin"; r.op = 1105; r.fail = "GetPin_MiWen";
            r.status = 17; r.result = 5; r.seqAfter = kAdvanced;
            r.logLine = "GetPin_MiWen error res:17"; r.notCalled = "GetMac"; }),
        // The request goes out with MAC "00000000"; the approved answer
        // then cannot be authenticated, so its outcome is unknown: reversed
        // (the host confirms the reversal), 1 and the reversal's answer.
        R([&](Row& r) { r.name = "Purchase_Mac"; r.op = 1105; r.fail = "GetMac"; r.status = 18;
            // Two connections but one step of the trace number: the reversal does not advance the
            // record again.
            r.result = 1; r.written = kReversalAnswer; r.connections = 2; r.seqAfter = kAdvanced; }),
        R([&](Row& r) { r.name = "Purchase_DeviceExit"; r.op = 1105; r.fail = "DeviceExit";
            r.status = 19; r.result = 0; r.written = purchaseBill; r.connections = 1;
            r.seqAfter = kAdvanced; }),
        R([&](Row& r) { r.name = "PurchaseNoPin_PinNeverAsked"; r.op = 71105;
            r.fail = "GetPin_MiWen"; r.status = 17; r.result = 0; r.written = purchaseBill;
            r.connections = 1; r.seqAfter = kAdvanced; r.notInLog = "GetPin_MiWen error";
            r.notCalled = "GetPin_MiWen"; }),

        // Void and refund: the batch number (no log line), card and PIN come
        // before the record is read and advanced.
        R([&](Row& r) { r.name = "Void_BatchRead"; r.op = 6105; r.src = kVoidSrc;
            r.fail = "Handle_RWDevice.read"; r.status = 7; r.result = 5; r.seqAfter = kKept;
            r.notInLog = kDevInfoError; r.notCalled = "GetCard_CsnCarId"; }),
        R([&](Row& r) { r.name = "Void_RecordWrite"; r.op = 6105; r.src = kVoidSrc;
            // Batch number, card and PIN have all succeeded, and two zero bytes are already in
            // dest when the write-back fails. The result is 5 with nothing sent, so dest is not
            // untouched in this early failure.
            r.fail = "Handle_RWDevice.write"; r.status = 8; r.result = 5; r.written = kZero2;
            r.seqAfter = kKept; r.logLine = kDevInfoError; }),
        R([&](Row& r) { r.name = "Void_Card"; r.op = 6105; r.src = kVoidSrc;
            r.fail = "GetCard_CsnCarId"; r.status = 20; r.result = 5; r.seqAfter = kKept;
            r.logLine = "GetCard_CsnCarId error res:20"; r.notCalled = "GetPin_MiWen"; }),
        R([&](Row& r) { r.name = "Void_Pin"; r.op = 6105; r.src = kVoidSrc; r.fail = "GetPin_MiWen";
            // The missing start line of Txn_3105 shows that the PIN is taken before the operation
            // proper begins, which is also why the trace number is kept.
            r.status = 21; r.result = 5; r.seqAfter = kKept;
            r.logLine = "GetPin_MiWen error res:21"; r.notInLog = "Txn_3105 start!";
            r.notCalled = "GetMac"; }),
        R([&](Row& r) { r.name = "Void_Mac"; r.op = 6105; r.src = kVoidSrc; r.fail = "GetMac";
            // Reversed like the purchase, with 1 and two connections, but dest starts with two
            // zero bytes and not with the reversal's answer.
            r.status = 22; r.result = 1; r.written = kZero2; r.connections = 2;
            r.seqAfter = kAdvanced; }),
        R([&](Row& r) { r.name = "VoidNoPin_PinNeverAsked"; r.op = 76105; r.src = kVoidSrc;
            r.fail = "GetPin_MiWen"; r.status = 21; r.result = 0; r.written = ExpectedBill("撤销");
            r.connections = 1; r.seqAfter = kAdvanced; r.notInLog = "GetPin_MiWen error";
            r.notCalled = "GetPin_MiWen"; }),
        R([&](Row& r) { r.name = "Refund_BatchRead"; r.op = 6105; r.src = kRefundSrc;
            // Refund shares code 6105 with void; the caller's text alone selects it. The rows
            // therefore mirror those of void, and the log names Txn_5105 where void has Txn_3105.
            r.fail = "Handle_RWDevice.read"; r.status = 7; r.result = 5; r.seqAfter = kKept;
            r.notInLog = kDevInfoError; r.notCalled = "GetCard_CsnCarId"; }),
        R([&](Row& r) { r.name = "Refund_RecordWrite"; r.op = 6105; r.src = kRefundSrc;
            r.fail = "Handle_RWDevice.write"; r.status = 8; r.result = 5; r.written = kZero2;
            r.seqAfter = kKept; r.logLine = kDevInfoError; }),
        R([&](Row& r) { r.name = "Refund_Card"; r.op = 6105; r.src = kRefundSrc;
            r.fail = "GetCard_CsnCarId"; r.status = 23; r.result = 5; r.seqAfter = kKept;
            r.logLine = "GetCard_CsnCarId error res:23"; r.notCalled = "GetPin_MiWen"; }),
        R([&](Row& r) { r.name = "Refund_Pin"; r.op = 6105; r.src = kRefundSrc;
            r.fail = "GetPin_MiWen"; r.status = 24; r.result = 5; r.seqAfter = kKept;
            r.logLine = "GetPin_MiWen error res:24"; r.notInLog = "Txn_5105 start!";
            r.notCalled = "GetMac"; }),
        R([&](Row& r) { r.name = "Refund_Mac"; r.op = 6105; r.src = kRefundSrc; r.fail = "GetMac";
            r.status = 25; r.result = 1; r.written = kZero2; r.connections = 2;
            r.seqAfter = kAdvanced; }),

        R([&](Row& r) { r.name = "Settle_RecordRead"; r.op = 6231; r.src = kSettleSrc;
            r.fail = "Handle_RWDevice.read"; r.status = 7; r.result = 5; r.seqAfter = kKept;
            r.logLine = kDevInfoError; }),
        R([&](Row& r) { r.name = "Settle_RecordWrite"; r.op = 6231; r.src = kSettleSrc;
            r.fail = "Handle_RWDevice.write"; r.status = 8; r.result = 5; r.seqAfter = kKept;
            r.logLine = kDevInfoError; }),
        // No MAC on the settlement answer: the zero MAC only affects the request.
        R([&](Row& r) { r.name = "Settle_Mac"; r.op = 6231; r.src = kSettleSrc; r.fail = "GetMac";
            // A completed settlement restarts the trace number at 000001, whereas the failed
            // record write above leaves 000123.
            r.status = 26; r.result = 0; r.written = kSettleText; r.connections = 1;
            r.seqAfter = "000001"; r.logLine = "Txn_6231 end!"; }),
        R([&](Row& r) { r.name = "Settle_DeviceExit"; r.op = 6231; r.src = kSettleSrc;
            r.fail = "DeviceExit"; r.status = 27; r.result = 0; r.written = kSettleText;
            r.connections = 1; r.seqAfter = "000001"; }),

        // Operation 1705 never sends and never writes dest.
        R([&](Row& r) { r.name = "Op1705_RecordRead"; r.op = 1705; r.fail = "Handle_RWDevice.read";
            r.status = 7; r.result = 5; r.seqAfter = kKept; r.logLine = kDevInfoError;
            r.notCalled = "GetCard_CsnCarId"; }),
        R([&](Row& r) { r.name = "Op1705_RecordWrite"; r.op = 1705;
            r.fail = "Handle_RWDevice.write"; r.status = 8; r.result = 5; r.seqAfter = kKept;
            r.logLine = kDevInfoError; r.notCalled = "GetCard_CsnCarId"; }),
        R([&](Row& r) { r.name = "Op1705_Card"; r.op = 1705; r.fail = "GetCard_CsnCarId";
            r.status = 28; r.result = 5; r.seqAfter = kAdvanced;
            r.logLine = "GetCard_CsnCarId error res:28"; r.notCalled = "GetPin_MiWen"; }),
        R([&](Row& r) { r.name = "Op1705_Pin"; r.op = 1705; r.fail = "GetPin_MiWen"; r.status = 29;
            r.result = 5; r.seqAfter = kAdvanced; r.logLine = "GetPin_MiWen error res:29";
            r.notCalled = "GetMac"; }),
        R([&](Row& r) { r.name = "Op1705_Mac"; r.op = 1705; r.fail = "GetMac"; r.status = 30;
            // With no connection expected, the test's check of the MAC in the requests is skipped
            // for this row; what remains is that the result stays 0.
            r.result = 0; r.seqAfter = kAdvanced; }),
        R([&](Row& r) { r.name = "Op1705_DeviceExit"; r.op = 1705; r.fail = "DeviceExit";
            r.status = 31; r.result = 0; r.seqAfter = kAdvanced; }),

        // Card serial number: the device's status, unchanged.
        R([&](Row& r) { r.name = "CardSn_Fails"; r.op = 3000; r.fail = "GetCardNo"; r.status = 37;
            r.result = 37; r.seqAfter = kKept; }),
        R([&](Row& r) { r.name = "CardSn_DeviceExit"; r.op = 3000; r.fail = "DeviceExit";
            // Eleven bytes are expected: ten characters and the closing zero, which the s suffix
            // keeps in the comparison.
            r.status = 5; r.result = 0; r.written = "SN00000001\0"s; r.seqAfter = kKept; }),
        R([&](Row& r) { r.name = "UnknownCode_DeviceExit"; r.op = 9999; r.fail = "DeviceExit";
            // A code with no operation still opens and closes the device, gives 0 and leaves dest
            // and record as they were.
            r.status = 5; r.result = 0; r.seqAfter = kKept; }),
    };
    // clang-format on
}

// Each row also runs with the register's signals arriving during the call.
class DeviceFaults : public ::testing::TestWithParam<std::tuple<Row, SignalMode>> {};

// Runs one row: the fault is set in the soft terminal, the call is made once against a scripted
// host, and then every trace it left is compared, from result and dest to requests, record, log
// and device calls.
TEST_P(DeviceFaults, ResultDestRequestRecordAndLog)
{
    const Row& row = std::get<0>(GetParam());
    TxnEnv env;
    env.term().set("card_face", kCardFace);
    env.term().fail(row.fail, row.status);
    // The approved answer, then a confirmed reversal for an answer that
    // cannot be trusted.
    ScriptedHost host(
        {HostScript::Answer(ApprovedAnswerFor(row.op)), HostScript::Answer(kReversalAnswer)});
    env.ini.grTuihuo = 1;
    env.useHost(host);

    // Filled with a marker so that bytes the library wrote can be told from bytes it left alone.
    std::string dest(kDestSize, kFill);
    int result;
    {
        // The inner block limits the signals to the call itself; the storm object is gone before
        // the checks start.
        SignalStorm storm(std::get<1>(GetParam()));
        result = env.run(row.op, &dest, kAmt, row.src);
    }

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(Hex(dest.substr(0, row.written.size())), Hex(row.written));
    // The search starts right after the expected bytes. For "00" it starts at index 2, and for a
    // row with nothing written at 0, so there the whole buffer must still be marker.
    EXPECT_EQ(dest.find_first_not_of(kFill, row.written.size()), std::string::npos)
        << "written beyond " << row.written.size() << ": " << Hex(dest.substr(0, 160));
    EXPECT_EQ(host.connections(), row.connections);

    // A failing MAC engine leaves zero bytes: every request carries "00000000".
    if (std::string(row.fail) == "GetMac" && row.connections > 0) {
        auto requests = host.requests();
        // Stops here on a wrong count, since the loop below would pass without a single check on
        // an empty list. Purchase_Mac has two requests to look at, the purchase and its reversal.
        ASSERT_EQ(requests.size(), static_cast<size_t>(row.connections));
        for (const auto& request : requests)
            EXPECT_EQ(request.substr(request.size() - 8), "00000000");
    }

    // Layout of the record as checked here: bytes 0-7 the terminal id, 8-13 the trace number,
    // 14-19 the batch number, and from 20 the check value.
    std::string record = env.term().record();
    EXPECT_EQ(record.substr(0, 8), kPosId);
    EXPECT_EQ(record.substr(8, 6), row.seqAfter);
    // The check value is computed anew from the record's own first 20 bytes. A trace number moved
    // to 000124 with the old check value left behind would fail here.
    EXPECT_EQ(Hex(record.substr(20)),
              Hex(SoftTerm::Record(record.substr(0, 8), record.substr(8, 6), record.substr(14, 6))
                      .substr(20)))
        << "check value";

    std::string log = env.log();
    if (*row.logLine) EXPECT_TRUE(env.logHas(row.logLine)) << row.logLine << "\n" << log;
    if (*row.notInLog) EXPECT_FALSE(env.logHas(row.notInLog)) << row.notInLog;

    // The steps after a failed one are not taken; the device is closed.
    if (*row.notCalled)
        EXPECT_EQ(env.countCalls(std::string(row.notCalled) + " "), 0) << row.notCalled;
    auto calls = env.calls();
    // front() and back() are undefined on an empty list, so the test must stop here if no device
    // call was noted.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "DeviceInit -> 0");
    // The close must come last even after a failed step. It shows 0 unless the close itself is the
    // fault: SignOff_DeviceExit expects "DeviceExit -> 12".
    EXPECT_EQ(calls.back(),
              "DeviceExit -> " +
                  std::to_string(std::string(row.fail) == "DeviceExit" ? row.status : 0));
}

INSTANTIATE_TEST_SUITE_P(EachFunction, DeviceFaults,
                         ::testing::Combine(::testing::ValuesIn(Rows()),
                                            ::testing::ValuesIn(kAllSignalModes)),
                         ::ledro::test::ByRowName());

// The device does not open: 5 for every code, whatever the status, and
// nothing else happens: no settings, no operation, no device close.
struct InitRow {
    // The codes include 0 and 9999, so the result 5 is shown not to depend on the code being a
    // known operation.
    long op;
    int status;
};

LEDRO_ROW_PRINTS(InitRow, c, c.op << "_" << c.status)

class DeviceInitFails : public ::testing::TestWithParam<std::tuple<InitRow, SignalMode>> {};

// The device fails at the first step, so the test compares whole states and not single fields:
// buffer, record and list of device calls must be exactly what a call that went no further leaves.
TEST_P(DeviceInitFails, FiveAndNothingElse)
{
    const InitRow& row = std::get<0>(GetParam());
    TxnEnv env;
    env.term().fail("DeviceInit", row.status);
    ScriptedHost host({HostScript::Answer(ApprovedAnswerFor(row.op))});
    env.useHost(host);
    // Taken before the call, because the record is later compared whole, check value included.
    const std::string recordBefore = env.term().record();

    std::string dest(kDestSize, kFill);
    // Void and settlement get their usual text, so that a 5 cannot be put down to missing input.
    // The other codes pass null.
    const char* src = row.op == 6105 ? kVoidSrc : row.op == 6231 ? kSettleSrc : nullptr;
    int result;
    {
        SignalStorm storm(std::get<1>(GetParam()));
        result = env.run(row.op, &dest, kAmt, src);
    }
    EXPECT_EQ(result, 5);

    EXPECT_EQ(dest, std::string(kDestSize, kFill));
    EXPECT_EQ(host.connections(), 0);
    // Comparing the whole list also rules out a DeviceExit: a device that did not open is not
    // closed.
    EXPECT_EQ(env.calls(), std::vector<std::string>{"DeviceInit -> " + std::to_string(row.status)});
    EXPECT_EQ(env.term().record(), recordBefore);
    // The log carries the library's own 5, not the device's status, whichever status was injected.
    EXPECT_TRUE(env.logHas("LedroInit Error nRet[5]"));
    // The operations' start lines end this way, as in "Txn_3105 start!", so one search covers all
    // codes.
    EXPECT_FALSE(env.logHas(" start!"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(EveryCode, DeviceInitFails,
                         ::testing::Combine(::testing::Values(InitRow{6215, 1}, InitRow{6225, 5}, InitRow{1025, 9},
                                                              InitRow{71025, -1}, InitRow{1105, 255}, InitRow{71105, 2},
                                                              InitRow{6105, 3}, InitRow{76105, 4}, InitRow{6231, 6},
                                                              InitRow{1705, 7}, InitRow{3000, 8}, InitRow{0, 100},
                                                              InitRow{9999, -5}),
                                            ::testing::ValuesIn(kAllSignalModes)),
                         [](const ::testing::TestParamInfo<std::tuple<InitRow, SignalMode>>& p) {
                             const InitRow& row = std::get<0>(p.param);
                             // gtest allows only letters, digits and underscores in these names,
                             // so a minus sign is spelt out: code 71025 with status -1 begins
                             // "Code71025_StatusMinus1_", followed by the signal mode.
                             return "Code" + std::to_string(row.op) + "_Status" +
                                    (row.status < 0 ? "Minus" + std::to_string(-row.status)
                                                    : std::to_string(row.status)) +
                                    "_" + SignalModeName(std::get<1>(p.param));
                         });
// clang-format on

}  // namespace
}  // namespace ledro::test::txn
