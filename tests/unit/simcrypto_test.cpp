// The simulator's cryptography against published vectors: DES (FIPS 81),
// the ISO 9797-1 algorithm 1 / ANSI X9.9 MAC, ISO 9564 format-0 PIN blocks.
#include "sim/crypto/simcrypto.h"

#include <gtest/gtest.h>

#include "tests/support/gtest_rows.h"

#include <stdexcept>
#include <string>

namespace {

using ledro::sim::Block;
using ledro::sim::DesDecrypt;
using ledro::sim::DesEncrypt;
using ledro::sim::FromHex;
using ledro::sim::Mac9797Alg1;
using ledro::sim::PinBlockFormat0;
using ledro::sim::PinFromBlockFormat0;
using ledro::sim::ToHex;

Block B(const std::string& hex)
{
    std::vector<uint8_t> v = FromHex(hex);
    if (v.size() != 8) throw std::invalid_argument("block hex must be 16 characters");
    Block b{};
    std::copy(v.begin(), v.end(), b.begin());
    return b;
}

std::string H(const Block& b)
{
    return ToHex(b.data(), b.size());
}

const uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

struct DesVector {
    const char* key;
    const char* plain;
    const char* cipher;
};

LEDRO_ROW_PRINTS(DesVector, c, c.key << "_" << c.plain)

class DesVectors : public ::testing::TestWithParam<DesVector> {};

TEST_P(DesVectors, EncryptsAndDecrypts)
{
    const DesVector& v = GetParam();
    EXPECT_EQ(H(DesEncrypt(B(v.key), B(v.plain))), v.cipher);
    EXPECT_EQ(H(DesDecrypt(B(v.key), B(v.cipher))), v.plain);
}

INSTANTIATE_TEST_SUITE_P(
    Published, DesVectors,
    ::testing::Values(
        // FIPS 81 ECB example: "Now is the time for all " under 0123456789ABCDEF.
        DesVector{"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
        DesVector{"0123456789ABCDEF", "68652074696D6520", "6A271787AB8883F9"},
        DesVector{"0123456789ABCDEF", "666F7220616C6C20", "893D51EC4B563B53"},
        // The textbook worked example.
        DesVector{"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        // All-zero (weak) key: still a working cipher.
        DesVector{"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"}));

TEST(DesTest, KeyParityBitsAreIgnored)
{
    // 0123456789ABCDEF with every low (parity) bit flipped.
    EXPECT_EQ(H(DesEncrypt(B("0022446688AACCEE"), B("4E6F772069732074"))), "3FA40E8A984D4815");
}

TEST(MacTest, AnsiX99Vector)
{
    // The FIPS 113 / ANSI X9.9 example: MAC F1D30F68 (full block F1D30F6849312CA4).
    const std::string data = "7654321 Now is the time for ";  // 28 bytes, zero-padded to 32
    Block mac = Mac9797Alg1(B("0123456789ABCDEF"), Bytes(data), data.size());
    EXPECT_EQ(H(mac), "F1D30F6849312CA4");
}

TEST(MacTest, LastBlockEqualsFips81CbcCiphertext)
{
    // CBC with IV 1234567890ABCDEF over "Now is the time for all " ends in
    // 683788499A7C05F6; with a zero IV the same chain results when the IV is
    // folded into the first block.
    std::string data = "Now is the time for all ";
    std::vector<uint8_t> iv = FromHex("1234567890ABCDEF");
    for (size_t i = 0; i < iv.size(); ++i) data[i] = static_cast<char>(data[i] ^ iv[i]);
    EXPECT_EQ(H(Mac9797Alg1(B("0123456789ABCDEF"), Bytes(data), data.size())), "683788499A7C05F6");
}

TEST(MacTest, ZeroPaddingMethod1)
{
    const Block key = B("0123456789ABCDEF");
    // Empty data is one block of zeros.
    EXPECT_EQ(H(Mac9797Alg1(key, nullptr, 0)), H(DesEncrypt(key, Block{})));
    // A partial block is completed with zero bytes, so a trailing zero
    // within the last block does not change the MAC ...
    const std::string seven = "ABCDEFG";
    EXPECT_EQ(H(Mac9797Alg1(key, Bytes(seven), 7)),
              H(Mac9797Alg1(key, Bytes(seven + std::string(1, '\0')), 8)));
    // ... but a whole extra block does.
    const std::string eight = "ABCDEFGH";
    EXPECT_NE(H(Mac9797Alg1(key, Bytes(eight), 8)),
              H(Mac9797Alg1(key, Bytes(eight + std::string(8, '\0')), 16)));
}

TEST(MacTest, WrongKeyOrChangedByteGivesAnotherMac)
{
    const std::string data = "7654321 Now is the time for ";
    const Block good = Mac9797Alg1(B("0123456789ABCDEF"), Bytes(data), data.size());
    // A key differing only in a parity bit is the same DES key.
    EXPECT_EQ(H(Mac9797Alg1(B("0123456789ABCDEE"), Bytes(data), data.size())), H(good));
    EXPECT_NE(H(Mac9797Alg1(B("1123456789ABCDEF"), Bytes(data), data.size())), H(good));
    for (size_t pos : {size_t{0}, size_t{13}, data.size() - 1}) {
        std::string changed = data;
        changed[pos] = static_cast<char>(changed[pos] ^ 0x01);
        EXPECT_NE(H(Mac9797Alg1(B("0123456789ABCDEF"), Bytes(changed), changed.size())), H(good))
            << "byte " << pos;
    }
}

struct PinVector {
    const char* pin;
    const char* cardNo;
    const char* clearBlock;
};

LEDRO_ROW_PRINTS(PinVector, c, c.pin << "_" << c.cardNo)

class PinBlockVectors : public ::testing::TestWithParam<PinVector> {};

TEST_P(PinBlockVectors, BuildsAndDecodes)
{
    const PinVector& v = GetParam();
    EXPECT_EQ(H(PinBlockFormat0(v.pin, v.cardNo)), v.clearBlock);
    EXPECT_EQ(PinFromBlockFormat0(B(v.clearBlock), v.cardNo), std::optional<std::string>(v.pin));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Format0, PinBlockVectors,
    ::testing::Values(
        // Widely published example: PIN 1234, PAN 43219876543210987.
        PinVector{"1234", "43219876543210987", "0412AC89ABCDEF67"},
        // PIN field 041234FFFFFFFFFF xor account field 0000111111111111.
        PinVector{"1234", "4111111111111111", "041225EEEEEEEEEE"},
        // The terminal's 10-digit card numbers: 9 account digits, zero-filled.
        PinVector{"123456", "1000000001", "06123457FFFFFFFF"},
        PinVector{"000000000000", "9", "0C000000000000FF"},
        PinVector{"9999", "0000000000", "049999FFFFFFFFFF"}));
// clang-format on

TEST(PinBlockTest, RejectsUnusableInput)
{
    const struct {
        const char* pin;
        const char* cardNo;
    } bad[] = {
        {"123", "1000000001"},            // PIN below 4 digits
        {"1234567890123", "1000000001"},  // PIN above 12 digits
        {"12a4", "1000000001"},          {"", "1000000001"}, {"1234", ""}, {"1234", "10000A0001"},
    };
    for (const auto& c : bad)
        EXPECT_THROW(PinBlockFormat0(c.pin, c.cardNo), std::invalid_argument)
            << c.pin << " / " << c.cardNo;
    EXPECT_NO_THROW(PinBlockFormat0("1234", "1"));
    EXPECT_NO_THROW(PinBlockFormat0("123456789012", "1000000001"));
}

TEST(PinBlockTest, DecodingRejectsMalformedBlocks)
{
    const std::string card = "4111111111111111";  // account field 0000111111111111
    const char* malformed[] = {
        "141225EEEEEEEEEE",  // control nibble 1
        "031225EEEEEEEEEE",  // length 3
        "0D1225EEEEEEEEEE",  // length 13
        "04122AEEEEEEEEEE",  // PIN nibble B (A xor 1)
        "041225EEEEEEEEEF",  // fill nibble E instead of F
    };
    for (const char* block : malformed)
        EXPECT_EQ(PinFromBlockFormat0(B(block), card), std::nullopt) << block;
    EXPECT_EQ(PinFromBlockFormat0(B("041225EEEEEEEEEE"), "41111111111A1111"), std::nullopt);
}

TEST(PinBlockTest, WrongKeyOrCardDoesNotGiveThePin)
{
    const Block key = B("0123456789ABCDEF");
    const Block enc = DesEncrypt(key, PinBlockFormat0("123456", "1000000001"));
    EXPECT_EQ(PinFromBlockFormat0(DesDecrypt(key, enc), "1000000001"), "123456");
    EXPECT_NE(PinFromBlockFormat0(DesDecrypt(B("FEDCBA9876543210"), enc), "1000000001"),
              std::optional<std::string>("123456"));
    // Another card number changes the account field: the PIN comes out wrong
    // or the block does not decode at all.
    EXPECT_NE(PinFromBlockFormat0(DesDecrypt(key, enc), "1000000011"),
              std::optional<std::string>("123456"));
    // The check digit is not part of the account field.
    EXPECT_EQ(PinFromBlockFormat0(DesDecrypt(key, enc), "1000000009"), "123456");
}

TEST(HexTest, RoundTripAndRejects)
{
    const uint8_t bytes[] = {0x00, 0x7F, 0x80, 0xAB, 0xFF};
    EXPECT_EQ(ToHex(bytes, sizeof bytes), "007F80ABFF");
    EXPECT_EQ(FromHex("007f80abFF"), std::vector<uint8_t>(bytes, bytes + sizeof bytes));
    EXPECT_TRUE(FromHex("").empty());
    EXPECT_THROW(FromHex("ABC"), std::invalid_argument);
    EXPECT_THROW(FromHex("0G"), std::invalid_argument);
    EXPECT_THROW(FromHex("0 "), std::invalid_argument);
}

}  // namespace
