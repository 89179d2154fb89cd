// The soft terminal through its real library: script defaults, injected
// failures, the stored record and values, keys (clear and under a master
// key) and the call log.
#include "device/device.h"
#include "sim/crypto/simcrypto.h"
#include "tests/support/fs.h"
#include "tests/support/softterm.h"
#include "tests/support/gtest_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ledro::test {
namespace {

// Each constant holds 8 raw bytes, not hex text. The two differ, so a test that loads one as the
// PIN key and the other as the MAC key fails if the terminal mixes them up.
const std::string kKeyA = Unhex("0123456789ABCDEF");
const std::string kKeyB = Unhex("FEDCBA9876543210");
const std::string kZeroKey(8, '\0');

// Gives each test an empty terminal in its own directory. The helpers call the device functions on
// buffers with guard bytes and return the result as a string of explicit length, because card
// fields, keys, PIN blocks and records may all contain zero bytes.
class SoftTermTest : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse, so the directory exists before the
    // terminal's script and state are touched and outlives both other members.
    TempDir dir_;
    // Without the variable the terminal uses the current directory, which dir_ has just set. A
    // value inherited from the shell would lead it to some other script and state.
    ScopedEnv noTermDir_ = ScopedEnv::unset("LEDRO_TERM_DIR");
    SoftTerm term_;

    // The 26 card bytes GetCard_CsnCarId leaves in a zeroed 27-byte buffer
    // (plus a canary byte behind the buffer's end).
    std::string ReadCard(int expectStatus = 0)
    {
        // The card data fills 8 + 10 + 8 = 26 bytes, byte 26 must still be zero, and byte 27 is
        // the canary.
        char buf[28];
        std::memset(buf, 0, 27);
        buf[27] = 'Z';
        char amt[] = "12.34";
        EXPECT_EQ(GetCard_CsnCarId(buf, amt), expectStatus);
        EXPECT_EQ(buf[26], 0);
        EXPECT_EQ(buf[27], 'Z');
        return std::string(buf, 26);
    }

    std::string PinBlock()
    {
        // Eight bytes of PIN block, a ninth that must stay zero, and a canary in the tenth. The
        // block is binary, so its end cannot be found by looking for a zero byte.
        char buf[10] = {};
        buf[9] = 'Z';
        char mode[] = "1";
        EXPECT_EQ(GetPin_MiWen(buf, mode), 0);
        EXPECT_EQ(buf[8], 0);
        EXPECT_EQ(buf[9], 'Z');
        return std::string(buf, 8);
    }

    std::string Mac(const std::string& data, int expectStatus = 0)
    {
        // Only the first four bytes may change: index 4 must stay zero and index 5 must stay 'Z'.
        // These two checks also run when a failure status is expected.
        unsigned char mac[6] = {0, 0, 0, 0, 0, 'Z'};
        // GetMac takes a pointer to non-const bytes, so it gets a copy and the caller's string
        // stays as it was.
        std::string copy = data;
        EXPECT_EQ(GetMac(static_cast<int>(copy.size()),
                         reinterpret_cast<unsigned char*>(copy.data()), mac),
                  expectStatus);
        EXPECT_EQ(mac[4], 0);
        EXPECT_EQ(mac[5], 'Z');
        return std::string(reinterpret_cast<char*>(mac), 4);
    }

    // Loads the PIN key first and the MAC key only if that succeeded, and returns the first status
    // that is not 0. Both arguments must hold at least 8 bytes, since exactly 8 are copied from
    // each.
    static int LoadKeys(const std::string& pinKey, const std::string& macKey)
    {
        char pik[9] = {};
        char mak[9] = {};
        std::memcpy(pik, pinKey.data(), 8);
        std::memcpy(mak, macKey.data(), 8);
        int status = DownLoadWorkkey(pik);
        return status ? status : DownLoadMackey(mak);
    }

    // Reads all 28 bytes of the record with mode '2'; the 29th byte of the buffer guards its end.
    // When a failure is expected, the returned string is just what the call left in the zeroed
    // buffer.
    static std::string ReadRecord(int expectStatus = 0)
    {
        unsigned char buf[29] = {};
        EXPECT_EQ(Handle_RWDevice('2', 0, 28, buf), expectStatus);
        EXPECT_EQ(buf[28], 0);
        return std::string(reinterpret_cast<char*>(buf), 28);
    }

    // Writes the whole record with mode '1'. The status is returned instead of checked here, so
    // that tests can expect a failed write. The argument must hold at least 28 bytes.
    static int WriteRecord(const std::string& bytes28)
    {
        unsigned char buf[29] = {};
        std::memcpy(buf, bytes28.data(), 28);
        return Handle_RWDevice('1', 0, 28, buf);
    }
};

