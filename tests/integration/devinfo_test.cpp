// The device identity record kept by the terminal, through the library's
// exported record functions and the soft terminal: trace number advance and
// wrap, check value, re-reads of a damaged record, digit tests, the batch
// number recorded in the profile file, and the single-value accessors.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/integration/txn_env.h"
#include "tests/support/gtest_rows.h"

namespace ledro::test::txn {
namespace {

using RecordFn = int(unsigned char*, unsigned char*, unsigned char*, int);
using SetRecordFn = int(unsigned char*, unsigned char*, unsigned char*);
using CheckFn = int(int, char*, char*);
using OneFn = int(unsigned char*);

unsigned char* U(std::string& s)
{
    return reinterpret_cast<unsigned char*>(s.data());
}

// Caller buffers of 9, 7 and 7 bytes filled with the marker.
struct Outputs {
    // One byte longer than the eight-character value, so a terminator or overrun would replace the
    // marker in the last byte. The two buffers below do the same for six characters.
    std::string posId = MarkedBuffer(9);
    std::string seq = MarkedBuffer(7);
    std::string batch = MarkedBuffer(7);
};

class DevInfo : public ::testing::Test {
  protected:
    int getDevInfo(Outputs* out, int bCheck)
    {
        env.term().clearCalls();
        return env.ledro().fn<RecordFn>("_Z10GetDevInfoPhS_S_i")(U(out->posId), U(out->seq),
                                                                 U(out->batch), bCheck);
    }
    // Takes the texts by value because the library wants non-const pointers; the caller's strings
    // cannot be changed by the call.
    int setDevInfo(std::string posId, std::string seq, std::string batch)
    {
        env.term().clearCalls();
        return env.ledro().fn<SetRecordFn>("_Z10SetDevInfoPhS_S_")(U(posId), U(seq), U(batch));
    }
    int one(const char* symbol, std::string* text)
    {
        env.term().clearCalls();
        return env.ledro().fn<OneFn>(symbol)(U(*text));
    }
    // Mode 2 is the read and mode 1 the write of the whole record.
    int reads() const { return env.countCalls("Handle_RWDevice mode=2 "); }
    int writes() const { return env.countCalls("Handle_RWDevice mode=1 "); }
    bool profileHas(const std::string& line) const
    {
        // Matches a whole line by putting a newline on both sides. Without this, "Seq=0" would
        // also be found inside "PosSeq=000001", and "BatSeq=1" inside "BatSeq=12". The newline
        // added in front lets the very first line match too.
        return ("\n" + env.profile()).find("\n" + line + "\n") != std::string::npos;
    }

