/*
 * Builds the host's answers as byte vectors. The short ones are joined from fixed-width text and
 * turned into bytes by CodeAnswer, with sign-in adding raw key blocks. The card answer is a preset
 * 148-byte buffer into which Put writes fields at their positions, with the MAC last because it is
 * computed over fields already written. Digits, Amount12 and Fixed carry the layout: a piece of
 * the wrong length would shift or overwrite what follows.
 */
#include "sim/host/answer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ledro::hostsim {
namespace {

constexpr int64_t kMax12 = 999999999999;
constexpr int kMax3 = 999;

// Copies over existing bytes and does not grow out, so out must already reach at + text.size().
void Put(Bytes& out, size_t at, const std::string& text)
{
    std::copy(text.begin(), text.end(), out.begin() + static_cast<long>(at));
}

void Put(Bytes& out, size_t at, const Bytes& bytes)
{
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<long>(at));
}

// The width is a minimum: 7 at width 3 gives 007, but 1000 gives four characters, which is why
// amounts and counts are capped first.
std::string Digits(int64_t value, int width)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0*lld", width, static_cast<long long>(value));
    return text;
}

// A negative amount becomes twelve zeros, and one above twelve nines stays at twelve nines.
std::string Amount12(int64_t v)
{
    return Digits(std::clamp<int64_t>(v, 0, kMax12), 12);
}

// Exactly n bytes: cut, or padded with blanks on the right.
std::string Fixed(const std::string& s, size_t n)
{
    std::string out = s.substr(0, n);
    out.resize(n, ' ');
    return out;
}

// Bitmap with the given field numbers set (bit 1 = MSB of byte 0).
Bytes Bitmap(std::initializer_list<int> fields)
{
    Bytes b(8, 0);
    // Field 11 lands in byte (11 - 1) / 8 = 1 with the mask 0x80 >> 2 = 0x20.
    for (int f : fields)
        b[static_cast<size_t>((f - 1) / 8)] |= static_cast<uint8_t>(0x80 >> ((f - 1) % 8));
    return b;
}

}  // namespace

Bytes CodeAnswer(const std::string& code)
{
    return Bytes(code.begin(), code.end());
}

Block CheckValue(const Block& key)
{
    Block zero{};
    Block kcv = ledro::sim::DesEncrypt(key, zero);
    std::fill(kcv.begin() + 4, kcv.end(), 0);
    return kcv;
}

Bytes SignInAnswer(uint32_t batch, const Block& masterKey, const Block& pinKey, const Block& macKey)
{
    Bytes out = CodeAnswer("00" + Digits(batch, 6));
    // PIN key first, then MAC key, 12 bytes each: 8 + 12 + 12 = 32.
    for (const Block* key : {&pinKey, &macKey}) {
        Block wrapped = ledro::sim::DesEncrypt(masterKey, *key);
        Block kcv = CheckValue(*key);
        out.insert(out.end(), wrapped.begin(), wrapped.end());
        out.insert(out.end(), kcv.begin(), kcv.begin() + 4);
    }
    return out;
}

Bytes BalanceAnswer(int64_t balance, const std::string& face)
{
    return CodeAnswer("00" + Amount12(balance) + Fixed(face, 9));
}

Bytes CardAnswer(const Request& req, const CardAnswerFields& f, const Block& macKey)
{
    using namespace card_answer;
    Bytes out(kLength, 0);
    Put(out, 0, std::string("00"));
    Put(out, kTpdu, Bytes{0x60, 0x00, 0x00, 0x00, 0x00});
    // header: six zero bytes
    Put(out, kType, DigitsToBcd(req.messageType.substr(0, 2) + "10"));
    Put(out, kBitmap, Bitmap({2, 3, 4, 11, 12, 13, 22, 25, 26, 37, 39, 41, 42, 60, 63, 64}));
    out[kCardLength] = 0x10;
    Put(out, kCard, DigitsToBcd(req.cardNo));
    Put(out, kProcessing, DigitsToBcd(req.processing));
    Put(out, kAmount, DigitsToBcd(Amount12(static_cast<int64_t>(req.amount))));
    Put(out, kTrace, DigitsToBcd(req.trace));
    Put(out, kTime,
        DigitsToBcd(Digits(f.when.tm_hour, 2) + Digits(f.when.tm_min, 2) +
                    Digits(f.when.tm_sec, 2)));
    Put(out, kDate, DigitsToBcd(Digits(f.when.tm_mon + 1, 2) + Digits(f.when.tm_mday, 2)));
    Put(out, kPosEntry, Bytes{0x00, 0x21, 0x00});
    Put(out, kAccountType, DigitsToBcd(Digits(f.accountType, 4)));
    Put(out, kReference, Fixed(f.reference, 12));
    Put(out, kResponse, std::string("00"));
    Put(out, kTerminal, Fixed(req.terminal, 8));
    Put(out, kMerchant, Fixed(req.merchant, 12));
    Bytes f60 = req.field60;
    // Eight bytes fill positions 85 to 92 exactly; a longer field would run into the length at 93.
    f60.resize(8, 0);
    Put(out, kField60, f60);
    // The 45 is made up of the four writes that follow: 12 + 12 + 12 + 9.
    Put(out, kField63Length, DigitsToBcd(Digits(kField63Content, 4)));
    Put(out, kField63, std::string(12, '0'));
    Put(out, kBalance, Amount12(f.balance));
    Put(out, kMaxBalance, Amount12(f.maxBalance));
    Put(out, kFace, Fixed(f.face, 9));
    // Must stay after the other writes: it covers bytes 13 to 139, 127 in all, and a field changed
    // later would no longer match.
    Put(out, kMac, MacText(macKey, &out[kMacFrom], kMac - kMacFrom));
    return out;
}

Bytes ReversalAnswer(const Request& req)
{
    return CodeAnswer("00" + req.trace + Amount12(static_cast<int64_t>(req.amount)));
}

Bytes SettlementAnswer(const Totals& t, uint32_t batch)
{
    return CodeAnswer("00" + Amount12(t.debitAmount) + Digits(std::min(t.debitCount, kMax3), 3) +
                      Amount12(t.creditAmount) + Digits(std::min(t.creditCount, kMax3), 3) +
                      Digits(batch, 6));
}

}  // namespace ledro::hostsim