TEST_F(SoftTermTest, DefaultsWithoutAnyFile)
{
    EXPECT_EQ(DeviceInit(), 0);
    EXPECT_EQ(ReadCard(), "00000000"
                          "1000000001"
                          "F0000001");

    char sn[40];
    std::memset(sn, 'Z', sizeof sn);
    EXPECT_EQ(GetCardNo(sn), 0);
    // Ten characters and the terminator make 11 bytes; the 'Z' at index 11 shows that nothing was
    // written right behind them.
    EXPECT_EQ(std::string(sn, 11), std::string("SN00000001", 11));  // with its zero byte
    EXPECT_EQ(sn[11], 'Z');

    // A terminal without state starts provisioned with the test record.
    EXPECT_EQ(ReadRecord(), SoftTerm::Record("12345678", "000001", "000001"));
    // The helper's own view of the record must agree with the device call while there is still no
    // state file, since later tests use the two interchangeably.
    EXPECT_EQ(ReadRecord(), term_.record());
    // PIN 123456 on card 1000000001 under the zero PIN key; MAC under the zero MAC key.
    EXPECT_EQ(Hex(PinBlock()), Hex(SoftTerm::PinBlock("123456", "1000000001", kZeroKey)));
    // The text is 28 bytes long, three full DES blocks and a half, so this also covers the filling
    // up of a last block.
    EXPECT_EQ(Hex(Mac("7654321 Now is the time for ")),
              Hex(SoftTerm::Mac(kZeroKey, "7654321 Now is the time for ")));
    EXPECT_EQ(DeviceExit(), 0);

    // Reads create no state and, without call_log, there is no log.
    EXPECT_FALSE(FileExists(dir_.file("softterm.state")));
    EXPECT_FALSE(FileExists(dir_.file("softterm.calls")));
}

TEST_F(SoftTermTest, CardFieldsAreFixedWidth)
{
    term_.set("card_prefix", "ABCDEFGH");
    term_.set("card_no", "2000000002");
    term_.set("card_face", "FACE0002");
    EXPECT_EQ(ReadCard(), "ABCDEFGH"
                          "2000000002"
                          "FACE0002");

    // Short values leave zero bytes, long ones are cut at the field's end.
    term_.set("card_prefix", "");
    term_.set("card_no", "12345");
    term_.set("card_face", "FACE0002-and-more");
    // The empty prefix still takes its 8 bytes and the 5-digit number its 10, so the card face
    // always starts at offset 18: 8 + 5 + 5 + 8 = 26.
    EXPECT_EQ(ReadCard(), std::string(8, '\0') + "12345" + std::string(5, '\0') + "FACE0002");
}

TEST_F(SoftTermTest, CardSerialIsCappedAt32Characters)
{
    // Lengths 0, 32 and 33: nothing at all, exactly the cap, and the first length that is cut.
    const struct {
        std::string configured;
        std::string written;
    } cases[] = {
        {"", ""},
        {std::string(32, 'S'), std::string(32, 'S')},
        {std::string(33, 'S'), std::string(32, 'S')},
    };
    for (const auto& c : cases) {
        term_.set("card_sn", c.configured);
        char sn[40];
        std::memset(sn, 'Z', sizeof sn);
        EXPECT_EQ(GetCardNo(sn), 0);
        EXPECT_EQ(std::string(sn, c.written.size()), c.written);
        // The terminator comes right after the text and the byte behind it is untouched. With 33
        // characters configured it sits at index 32, so a caller needs 33 bytes for the longest
        // serial.
        EXPECT_EQ(sn[c.written.size()], '\0');
        EXPECT_EQ(sn[c.written.size() + 1], 'Z');
    }
}

TEST_F(SoftTermTest, ScriptAndStateComeFromLedroTermDir)
{
    TempDir other;  // the cwd moves there; the terminal follows the variable
    ScopedEnv env("LEDRO_TERM_DIR", dir_.path());
    term_.set("card_no", "3000000003");
    // The card number follows the 8-byte prefix, hence offset 8. A terminal that looked in the
    // current directory would find no script there and answer with the default 1000000001.
    EXPECT_EQ(ReadCard().substr(8, 10), "3000000003");
    EXPECT_EQ(WriteRecord(SoftTerm::Record("12345678", "000123", "000045")), 0);
    EXPECT_TRUE(FileExists(dir_.file("softterm.state")));
    EXPECT_FALSE(FileExists(other.file("softterm.state")));
}

