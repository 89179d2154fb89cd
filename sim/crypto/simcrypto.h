// Single DES, ISO 9797-1 MAC algorithm 1 and ISO 9564 format-0 PIN blocks,
// as used by the soft terminal and by tests to compute expected values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ledro::sim {

using Block = std::array<uint8_t, 8>;

// One DES block (ECB).  Parity bits of the key are ignored; weak keys
// (all-zero included) are accepted.
Block DesEncrypt(const Block& key, const Block& in);
Block DesDecrypt(const Block& key, const Block& in);

// ISO 9797-1 MAC algorithm 1: DES-CBC with a zero IV over the data padded
// with zero bytes to a whole number of blocks (padding method 1; empty data
// is one block of zeros).  Returns the full last CBC block; the MAC the
// terminal hands out is its first 4 bytes.
Block Mac9797Alg1(const Block& key, const uint8_t* data, size_t len);

// ISO 9564 format-0 clear PIN block: control 0, PIN length, PIN digits, F
// fill, XOR the account block 0000 + the 12 digits left of the card
// number's last (check) digit, left-padded with zeros when the card number
// is shorter.  Throws std::invalid_argument unless the PIN is 4 to 12
// digits and the card number is 1 or more digits.
Block PinBlockFormat0(const std::string& pin, const std::string& cardNo);

// The PIN inside a clear format-0 block for that card number; nullopt when
// the block is not a well-formed format-0 block (wrong control nibble,
// length outside 4..12, non-digit PIN nibble, fill not F) or the card
// number is not usable.
std::optional<std::string> PinFromBlockFormat0(const Block& clear, const std::string& cardNo);

// Upper-case hex text; FromHex accepts either case and throws
// std::invalid_argument on odd length or a non-hex character.
std::string ToHex(const uint8_t* data, size_t len);
std::vector<uint8_t> FromHex(const std::string& hex);

}  // namespace ledro::sim
