// DES through nettle; the MAC and PIN block are the standard constructions
// on top of it.
#include "sim/crypto/simcrypto.h"

#include <nettle/des.h>

#include <stdexcept>

namespace ledro::sim {
namespace {

// Provides one-block DES, a chained MAC, PIN blocks and hex text as free functions that share no
// state. DesEncrypt, DesDecrypt and Mac9797Alg1 each build a fresh key schedule here on every
// call. The PIN functions work on clear blocks only, so a caller encrypts after PinBlockFormat0
// and decrypts before PinFromBlockFormat0. Both derive the account half through AccountBlock,
// which is what lets the second undo the first.
des_ctx MakeContext(const Block& key)
{
    des_ctx ctx;
    // des_set_key returns 0 for weak keys but still sets the schedule up;
    // zero keys are legitimate here (a sign-in may hand them out).
    (void)des_set_key(&ctx, key.data());
    return ctx;
}

constexpr size_t kPanDigits = 12;  // account digits in the PIN block
constexpr size_t kMinPin = 4;
constexpr size_t kMaxPin = 12;

// An empty string passes, so callers must check for emptiness or length themselves.
bool AllDigits(const std::string& s)
{
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// 0000 followed by the 12 account digits as packed nibbles; nullopt when the
// card number is empty or not all digits.
std::optional<Block> AccountBlock(const std::string& cardNo)
{
    if (cardNo.empty() || !AllDigits(cardNo)) return std::nullopt;
    // The empty check above keeps size() - 1 from wrapping around.
    std::string body = cardNo.substr(0, cardNo.size() - 1);  // drop the check digit
    if (body.size() > kPanDigits) body = body.substr(body.size() - kPanDigits);
    // Shorter numbers are zero-filled on the left. Card number 1234567890123456 gives
    // 456789012345, packed as 00 00 45 67 89 01 23 45.
    std::string pan = std::string(kPanDigits - body.size(), '0') + body;
    Block b{};
    for (size_t i = 0; i < kPanDigits; i += 2)
        b[2 + i / 2] = static_cast<uint8_t>(((pan[i] - '0') << 4) | (pan[i + 1] - '0'));
    return b;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

Block DesEncrypt(const Block& key, const Block& in)
{
    des_ctx ctx = MakeContext(key);
    Block out{};
    des_encrypt(&ctx, out.size(), out.data(), in.data());
    return out;
}

Block DesDecrypt(const Block& key, const Block& in)
{
    des_ctx ctx = MakeContext(key);
    Block out{};
    des_decrypt(&ctx, out.size(), out.data(), in.data());
    return out;
}

Block Mac9797Alg1(const Block& key, const uint8_t* data, size_t len)
{
    des_ctx ctx = MakeContext(key);
    Block chain{};
    size_t pos = 0;
    // The body runs at least once, so empty input still encrypts one zero block.
    do {
        Block in = chain;
        // A short last block acts as zero-padded, because its missing bytes leave the chain value
        // unchanged. With 10 bytes, the second round mixes in 2 bytes and keeps 6.
        for (size_t i = 0; i < in.size() && pos + i < len; ++i) in[i] ^= data[pos + i];
        des_encrypt(&ctx, chain.size(), chain.data(), in.data());
        pos += in.size();
    } while (pos < len);
    return chain;
}

Block PinBlockFormat0(const std::string& pin, const std::string& cardNo)
{
    if (pin.size() < kMinPin || pin.size() > kMaxPin || !AllDigits(pin))
        throw std::invalid_argument("PIN must be 4 to 12 digits");
    std::optional<Block> account = AccountBlock(cardNo);
    if (!account) throw std::invalid_argument("card number must be digits");
    // Nibbles: 0, length, PIN digits, F fill to 16 nibbles.
    std::string nibbles(16, 'F');
    nibbles[0] = '0';
    nibbles[1] = "0123456789ABCDEF"[pin.size()];
    // At most 14 nibbles are taken, so at least two F fill nibbles remain.
    nibbles.replace(2, pin.size(), pin);
    Block b{};
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>((HexValue(nibbles[2 * i]) << 4) | HexValue(nibbles[2 * i + 1]));
    // PIN 1234 with the account block 00 00 45 67 89 01 23 45 turns 04 12 34 FF FF FF FF FF into
    // 04 12 71 98 76 FE DC BA.
    for (size_t i = 0; i < b.size(); ++i) b[i] ^= (*account)[i];
    return b;
}

std::optional<std::string> PinFromBlockFormat0(const Block& clear, const std::string& cardNo)
{
    std::optional<Block> account = AccountBlock(cardNo);
    if (!account) return std::nullopt;
    Block b = clear;
    // XOR with the same account block restores the nibbles; the checks below then reject a block
    // whose format, length, digits or fill do not fit.
    for (size_t i = 0; i < b.size(); ++i) b[i] ^= (*account)[i];
    auto nibble = [&b](size_t n) { return (n % 2 == 0) ? (b[n / 2] >> 4) : (b[n / 2] & 0x0F); };
    if (nibble(0) != 0) return std::nullopt;
    size_t len = nibble(1);
    if (len < kMinPin || len > kMaxPin) return std::nullopt;
    std::string pin;
    for (size_t n = 2; n < 2 + len; ++n) {
        if (nibble(n) > 9) return std::nullopt;
        pin.push_back(static_cast<char>('0' + nibble(n)));
    }
    for (size_t n = 2 + len; n < 16; ++n)
        if (nibble(n) != 0x0F) return std::nullopt;
    return pin;
}

std::string ToHex(const uint8_t* data, size_t len)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * len);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

// Accepts both letter cases; empty text gives an empty vector, and bad input throws rather than
// returning a partial result.
std::vector<uint8_t> FromHex(const std::string& hex)
{
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexValue(hex[i]);
        int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex character");
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
    return out;
}

}  // namespace ledro::sim