TEST_F(SoftTermTest, PinBlockIsFormat0UnderThePinKey)
{
    term_.set("pin", "8765");
    term_.set("card_no", "4000000047");
    term_.setKeys(kKeyA, kKeyB);
    const std::string block = PinBlock();
    EXPECT_EQ(Hex(block), Hex(SoftTerm::PinBlock("8765", "4000000047", kKeyA)));

    // Decrypted with the PIN key it is PIN 8765 for account 000400000004.
    sim::Block enc{};
    std::memcpy(enc.data(), block.data(), 8);
    sim::Block key{};
    std::memcpy(key.data(), kKeyA.data(), 8);
    sim::Block clear = sim::DesDecrypt(key, enc);
    // Format 0 joins a 0, the PIN length, the PIN and F digits to 048765FFFFFFFFFF. The account is
    // the card number without its last digit, 400000004, filled to 12 digits and put behind two
    // zero bytes: 0000000400000004. XOR of the two changes only bytes 3 and 7, each from FF to FB.
    EXPECT_EQ(sim::ToHex(clear.data(), 8), "048765FBFFFFFFFB");
    EXPECT_EQ(sim::PinFromBlockFormat0(clear, "4000000047"), "8765");
}

TEST_F(SoftTermTest, MacIsFirstFourBytesOfAlgorithm1)
{
    // The keys are the other way round than in the other tests: kKeyB for the PIN, kKeyA for the
    // MAC.
    term_.setKeys(kKeyB, kKeyA);
    const std::string data = "7654321 Now is the time for ";
    // A literal instead of the helper's result, so that an error shared by the terminal and
    // SoftTerm::Mac would still show.
    EXPECT_EQ(Hex(Mac(data)), "F1D30F68");
    EXPECT_EQ(Hex(Mac("")), Hex(SoftTerm::Mac(kKeyA, "")));
    // 71 = 8 * 8 + 7, so the last block lacks a single byte.
    EXPECT_EQ(Hex(Mac(std::string(71, '\x5A'))),
              Hex(SoftTerm::Mac(kKeyA, std::string(71, '\x5A'))));
}

TEST_F(SoftTermTest, KeysAreStoredAsReceived)
{
    EXPECT_EQ(LoadKeys(kKeyA, kKeyB), 0);
    // The state file holds a key as 16 uppercase hex digits, while the device call takes 8 raw
    // bytes.
    EXPECT_EQ(term_.state("pin_key"), "0123456789ABCDEF");
    EXPECT_EQ(term_.state("mac_key"), "FEDCBA9876543210");
    EXPECT_EQ(Hex(PinBlock()), Hex(SoftTerm::PinBlock("123456", "1000000001", kKeyA)));
    EXPECT_EQ(Hex(Mac("data")), Hex(SoftTerm::Mac(kKeyB, "data")));

    // Zero keys (a sign-in answer without keys) are accepted and used.
    EXPECT_EQ(LoadKeys(kZeroKey, kZeroKey), 0);
    EXPECT_EQ(term_.state("pin_key"), "0000000000000000");
    EXPECT_EQ(Hex(Mac("data")), Hex(SoftTerm::Mac(kZeroKey, "data")));
}

TEST_F(SoftTermTest, KeysUnderMasterKeyAreDecryptedWhenUsed)
{
    term_.set("master_key", "133457799BBCDFF1");
    sim::Block master{};
    std::memcpy(master.data(), Unhex("133457799BBCDFF1").data(), 8);
    // Encrypts a clear key as one DES block under the master key, the form in which a host would
    // send it.
    auto wrap = [&master](const std::string& clearKey) {
        sim::Block k{};
        std::memcpy(k.data(), clearKey.data(), 8);
        sim::Block e = sim::DesEncrypt(master, k);
        return std::string(reinterpret_cast<char*>(e.data()), 8);
    };
    const std::string pinUnderMaster = wrap(kKeyA);
    const std::string macUnderMaster = wrap(kKeyB);
    EXPECT_EQ(LoadKeys(pinUnderMaster, macUnderMaster), 0);
    // Stored exactly as handed over ...
    EXPECT_EQ(term_.state("pin_key"), Hex(pinUnderMaster));
    EXPECT_EQ(term_.state("mac_key"), Hex(macUnderMaster));
    // ... and used as the clear keys they decrypt to.
    EXPECT_EQ(Hex(PinBlock()), Hex(SoftTerm::PinBlock("123456", "1000000001", kKeyA)));
    EXPECT_EQ(Hex(Mac("data")), Hex(SoftTerm::Mac(kKeyB, "data")));
    // Without the master key the same stored bytes are the keys themselves.
    term_.unset("master_key");
    // The result changes although no key was loaded again, so the terminal must look up the master
    // key at each use and not decrypt while storing. A changed script takes effect with the next
    // call.
    EXPECT_EQ(Hex(Mac("data")), Hex(SoftTerm::Mac(macUnderMaster, "data")));
}

