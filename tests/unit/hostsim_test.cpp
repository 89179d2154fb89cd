// The card-host simulator's own logic: request layouts decoded from
// hand-written request bytes, MAC and PIN checks, ledger arithmetic, the
// answer layouts at their fixed positions, the fault plan and the faults on
// a real loopback connection.
#if defined(LEDRO_HAVE_HOSTSIM_CORE)

#include "sim/crypto/simcrypto.h"
#include "sim/host/answer.h"
#include "sim/host/fault.h"
#include "sim/host/framing.h"
#include "sim/host/host.h"
#include "sim/host/server.h"
#include "sim/host/state.h"
#include "sim/host/usage.h"
#include "sim/iso/iso8583.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/support/fs.h"
#include "tests/support/gtest_rows.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

namespace {

using namespace ledro::hostsim;
namespace iso = ledro::iso;
using ledro::sim::Block;
using ledro::sim::FromHex;
using ledro::sim::ToHex;

// The three keys differ, so a value made under one cannot pass under another. The PIN test relies
// on this: the right PIN encrypted under kMacKey has to be told apart from a wrong PIN.
const Block kMaster = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const Block kPinKey = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const Block kMacKey = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};

// Text fields travel as character codes, so "12345678" becomes "3132333435363738", twice as many
// digits. Numeric fields in the builders below are written directly as packed digits and must not
// go through here.
std::string HexOf(const std::string& s)
{
    return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::string Str(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

const std::string kTid = HexOf("12345678");
const std::string kMid = HexOf("123456789012");
// Eight '0' characters, not eight zero bytes. They fill the same 8 bytes as an encrypted PIN
// block, so request lengths do not change, and the host approves such a request without a PIN
// check.
const std::string kNoPin = HexOf("00000000");
// 22 hex digits, so 11 bytes. Sealed starts the MAC right after them, and the tests that damage a
// request count their positions from kHead.size(); a change of length here has to be carried into
// the literal 11 there.
const std::string kHead = "6000000000000000000000";  // TPDU + header

// Request texts written the way the terminal's templates lay them out.
std::string SignInHex(const std::string& trace = "000123")
{
    // In bytes: 11 head, 2 message type, 8 bitmap, 3 trace, 8 terminal, 12 merchant and 18 for the
    // closing fields, 62 together. No MAC is counted, because a sign-in is sent before the
    // terminal has a MAC key.
    return kHead + "08000020000000C00012" + trace + kTid + kMid +
           "001100999999001000083030303030303030";
}
std::string SignOffHex()
{
    // The trace 000124 stands at the end of the first literal, right after the bitmap. The total
    // is 11 + 2 + 8 + 3 + 8 + 12 + 8 = 52 bytes, again without a MAC.
    return kHead + "08200020000000C00010000124" + kTid + kMid + "0011009999990020";
}
std::string BalanceHex(const std::string& pin, int acct = 1)
{
    // The card field is its length byte 10 and ten packed digits, 6 bytes. A balance query has no
    // amount, so bitmap bit 4 is clear (first byte 60, where a purchase has 70). The account byte,
    // 01 or 03, comes just before the terminal number.
    return kHead + "0200602004C000C01011" + "101000000001" + "500000" + "000125" + "00210000" +
           (acct == 1 ? "01" : "03") + kTid + kMid + pin + "0011110000010000";
}
std::string Amount(long fen)
{
    char t[16];
    // Twelve digits pack into the six bytes of the amount field: 1234 gives "000000001234". A
    // value of more than twelve digits would shift every field after it.
    std::snprintf(t, sizeof t, "%012ld", fen);
    return t;
}
std::string PurchaseHex(long fen, const std::string& trace, const std::string& pin,
                        const std::string& card = "1000000001", const std::string& batch = "000001")
{
    // Bitmap byte 70 sets bits 2, 3 and 4 (card, processing code, amount), and the last byte 13
    // sets 60, 63 and 64. The batch sits inside field 60, between "001111" and "0020". With 8
    // bytes of MAC text the request is 96 bytes.
    return kHead + "0200702004C000C01013" + "10" + card + "000000" + Amount(fen) + trace +
           "0021000001" + kTid + kMid + pin + "001111" + batch + "0020" + "0000000000000000";
}
std::string PurchaseReversalHex(long fen, const std::string& trace,
                                const std::string& batch = "000001")
{
    // Message type 0400 and bitmap bit 39 mark the reversal; "3936" is the text "96" in that
    // field. Bit 52 is clear and no PIN follows, so the request is 90 bytes with its MAC where the
    // purchase has 96. The trace is the one of the purchase to be undone.
    return kHead + "0400702004C002C00013" + "101000000001" + "000000" + Amount(fen) + trace +
           "0021000001" + "3936" + kTid + kMid + "001111" + batch + "0020" + "0000000000000000";
}
std::string VoidHex(long fen, const std::string& trace, const std::string& origTrace,
                    const std::string& pin)
{
    // Bit 37 adds a 12-character reference number and bit 61 the original batch and trace behind
    // the length 0012. The host finds the purchase by origTrace; the reference here is a constant
    // that matches no booked purchase, and voids still succeed.
    return kHead + "0200702004C008C0101B" + "101000000001" + "250000" + Amount(fen) + trace +
           "0021000001" + HexOf("090102012112") + kTid + kMid + pin + "0011110000010000" +
           "0012000001" + origTrace + "0000000000000000";
}
std::string VoidReversalHex(long fen, const std::string& trace, const std::string& origTrace)
{
    // Processing code 200000, where the void itself carries 250000. The decoder has to take both
    // as belonging to a void. `trace` is the void's own number and `origTrace` the purchase's.
    return kHead + "0400702004C002C0001B" + "101000000001" + "200000" + Amount(fen) + trace +
           "0021000001" + "3936" + kTid + kMid + "0011110000010000" + "0012000001" + origTrace +
           "0000000000000000";
}
std::string RefundHex(long fen, const std::string& trace, const std::string& ref,
                      const std::string& pin)
{
    // A refund shares the void's layout and bitmap, so processing code 230000 is what tells them
    // apart. Field 61 repeats the refund's own trace instead of a purchase's: the purchase is
    // found by `ref` alone.
    return kHead + "0200702004C008C0101B" + "101000000001" + "230000" + Amount(fen) + trace +
           "0021000001" + HexOf(ref) + kTid + kMid + pin + "0011110000010000" + "0012000001" +
           trace + "0000000000000000";
}
std::string RefundReversalHex(long fen, const std::string& trace)
{
    // This has the layout and length of a void's reversal, 98 bytes with the MAC; the processing
    // code 230000 decides the type. Field 61 again repeats the refund's own trace.
    return kHead + "0400702004C002C0001B" + "101000000001" + "230000" + Amount(fen) + trace +
           "0021000001" + "3936" + kTid + kMid + "0011110000010000" + "0012000001" + trace +
           "0000000000000000";
}
// 153 hex characters: the final digit of field 63 is not part of the bytes.
std::string SettlementHex(const std::string& batch = "000041")
{
    // The digits add up to 22 + 20 + 6 + 40 + 4 + 32 + 6 + 16 + 7 = 153. Cutting the last one
    // leaves 152, so 76 bytes, and 84 with the MAC text. The bitmap ends in 12 and has no bit 64,
    // although a MAC follows.
    std::string hex = kHead + "05700020000000C18012" + "000317" + kTid + kMid + "0031" +
                      std::string(32, '0') + "313536" + "001100" + batch + "2010" + "0003003";
    return hex.substr(0, hex.size() - 1);
}

// Bytes of a hex text, with the terminal's MAC text appended when a key is given.
Bytes Sealed(const std::string& hex, const Block* macKey = &kMacKey)
{
    Bytes b = FromHex(hex);
    if (macKey) {
        // The MAC covers everything behind the 11 bytes of TPDU and header. It is computed over
        // the bytes as they stand, so a test that damages the hex text first still gets a matching
        // MAC and reaches the check it is after.
        Block mac = ledro::sim::Mac9797Alg1(*macKey, b.data() + 11, b.size() - 11);
        // Four of the MAC's eight bytes are sent, as eight upper-case hex characters. That is why
        // a sealed request grows by 8 bytes and why the MAC tests count back from the end.
        std::string text = ToHex(mac.data(), 4);
        b.insert(b.end(), text.begin(), text.end());
    }
    return b;
}

std::string EncryptedPin(const std::string& pin, const Block& key = kPinKey)
{
    // A format 0 block mixes the card number into the PIN, so this result fits card 1000000001 and
    // no other number.
    Block clear = ledro::sim::PinBlockFormat0(pin, "1000000001");
    Block enc = ledro::sim::DesEncrypt(key, clear);
    return ToHex(enc.data(), enc.size());
}

std::tm FixedTime()
{
    std::tm t{};
    // Years count from 1900 and months from 0, so this is 7 March 2024, 09:41:05. Approved answers
    // show it as date 0307 and time 094105.
    t.tm_year = 124;
    t.tm_mon = 2;  // March
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 41;
    t.tm_sec = 5;
    return t;
}

// Hands out kPinKey, kMacKey, then other keys.
TerminalRegistry FixedKeys()
{
    // The counter is shared through a pointer, so a copy of the callable keeps counting on the
    // same number instead of handing out the first keys again.
    auto n = std::make_shared<int>(0);
    return TerminalRegistry([n] {
        // A sign-in draws two keys, the PIN key first. The first sign-in therefore gets kPinKey
        // and kMacKey, and a second one gets a block filled with 2 and another filled with 3.
        int i = (*n)++;
        if (i == 0) return kPinKey;
        if (i == 1) return kMacKey;
        Block b{};
        b.fill(static_cast<uint8_t>(i));
        return b;
    });
}

Card TestCard(int64_t pub = 10000, int64_t pubLimit = 50000, int64_t vou = 3000,
              int64_t vouLimit = 5000)
{
    // Number, PIN and face text stay those of DefaultCard. The tests depend on number 1000000001
    // and PIN 123456; here just the two balances and limits are set, in fen.
    Card c = DefaultCard();
    c.publicAccount = {pub, pubLimit};
    c.voucherAccount = {vou, vouLimit};
    return c;
}

class HostSimHost : public ::testing::Test {
  protected:
    // A fresh host per test: public balance 10000, voucher balance 3000, no terminal signed in,
    // and a key sequence that starts at kPinKey.
    Host host{kMaster, Ledger({TestCard()}), FixedKeys(), FixedTime};

    // Sealed without a key, since the MAC key is what the answer to this request hands out.
    Outcome SignIn() { return host.Handle(Sealed(SignInHex(), nullptr)); }
    // Seals with kMacKey, which is the terminal's key just after the first sign-in of a test.
    // Before any sign-in the host answers 08, and after a second one it answers 96 because the key
    // has changed.
    Outcome Send(const std::string& hex) { return host.Handle(Sealed(hex)); }
    int64_t PublicBalance() const
    {
        return host.ledger().FindCard("1000000001")->publicAccount.balance;
    }
    int64_t VoucherBalance() const
    {
        return host.ledger().FindCard("1000000001")->voucherAccount.balance;
    }
    // Reference number of an approved card answer.
    static std::string Reference(const Outcome& o)
    {
        // Meant for an approved answer. A refusal is its two-character code alone, and substr
        // would throw std::out_of_range there.
        return Str(o.answer).substr(card_answer::kReference, 12);
    }
};

// ---- decoding ---------------------------------------------------------

struct DecodeCase {
    const char* name;
    std::string hex;
    // Whether the request is sealed and so whether the 8 characters of MAC text are included in
    // `length`. Sign-in and sign-off are the two rows without one.
    bool mac;
    Op op;
    std::string trace;
    uint64_t amount;
    // Length in bytes as the request travels, without the two-byte length in front of it on a
    // connection.
    size_t length;
};

LEDRO_ROW_PRINTS_ITS_NAME(DecodeCase)

class HostSimDecodeLayouts : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(HostSimDecodeLayouts, FieldsComeFromTheirFixedPositions)
{
    const DecodeCase& c = GetParam();
    Bytes bytes = Sealed(c.hex, c.mac ? &kMacKey : nullptr);
    // Checked first, so a slip in a request builder shows up as a wrong length and not as a
    // puzzling decoder failure.
    ASSERT_EQ(bytes.size(), c.length);
    DecodeResult d = DecodeRequest(bytes);
    ASSERT_TRUE(d.request) << d.error;
    const Request& r = *d.request;
    EXPECT_EQ(r.op, c.op);
    EXPECT_EQ(r.trace, c.trace);
    EXPECT_EQ(r.amount, c.amount);
    EXPECT_EQ(r.terminal, "12345678");
    EXPECT_EQ(r.merchant, "123456789012");
    EXPECT_EQ(r.hasMac, c.mac);
    if (c.mac) EXPECT_TRUE(RequestMacValid(kMacKey, bytes));
    // One byte more or less is not this request type.
    Bytes longer = bytes;
    // The extra byte is a digit, so nothing but the length can make the decoder refuse it.
    longer.push_back('0');
    EXPECT_FALSE(DecodeRequest(longer).request);
    bytes.pop_back();
    EXPECT_FALSE(DecodeRequest(bytes).request);
}

// The bitmap and the length prefixes (as ledro-pos reads a log dump) find
// each field where the simulator's fixed layout has it, and the layout's
// bitmap is the one the request carries.
TEST_P(HostSimDecodeLayouts, BitmapAndPrefixesAgreeWithTheFixedLayout)
{
    const DecodeCase& c = GetParam();
    const Bytes bytes = Sealed(c.hex, c.mac ? &kMacKey : nullptr);
    const iso::RequestKind& kind = iso::KindInfo(static_cast<iso::Kind>(c.op));
    // The row's bitmap is worked out from its list of fields and compared with the 8 bytes that
    // the request really carries.
    EXPECT_EQ(iso::BitmapHex(kind), ToHex(&bytes[iso::kBitmapOffset], iso::kBitmapBytes));
    EXPECT_EQ(iso::LibraryLength(kind), bytes.size());
    // The same bytes are split twice: first by following the bitmap and length prefixes, then with
    // the row's own layout passed in. Both must give the same fields at the same offsets.
    const iso::Fields byBitmap = iso::SplitFields(bytes.data(), bytes.size());
    const iso::Fields fixed = iso::SplitFields(bytes.data(), bytes.size(), &kind);
    EXPECT_EQ(byBitmap.error, "");
    EXPECT_EQ(byBitmap.hasMac, c.mac);
    EXPECT_EQ(byBitmap.flagged, fixed.flagged);
    ASSERT_EQ(byBitmap.fields.size(), kind.fields.size());
    ASSERT_EQ(fixed.fields.size(), kind.fields.size());
    for (size_t i = 0; i < kind.fields.size(); ++i) {
        const iso::FieldBytes &a = byBitmap.fields[i], &b = fixed.fields[i];
        EXPECT_EQ(a.number, kind.fields[i]);
        EXPECT_EQ(std::make_tuple(a.number, a.offset, a.prefix),
                  std::make_tuple(b.number, b.offset, b.prefix));
        // Field 63 is longer than its length says: a card request's is
        // 0000 and six zero bytes, the settlement's is cut by its odd-length
        // text (the bitmap reading stops at the MAC).
        if (a.number == 63) {
            EXPECT_LE(a.size, b.size);
            EXPECT_FALSE(b.cut);
        } else {
            EXPECT_EQ(std::make_tuple(a.size, a.cut), std::make_tuple(b.size, b.cut))
                << "field " << a.number;
        }
    }
    // The last field must end exactly where the MAC text begins, or at the end of the request when
    // there is none. This catches bytes that belong to no field.
    const iso::FieldBytes& last = fixed.fields.back();
    EXPECT_EQ(last.offset + last.prefix + last.size + (c.mac ? iso::kMacTextLength : 0),
              bytes.size());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    AllRequests, HostSimDecodeLayouts,
    ::testing::Values(
        DecodeCase{"SignIn", SignInHex(), false, Op::SignIn, "000123", 0, 62},
        DecodeCase{"SignOff", SignOffHex(), false, Op::SignOff, "000124", 0, 52},
        DecodeCase{"Balance", BalanceHex(kNoPin, 3), true, Op::Balance, "000125", 0, 82},
        DecodeCase{"Purchase", PurchaseHex(1234, "000126", kNoPin), true, Op::Purchase, "000126", 1234, 96},
        DecodeCase{"PurchaseReversal", PurchaseReversalHex(1, "000126"), true, Op::PurchaseReversal, "000126",
                   1, 90},
        DecodeCase{"Void", VoidHex(9999999, "000127", "000126", kNoPin), true, Op::Void, "000127", 9999999,
                   116},
        DecodeCase{"VoidReversal", VoidReversalHex(5, "000127", "000126"), true, Op::VoidReversal, "000127", 5,
                   98},
        DecodeCase{"Refund", RefundHex(700, "000128", "240307000001", kNoPin), true, Op::Refund, "000128", 700,
                   116},
        DecodeCase{"RefundReversal", RefundReversalHex(700, "000128"), true, Op::RefundReversal, "000128", 700,
                   98},
        DecodeCase{"Settlement", SettlementHex(), true, Op::Settlement, "000317", 0, 84}),
    ::ledro::test::ByRowName());
// clang-format on

// The simulator's request types are the decoder's: one row per type, in
// the order of the enum, and "unknown" for a request of none.
TEST(HostSimDecode, EveryRequestTypeHasItsRowAndName)
{
    const auto& kinds = iso::RequestKinds();
    // Unknown is the enum's last value, so its number equals the count of real types. A type added
    // after it, or without a row, breaks this comparison.
    ASSERT_EQ(kinds.size(), static_cast<size_t>(iso::Kind::Unknown));
    for (size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(static_cast<size_t>(kinds[i].kind), i);
        EXPECT_EQ(OpFromName(OpName(kinds[i].kind)), kinds[i].kind);
    }
    EXPECT_STREQ(OpName(Op::Unknown), "unknown");
    // Unknown has no row, so looking it up throws; callers that may hold an unknown type have to
    // test for it first.
    EXPECT_THROW(iso::KindInfo(iso::Kind::Unknown), std::out_of_range);
}

TEST(HostSimDecode, CardRequestFieldsBeyondTheCommonOnes)
{
    DecodeResult v =
        DecodeRequest(Sealed(VoidHex(100, "000127", "000126", EncryptedPin("123456"))));
    ASSERT_TRUE(v.request) << v.error;
    EXPECT_EQ(v.request->cardNo, "1000000001");
    EXPECT_EQ(v.request->processing, "250000");
    EXPECT_EQ(v.request->accountType, 1);
    EXPECT_EQ(v.request->reference, "090102012112");
    EXPECT_EQ(v.request->batch, "000001");
    EXPECT_EQ(v.request->originalBatch, "000001");
    EXPECT_EQ(v.request->originalTrace, "000126");
    ASSERT_TRUE(v.request->pinBlock);
    // The decoder hands the PIN block on still encrypted. Comparing it with the hex text that went
    // in shows that none of its bytes were shifted or changed.
    EXPECT_EQ(ToHex(v.request->pinBlock->data(), 8), EncryptedPin("123456"));

    DecodeResult rv = DecodeRequest(Sealed(PurchaseReversalHex(1, "000126")));
    ASSERT_TRUE(rv.request);
    // The text "96" comes from the bytes 3936 that the builder puts in field 39.
    EXPECT_EQ(rv.request->field39, "96");
    EXPECT_FALSE(rv.request->pinBlock);

    DecodeResult s = DecodeRequest(Sealed(SettlementHex("000041")));
    ASSERT_TRUE(s.request);
    EXPECT_EQ(s.request->batch, "000041");
}

TEST(HostSimDecode, RejectsWhatNoTemplateProduces)
{
    // Unknown processing code.
    std::string hex = PurchaseHex(1, "000001", kNoPin);
    // The search text includes the amount because "000000" alone would first match inside the
    // header's zeros. With Amount(1) behind it, the match starts at the processing code.
    hex.replace(hex.find("000000" + Amount(1)), 6, "310000");
    DecodeResult d = DecodeRequest(Sealed(hex));
    EXPECT_FALSE(d.request);
    EXPECT_EQ(d.op, Op::Unknown);
    // Right type, wrong bitmap.
    hex = PurchaseHex(1, "000001", kNoPin);
    // Skipping four digits of message type leads to the 16 digits of bitmap. Ending in 11 instead
    // of 13 clears bit 63 while the bytes of that field are still there. The type is still
    // reported as Purchase, so a caller can tell what was refused.
    hex.replace(kHead.size() + 4, 16, "702004C000C01011");
    d = DecodeRequest(Sealed(hex));
    EXPECT_FALSE(d.request);
    EXPECT_EQ(d.op, Op::Purchase);
    // A letter in the amount.
    hex = PurchaseHex(1, "000001", kNoPin);
    // The final byte becomes 0A, whose low half is not a decimal digit. The length and all other
    // fields stay right.
    hex.replace(hex.find(Amount(1)), 12, "00000000000A");
    EXPECT_FALSE(DecodeRequest(Sealed(hex)).request);
    // Field 2 length byte other than 10.
    hex = PurchaseHex(1, "000001", kNoPin);
    // 20 digits past the head, 4 of message type and 16 of bitmap, is the card field's length
    // byte.
    hex.replace(kHead.size() + 20, 2, "09");
    EXPECT_FALSE(DecodeRequest(Sealed(hex)).request);
    // Empty and all-zero input must come back as "no request" without reading past the end: 20
    // bytes reach past the 11-byte head but are too few for any type.
    EXPECT_FALSE(DecodeRequest(Bytes{}).request);
    EXPECT_FALSE(DecodeRequest(Bytes(20, 0)).request);
}

// ---- sign-in, MAC, PIN -------------------------------------------------

TEST_F(HostSimHost, SignInHandsOutKeysUnderTheMasterKeyWithCheckValues)
{
    Outcome o = SignIn();
    // 2 characters of code, 6 of batch number, then for each of the two keys 8 encrypted bytes and
    // 4 bytes of check value: 8 + 12 + 12 = 32.
    ASSERT_EQ(o.answer.size(), 32u);
    std::string a = Str(o.answer);
    EXPECT_EQ(a.substr(0, 8), "00000001");
    Block pin{}, mac{};
    std::memcpy(pin.data(), &o.answer[8], 8);
    std::memcpy(mac.data(), &o.answer[20], 8);
    EXPECT_EQ(ledro::sim::DesDecrypt(kMaster, pin), kPinKey);
    EXPECT_EQ(ledro::sim::DesDecrypt(kMaster, mac), kMacKey);
    Block zero{};
    // The check value is the first four bytes of a zero block encrypted under the clear key. A
    // terminal that decrypted the key correctly gets the same four bytes.
    EXPECT_EQ(0, std::memcmp(&o.answer[16], ledro::sim::DesEncrypt(kPinKey, zero).data(), 4));
    EXPECT_EQ(0, std::memcmp(&o.answer[28], ledro::sim::DesEncrypt(kMacKey, zero).data(), 4));
    // The summary goes to the log, so the clear key must not appear in it.
    EXPECT_EQ(o.summary.find(ToHex(kPinKey.data(), 8)), std::string::npos);

    // A second sign-in gives other keys: the old MAC key no longer works.
    SignIn();
    // Send still seals with kMacKey, while the host now holds the fourth key of the sequence, so
    // the MAC cannot match.
    EXPECT_EQ(Send(BalanceHex(kNoPin, 3)).code, "96");
}

TEST_F(HostSimHost, CardRequestsNeedASignedInTerminal)
{
    // The answer is 08 and not a MAC error: without a sign-in there is no key to check the MAC
    // with.
    EXPECT_EQ(Send(BalanceHex(kNoPin, 3)).code, "08");
    EXPECT_EQ(Send(SettlementHex()).code, "08");
    SignIn();
    EXPECT_EQ(Send(BalanceHex(kNoPin, 3)).code, "00");
    EXPECT_EQ(Str(host.Handle(Sealed(SignOffHex(), nullptr)).answer), "00");
    EXPECT_EQ(Send(PurchaseHex(100, "000002", kNoPin)).code, "08");
    // The purchase after the sign-off had a valid layout and the old key's MAC. The untouched
    // balance shows that it was refused before it was booked.
    EXPECT_EQ(PublicBalance(), 10000);
}

TEST_F(HostSimHost, RequestWithAWrongMacIsRefusedAndNotApplied)
{
    SignIn();
    Bytes good = Sealed(PurchaseHex(100, "000002", kNoPin));
    struct Damage {
        const char* what;
        // Counted back past the 8 MAC characters, the 8 bytes of field 63 and the 2 bytes "0020",
        // position 20 is the middle byte of the batch number. 0x55 is two valid digits, so the
        // request still decodes and has to fail on its MAC.
        size_t at;  // from the end
        uint8_t value;
    } damages[] = {{"MAC character", 1, 'X'}, {"covered byte", 20, 0x55}};
    for (const Damage& d : damages) {
        Bytes bad = good;
        bad[bad.size() - d.at] = d.value;
        EXPECT_EQ(host.Handle(bad).code, "96") << d.what;
    }
    // Lower-case hex is not the terminal's MAC text.
    Bytes lower = good;
    // Changing the case keeps the value of the hex number but not its characters. The expected 96
    // means the MAC is compared as text.
    for (size_t i = lower.size() - 8; i < lower.size(); ++i)
        lower[i] = static_cast<uint8_t>(std::tolower(lower[i]));
    // A MAC made up of digits alone has no letters to change, and then there is nothing to test.
    if (lower != good) EXPECT_EQ(host.Handle(lower).code, "96");
    // TPDU and header are outside the MAC.
    Bytes header = good;
    // Byte 5 is the first one after the five-byte TPDU, inside the part that Sealed leaves out of
    // the MAC.
    header[5] = 0x77;
    EXPECT_EQ(host.Handle(header).code, "00");
    // Exactly one purchase of 100 was booked, the one with the changed header. None of the damaged
    // ones moved money.
    EXPECT_EQ(PublicBalance(), 9900);
}

TEST_F(HostSimHost, PinBlockIsCheckedUnderThePinKey)
{
    SignIn();
    struct Case {
        const char* what;
        std::string pin;
        // 55 means the block decrypted to a well-formed one with the wrong PIN; 99 means that what
        // came out is no PIN block at all, as happens under the wrong key.
        const char* code;
    } cases[] = {
        {"right PIN", EncryptedPin("123456"), "00"},
        {"wrong PIN", EncryptedPin("123457"), "55"},
        {"shorter PIN", EncryptedPin("12345"), "55"},
        {"under another key", EncryptedPin("123456", kMacKey), "99"},
        {"no PIN entered", kNoPin, "00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send(BalanceHex(c.pin)).code, c.code) << c.what;
        EXPECT_EQ(Send(PurchaseHex(1, "000010", c.pin)).code, c.code) << c.what;
    }
    // Two of the five purchases are approved, the right PIN and no PIN, for 1 fen each. Both carry
    // trace 000010 and both are booked, so a repeated trace alone does not make the host drop a
    // purchase.
    EXPECT_EQ(PublicBalance(), 10000 - 2);
}

TEST_F(HostSimHost, BalanceAnswerCarriesAmountAndCardText)
{
    SignIn();
    Outcome o = Send(BalanceHex(EncryptedPin("123456")));
    // The code 00, then the 12-digit balance 000000010000, then the card's 9-character face text.
    // Unlike a purchase answer it has neither header nor MAC.
    EXPECT_EQ(Str(o.answer), "00000000010000"
                             "0F0000001");
}

// ---- ledger through the host -----------------------------------------

TEST_F(HostSimHost, PurchaseVoidRefundAndReversalMoveTheBalance)
{
    SignIn();
    // The balance runs 10000, 7500 after this purchase and 10000 again after its void.
    Outcome p1 = Send(PurchaseHex(2500, "000002", kNoPin));
    ASSERT_EQ(p1.code, "00");
    EXPECT_EQ(PublicBalance(), 7500);
    // Void of the purchase by its trace number gives the money back.
    EXPECT_EQ(Send(VoidHex(2500, "000003", "000002", kNoPin)).code, "00");
    EXPECT_EQ(PublicBalance(), 10000);
    // A second void of it is refused.
    EXPECT_EQ(Send(VoidHex(2500, "000004", "000002", kNoPin)).code, "22");

    Outcome p2 = Send(PurchaseHex(4000, "000005", kNoPin));
    ASSERT_EQ(p2.code, "00");
    // The refund needs the reference number the host gave out, which is known from the answer
    // alone.
    std::string ref = Reference(p2);
    EXPECT_EQ(Send(RefundHex(1500, "000006", ref, kNoPin)).code, "00");
    EXPECT_EQ(PublicBalance(), 7500);
    // 4000 were bought and 1500 given back, so 2500 remain. 2501 is refused with 64 and uses up
    // none of it, which the next line proves by refunding exactly 2500.
    EXPECT_EQ(Send(RefundHex(2501, "000007", ref, kNoPin)).code, "64");  // more than is left
    EXPECT_EQ(Send(RefundHex(2500, "000008", ref, kNoPin)).code, "00");  // exactly what is left
    EXPECT_EQ(PublicBalance(), 10000);
    // Reversal of the last refund takes it back again.
    EXPECT_EQ(Str(Send(RefundReversalHex(2500, "000008")).answer), "00000008" + Amount(2500));
    EXPECT_EQ(PublicBalance(), 7500);

    // Purchase whose answer was lost, then its reversal.
    ASSERT_EQ(Send(PurchaseHex(500, "000009", kNoPin)).code, "00");
    EXPECT_EQ(PublicBalance(), 7000);
    // The reversal names the purchase by batch and trace, since a register that lost the answer
    // never learned the reference number.
    EXPECT_EQ(Send(PurchaseReversalHex(500, "000009")).code, "00");
    EXPECT_EQ(PublicBalance(), 7500);
    // A repeated reversal finds it undone already (22), one for a purchase
    // never seen finds no original (25); neither moves money.
    EXPECT_EQ(Send(PurchaseReversalHex(500, "000009")).code, "22");
    EXPECT_EQ(Send(PurchaseReversalHex(500, "000099")).code, "25");
    EXPECT_EQ(PublicBalance(), 7500);
}

TEST_F(HostSimHost, VoidReversalRestoresThePurchase)
{
    SignIn();
    ASSERT_EQ(Send(PurchaseHex(300, "000002", kNoPin)).code, "00");
    ASSERT_EQ(Send(VoidHex(300, "000003", "000002", kNoPin)).code, "00");
    // Trace 000003 is the void's and 000002 the purchase's. Undoing the void takes the 300 out
    // again, from 10000 to 9700, and makes the purchase open to a new void.
    EXPECT_EQ(Send(VoidReversalHex(300, "000003", "000002")).code, "00");
    EXPECT_EQ(PublicBalance(), 9700);
    // The purchase can be voided again afterwards.
    EXPECT_EQ(Send(VoidHex(300, "000004", "000002", kNoPin)).code, "00");
    EXPECT_EQ(PublicBalance(), 10000);
}

TEST_F(HostSimHost, RefusalsForRealConditions)
{
    SignIn();
    struct Case {
        const char* what;
        std::string hex;
        const char* code;
    } cases[] = {
        {"zero amount", PurchaseHex(0, "000002", kNoPin), "13"},
        {"above both limits", PurchaseHex(50001, "000002", kNoPin), "13"},
        {"balance short in both accounts", PurchaseHex(10001, "000002", kNoPin), "51"},
        {"unknown card", PurchaseHex(1, "000002", kNoPin, "1000000002"), "14"},
        {"void of an unknown purchase", VoidHex(1, "000003", "000777", kNoPin), "25"},
        {"refund of an unknown reference", RefundHex(1, "000004", "999999999999", kNoPin), "25"},
    };
    // The rows can reuse traces and run in any order because none of them books anything; the
    // balances checked below depend on that.
    for (const Case& c : cases) EXPECT_EQ(Send(c.hex).code, c.code) << c.what;
    EXPECT_EQ(PublicBalance(), 10000);
    EXPECT_EQ(VoucherBalance(), 3000);

    // At the boundary: the whole public balance is still payable.
    EXPECT_EQ(Send(PurchaseHex(10000, "000005", kNoPin)).code, "00");
    EXPECT_EQ(PublicBalance(), 0);
    // Void with another amount than the purchase.
    EXPECT_EQ(Send(VoidHex(9999, "000006", "000005", kNoPin)).code, "64");
}

TEST_F(HostSimHost, VoucherAccountPaysWhenThePublicAccountCannot)
{
    SignIn();
    Outcome o = Send(PurchaseHex(2000, "000002", kNoPin));
    ASSERT_EQ(o.code, "00");
    EXPECT_EQ(PublicBalance(), 8000);
    ASSERT_EQ(Send(PurchaseHex(7000, "000003", kNoPin)).code, "00");
    Outcome v = Send(PurchaseHex(2500, "000004", kNoPin));  // public 1000 left, voucher 3000
    ASSERT_EQ(v.code, "00");
    // The purchase is not split: the 1000 left in the public account stay there and the voucher
    // account pays all 2500, going from 3000 to 500.
    EXPECT_EQ(PublicBalance(), 1000);
    EXPECT_EQ(VoucherBalance(), 500);
    std::string a = Str(v.answer);
    // The request asked for account 01, but the answer names account 2, and its balance and limit
    // are those of the account that really paid.
    EXPECT_EQ(ToHex(&v.answer[card_answer::kAccountType], 2), "0002");
    EXPECT_EQ(a.substr(card_answer::kBalance, 12), "000000000500");
    EXPECT_EQ(a.substr(card_answer::kMaxBalance, 12), "000000005000");
    // The void credits the account the purchase came from.
    ASSERT_EQ(Send(VoidHex(2500, "000005", "000004", kNoPin)).code, "00");
    EXPECT_EQ(VoucherBalance(), 3000);
}

TEST_F(HostSimHost, SettlementTotalsTheBatchAndClosesIt)
{
    SignIn();
    // Purchases of 1000, 2000 and 7 make 3007 in three. The other side is the void of 1000 and the
    // refund of 300, 1300 in two. A voided purchase still counts, with its void opposite, while
    // the reversed 400 disappear from the totals.
    ASSERT_EQ(Send(PurchaseHex(1000, "000002", kNoPin)).code, "00");
    Outcome p = Send(PurchaseHex(2000, "000003", kNoPin));
    ASSERT_EQ(Send(PurchaseHex(400, "000004", kNoPin)).code, "00");
    ASSERT_EQ(Send(PurchaseReversalHex(400, "000004")).code, "00");  // gone
    ASSERT_EQ(Send(VoidHex(1000, "000005", "000002", kNoPin)).code, "00");
    ASSERT_EQ(Send(RefundHex(300, "000006", Reference(p), kNoPin)).code, "00");
    ASSERT_EQ(Send(PurchaseHex(7, "000007", kNoPin)).code, "00");

    // The batch must be named here: the purchases are in batch 000001, while the builder's default
    // is 000041.
    Outcome s = Send(SettlementHex("000001"));
    ASSERT_EQ(s.answer.size(), 38u);
    EXPECT_EQ(Str(s.answer), "00"
                             "000000003007"
                             "003"
                             "000000001300"
                             "002"
                             "000001");
    // The same batch settled again (a register that never heard the first
    // answer): the first answer's totals, nothing settled twice, and the
    // terminal stays in batch 2.
    std::string books = SaveState(host);
    EXPECT_EQ(Str(Send(SettlementHex("000001")).answer), Str(s.answer));
    EXPECT_EQ(SaveState(host), books);
    // The sign-in answer carries the terminal's current batch behind the code, so the repeat moved
    // it neither back to 1 nor on to 3.
    EXPECT_EQ(Str(SignIn().answer).substr(0, 8), "00000002");
}

// What a reversal finds decides its answer: undone (00), undone already
// (22), no such original (25), or no longer undoable (12); only an undo
// changes the books.  Requests before it follow the terminal's current MAC
// key, as a register's journal replay after a new sign-in does.
TEST(HostSimReversals, AnswerByWhatTheyFindAndLeaveTheBooksRightOtherwise)
{
    // Steps are plain strings. One equal to kSignIn stands for a new sign-in, and one that starts
    // with kSaw holds a request the host has read but not handled. Neither marker can be confused
    // with a request, which starts with the digits of kHead.
    const std::string kSignIn = "signin", kSaw = "saw:";  // markers in `before`
    struct Case {
        const char* name;
        std::vector<std::string> before;
        // Requests sent in order before the reversal. Their answers are not checked, because some
        // rows need a refused one.
        std::string reversal;
        const char* code;
        int64_t balance;  // public account afterwards, from 10000
    } cases[] = {
        {"booked purchase",
         {PurchaseHex(500, "000002", kNoPin)},
         PurchaseReversalHex(500, "000002"),
         "00",
         10000},
        {"booked purchase, after later requests and a new sign-in",
         {PurchaseHex(500, "000002", kNoPin), PurchaseHex(100, "000003", kNoPin), kSignIn,
          BalanceHex(kNoPin, 3)},
         PurchaseReversalHex(500, "000002"),
         "00",
         9900},
        {"booked void",
         {PurchaseHex(300, "000002", kNoPin), VoidHex(300, "000003", "000002", kNoPin)},
         VoidReversalHex(300, "000003", "000002"),
         "00",
         9700},
        {"reversed already",
         {PurchaseHex(500, "000002", kNoPin), PurchaseReversalHex(500, "000002")},
         PurchaseReversalHex(500, "000002"),
         "22",
         10000},
        {"purchase voided",
         {PurchaseHex(300, "000002", kNoPin), VoidHex(300, "000003", "000002", kNoPin)},
         PurchaseReversalHex(300, "000002"),
         "22",
         10000},
        {"void reversed already",
         {PurchaseHex(300, "000002", kNoPin), VoidHex(300, "000003", "000002", kNoPin),
          VoidReversalHex(300, "000003", "000002")},
         VoidReversalHex(300, "000003", "000002"),
         "22",
         9700},
        {"never seen", {}, PurchaseReversalHex(500, "000077"), "25", 10000},
        {"same trace, another batch",
         {PurchaseHex(500, "000002", kNoPin)},
         PurchaseReversalHex(500, "000002", "000002"),
         "25",
         9500},
        {"refused, nothing booked",
         {PurchaseHex(10001, "000002", kNoPin)},
         PurchaseReversalHex(10001, "000002"),
         "00",
         10000},
        {"dropped by a fault, nothing booked",
         {kSaw + PurchaseHex(500, "000002", kNoPin)},
         PurchaseReversalHex(500, "000002"),
         "00",
         10000},
        {"in a settled batch",
         {PurchaseHex(500, "000002", kNoPin), SettlementHex("000001")},
         PurchaseReversalHex(500, "000002"),
         kCodeCannotReverse,
         9500},
        {"void in a settled batch",
         {PurchaseHex(300, "000002", kNoPin), VoidHex(300, "000003", "000002", kNoPin),
          SettlementHex("000001")},
         VoidReversalHex(300, "000003", "000002"),
         kCodeCannotReverse,
         10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host{kMaster, Ledger({TestCard()}), FixedKeys(), FixedTime};
        auto sealed = [&](const std::string& hex) {
            // The key is looked up at the moment of sealing. After the second sign-in of one row
            // kMacKey is out of date, and a request sealed with it would get 96 instead of
            // reaching the reversal. The lambda needs a signed-in terminal.
            return Sealed(hex, &host.terminals().Keys("12345678")->macKey);
        };
        host.Handle(Sealed(SignInHex(), nullptr));
        for (const std::string& step : c.before) {
            if (step == kSignIn)
                host.Handle(Sealed(SignInHex(), nullptr));
            else if (step.rfind(kSaw, 0) == 0)
                host.Saw(sealed(step.substr(kSaw.size())));
            else
                host.Handle(sealed(step));
        }
        std::string books = SaveState(host);
        Outcome o = host.Handle(sealed(c.reversal));
        EXPECT_EQ(o.code, c.code) << o.summary;
        EXPECT_EQ(host.ledger().FindCard("1000000001")->publicAccount.balance, c.balance);
        // A 00 alone does not say whether money moved, since a reversal with nothing booked gets
        // 00 as well. The summary tells the two apart.
        bool undone = o.summary.find("undone ref=") != std::string::npos;
        // A 25 remembers the reversal (the state's last line), for an
        // original that may still come; the ledger stays as it was.
        std::string after = SaveState(host);
        if (o.code == std::string("25")) {
            const size_t last = after.rfind("\nearly_reversal ");
            ASSERT_NE(last, std::string::npos) << after;
            // Cuts from behind the line break to the end of the text. This works because the
            // remembered reversal is the last line of the state.
            after.erase(last + 1);
        }
        if (!undone) EXPECT_EQ(after, books) << "the books changed";
        if (o.code == std::string("00")) {
            // Confirmed: the reversal's own answer, whether or not there was
            // something to undo.
            EXPECT_EQ(o.answer.size(), 20u);
        } else {
            EXPECT_EQ(Str(o.answer), c.code);
        }
    }
}

// A reversal whose original the host has not read is answered 25 and
// remembered: the original that comes after it (held up on the way, or sent
// while another process reversed it) is refused with 12 and books nothing.
// Only that terminal, batch, trace and kind is refused.
TEST(HostSimReversals, AnOriginalThatComesAfterItsReversalIsRefused)
{
    // The refund rows are written before the host exists, so they cannot read the reference from
    // an answer. Each row starts a new ledger, whose first purchase gets this number.
    const std::string kFirstReference = "000000000001";  // a fresh ledger's first
    struct Case {
        const char* name;
        std::vector<std::string> before;  // booked before the reversal
        std::string reversal;
        std::string original;
        std::vector<std::string> unaffected;  // booked as usual afterwards
    } cases[] = {
        {"purchase",
         {},
         PurchaseReversalHex(500, "000002"),
         PurchaseHex(500, "000002", kNoPin),
         {PurchaseHex(500, "000002", kNoPin, "1000000001", "000002"),  // another batch
          PurchaseHex(500, "000003", kNoPin)}},                        // another trace
        {"purchase of another amount",  // the reversal would have undone it
         {},
         PurchaseReversalHex(500, "000002"),
         PurchaseHex(700, "000002", kNoPin),
         {}},
        {"void",
         {PurchaseHex(300, "000002", kNoPin)},
         VoidReversalHex(300, "000003", "000002"),
         VoidHex(300, "000003", "000002", kNoPin),
         {VoidHex(300, "000004", "000002", kNoPin)}},
        {"refund",
         {PurchaseHex(300, "000002", kNoPin)},
         RefundReversalHex(200, "000003"),
         RefundHex(200, "000003", kFirstReference, kNoPin),
         {RefundHex(200, "000004", kFirstReference, kNoPin)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host{kMaster, Ledger({TestCard()}), FixedKeys(), FixedTime};
        host.Handle(Sealed(SignInHex(), nullptr));
        for (const std::string& step : c.before) ASSERT_EQ(host.Handle(Sealed(step)).code, "00");
        const std::string before = SaveState(host);

        Outcome r = host.Handle(Sealed(c.reversal));
        EXPECT_EQ(Str(r.answer), "25") << r.summary;
        const std::string books = SaveState(host);
        // The books gain the remembered reversal and nothing else.
        ASSERT_EQ(books.compare(0, before.size(), before), 0);
        EXPECT_EQ(books.substr(before.size()).rfind("early_reversal ", 0), 0u) << books;
        const int64_t balance = host.ledger().FindCard("1000000001")->publicAccount.balance;

        Outcome o = host.Handle(Sealed(c.original));
        // Twelve is the whole answer: the two-character code without header or MAC. The row with
        // 700 against a reversal of 500 gets it too, so the amount plays no part in the match.
        EXPECT_EQ(Str(o.answer), "12") << o.summary;
        EXPECT_NE(o.summary.find("its reversal came first"), std::string::npos) << o.summary;
        EXPECT_EQ(SaveState(host), books) << "the late original changed the books";
        // The same original again is refused again.
        EXPECT_EQ(host.Handle(Sealed(c.original)).code, "12");
        // The reversal sent again now finds a request read and not booked.
        Outcome again = host.Handle(Sealed(c.reversal));
        // The first reversal got 25 because the host had not read the original. Now it has read
        // and refused it, so the register gets its 00 and can stop repeating, and no money moves.
        EXPECT_EQ(again.code, "00") << again.summary;
        EXPECT_NE(again.summary.find("nothing to undo"), std::string::npos) << again.summary;
        EXPECT_EQ(host.ledger().FindCard("1000000001")->publicAccount.balance, balance);

        // These differ from the refused original in batch or trace alone. That they are booked
        // shows the match is no wider than it should be.
        for (const std::string& other : c.unaffected) {
            Outcome u = host.Handle(Sealed(other));
            EXPECT_EQ(u.code, "00") << u.summary;
        }
    }
}

// The host remembers the latest Host::kEarlyReversalLimit such reversals:
// past that the oldest is forgotten, and its original is booked.
TEST(HostSimReversals, OnlyTheLatestEarlyReversalsAreRemembered)
{
    Host host{kMaster, Ledger({TestCard(1000000, 2000000)}), FixedKeys(), FixedTime};
    host.Handle(Sealed(SignInHex(), nullptr));
    auto trace = [](size_t i) {
        char t[8];
        // Traces are six digits, so 1 becomes "000001"; the buffer holds those and the closing
        // zero.
        std::snprintf(t, sizeof t, "%06zu", i);
        return std::string(t);
    };
    // One more than fits, so that exactly the reversal with trace 1 is pushed out.
    const size_t n = Host::kEarlyReversalLimit + 1;
    for (size_t i = 1; i <= n; ++i)
        ASSERT_EQ(host.Handle(Sealed(PurchaseReversalHex(100, trace(i)))).code, "25") << i;
    EXPECT_EQ(host.earlyReversals().size(), Host::kEarlyReversalLimit);
    // Trace 1 has been forgotten and is booked. Trace 2, now the oldest, and trace n, the newest,
    // mark both ends of what is still remembered.
    EXPECT_EQ(host.Handle(Sealed(PurchaseHex(100, trace(1), kNoPin))).code, "00");
    EXPECT_EQ(host.Handle(Sealed(PurchaseHex(100, trace(2), kNoPin))).code, "12");
    EXPECT_EQ(host.Handle(Sealed(PurchaseHex(100, trace(n), kNoPin))).code, "12");

    // A state file holding more keeps the latest as well.
    std::string text = SaveState(host);
    // The saved text already holds the full number, traces 2 to n. This line makes it one too
    // many, so loading has to drop trace 2 and leave trace 3 in front. Trace 2 was still there
    // because refusing its original does not use up the entry.
    text += "early_reversal " + HexOf("12345678") + " 000001 999999 P 100\n";
    Host restored{kMaster, Ledger(), FixedKeys(), FixedTime};
    std::string error;
    ASSERT_TRUE(LoadState(text, restored, &error)) << error;
    ASSERT_EQ(restored.earlyReversals().size(), Host::kEarlyReversalLimit);
    EXPECT_EQ(restored.earlyReversals().front().trace, trace(3));
    EXPECT_EQ(restored.earlyReversals().back().trace, "999999");
}

TEST_F(HostSimHost, RepeatedSettlementOfAnOlderBatchNeverMovesTheTerminalBack)
{
    SignIn();
    ASSERT_EQ(Send(PurchaseHex(1000, "000002", kNoPin)).code, "00");
    std::string first = Str(Send(SettlementHex("000001")).answer);
    EXPECT_EQ(first, "00" + Amount(1000) + "001" + Amount(0) +
                         "000"
                         "000001");
    // Closing batch 1 moves the terminal to batch 2, which is why the next purchase names batch
    // 000002.
    EXPECT_EQ(host.terminals().Find("12345678")->batch, 2u);
    ASSERT_EQ(Send(PurchaseHex(70, "000003", kNoPin, "1000000001", "000002")).code, "00");
    std::string second = Str(Send(SettlementHex("000002")).answer);
    EXPECT_EQ(second, "00" + Amount(70) + "001" + Amount(0) +
                          "000"
                          "000002");

    // Late repeats of both, in any order: each batch's own totals, books and
    // the terminal's batch (3) unchanged, across a restart from the state.
    std::string books = SaveState(host);
    // The restored host gets an empty ledger and a key source of zero blocks. That its answers to
    // requests sealed with kMacKey are right proves that cards and keys came from the state text.
    Host restored(kMaster, Ledger(), TerminalRegistry([] { return Block{}; }), FixedTime);
    std::string error;
    ASSERT_TRUE(LoadState(books, restored, &error)) << error;
    // The same repeats go to the running host and to the restored one, oldest batch first, and
    // both must stay at batch 3 with identical books.
    for (Host* h : {&host, &restored}) {
        EXPECT_EQ(Str(h->Handle(Sealed(SettlementHex("000001"))).answer), first);
        EXPECT_EQ(Str(h->Handle(Sealed(SettlementHex("000002"))).answer), second);
        EXPECT_EQ(h->terminals().Find("12345678")->batch, 3u);
        EXPECT_EQ(SaveState(*h), books);
    }
    EXPECT_NE(ShowState(host).find("batch 000001  purchases 1 10.00"), std::string::npos)
        << ShowState(host);
}

TEST_F(HostSimHost, CardNumbersAreMaskedInLogLinesAndTheReadableState)
{
    SignIn();
    std::vector<Outcome> outcomes = {Send(BalanceHex(kNoPin, 3)),
                                     Send(PurchaseHex(500, "000002", kNoPin)),
                                     Send(PurchaseHex(500, "000003", kNoPin, "1000000002")),
                                     Send(PurchaseReversalHex(500, "000002"))};
    for (const Outcome& o : outcomes) {
        // The pattern stops before the last digit so that it fits both cards, ******0001 and
        // ******0002. The second is unknown to the ledger, and its number has to be masked all the
        // same.
        EXPECT_NE(o.summary.find(" card=******000"), std::string::npos) << o.summary;
        // Nine digits, the part that both card numbers share; finding them would mean an unmasked
        // number.
        EXPECT_EQ(o.summary.find("100000000"), std::string::npos) << o.summary;
    }
    EXPECT_NE(outcomes[1].summary.find("card=******0001"), std::string::npos);
    std::string shown = ShowState(host);
    EXPECT_NE(shown.find("******0001"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("1000000001"), std::string::npos) << shown;
    // The state file keeps the number: it is the host's ledger.
    EXPECT_NE(SaveState(host).find("card 1000000001 "), std::string::npos);
    EXPECT_EQ(MaskedCard("1000000001"), "******0001");
}

// ---- answer layout ------------------------------------------------------

TEST_F(HostSimHost, ApprovedAnswerAtTheFixedPositions)
{
    using namespace card_answer;
    SignIn();
    // A trace and an amount of distinct digits are used so that a field read from the wrong
    // position does not match by chance.
    Outcome o = Send(PurchaseHex(1234, "000042", EncryptedPin("123456")));
    ASSERT_EQ(o.code, "00");
    const Bytes& b = o.answer;
    std::string a = Str(b);
    ASSERT_EQ(b.size(), kLength);
    EXPECT_EQ(a.substr(0, 2), "00");
    EXPECT_EQ(ToHex(&b[kTpdu], 11), "6000000000000000000000");
    EXPECT_EQ(ToHex(&b[kType], 2), "0210");
    EXPECT_EQ(ToHex(&b[kCard], 5), "1000000001");
    EXPECT_EQ(ToHex(&b[kAmount], 6), "000000001234");
    EXPECT_EQ(ToHex(&b[kTrace], 3), "000042");
    EXPECT_EQ(ToHex(&b[kTime], 3), "094105");
    EXPECT_EQ(ToHex(&b[kDate], 2), "0307");
    EXPECT_EQ(ToHex(&b[kAccountType], 2), "0001");
    EXPECT_EQ(a.substr(kResponse, 2), "00");
    EXPECT_EQ(a.substr(kTerminal, 8), "12345678");
    EXPECT_EQ(a.substr(kMerchant, 12), "123456789012");
    EXPECT_EQ(ToHex(&b[kField60], 8), "0011110000010020");
    EXPECT_EQ(ToHex(&b[kBatch], 3), "000001");
    EXPECT_EQ(ToHex(&b[kField63Length], 2), "0045");
    // What is left after this purchase: 10000 - 1234 = 8766. The next line is the account's limit,
    // not a balance.
    EXPECT_EQ(a.substr(kBalance, 12), "000000008766");
    EXPECT_EQ(a.substr(kMaxBalance, 12), "000000050000");
    EXPECT_EQ(a.substr(kFace, 9), "0F0000001");
    // MAC over answer bytes 13 .. length-9, as the terminal checks it.
    Block mac = ledro::sim::Mac9797Alg1(kMacKey, &b[13], b.size() - 21);
    EXPECT_EQ(a.substr(b.size() - 8), ToHex(mac.data(), 4));

    // Reference numbers: 12 characters, different for every transaction.
    std::string ref = a.substr(kReference, 12);
    EXPECT_EQ(ref.size(), 12u);
    Outcome o2 = Send(PurchaseHex(1, "000043", kNoPin));
    EXPECT_NE(Reference(o2), ref);
}

TEST(HostSimAnswers, SettlementAndReversalTexts)
{
    Totals t{123456, 7, 999, 1000};  // counts above 999 are shown as 999
    // The widths are 2 + 12 + 3 + 12 + 3 + 6 = 38 characters. The count is held to three digits
    // because a fourth would push the batch number out of its place.
    EXPECT_EQ(Str(SettlementAnswer(t, 42)), "00"
                                            "000000123456"
                                            "007"
                                            "000000000999"
                                            "999"
                                            "000042");
    EXPECT_EQ(Str(CodeAnswer("51")), "51");
}

// ---- ledger file ----------------------------------------------------------

TEST(HostSimLedgerFile, ParsesCardsAndRejectsBadLines)
{
    std::string error;
    // The text mixes a comment line, an empty line and a comment behind the values, none of which
    // may count as a card.
    auto cards =
        Ledger::Parse("# test cards\n"
                      "card=1000000001 pin=123456 public=100/200 voucher=5/10 face=F0000001\n"
                      "\n"
                      "card=2000000002 pin=0000   # defaults for the rest\n",
                      &error);
    ASSERT_TRUE(cards) << error;
    ASSERT_EQ(cards->size(), 2u);
    EXPECT_EQ((*cards)[0].publicAccount.balance, 100);
    EXPECT_EQ((*cards)[0].publicAccount.limit, 200);
    EXPECT_EQ((*cards)[0].voucherAccount.limit, 10);
    // The file gives F0000001 and the card holds it with a 0 in front, as the 9 characters that go
    // into an answer.
    EXPECT_EQ((*cards)[0].face, "0F0000001");
    EXPECT_EQ((*cards)[1].pin, "0000");

    // clang-format off
    const char* bad[] = {
        "card=100000000 pin=123456",            // 9 digits
        "card=1000000001",                      // no PIN
        "card=1000000001 pin=123",              // PIN too short
        "card=1000000001 pin=123456 public=300/200",  // balance above limit
        "card=1000000001 pin=123456 colour=red",
        "card=1000000001 pin=123456\ncard=1000000001 pin=654321",
    };
    // clang-format on
    for (const char* text : bad) EXPECT_FALSE(Ledger::Parse(text, &error)) << text;
}

// ---- fault plan -------------------------------------------------------------

TEST(HostSimFaultPlan, ParsesActions)
{
    std::string error;
    struct Case {
        const char* text;
        // Whether the text must parse. For a row with false, `kind` is a filler and is not
        // compared.
        bool ok;
        FaultAction::Kind kind;
    } cases[] = {
        {"normal", true, FaultAction::Normal},
        {"close", true, FaultAction::Close},
        {"stall", true, FaultAction::Stall},
        {"lie:0150", true, FaultAction::Lie},
        {"badmac", true, FaultAction::BadMac},
        {"garbage", true, FaultAction::Garbage},
        {"truncate", true, FaultAction::Truncate},
        {"refuse:51", true, FaultAction::Refuse},
        {"apply-then-close", true, FaultAction::ApplyThenClose},
        {"cut:0", true, FaultAction::Cut},
        {"cut:151", true, FaultAction::Cut},
        {"reset:7", true, FaultAction::Reset},
        {"drip:400", true, FaultAction::Drip},
        {"approved-short", true, FaultAction::ApprovedShort},
        {"lie:-148", true, FaultAction::Lie},
        {"lie: 148", true, FaultAction::Lie},
        {"lie:14 8", true, FaultAction::Lie},
        {"lie:0x94", true, FaultAction::Lie},
        {"cut", false, FaultAction::Normal},
        {"cut:x", false, FaultAction::Normal},
        {"reset:-1", false, FaultAction::Normal},
        {"drip:0", false, FaultAction::Normal},
        {"approved-short:1", false, FaultAction::Normal},
        {"lie:015", false, FaultAction::Normal},
        {"lie:01500", false, FaultAction::Normal},
        {"refuse:5", false, FaultAction::Normal},
        {"close:1", false, FaultAction::Normal},
        {"explode", false, FaultAction::Normal},
    };
    for (const Case& c : cases) {
        // The argument of a lie is any four characters, so "-148" and "0x94" are accepted while
        // 015 and 01500 are not. Numbers are stricter: cut:0 is allowed, drip:0 and reset:-1 are
        // refused, and an action without an argument refuses one.
        auto a = ParseFaultAction(c.text, &error);
        EXPECT_EQ(a.has_value(), c.ok) << c.text;
        if (a && c.ok) EXPECT_EQ(a->kind, c.kind) << c.text;
    }
}

TEST(HostSimFaultPlan, NumberedEntriesWinAndOperationEntriesAreUsedOnce)
{
    FaultPlan plan;
    std::string error;
    // The command line form puts the request number before the action, split at the first colon;
    // the action keeps its own colon and argument.
    ASSERT_TRUE(plan.AddCommandLine("3:refuse:05", &error)) << error;
    ASSERT_TRUE(plan.AddScenario("# demo\n"
                                 "purchase apply-then-close\n"
                                 "reversal lie:0002\n"
                                 "2 close\n",
                                 &error))
        << error;
    EXPECT_EQ(plan.Next(1, Op::SignIn).kind, FaultAction::Normal);
    EXPECT_EQ(plan.Next(2, Op::Purchase).kind, FaultAction::Close);  // numbered first
    FaultAction refused = plan.Next(3, Op::Purchase);
    EXPECT_EQ(refused.kind, FaultAction::Refuse);
    EXPECT_EQ(refused.arg, "05");
    // The purchase entry is still there for request 4, because requests 2 and 3 were served by
    // numbered entries and did not use it up.
    EXPECT_EQ(plan.Next(4, Op::Purchase).kind, FaultAction::ApplyThenClose);
    EXPECT_EQ(plan.Next(5, Op::Purchase).kind, FaultAction::Normal);  // used up
    // "reversal" stands for a reversal of any kind. The one of a void takes the entry here, so the
    // one of a purchase below finds nothing left.
    EXPECT_EQ(plan.Next(6, Op::VoidReversal).kind, FaultAction::Lie);
    EXPECT_EQ(plan.Next(7, Op::PurchaseReversal).kind, FaultAction::Normal);

    // Request numbers start at 1, so 0 is refused. The other lines fail for a missing number, an
    // unknown operation, a missing action and a word too many.
    EXPECT_FALSE(plan.AddCommandLine("0:close", &error));
    EXPECT_FALSE(plan.AddCommandLine("close", &error));
    EXPECT_FALSE(plan.AddScenario("topup close\n", &error));
    EXPECT_FALSE(plan.AddScenario("purchase\n", &error));
    EXPECT_FALSE(plan.AddScenario("4 close now\n", &error));
}

TEST(HostSimFaultPlan, TraceEntriesHitTheirOperationAndTraceOnce)
{
    FaultPlan plan;
    std::string error;
    ASSERT_TRUE(plan.AddScenario("purchase@000123 cut:5\n"
                                 "reversal@000123 lie:14 8   # blanks inside a lie are its own\n"
                                 "purchase refuse:51\n",
                                 &error))
        << error;
    // Trace 000122 does not fit the first entry, so this purchase takes the general one and leaves
    // the entry for 000123 waiting.
    EXPECT_EQ(plan.Next(1, Op::Purchase, "000122").kind, FaultAction::Refuse);  // operation entry
    EXPECT_EQ(plan.Next(2, Op::Void, "000123").kind, FaultAction::Normal);      // other operation
    FaultAction cut = plan.Next(3, Op::Purchase, "000123");
    EXPECT_EQ(cut.kind, FaultAction::Cut);
    EXPECT_EQ(cut.number, 5);
    FaultAction lie = plan.Next(4, Op::PurchaseReversal, "000123");
    EXPECT_EQ(lie.kind, FaultAction::Lie);
    // The blank inside the argument is kept, while the blanks before the # and the comment are cut
    // off. A lie needs exactly four characters, so one blank more would make the line fail.
    EXPECT_EQ(lie.arg, "14 8");
    EXPECT_EQ(plan.Next(5, Op::Purchase, "000123").kind, FaultAction::Normal);  // used up

    // A trace has to be six digits, the operation has to be known, and "0150 x" is six characters
    // where a lie takes four.
    EXPECT_FALSE(plan.AddScenario("purchase@12 close\n", &error));
    EXPECT_FALSE(plan.AddScenario("topup@000001 close\n", &error));
    EXPECT_FALSE(plan.AddScenario("purchase@000001 lie:0150 x\n", &error));
}

// ---- the fault table and what documents it -----------------------------------

// Every action of the table parses from its help form (with an example
// argument), names itself back and applies the request as the table says.
TEST(HostSimFaultTable, EveryActionParsesFromItsOwnForm)
{
    // The table's help forms end in a placeholder, and each placeholder is given one value that
    // parses. A new placeholder in the table needs an entry here, or its action fails below.
    const std::map<std::string, std::string> examples = {
        {":XXXX", ":0150"}, {":CC", ":51"}, {":N", ":7"}, {":MS", ":200"}};
    for (const FaultSpec& row : kFaultTable) {
        std::string text = FaultUsage(row);
        // The colon is part of the form, so ":N" fits "cut:N" but not a word that merely ends in
        // N. Once replaced, the text ends in digits and no later form fits it.
        for (const auto& [form, example] : examples)
            if (text.size() > form.size() &&
                text.compare(text.size() - form.size(), form.size(), form) == 0)
                text = text.substr(0, text.size() - form.size()) + example;
        std::string error;
        std::optional<FaultAction> a = ParseFaultAction(text, &error);
        ASSERT_TRUE(a) << text << ": " << error;
        EXPECT_EQ(a->kind, row.kind) << text;
        EXPECT_EQ(a->applies(), row.applied) << text;
        EXPECT_EQ(a->text(), text);
        EXPECT_NE(UsageText().find(FaultUsage(row)), std::string::npos) << FaultUsage(row);
    }
}

std::string ReadSource(const std::string& path)
{
    // The path is taken from the source tree, so that tree has to be present when the test runs,
    // not just when it is built.
    return ledro::test::ReadFile(std::string(LEDRO_SOURCE_DIR) + "/" + path);
}

// A manual page's text as it reads: font-changing macros joined (.BI cut: N
// reads "cut:N"), font escapes dropped, "\-" as "-".
std::string FlattenRoff(const std::string& roff)
{
    std::istringstream in(roff);
    std::string line, out;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '.') {
            size_t sp = line.find(' ');
            // The macro's name runs up to the first blank and does not appear in the result. A
            // macro without arguments, such as .TP, leaves an empty line.
            std::string macro =
                line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
            std::vector<std::string> args;
            std::string arg;
            bool quoted = false, any = false;
            // Splits the arguments at blanks, except inside double quotes. Without a blank after
            // the macro's name the loop starts at the end of the line and does nothing.
            for (size_t i = sp == std::string::npos ? line.size() : sp + 1; i < line.size(); ++i) {
                char c = line[i];
                if (c == '"') {
                    quoted = !quoted;
                    // Set by the quote itself, so an empty "" still counts as an argument.
                    any = true;
                } else if (c == ' ' && !quoted) {
                    if (any) args.push_back(arg);
                    arg.clear();
                    any = false;
                } else {
                    arg += c;
                    any = true;
                }
            }
            if (any) args.push_back(arg);
            bool alternating = macro.size() == 2 &&
                               std::string("BIR").find(macro[0]) != std::string::npos &&
                               std::string("BIR").find(macro[1]) != std::string::npos;
            for (size_t i = 0; i < args.size(); ++i)
                out += (i && !alternating ? " " : "") + args[i];
        } else {
            out += line;
        }
        out += "\n";
    }
    std::string clean;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\\' && i + 1 < out.size()) {
            char e = out[i + 1];
            if (e == 'f' && i + 2 < out.size()) {
                // Two here and one from the loop step over the backslash, the f and a font name of
                // one letter, so "\fBcut" reads "cut".
                i += 2;
                continue;
            }
            if (e == '-') clean += '-';
            // Any other escape is dropped together with the character after its backslash; "\-"
            // has already left its hyphen.
            ++i;
            continue;
        }
        clean += out[i];
    }
    return clean;
}

// The cells of the table rows ("| `x` | y |") in README text between two
// headings.
std::vector<std::vector<std::string>> TableRows(const std::string& text, const std::string& after,
                                                const std::string& until)
{
    std::vector<std::vector<std::string>> rows;
    size_t start = text.find(after);
    // A missing heading gives no rows, which the callers notice as a wrong count or a set that
    // does not match.
    if (start == std::string::npos) return rows;
    // The search starts behind the first heading, so `until` may be a pattern that also fits that
    // heading. If it is not found, the text is read to its end.
    size_t end = text.find(until, start + after.size());
    std::istringstream in(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    std::string line;
    while (std::getline(in, line)) {
        // Takes rows whose first cell opens with a backquote. This skips the column titles and the
        // dashed line under them.
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        // Without the leading bar the first piece is the first cell, and the closing bar adds no
        // empty one: "| `x` | y |" gives two cells. A bar inside a cell would split it.
        std::istringstream c(line.substr(1));
        std::string cell;
        while (std::getline(c, cell, '|')) {
            size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
            cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
        }
        rows.push_back(cells);
    }
    return rows;
}

std::string Unquoted(const std::string& cell)
{
    // The length is tested first because a cell of one single backquote is both its front and its
    // back, and taking two characters off it would run below zero.
    return cell.size() >= 2 && cell.front() == '`' && cell.back() == '`'
               ? cell.substr(1, cell.size() - 2)
               : cell;
}

TEST(HostSimFaultTable, ManualPageAndReadmeListEveryActionAndOption)
{
    const std::string man = FlattenRoff(ReadSource("packaging/man/ledro-hostsim.1"));
    const std::string readme = ReadSource("sim/host/README.md");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(readme.empty());

    // README's fault table: one row per action, in the table's order, with
    // whether it is applied.
    auto faultRows = TableRows(readme, "## Faults", "\n## ");
    // The rows are compared by index below, so their number has to match first, and a new action
    // needs its README row at the same place in the order.
    ASSERT_EQ(faultRows.size(), std::size(kFaultTable));
    for (size_t i = 0; i < faultRows.size(); ++i) {
        const FaultSpec& row = kFaultTable[i];
        ASSERT_GE(faultRows[i].size(), 2u);
        EXPECT_EQ(Unquoted(faultRows[i][0]), FaultUsage(row));
        EXPECT_EQ(faultRows[i][1], row.applied ? "yes" : "no") << FaultUsage(row);
        ASSERT_GE(faultRows[i].size(), 3u);
        std::string goesBack = faultRows[i][2];
        // The README sets parts of the text as code, which the help text does not, so the
        // backquotes go before the comparison.
        goesBack.erase(std::remove(goesBack.begin(), goesBack.end(), '`'), goesBack.end());
        EXPECT_EQ(goesBack, row.help) << FaultUsage(row);
        // The manual page: the action on a line of its own, then whether it
        // is applied.
        const std::string entry = "\n" + FaultUsage(row) + "\n";
        const size_t at = man.find(entry);
        ASSERT_NE(at, std::string::npos) << "manual page lacks " << FaultUsage(row);
        const size_t next = at + entry.size();
        EXPECT_EQ(man.substr(next, man.find('\n', next) - next),
                  row.applied ? "Applied." : "Not applied.")
            << FaultUsage(row);
    }
    // README's option table: every option once, and no other.
    auto optionRows = TableRows(readme, "| option | meaning |", "\n\n");
    std::set<std::string> documented;
    // The option table ends at the first empty line. Comparing sets in both directions finds an
    // option that is not documented as well as one that no longer exists.
    for (const auto& row : optionRows) documented.insert(Unquoted(row[0]));
    std::set<std::string> options;
    for (const OptionSpec& o : kOptionTable) {
        // An option without a value has an empty string there and is written alone, without a
        // blank behind it.
        std::string form = std::string(o.name) + (*o.value ? std::string(" ") + o.value : "");
        options.insert(form);
        EXPECT_NE(man.find(form), std::string::npos) << "manual page lacks " << form;
        EXPECT_NE(UsageText().find(form), std::string::npos) << form;
    }
    EXPECT_EQ(documented, options);
    for (const char* form : kScenarioForms) {
        EXPECT_NE(man.find(form), std::string::npos) << "manual page lacks " << form;
        EXPECT_NE(readme.find(std::string("`") + form + "`"), std::string::npos)
            << "README lacks " << form;
    }
}

// ---- state file -------------------------------------------------------------

TEST_F(HostSimHost, StateRoundTripKeepsKeysBalancesAndJournal)
{
    SignIn();
    Outcome p = Send(PurchaseHex(600, "000002", kNoPin));
    ASSERT_EQ(p.code, "00");
    std::string saved = SaveState(host);

    // This host starts with the default card's balance and a key source of zero blocks, so a
    // balance of 9400 and a MAC accepted below can come from the saved text alone.
    Host restored(kMaster, Ledger({DefaultCard()}), TerminalRegistry([] { return Block{}; }),
                  FixedTime);
    std::string error;
    ASSERT_TRUE(LoadState(saved, restored, &error)) << error;
    EXPECT_EQ(restored.ledger().FindCard("1000000001")->publicAccount.balance, 9400);
    // Same MAC key, and the purchase can be refunded by its reference.
    EXPECT_EQ(restored.Handle(Sealed(RefundHex(600, "000003", Reference(p), kNoPin))).code, "00");
    EXPECT_EQ(SaveState(restored).find("next_ref"), saved.find("next_ref"));
    EXPECT_FALSE(LoadState("something else\n", restored, &error));
    EXPECT_FALSE(LoadState("ledro-hostsim-state 1\nterminal zz\n", restored, &error));
}

// A remembered reversal outlives a restart through the state file; a state
// file written before the host remembered them reads as it did, and one
// with nothing to remember is written byte for byte as before.
TEST(HostSimStateFile, KeepsEarlyReversalsAndReadsOlderFiles)
{
    const std::string term = HexOf("12345678");
    // Written out by hand instead of with SaveState, so that a change in the writing code cannot
    // change the expected file along with it.
    const std::string older = "ledro-hostsim-state 1\n"
                              "next_ref 7\n"
                              "terminal " +
                              term + " 1 " + ToHex(kPinKey.data(), 8) + " " +
                              ToHex(kMacKey.data(), 8) +
                              "\n"
                              "card 1000000001 123456 " +
                              HexOf("0F0000001") +
                              " 9400 50000 3000 5000\n"
                              "entry P " +
                              term +
                              " 000002 000001 1000000001 000000000006 600 1 0 0 0 0 -1\n"
                              "closed " +
                              term + " 7 100 1 0 0\n";
    Host host{kMaster, Ledger(), FixedKeys(), FixedTime};
    std::string error;
    ASSERT_TRUE(LoadState(older, host, &error)) << error;
    // Loading and saving must give back the same bytes, so a host with no remembered reversal
    // writes no line for it.
    EXPECT_EQ(SaveState(host), older);
    EXPECT_TRUE(host.earlyReversals().empty());
    // The refund finds the entry of 600 by its reference from the file and brings the card from
    // 9400 to 10000, the balance checked after the restart.
    EXPECT_EQ(host.Handle(Sealed(RefundHex(600, "000003", "000000000006", kNoPin))).code, "00");

    ASSERT_EQ(host.Handle(Sealed(PurchaseReversalHex(250, "000004"))).code, "25");
    const std::string saved = SaveState(host);
    // The line holds terminal, batch, trace, a letter for the kind and the amount in fen; the
    // readable form below shows the same 250 as 2.50.
    EXPECT_NE(saved.find("\nearly_reversal " + term + " 000001 000004 P 250\n"), std::string::npos)
        << saved;
    EXPECT_NE(ShowState(host).find("terminal 12345678 batch 000001 trace 000004  purchase 2.50"),
              std::string::npos)
        << ShowState(host);

    Host restarted{kMaster, Ledger(), FixedKeys(), FixedTime};
    ASSERT_TRUE(LoadState(saved, restarted, &error)) << error;
    EXPECT_EQ(SaveState(restarted), saved);
    EXPECT_EQ(restarted.Handle(Sealed(PurchaseHex(250, "000004", kNoPin))).code, "12");
    EXPECT_EQ(restarted.ledger().FindCard("1000000001")->publicAccount.balance, 10000);

    for (const char* bad : {"early_reversal "
                            "3132333435363738 000001 000004 X 250\n",
                            "early_reversal "
                            "3132333435363738 000001 000004 P\n"}) {
        // Both lines are added to a file that loads, so the failure can come from the added line
        // alone: first an unknown kind, then a missing amount.
        EXPECT_FALSE(LoadState(older + bad, restarted, &error)) << bad;
    }
}

// ---- faults on a real connection ---------------------------------------------

class HostSimServed : public ::testing::Test {
  protected:
    void Start()
    {
        std::string error;
        // Port 0 lets the system choose a free port, so tests can run side by side; Connect asks
        // the listener which one it became.
        listener = Listener::Open(0, &error);
        ASSERT_TRUE(listener) << error;
        ASSERT_EQ(pipe(stop), 0);
        // The limits are passed here, and `plan` has to be filled by now too, so a test sets both
        // before it calls Start.
        server = std::make_unique<Server>(
            host, plan,
            [this](const std::string& l) {
                // The server calls this from its own thread while the test reads the log, so both
                // sides take the lock.
                std::lock_guard<std::mutex> lock(logMutex);
                log.push_back(l);
            },
            limits);
        thread = std::thread([this] { server->Run(*listener, stop[0]); });
    }
    void TearDown() override
    {
        // A test that stopped the server itself has joined the thread and closed the pipe, and
        // nothing may be done twice. Otherwise the join is needed here: destroying a thread that
        // is still joinable ends the process.
        if (thread.joinable()) {
            char b = 1;
            // A byte in the pipe is the signal for Run to return, so the write has to come before
            // the join, or the join would wait for ever.
            ASSERT_EQ(write(stop[1], &b, 1), 1);
            thread.join();
            close(stop[0]);
            close(stop[1]);
        }
    }
    // A connection to the host, its receives bounded by 5 s.
    int Connect()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Without this bound a host that never answers would hang the test instead of failing it.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(listener->port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }
    // Whether the host ended the connection (end of data or a reset) before
    // `bound` more receive time-outs of 5 s passed; data is read and dropped.
    static bool EndedByTheHost(int fd, int bound = 2)
    {
        char buf[256];
        for (int i = 0; i < bound;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // A reset counts as ended too: a host that closes while bytes from the client are
            // still unread makes the system send one.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            // An interrupted call is repeated and not counted. With the default of 2 a connection
            // that stays silent is given up after about 10 s.
            if (n < 0 && errno != EINTR) ++i;
        }
        return false;
    }
    // One exchange: everything the host sends until it closes.
    std::string Exchange(const Bytes& request)
    {
        int fd = Connect();
        // The length in front of a request is two binary bytes, the high one first: 96 is sent as
        // 00 60. Answers are framed differently, with four decimal characters such as "0148".
        std::string frame = {static_cast<char>(request.size() >> 8),
                             static_cast<char>(request.size() & 0xFF)};
        frame += Str(request);
        EXPECT_TRUE(SendAll(fd, frame));
        std::string got;
        char buf[512];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        close(fd);
        return got;
    }

    int64_t PublicBalance()
    {
        int64_t b = 0;
        // While the server runs, its thread may be changing the books, so the tests go through
        // WithHost instead of reading `host` directly.
        server->WithHost(
            [&](Host& h) { b = h.ledger().FindCard("1000000001")->publicAccount.balance; });
        return b;
    }

    Host host{kMaster, Ledger({TestCard()}), FixedKeys(), FixedTime};
    FaultPlan plan;
    // Copied to the server by Start or read from there, so a change after Start is not to be
    // counted on; the tests set it first.
    Server::Limits limits;
    std::optional<Listener> listener;
    int stop[2] = {-1, -1};
    std::unique_ptr<Server> server;
    std::thread thread;
    std::mutex logMutex;
    std::vector<std::string> log;
};

TEST_F(HostSimServed, FaultsShapeWhatGoesBackOnTheWire)
{
    std::string error;
    // The sign-in is request 1, and each purchase below uses its request number as its trace, so
    // trace 000005 is the one that is truncated.
    ASSERT_TRUE(
        plan.AddScenario("2 close\n3 lie:0150\n4 badmac\n5 truncate\n6 refuse:05\n7 garbage\n"
                         "8 apply-then-close\n",
                         &error));
    Start();
    std::string signin = Exchange(Sealed(SignInHex(), nullptr));
    // The answer's length 0032, the code 00 and the batch 000001; with the length it is 4 + 32 =
    // 36 characters.
    EXPECT_EQ(signin.substr(0, 12), "003200000001");
    EXPECT_EQ(signin.size(), 36u);

    auto purchase = [&](const char* trace) {
        return Exchange(Sealed(PurchaseHex(100, trace, kNoPin)));
    };
    EXPECT_EQ(purchase("000002"), "");  // close: not applied
    EXPECT_EQ(PublicBalance(), 10000);
    std::string lie = purchase("000003");
    // The false length 0150 stands before an answer that is complete and still has its real 148
    // bytes.
    EXPECT_EQ(lie.substr(0, 6), "015000");
    EXPECT_EQ(lie.size(), 4 + card_answer::kLength);
    std::string badmac = purchase("000004");
    ASSERT_EQ(badmac.size(), 4 + card_answer::kLength);
    Bytes body(badmac.begin() + 4, badmac.end());
    // Worked out over the body that arrived, so the mismatch is in the MAC text itself and not in
    // a changed field.
    Block mac = ledro::sim::Mac9797Alg1(kMacKey, &body[13], body.size() - 21);
    EXPECT_NE(badmac.substr(badmac.size() - 8), ToHex(mac.data(), 4));
    std::string truncated = purchase("000005");
    EXPECT_EQ(truncated.substr(0, 4), "0148");
    // The length still promises 148 bytes, but 74 of them, half, are sent before the connection
    // closes.
    EXPECT_EQ(truncated.size(), 4u + 74u);
    EXPECT_EQ(purchase("000006"), "000205");
    std::string garbage = purchase("000007");
    EXPECT_EQ(garbage.substr(0, 4), "0148");
    EXPECT_EQ(garbage.size(), 4u + 148u);
    EXPECT_EQ(purchase("000008"), "");  // apply-then-close: applied
    // Applied: lie, badmac, truncate, garbage, apply-then-close.
    EXPECT_EQ(PublicBalance(), 10000 - 500);
    // The register never heard the answer to 000008, yet the purchase was booked, so its reversal
    // finds something to undo and gives 100 back.
    std::string reversal = Exchange(Sealed(PurchaseReversalHex(100, "000008")));
    EXPECT_EQ(reversal, "0020"
                        "00"
                        "000008" +
                            Amount(100));
    EXPECT_EQ(PublicBalance(), 10000 - 400);

    std::lock_guard<std::mutex> lock(logMutex);
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[1].rfind("#2 purchase term=12345678 trace=000002", 0), 0u) << log[1];
    EXPECT_NE(log[1].find("[fault close]"), std::string::npos);
    EXPECT_NE(log[8].find("undone"), std::string::npos);
    for (const std::string& l : log) {
        EXPECT_EQ(l.find(ToHex(kPinKey.data(), 8)), std::string::npos);
        EXPECT_EQ(l.find(ToHex(kMacKey.data(), 8)), std::string::npos);
    }
}

// The faults that send part of an answer, slowly or shortened: what the
// client receives, and that the purchase is booked as a normal answer's.
TEST_F(HostSimServed, CutResetDripAndShortAnswersAreBookedLikeNormalOnes)
{
    struct Case {
        const char* action;
        size_t bytes;  // what arrives
        bool atMost;   // a reset may take back bytes not yet read
        const char* start;
    } cases[] = {
        {"cut:0", 0, false, ""},          {"cut:3", 3, false, "014"},
        {"cut:6", 6, false, "014800"},    {"cut:151", 151, false, "014800"},
        {"reset:0", 0, true, ""},         {"reset:9", 9, true, "014800"},
        {"drip:1", 152, false, "014800"}, {"approved-short", 24, false, "002000"},
    };
    std::string error;
    // The number of cases is put behind "00010" as one digit. With more than ten cases the trace
    // would get a seventh digit.
    const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(plan.AddScenario(
            "purchase@" + std::string("00010") + std::to_string(i) + " " + cases[i].action, &error))
            << error;
    Start();
    Exchange(Sealed(SignInHex(), nullptr));
    for (int i = 0; i < n; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.action);
        // Read afresh in each round, so every case has to book its own 100 and a miss is reported
        // under its own action.
        int64_t before = PublicBalance();
        std::string got =
            Exchange(Sealed(PurchaseHex(100, ("00010" + std::to_string(i)).c_str(), kNoPin)));
        if (c.atMost)
            EXPECT_LE(got.size(), c.bytes);
        else
            EXPECT_EQ(got.size(), c.bytes);
        // The expected start is shortened to what arrived, because a reset may have taken back
        // some of its bytes. For the other actions the size check above keeps this from hiding a
        // short answer.
        EXPECT_EQ(got.substr(0, std::strlen(c.start)), std::string(c.start).substr(0, got.size()));
        EXPECT_EQ(PublicBalance(), before - 100);
    }
}

TEST_F(HostSimServed, StateQueryGivesTheBooksAndIsNoRequest)
{
    Start();
    Exchange(Sealed(SignInHex(), nullptr));
    Exchange(Sealed(PurchaseHex(100, "000002", kNoPin)));
    // Sent in the same two-byte frame as a request. The reply is the bare state text, without the
    // four length characters in front.
    std::string state = Exchange(Bytes{'S', 'T', 'A', 'T', 'E', '?'});
    EXPECT_EQ(state.rfind("ledro-hostsim-state 1\n", 0), 0u) << state.substr(0, 40);
    EXPECT_NE(state.find("card 1000000001 "), std::string::npos);
    EXPECT_NE(state.find(" 000002 "), std::string::npos);  // the purchase's journal entry
    std::lock_guard<std::mutex> lock(logMutex);
    EXPECT_EQ(log.size(), 2u);  // not numbered, not logged
}

TEST_F(HostSimServed, StalledConnectionEndsWhenTheClientGoesAway)
{
    // Bound to request 1, so the second sign-in at the end is request 2 and gets a normal answer.
    plan.ForRequest(1, FaultAction{FaultAction::Stall, ""});
    Start();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(listener->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Bytes req = Sealed(SignInHex(), nullptr);
    std::string frame = {0, static_cast<char>(req.size())};
    ASSERT_TRUE(SendAll(fd, frame + Str(req)));
    // 200 ms, much shorter than the 5 s of Connect, because here the time-out is the expected
    // result.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // -1 means nothing arrived in time. A 0 would mean that the host had closed the connection,
    // which a stall must not do.
    EXPECT_EQ(recv(fd, &c, 1, 0), -1);  // nothing comes
    close(fd);
    // The host still serves the next request.
    EXPECT_EQ(Exchange(Sealed(SignInHex(), nullptr)).substr(0, 6), "003200");
}

// A connection that has not delivered its request in time is dropped: a
// silent one after the idle time, a trickling one (a byte now and then,
// each within the idle time) once the whole request's time is up.
TEST_F(HostSimServed, ConnectionsThatDoNotDeliverTheirRequestAreDropped)
{
    // The idle time is three times the gap between the trickled bytes, so the trickler can be
    // dropped for the whole request's time alone.
    limits.requestMs = 600;
    limits.idleMs = 300;
    Start();
    int silent = Connect();
    int trickler = Connect();
    Bytes req = Sealed(SignInHex(), nullptr);
    std::string frame = std::string{0, static_cast<char>(req.size())} + Str(req);
    bool ended = false;
    // A byte every 100 ms: never idle, never done (bounded by the frame).
    for (size_t i = 0; i + 1 < frame.size() && !ended; ++i) {
        // MSG_NOSIGNAL makes a send to a connection already dropped return an error; otherwise
        // SIGPIPE would end the whole test program.
        if (send(trickler, &frame[i], 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{trickler, POLLIN, 0};
        // The poll is both the pause between two bytes and the watch for the host closing, which
        // makes the socket readable.
        if (poll(&p, 1, 100) == 1) ended = EndedByTheHost(trickler);
    }
    EXPECT_TRUE(ended || EndedByTheHost(trickler)) << "the trickler was never dropped";
    EXPECT_TRUE(EndedByTheHost(silent)) << "the silent connection was never dropped";
    close(silent);
    close(trickler);
    // Nothing of either was taken as a request; the host serves on.
    EXPECT_EQ(Exchange(Sealed(SignInHex(), nullptr)).substr(0, 6), "003200");
    std::lock_guard<std::mutex> lock(logMutex);
    EXPECT_EQ(log.size(), 1u);
}

// At the connection limit, the connection that has waited longest for its
// request makes room for the next one, which is served.
TEST_F(HostSimServed, AtTheConnectionLimitTheOldestWaitingOneMakesRoom)
{
    limits.maxConnections = 3;
    Start();
    int waiting[3];
    // Opened one after the other and left silent, so index 0 is the one that has waited longest
    // and the limit of 3 is reached.
    for (int& fd : waiting) fd = Connect();
    EXPECT_EQ(Exchange(Sealed(SignInHex(), nullptr)).substr(0, 6), "003200");
    EXPECT_TRUE(EndedByTheHost(waiting[0]));
    for (int fd : waiting) close(fd);
}

// Stopping drops every connection, whatever it waits for, and Run returns.
TEST_F(HostSimServed, StopDropsStalledDrippingAndWaitingConnections)
{
    std::string error;
    // A drip with a minute between pieces cannot finish during the test, so that connection is
    // certainly still in the middle of its answer when the server is stopped.
    ASSERT_TRUE(plan.AddScenario("purchase@000002 stall\npurchase@000003 drip:60000\n", &error))
        << error;
    Start();
    EXPECT_EQ(Exchange(Sealed(SignInHex(), nullptr)).substr(0, 6), "003200");
    auto frame = [](const std::string& trace) {
        Bytes req = Sealed(PurchaseHex(100, trace, kNoPin));
        return std::string{0, static_cast<char>(req.size())} + Str(req);
    };
    int stalled = Connect(), dripping = Connect(), waiting = Connect();
    ASSERT_TRUE(SendAll(stalled, frame("000002")));
    ASSERT_TRUE(SendAll(dripping, frame("000003")));
    char first = 0;
    ASSERT_EQ(recv(dripping, &first, 1, 0), 1);  // the drip has begun
    // The first character of the length "0148" in front of the answer.
    EXPECT_EQ(first, '0');
    char b = 1;
    ASSERT_EQ(write(stop[1], &b, 1), 1);
    // Returns when Run does. It also leaves the thread no longer joinable, so TearDown does
    // nothing and this test closes the pipe itself.
    thread.join();
    for (int fd : {stalled, dripping, waiting}) {
        EXPECT_TRUE(EndedByTheHost(fd));
        close(fd);
    }
    EXPECT_EQ(server->connections(), 0u);
    close(stop[0]);
    close(stop[1]);
}

}  // namespace

#endif  // LEDRO_HAVE_HOSTSIM_CORE