    // Built anew for each test, since gtest makes a fresh fixture object per test. Passes of a
    // loop inside one test share it, so those set the record again.
    TxnEnv env;
};

// The caller gets the trace number as read; the device already holds the
// next one, with a matching check value.
struct AdvanceCase {
    const char* name;
    std::string seq;
    std::string next;
};
LEDRO_ROW_PRINTS_ITS_NAME(AdvanceCase)

class DevInfoAdvance : public DevInfo, public ::testing::WithParamInterface<AdvanceCase> {};

TEST_P(DevInfoAdvance, HandsOutTheNumberReadAndStoresTheNext)
{
    const AdvanceCase& c = GetParam();
    // The record carries a matching check value here, so both settings must give the same result
    // with a single read.
    for (int bCheck : {1, 0}) {
        SCOPED_TRACE(bCheck);
        // Needed in each pass: the one before left the next number in the record.
        env.term().setRecord("87654321", c.seq, "000045");
        Outputs out;
        ASSERT_EQ(getDevInfo(&out, bCheck), 0);
        // Exactly 8, 6 and 6 characters, nothing after them.
        EXPECT_EQ(out.posId, "87654321" + std::string(1, kMarker));
        // The caller gets the field as stored, blanks included: for "12    " it sees those six
        // characters, although the number stored next is 000013.
        EXPECT_EQ(out.seq, c.seq + std::string(1, kMarker));
        EXPECT_EQ(out.batch, "000045" + std::string(1, kMarker));
        // Compares all 28 bytes, so the new trace number and the check value recomputed for it are
        // both covered.
        EXPECT_EQ(Hex(env.term().record()), Hex(SoftTerm::Record("87654321", c.next, "000045")));
        EXPECT_EQ(reads(), 1);
        EXPECT_EQ(writes(), 1);
    }
}

// After 999999 the number goes on at 000001, so 000000 is never stored as a next value. Blanks
// after the digits are accepted and an all-blank field counts as zero, giving 000001; a blank in
// front is refused, see LeadingBlankInTrace.
INSTANTIATE_TEST_SUITE_P(Record, DevInfoAdvance,
                         ::testing::Values(AdvanceCase{"Ordinary", "000123", "000124"},
                                           AdvanceCase{"Last", "999999", "000001"},
                                           AdvanceCase{"Zero", "000000", "000001"},
                                           AdvanceCase{"Spaces", "      ", "000001"},
                                           AdvanceCase{"TrailingSpaces", "12    ", "000013"},
                                           AdvanceCase{"BeforeLast", "999998", "999999"}),
                         ::ledro::test::ByRowName());

// A damaged check value: with the check the record is read three times and
// refused; without it, read once, accepted and stored back repaired.
TEST_F(DevInfo, DamagedCheckValueIsReadThreeTimesWithCheckAndRepairedWithout)
{
    std::string damaged = SoftTerm::Record("12345678", "000123", "000045");
    // Bytes 20 to 27 hold the check value. Changing only the last one keeps the 20 body bytes
    // valid digits, so nothing but the check can fail.
    damaged[27] ^= 0x01;
    env.term().setRawRecord(damaged);

    Outputs out;
    EXPECT_EQ(getDevInfo(&out, 1), 1);
    EXPECT_EQ(reads(), 3);
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(out.seq, MarkedBuffer(7));
    EXPECT_EQ(Hex(env.term().record()), Hex(damaged));

    // Works on the same damaged record, which is still there because the refused call wrote
    // nothing.
    EXPECT_EQ(getDevInfo(&out, 0), 0);
    EXPECT_EQ(reads(), 1);
    EXPECT_EQ(out.seq, "000123" + std::string(1, kMarker));
    EXPECT_EQ(Hex(env.term().record()), Hex(SoftTerm::Record("12345678", "000124", "000045")));
}

// Failures that end GetDevInfo with 1 and leave the record as it is.
struct RefusedCase {
    const char* name;
    std::string record;   // raw 28 bytes
    const char* failKey;  // soft terminal injection, or nullptr
    // It is 1 in all rows: only a wrong check value leads to further reads, not a failed digit
    // test or device call.
    int expectedReads;
};
LEDRO_ROW_PRINTS_ITS_NAME(RefusedCase)

class DevInfoRefused : public DevInfo, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(DevInfoRefused, ReturnsOneAndWritesNothing)
{
    const RefusedCase& c = GetParam();
    for (int bCheck : {1, 0}) {
        SCOPED_TRACE(bCheck);
        env.term().setRawRecord(c.record);
        if (c.failKey) env.term().fail(c.failKey, 4);
        Outputs out;
        EXPECT_EQ(getDevInfo(&out, bCheck), 1);
        EXPECT_EQ(reads(), c.expectedReads);
        // Holds for WriteFails too, where the values read were good: the outputs are filled only
        // once the next number has been stored.
        EXPECT_EQ(out.posId, MarkedBuffer(9));
        EXPECT_EQ(out.seq, MarkedBuffer(7));
        EXPECT_EQ(out.batch, MarkedBuffer(7));
        // Sets the injected code back to 0 so that it does not outlast this pass.
        if (c.failKey) env.term().fail(c.failKey, 0);
        EXPECT_EQ(Hex(env.term().record()), Hex(c.record));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Record, DevInfoRefused,
    ::testing::Values(
        // 28 zero bytes pass the check value (8 zero bytes) but not the digit test.
        RefusedCase{"ZeroRecord", std::string(28, '\0'), nullptr, 1},
        RefusedCase{"LetterInTerminalId", SoftTerm::Record("1234567A", "000123", "000045"), nullptr,
                    1},
        RefusedCase{"LeadingBlankInTrace", SoftTerm::Record("12345678", " 00123", "000045"),
                    nullptr, 1},
        RefusedCase{"LetterInBatch", SoftTerm::Record("12345678", "000123", "0000A5"), nullptr, 1},
        // A failed device call is not repeated.
        RefusedCase{"ReadFails", SoftTerm::Record("12345678", "000123", "000045"),
                    "Handle_RWDevice.read", 1},
        RefusedCase{"WriteFails", SoftTerm::Record("12345678", "000123", "000045"),
                    "Handle_RWDevice.write", 1}),
    ::ledro::test::ByRowName());

// Every operation is refused until a valid record has been stored.
TEST_F(DevInfo, ZeroRecordStopsEveryOperationSignInIncluded)
{
    env.term().setRawRecord(std::string(28, '\0'));
    for (long op : {6215L, 6225L, 1025L, 6231L, 1705L}) {
        SCOPED_TRACE(op);
        std::string dest = MarkedBuffer();
        EXPECT_EQ(env.run(op, &dest, 100, "00000000000000000000000000000000"), 5);
        // The refusal leaves the caller's result buffer untouched.
        EXPECT_EQ(dest, MarkedBuffer());
    }
    EXPECT_TRUE(env.logHas("GetDevInfo error!"));
}

TEST_F(DevInfo, CheckValueOfTheExampleBodies)
{
    auto check = env.ledro().fn<CheckFn>("_Z10CheckValueiPcS_");
    std::string body = "12345678"
                       "000123"
                       "000045";
    std::string value = Unhex("3132373007050708");
    EXPECT_EQ(check(20, body.data(), value.data()), 0);
    std::string other = value;
    other[7] ^= 0x40;
    EXPECT_EQ(check(20, body.data(), other.data()), 1);

    std::string zeros(20, '0');
    std::string zerosValue = Unhex("3030303000000000");
    EXPECT_EQ(check(20, zeros.data(), zerosValue.data()), 0);

    // The library's own writer stores the same check value.
    ASSERT_EQ(setDevInfo("12345678", "000123", "000045"), 0);
    EXPECT_EQ(Hex(env.term().record().substr(20)), "3132373007050708");
}

TEST_F(DevInfo, SetDevInfoStoresExactlyTheGivenValuesAndRecordsTheBatch)
{
    // A seven-character batch text: only its first six are stored and recorded.
    ASSERT_EQ(setDevInfo("11112222", "000777", "0000421"), 0);
    EXPECT_EQ(Hex(env.term().record()), Hex(SoftTerm::Record("11112222", "000777", "000042")));
    // The record is replaced whole, without reading the old one first.
    EXPECT_EQ(reads(), 0);
    EXPECT_EQ(writes(), 1);
    // The profile holds the batch as a plain number, without the leading zeros of "000042".
    EXPECT_TRUE(profileHas("BatSeq=42"));
}

struct SetRefusedCase {
    const char* name;
    std::string posId, seq, batch;
};
LEDRO_ROW_PRINTS_ITS_NAME(SetRefusedCase)

class SetDevInfoRefused : public DevInfo, public ::testing::WithParamInterface<SetRefusedCase> {};

TEST_P(SetDevInfoRefused, WritesNothing)
{
    const SetRefusedCase& c = GetParam();
    std::string before = env.term().record();
    EXPECT_EQ(setDevInfo(c.posId, c.seq, c.batch), 1);
    // Without a mode in the text this counts reads and writes alike: the arguments are tested
    // before the device is touched.
    EXPECT_EQ(env.countCalls("Handle_RWDevice"), 0);
    EXPECT_EQ(Hex(env.term().record()), Hex(before));
    EXPECT_TRUE(profileHas("BatSeq=1"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Record, SetDevInfoRefused,
                         ::testing::Values(SetRefusedCase{"SevenDigitTerminalId", "1234567", "000123", "000045"},
                                           SetRefusedCase{"ShortTrace", "12345678", "00012", "000045"},
                                           SetRefusedCase{"LetterInBatch", "12345678", "000123", "00004X"},
                                           SetRefusedCase{"EmptyBatch", "12345678", "000123", ""}),
                         ::ledro::test::ByRowName());
// clang-format on

TEST_F(DevInfo, GetBatIdRecordsTheBatchWithoutAdvancingTheTrace)
{
    env.term().setRecord("12345678", "000500", "000042");
    std::string batch = MarkedBuffer(7);
    EXPECT_EQ(one("_Z8GetBatIDPh", &batch), 0);
    EXPECT_EQ(batch, "000042" + std::string(1, kMarker));
    EXPECT_TRUE(profileHas("BatSeq=42"));
    EXPECT_EQ(reads(), 1);
    EXPECT_EQ(writes(), 0);
    // Unlike GetDevInfo, which stores the next trace number on every successful call.
    EXPECT_EQ(env.recordSeq(), "000500");
}

TEST_F(DevInfo, GetBatIdRereadsADamagedRecordThreeTimes)
{
    std::string damaged = SoftTerm::Record("12345678", "000500", "000042");
    // Byte 20 is the first of the check value, so the batch digits themselves are intact and still
    // must not be handed out.
    damaged[20] ^= 0x10;
    env.term().setRawRecord(damaged);
    std::string batch = MarkedBuffer(7);
    EXPECT_EQ(one("_Z8GetBatIDPh", &batch), 1);
    EXPECT_EQ(reads(), 3);
    EXPECT_EQ(batch, MarkedBuffer(7));
    EXPECT_TRUE(profileHas("BatSeq=1"));
}

// The single-value writers look at the length first and call the device
// only for a text of the right length.
struct WriterCase {
    const char* name;
    const char* symbol;
    const char* device;  // call-log name of the device call
    const char* stateKey;
    std::string text;
    int expected;
};
LEDRO_ROW_PRINTS_ITS_NAME(WriterCase)

class SingleValueWriter : public DevInfo, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(SingleValueWriter, CallsTheDeviceOnlyForTheRightLength)
{
    const WriterCase& c = GetParam();
    std::string text = c.text;
    EXPECT_EQ(one(c.symbol, &text), c.expected);
    if (c.expected == 0) {
        EXPECT_EQ(env.countCalls(std::string(c.device) + " mode=1"), 1);
        EXPECT_EQ(env.term().state(c.stateKey), c.text);
    } else {
        // No mode in the text, so neither a read nor a write may have taken place.
        EXPECT_EQ(env.countCalls(c.device), 0);
        EXPECT_EQ(env.term().state(c.stateKey), "");
    }
}

// A seven-character batch is refused here, whereas SetDevInfo accepts it and keeps the first six.
INSTANTIATE_TEST_SUITE_P(
    Values, SingleValueWriter,
    ::testing::Values(
        WriterCase{"PosIdEight", "_Z8SetPosIDPh", "Handle_RWPosID", "pos_id", "87654321", 0},
        WriterCase{"PosIdSeven", "_Z8SetPosIDPh", "Handle_RWPosID", "pos_id", "8765432", 1},
        WriterCase{"PosIdNine", "_Z8SetPosIDPh", "Handle_RWPosID", "pos_id", "876543210", 1},
        WriterCase{"PosSeqSix", "_Z9SetPosSeqPh", "Handle_RWPosSeq", "pos_seq", "000321", 0},
        WriterCase{"PosSeqFive", "_Z9SetPosSeqPh", "Handle_RWPosSeq", "pos_seq", "00032", 1},
        WriterCase{"BatIdSix", "_Z8SetBatIDPh", "Handle_RWBatID", "bat_id", "000042", 0},
        WriterCase{"BatIdSeven", "_Z8SetBatIDPh", "Handle_RWBatID", "bat_id", "0000421", 1}),
    ::ledro::test::ByRowName());

TEST_F(DevInfo, SetBatIdRecordsTheBatchOnlyWhenTheDeviceTookIt)
{
    std::string batch = "000042";
    ASSERT_EQ(one("_Z8SetBatIDPh", &batch), 0);
    EXPECT_TRUE(profileHas("BatSeq=42"));

    env.term().fail("Handle_RWBatID.write", 3);
    std::string other = "000043";
    // The result is 1, not the injected 3: the device's own code is not passed on.
    EXPECT_EQ(one("_Z8SetBatIDPh", &other), 1);
    // Still 42 and not 43, so the profile is written only after the device call has succeeded.
    EXPECT_TRUE(profileHas("BatSeq=42"));
}

TEST_F(DevInfo, GetPosIdTestsTheLengthOfWhatItRead)
{
    env.term().setState("pos_id", "87654321");
    std::string out = MarkedBuffer(16);
    EXPECT_EQ(one("_Z8GetPosIDPh", &out), 0);
    // The length argument keeps the zero byte in the expected text. This accessor terminates its
    // output, so the caller needs nine bytes, while GetDevInfo writes exactly eight.
    EXPECT_EQ(out.substr(0, 9), std::string("87654321\0", 9));

    env.term().setState("pos_id", "8765432");
    out = MarkedBuffer(16);
    EXPECT_EQ(one("_Z8GetPosIDPh", &out), 1);
}

// The one-argument GetPosSeq: trace number through the device's own call,
// with the trail "Seq" / "PosSeq" / "Seq3" in the profile file.
TEST_F(DevInfo, GetPosSeqAdvancesTheDeviceTraceAndLeavesItsTrail)
{
    env.term().setState("pos_seq", "999999");
    std::string out = MarkedBuffer(7);
    EXPECT_EQ(one("_Z9GetPosSeqPh", &out), 0);
    EXPECT_EQ(out, "999999" + std::string(1, kMarker));
    EXPECT_EQ(env.term().state("pos_seq"), "000001");
    EXPECT_TRUE(profileHas("Seq=999999"));
    EXPECT_TRUE(profileHas("PosSeq=000001"));
    EXPECT_TRUE(profileHas("Seq3=000001"));
    // One of the two reads supplies the number handed out; the single write stores its successor,
    // with the same wrap from 999999 to 000001 as in the record.
    EXPECT_EQ(env.countCalls("Handle_RWPosSeq mode=2"), 2);
    EXPECT_EQ(env.countCalls("Handle_RWPosSeq mode=1 value=\"000001\""), 1);
}

TEST_F(DevInfo, GetPosSeqRefusesATraceThatIsNotSixCharacters)
{
    env.term().setState("pos_seq", "12345");
    std::string out = MarkedBuffer(7);
    EXPECT_EQ(one("_Z9GetPosSeqPh", &out), 1);
    EXPECT_EQ(out, MarkedBuffer(7));
    EXPECT_EQ(env.countCalls("Handle_RWPosSeq mode=1"), 0);
    // On a refused length the trail shows 0 instead of the text that was read.
    EXPECT_TRUE(profileHas("Seq=0"));
}

}  // namespace
}  // namespace ledro::test::txn