TEST_F(SoftTermTest, UnusableScriptValuesFailTheCall)
{
    // Each row breaks one rule: the master key must be exactly 16 hex digits, the PIN must have 4
    // to 12 digits (3 and 13 lie just outside), and PIN and card number may contain digits only.
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {"master_key", "0123456789ABCDE"},  // 15 hex characters
        {"master_key", "0123456789ABCDEFAB"},
        {"master_key", "0123456789ABCDEG"},
        {"pin", "123"},
        {"pin", "1234567890123"},
        {"pin", "12x4"},
        {"card_no", "10000A0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        term_.set(c.key, c.value);
        char block[9] = {};
        char mode[] = "1";
        // Status 3 stands for a script value that cannot be used. The block buffer must stay all
        // zero, so a caller never receives a half-built block.
        EXPECT_EQ(GetPin_MiWen(block, mode), 3);
        EXPECT_EQ(std::string(block, 9), std::string(9, '\0'));
        // Takes the bad value back, otherwise the next row would fail because of this one and
        // prove nothing about its own.
        term_.unset(c.key);
    }
    // The MAC key goes through the master key too, so GetMac has to reject a bad one with the same
    // status.
    term_.set("master_key", "XYZ");
    Mac("data", 3);
}

TEST_F(SoftTermTest, RecordIsReadAndWrittenWhole)
{
    const std::string record = SoftTerm::Record("12345678", "000123", "000045");
    // The record is 8 + 6 + 6 characters and an 8-byte check value. These bytes equal the XOR of
    // the first 20 taken eight at a time, the last group filled with zeros: byte 0 is 31^30^30 =
    // 31, byte 4 is 35^32 = 07.
    EXPECT_EQ(Hex(record.substr(20)), "3132373007050708");
    EXPECT_EQ(WriteRecord(record), 0);
    EXPECT_EQ(ReadRecord(), record);
    EXPECT_EQ(term_.record(), record);
    EXPECT_EQ(term_.state("record"), Hex(record));

    // Any bytes are kept, zero bytes in the check value included.
    std::string raw = record;
    // The changed bytes no longer match the check value, yet the write succeeds: the terminal
    // stores what it gets, and checking the record is up to its reader.
    raw[27] = '\0';
    raw[3] = '\xFF';
    EXPECT_EQ(WriteRecord(raw), 0);
    EXPECT_EQ(ReadRecord(), raw);

    // Changes the stored record without a device call. The next read must see it, so the terminal
    // may not keep a copy from its earlier calls.
    term_.setRecord("87654321", "999999", "000001");
    EXPECT_EQ(ReadRecord(), SoftTerm::Record("87654321", "999999", "000001"));
}

TEST_F(SoftTermTest, RecordRangeIsChecked)
{
    term_.setRecord("12345678", "000123", "000045");
    const std::string record = term_.record();
    // A range is valid when offset and length are not negative and end at or before 28. An empty
    // range at offset 28 is therefore fine, but one at 29 is not. The INT_MAX rows would overflow
    // a plain int sum of offset and length and could slip through such a check.
    const struct {
        int offset, length, status;
    } cases[] = {
        {0, 28, 0}, {0, 0, 0},       {8, 6, 0},       {27, 1, 0}, {28, 0, 0},
        {0, 29, 1}, {1, 28, 1},      {28, 1, 1},      {29, 0, 1}, {-1, 1, 1},
        {0, -1, 1}, {INT_MAX, 1, 1}, {1, INT_MAX, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("off=" + std::to_string(c.offset) + " len=" + std::to_string(c.length));
        unsigned char buf[30];
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(Handle_RWDevice('2', c.offset, c.length, buf), c.status);
        if (c.status == 0)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), c.length),
                      record.substr(c.offset, c.length));
        // After a good read the byte behind the requested length is untouched; after a refused one
        // the very first byte is.
        EXPECT_EQ(buf[c.status == 0 ? c.length : 0], 'Z');
        // The same limits hold for writes. A valid range gets back the bytes just read from it,
        // and the record is then reset so that rows do not depend on each other.
        EXPECT_EQ(Handle_RWDevice('1', c.offset, c.length, buf), c.status);
        term_.setRecord("12345678", "000123", "000045");
    }
    // A partial write changes just its bytes.
    unsigned char seq[] = "000124";
    EXPECT_EQ(Handle_RWDevice('1', 8, 6, seq), 0);
    // Only the second field changes, from 000123 to 000124. The old check value stays, so a caller
    // that writes part of the record has to write a matching check value itself.
    EXPECT_EQ(term_.record(), "12345678000124000045" + record.substr(20));

    unsigned char buf[29] = {};
    EXPECT_EQ(Handle_RWDevice('3', 0, 28, buf), 1);
    EXPECT_EQ(Handle_RWDevice('2', 0, 28, nullptr), 1);
}

// One row for each function that keeps a single text: the entry it uses in the state file, the
// most characters it stores, and the function itself, called with mode '1' to store and '2' to
// read.
struct ValueCase {
    const char* name;
    const char* stateKey;
    size_t width;
    int (*call)(char, unsigned char*);
};

LEDRO_ROW_PRINTS_ITS_NAME(ValueCase)

class SingleValueTest : public SoftTermTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(SingleValueTest, StoresAndHandsBackTheText)
{
    const ValueCase& v = GetParam();
    // Must hold at least width + 2 bytes, as the checks below look at the text, its terminator and
    // the byte behind it; the widest row needs 10.
    unsigned char buf[16];

    // Nothing stored: an empty text.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(v.call('2', buf), 0);
    EXPECT_EQ(buf[0], 0);

    const std::string text = std::string("12345678").substr(0, v.width);
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, text.data(), text.size());
    EXPECT_EQ(v.call('1', buf), 0);
    EXPECT_EQ(term_.state(v.stateKey), text);
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(v.call('2', buf), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), v.width + 1), text + '\0');

    // The store is width characters: a longer text keeps its first ones, a
    // longer stored value is handed out cut to the width.
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, "ABCDEFGHIJ", 10);
    EXPECT_EQ(v.call('1', buf), 0);
    // This constructor takes the first width characters: ABCDEFGH for a width of 8, ABCDEF for 6.
    EXPECT_EQ(term_.state(v.stateKey), std::string("ABCDEFGHIJ", v.width));
    // Puts an overlong value straight into the state, which the store call above would have cut,
    // so that the limit on reading is tested by itself.
    term_.setState(v.stateKey, "ABCDEFGHIJKLMNOP");
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(v.call('2', buf), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), v.width + 2),
              std::string("ABCDEFGHIJ", v.width) + '\0' + 'Z');

    // A shorter text is kept as it is (the caller checks the length).
    unsigned char shortText[16] = "123";
    EXPECT_EQ(v.call('1', shortText), 0);
    EXPECT_EQ(term_.state(v.stateKey), "123");

    // A line break cannot be stored; unknown modes and null buffers fail.
    unsigned char newline[16] = "12\n45";
    // The state file has one entry per line, so a line break inside a value would split it in two.
    // The refused store must leave the earlier "123" in place.
    EXPECT_EQ(v.call('1', newline), 1);
    EXPECT_EQ(term_.state(v.stateKey), "123");
    EXPECT_EQ(v.call('0', buf), 1);
    EXPECT_EQ(v.call('2', nullptr), 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Stores, SingleValueTest,
    ::testing::Values(ValueCase{"PosID", "pos_id", 8, &Handle_RWPosID},
                      ValueCase{"PosSeq", "pos_seq", 6, &Handle_RWPosSeq},
                      ValueCase{"BatID", "bat_id", 6, &Handle_RWBatID}),
    ::ledro::test::ByRowName());
// clang-format on

// One call of each device function on buffers that would show any effect.
struct FailCase {
    // A suffix .read or .write limits the failure to one mode of the function.
    const char* function;  // name in fail.<function>
    std::function<int()> call;
};

// The first 32 bytes take output and the last 32 hold input. Kept apart like this, any write by a
// call that should have failed shows up in the first half.
unsigned char gBuf[64];

// Builds the table anew on each call; the test body, the parameter range and the name generator
// all index it, so its order must not vary between calls.
std::vector<FailCase> FailCases()
{
    // Static, so the lambdas can use both arrays without capturing them and long after this
    // function has returned.
    static char amt[] = "1.00";
    static char mode[] = "1";
    auto c = [](void) { return reinterpret_cast<char*>(gBuf); };
    return {
        {"DeviceInit", [] { return DeviceInit(); }},
        {"DeviceExit", [] { return DeviceExit(); }},
        {"GetCardNo", [c] { return GetCardNo(c()); }},
        {"GetCard_CsnCarId", [c] { return GetCard_CsnCarId(c(), amt); }},
        {"GetPin_MiWen", [c] { return GetPin_MiWen(c(), mode); }},
        {"GetMac", [] { return GetMac(8, gBuf + 32, gBuf); }},
        {"DownLoadWorkkey", [c] { return DownLoadWorkkey(c() + 32); }},
        {"DownLoadMackey", [c] { return DownLoadMackey(c() + 32); }},
        {"Handle_RWPosID", [] { return Handle_RWPosID('2', gBuf); }},
        {"Handle_RWPosSeq", [] { return Handle_RWPosSeq('1', gBuf + 32); }},
        {"Handle_RWBatID", [] { return Handle_RWBatID('1', gBuf + 32); }},
        {"Handle_RWDevice", [] { return Handle_RWDevice('2', 0, 28, gBuf); }},
        {"Handle_RWDevice.read", [] { return Handle_RWDevice('2', 0, 28, gBuf); }},
        {"Handle_RWDevice.write", [] { return Handle_RWDevice('1', 0, 28, gBuf + 32); }},
        {"Handle_RWPosSeq.read", [] { return Handle_RWPosSeq('2', gBuf); }},
        {"Handle_RWBatID.write", [] { return Handle_RWBatID('1', gBuf + 32); }},
    };
}

class FailInjectionTest : public SoftTermTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(FailInjectionTest, ReturnsTheStatusAndDoesNothing)
{
    const FailCase fc = FailCases()[GetParam()];
    SCOPED_TRACE(fc.function);
    term_.setRecord("12345678", "000123", "000045");
    term_.setState("pos_id", "11111111");
    term_.setKeys(kKeyA, kKeyB);
    // Taken after the state is set up and compared after every failing call. The rows that store
    // something would change this file if the failure came too late.
    const std::string state = ReadFile(dir_.file("softterm.state"));
    term_.set("call_log", "1");

    for (int status : {7, -1, 255}) {
        term_.fail(fc.function, status);
        std::memset(gBuf, 0, 32);
        // Input that every row can work with: "654321" with its terminator for the text functions,
        // and enough bytes for a key or a 28-byte record. The literal is split after the zeros
        // because a \0 directly followed by the digit 0 would be read as one longer octal escape.
        std::memcpy(gBuf + 32,
                    "654321\0\0\0\0\0\0\0\0\0\0"
                    "00000000"
                    "00000000",
                    32);
        EXPECT_EQ(fc.call(), status);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(gBuf), 32), std::string(32, '\0'));
        EXPECT_EQ(ReadFile(dir_.file("softterm.state")), state);
    }
    ASSERT_FALSE(term_.calls().empty());
    // The log gives the plain function name, so the suffix is cut off: Handle_RWDevice.read
    // becomes Handle_RWDevice. A name without a dot is kept whole.
    const std::string name(fc.function, std::strcspn(fc.function, "."));
    EXPECT_EQ(term_.calls().back().rfind(name, 0), 0u) << term_.calls().back();
    // 255 is the last status of the loop above, so the newest log line must carry it.
    EXPECT_NE(term_.calls().back().find(" -> 255"), std::string::npos);

    // 0 and text that is no number inject nothing.
    for (const char* none : {"0", "x", ""}) {
        // Uses set() because fail() takes a number and could not write "x" or an empty value.
        // These calls really run and may change the state, which is no longer compared from here
        // on.
        term_.set(std::string("fail.") + fc.function, none);
        std::memset(gBuf, 0, 32);
        EXPECT_EQ(fc.call(), 0) << "fail value \"" << none << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFunction, FailInjectionTest,
                         ::testing::Range(size_t{0}, FailCases().size()), [](const auto& info) {
                             // GoogleTest does not accept a dot in a test name, so
                             // Handle_RWDevice.read appears as Handle_RWDevice_read.
                             std::string n = FailCases()[info.param].function;
                             for (char& ch : n)
                                 if (ch == '.') ch = '_';
                             return n;
                         });

TEST_F(SoftTermTest, ModeSpecificFailureLeavesTheOtherModeWorking)
{
    const std::string record = SoftTerm::Record("12345678", "000123", "000045");
    term_.fail("Handle_RWDevice.read", 4);
    EXPECT_EQ(WriteRecord(record), 0);
    ReadRecord(4);
    term_.fail("Handle_RWDevice.read", 0);
    term_.fail("Handle_RWDevice.write", 6);
    EXPECT_EQ(ReadRecord(), record);
    EXPECT_EQ(WriteRecord(SoftTerm::Record("12345678", "000124", "000045")), 6);
    EXPECT_EQ(term_.record(), record);
    // The mode-specific entry wins over the general one.
    term_.fail("Handle_RWDevice", 9);
    EXPECT_EQ(WriteRecord(record), 6);
    // The read entry was last set to 0, which injects nothing, so the general status 9 applies to
    // reads, while writes keep their own 6.
    ReadRecord(9);
}

TEST_F(SoftTermTest, CallLogNamesCallsWithoutSecrets)
{
    term_.set("call_log", "1");
    term_.set("pin", "975310");
    term_.set("card_no", "5000000005");
    term_.fail("GetCardNo", 9);

    EXPECT_EQ(DeviceInit(), 0);
    ReadCard();
    const std::string block = PinBlock();
    EXPECT_EQ(LoadKeys(kKeyA, kKeyB), 0);
    // 16 + 55 = 71 bytes, the length the log is expected to show in place of the data.
    const std::string macInput = "SECRET-MAC-INPUT" + std::string(55, 'q');
    const std::string mac = Mac(macInput);
    ReadRecord();
    unsigned char seq[8] = "000124";
    EXPECT_EQ(Handle_RWPosSeq('1', seq), 0);
    // Cleared so that the value logged for the read can only come from the terminal, not from what
    // the buffer held before.
    std::memset(seq, 0, sizeof seq);
    EXPECT_EQ(Handle_RWPosSeq('2', seq), 0);
    char sn[40];
    EXPECT_EQ(GetCardNo(sn), 9);
    // A quote and a line break must be escaped in the log as \x22 and \x0A; written raw, they
    // would end the quoted text early and spread one call over two lines.
    char oddAmt[] = "1\"2\n";
    char card[27] = {};
    EXPECT_EQ(GetCard_CsnCarId(card, oddAmt), 0);
    EXPECT_EQ(DeviceExit(), 0);

    const std::vector<std::string> expected = {
        "DeviceInit -> 0",
        "GetCard_CsnCarId shown=\"12.34\" -> 0",
        "GetPin_MiWen mode=\"1\" -> 0",
        "DownLoadWorkkey -> 0",
        "DownLoadMackey -> 0",
        "GetMac len=71 -> 0",
        "Handle_RWDevice mode=2 off=0 len=28 -> 0",
        "Handle_RWPosSeq mode=1 value=\"000124\" -> 0",
        "Handle_RWPosSeq mode=2 value=\"000124\" -> 0",
        "GetCardNo -> 9",
        "GetCard_CsnCarId shown=\"1\\x222\\x0A\" -> 0",
        "DeviceExit -> 0",
    };
    EXPECT_EQ(term_.calls(), expected);

    // Searches the raw file, not the parsed calls, for the PIN, the keys, the PIN block, the MAC
    // and the MAC input, in hex and in part also as plain bytes.
    const std::string log = ReadFile(dir_.file("softterm.calls"));
    for (const std::string& secret :
         {std::string("975310"), Hex(kKeyA), Hex(kKeyB), Hex(block), Hex(mac),
          std::string("SECRET"), Hex(macInput.substr(0, 8)), kKeyA, block})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;

    term_.clearCalls();
    EXPECT_TRUE(term_.calls().empty());
    // Clearing removes the lines but does not switch logging off: the next call is logged as the
    // first line.
    EXPECT_EQ(DeviceInit(), 0);
    EXPECT_EQ(term_.calls(), std::vector<std::string>{"DeviceInit -> 0"});
}

TEST_F(SoftTermTest, StateRewriteKeepsEveryEntryAndLeavesNoTempFile)
{
    term_.setRecord("12345678", "000123", "000045");
    term_.setState("pos_id", "22222222");
    term_.setState("bat_id", "000046");
    // Together with the trace number below these are three separate stores by the terminal, and
    // each has to carry over the entries it does not change.
    EXPECT_EQ(LoadKeys(kKeyA, kKeyB), 0);
    unsigned char seq[8] = "000777";
    EXPECT_EQ(Handle_RWPosSeq('1', seq), 0);

    EXPECT_EQ(term_.record(), SoftTerm::Record("12345678", "000123", "000045"));
    EXPECT_EQ(term_.state("pos_id"), "22222222");
    EXPECT_EQ(term_.state("pos_seq"), "000777");
    EXPECT_EQ(term_.state("bat_id"), "000046");
    EXPECT_EQ(term_.state("pin_key"), Hex(kKeyA));
    EXPECT_EQ(term_.state("mac_key"), Hex(kKeyB));
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(SoftTermTest, DamagedOrUnwritableStateFailsTheCall)
{
    // Entries that are too short or contain characters that are not hex digits. Every call below
    // fails on every one of them, even when it does not need the damaged entry: a bad pin_key also
    // stops the reading of the record.
    for (const char* bad : {"record=00\n",
                            "record=ZZ"
                            "000000000000000000000000000000000000000000000000000000\n",
                            "pin_key=0123\n", "mac_key=0123456789ABCDEX\n"}) {
        SCOPED_TRACE(bad);
        WriteFile(dir_.file("softterm.state"), bad);
        ReadRecord(2);
        Mac("data", 2);
        EXPECT_EQ(LoadKeys(kKeyA, kKeyB), 2);
        // A refused store must not replace the damaged file, or the other entries in it would be
        // lost.
        EXPECT_EQ(ReadFile(dir_.file("softterm.state")), bad);
    }
    // A state that cannot be written (its directory is missing; root could
    // write into a read-only one) fails a write, while reads see defaults.
    ScopedEnv env("LEDRO_TERM_DIR", dir_.file("missing"));
    EXPECT_EQ(ReadRecord(), SoftTerm::Record("12345678", "000001", "000001"));
    EXPECT_EQ(WriteRecord(std::string(28, '1')), 2);
    EXPECT_EQ(LoadKeys(kKeyA, kKeyB), 2);
    unsigned char seq[8] = "000124";
    EXPECT_EQ(Handle_RWPosSeq('1', seq), 2);
}

// A register may call the terminal from two threads at once: every call
// is one whole step on the state, so no store is lost and none fails.
struct ThreadedCase {
    const char* name;
    std::function<int(int)> first;  // call number -> status
    std::function<int(int)> second;
    // Runs after both threads have ended; the last call number lets it work out which values must
    // be left.
    std::function<void(SoftTerm&, int)> check;  // last call number
};

// Named in test output instead of its bytes.
LEDRO_ROW_PRINTS_ITS_NAME(ThreadedCase)

std::string KeyOf(char tag, int i)
{
    char text[9];
    std::snprintf(text, sizeof text, "%c%07d", tag, i);
    return std::string(text, 8);
}

int StoreTrace(int i)
{
    unsigned char text[8];
    std::snprintf(reinterpret_cast<char*>(text), sizeof text, "%06d", i);
    return Handle_RWPosSeq('1', text);
}

class ThreadedTest : public SoftTermTest, public ::testing::WithParamInterface<ThreadedCase> {};

TEST_P(ThreadedTest, EveryCallIsWhole)
{
    // The RecordBesideTrace row expects "000150" as a literal, so it has to change along with this
    // number.
    constexpr int kCalls = 150;
    const ThreadedCase& c = GetParam();
    std::vector<int> failures(2, 0);
    // Each thread counts in its own element and the totals are read only after both joins, so no
    // lock is needed. std::thread copies its arguments, which is why the counters are passed with
    // std::ref.
    auto run = [&](const std::function<int(int)>& call, int& failed) {
        for (int i = 1; i <= kCalls; ++i)
            if (call(i) != 0) ++failed;
    };
    std::thread a(run, c.first, std::ref(failures[0]));
    std::thread b(run, c.second, std::ref(failures[1]));
    a.join();
    b.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
    c.check(term_, kCalls);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    TwoThreads, ThreadedTest,
    ::testing::Values(
        ThreadedCase{"PinKeyBesideMacKey",
                     [](int i) { std::string k = KeyOf('P', i); return DownLoadWorkkey(k.data()); },
                     [](int i) { std::string k = KeyOf('M', i); return DownLoadMackey(k.data()); },
                     [](SoftTerm& t, int last) {
                         // Both entries must hold the value of call 150. If one thread wrote back
                         // a state it had read before the other's store, an older key could
                         // reappear here.
                         EXPECT_EQ(t.state("pin_key"), Hex(KeyOf('P', last)));
                         EXPECT_EQ(t.state("mac_key"), Hex(KeyOf('M', last)));
                     }},
        ThreadedCase{"RecordBesideTrace",
                     [](int i) {
                         unsigned char buf[29] = {};
                         // KeyOf('0', 150) is "00000150"; dropping two characters leaves the six
                         // digits of the field, "000150".
                         std::string r = SoftTerm::Record("12345678", KeyOf('0', i).substr(2), "000009");
                         std::memcpy(buf, r.data(), 28);
                         return Handle_RWDevice('1', 0, 28, buf);
                     },
                     StoreTrace,
                     [](SoftTerm& t, int last) {
                         EXPECT_EQ(t.record(), SoftTerm::Record("12345678", KeyOf('0', last).substr(2), "000009"));
                         EXPECT_EQ(t.state("pos_seq"), "000150");
                     }}),
    ::ledro::test::ByRowName());
// clang-format on

// A register that forks (to start a helper program) while another of its
// threads is inside a terminal call: the child's own calls must not wait
// for a lock that no thread of the child will ever release.
TEST_F(SoftTermTest, ForkDuringACallLeavesTheChildAFreeTerminal)
{
    // Whether a fork falls inside a call of the busy thread is a matter of timing, so it is tried
    // many times.
    constexpr int kForks = 60;
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        for (int i = 0; !stop; ++i) {
            std::string k = KeyOf('P', i % 1000);
            DownLoadWorkkey(k.data());
        }
    });
    int stuck = 0;
    // Ends at the first child that fails, so a hanging terminal costs one alarm period and not
    // sixty.
    for (int i = 0; i < kForks && stuck == 0; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            alarm(10);  // a child that hangs is killed and counted
            unsigned char rec[29] = {};
            // _exit leaves at once, without running the parent's exit handlers or flushing its
            // copied output buffers a second time. The exit code is 0 only if the read succeeded.
            _exit(Handle_RWDevice('2', 0, 28, rec) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by the alarm did not exit normally, so it is counted just like one whose
        // read failed.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++stuck;
    }
    // Must come before join, or the busy loop would never end. The result is checked only after
    // the join, because destroying a thread that is still joinable terminates the program.
    stop = true;
    busy.join();
    EXPECT_EQ(stuck, 0);
}

}  // namespace
}  // namespace ledro::test
