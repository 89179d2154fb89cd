/*
 * Decodes terminal requests by table: every request type has one fixed layout, found from its
 * message type and, where it has one, its processing code. DecodeRequest checks total length and
 * bitmap against that layout before it walks the fields, so the walk itself needs no bounds
 * checks. PeekOperation stops after the lookup, and RequestMacValid works on the raw bytes without
 * any decoding. The only state kept is the layout table, built on first use and constant
 * afterwards.
 */
#include "sim/host/message.h"

#include <cstdio>
#include <cstring>

namespace ledro::hostsim {
namespace {

// Fields in the order they follow the bitmap, with their byte lengths.
enum class Field {
    Card,        // 2: length byte 0x10 + 5 BCD bytes
    Processing,  // 3
    Amount,      // 4
    Trace,       // 11
    Account,     // 22, 25, 26: 00 21 00 + 2 BCD bytes
    Reference,   // 37
    Response,    // 39
    Terminal,    // 41
    Merchant,    // 42
    Pin,         // 52
    F48,         // 48 (settlement totals, not used)
    F49,         // 49 (currency)
    F60,
    F61,
    F63Zeros,    // 63 of card requests: 8 zero bytes
    F63SignIn,   // 63 of sign-in: 00 08 "00000000"
    F63Settle,   // 63 of settlement: 00 03 00 (odd hex text, last digit dropped)
};

// Lengths include fixed prefixes such as the length byte of Card. DecodeRequest uses them twice,
// for the expected total and to step from field to field, so a wrong value here shifts every field
// behind it.
size_t FieldLength(Field f)
{
    switch (f) {
    case Field::Card: return 6;
    case Field::Processing: return 3;
    case Field::Amount: return 6;
    case Field::Trace: return 3;
    case Field::Account: return 5;
    case Field::Reference: return 12;
    case Field::Response: return 2;
    case Field::Terminal: return 8;
    case Field::Merchant: return 12;
    case Field::Pin: return 8;
    case Field::F48: return 18;
    case Field::F49: return 3;
    case Field::F60: return 8;
    case Field::F61: return 8;
    case Field::F63Zeros: return 8;
    case Field::F63SignIn: return 10;
    case Field::F63Settle: return 3;
    }
    return 0;
}

// The bitmap and the field list say the same thing twice and must be changed together: a first
// byte of 60 sets bits 2 and 3, hence Card and Processing. The mac flag stands apart because the
// bitmap does not settle it: the one for settlement ends in 12, without bit 64, yet a MAC text
// follows its fields.
struct Layout {
    Op op;
    const char* type;        // message type digits
    const char* processing;  // "" for network management
    const char* bitmap;      // 16 hex characters
    std::vector<Field> fields;
    bool mac;
};

using F = Field;
const std::vector<Layout>& Layouts()
{
    // Type and processing code together must be unique, as FindLayout takes the first match.
    // Reversals of purchase and refund repeat the code of the original, but a void has 250000 and
    // its reversal 200000.
    static const std::vector<Layout> layouts = {
        {Op::SignIn, "0800", "", "0020000000C00012",
         {F::Trace, F::Terminal, F::Merchant, F::F60, F::F63SignIn}, false},
        {Op::SignOff, "0820", "", "0020000000C00010",
         {F::Trace, F::Terminal, F::Merchant, F::F60}, false},
        {Op::Settlement, "0570", "", "0020000000C18012",
         {F::Trace, F::Terminal, F::Merchant, F::F48, F::F49, F::F60, F::F63Settle}, true},
        {Op::Balance, "0200", "500000", "602004C000C01011",
         {F::Card, F::Processing, F::Trace, F::Account, F::Terminal, F::Merchant, F::Pin, F::F60},
         true},
        {Op::Purchase, "0200", "000000", "702004C000C01013",
         {F::Card, F::Processing, F::Amount, F::Trace, F::Account, F::Terminal, F::Merchant,
          F::Pin, F::F60, F::F63Zeros},
         true},
        {Op::Void, "0200", "250000", "702004C008C0101B",
         {F::Card, F::Processing, F::Amount, F::Trace, F::Account, F::Reference, F::Terminal,
          F::Merchant, F::Pin, F::F60, F::F61, F::F63Zeros},
         true},
        {Op::Refund, "0200", "230000", "702004C008C0101B",
         {F::Card, F::Processing, F::Amount, F::Trace, F::Account, F::Reference, F::Terminal,
          F::Merchant, F::Pin, F::F60, F::F61, F::F63Zeros},
         true},
        {Op::PurchaseReversal, "0400", "000000", "702004C002C00013",
         {F::Card, F::Processing, F::Amount, F::Trace, F::Account, F::Response, F::Terminal,
          F::Merchant, F::F60, F::F63Zeros},
         true},
        {Op::VoidReversal, "0400", "200000", "702004C002C0001B",
         {F::Card, F::Processing, F::Amount, F::Trace, F::Account, F::Response, F::Terminal,
          F::Merchant, F::F60, F::F61, F::F63Zeros},
         true},
        {Op::RefundReversal, "0400", "230000", "702004C002C0001B",
         {F::Card, F::Processing, F::Amount, F::Trace, F::Account, F::Response, F::Terminal,
          F::Merchant, F::F60, F::F61, F::F63Zeros},
         true},
    };
    return layouts;
}

constexpr size_t kTypeOffset = 11;       // after TPDU (5) and header (6)
// The type takes 2 BCD bytes, so 11 + 2 = 13, and the 8 bitmap bytes then end at 21, where the
// fields begin.
constexpr size_t kBitmapOffset = 13;
constexpr size_t kFieldsOffset = 21;
constexpr size_t kProcessingOffset = 27;  // card requests: after field 2
constexpr size_t kMacTextLength = 8;

const Layout* FindLayout(const Bytes& bytes)
{
    // Guarantees that both type and bitmap are there, so DecodeRequest can read the bitmap without
    // a check of its own.
    if (bytes.size() < kFieldsOffset) return nullptr;
    std::optional<std::string> type = BcdDigits(&bytes[kTypeOffset], 2);
    if (!type) return nullptr;
    std::optional<std::string> processing;
    // Missing or non-BCD bytes are no error yet. In network management requests this offset lies
    // inside the raw terminal id (bytes 24 to 31), which need not be BCD.
    if (bytes.size() >= kProcessingOffset + 3)
        processing = BcdDigits(&bytes[kProcessingOffset], 3);
    for (const Layout& l : Layouts()) {
        if (*type != l.type) continue;
        // Types without a processing code match on the type alone, whatever was read above.
        if (l.processing[0] == '\0') return &l;
        if (processing && *processing == l.processing) return &l;
    }
    return nullptr;
}

std::string Raw(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

const char* OpName(Op op)
{
    switch (op) {
    case Op::SignIn: return "signin";
    case Op::SignOff: return "signoff";
    case Op::Balance: return "balance";
    case Op::Purchase: return "purchase";
    case Op::Void: return "void";
    case Op::Refund: return "refund";
    case Op::PurchaseReversal: return "purchase-reversal";
    case Op::VoidReversal: return "void-reversal";
    case Op::RefundReversal: return "refund-reversal";
    case Op::Settlement: return "settlement";
    case Op::Unknown: return "unknown";
    }
    return "unknown";
}

// Tries every value through OpName, so names are kept in one place. The loop relies on Unknown
// being the last enumerator. The text "unknown" is itself accepted and gives Op::Unknown, not
// nullopt.
std::optional<Op> OpFromName(const std::string& name)
{
    for (int i = 0; i <= static_cast<int>(Op::Unknown); ++i) {
        Op op = static_cast<Op>(i);
        if (name == OpName(op)) return op;
    }
    return std::nullopt;
}

bool IsReversal(Op op)
{
    return op == Op::PurchaseReversal || op == Op::VoidReversal || op == Op::RefundReversal;
}

// High nibble first: bytes 12 34 give "1234", while 1A gives nullopt. Leading zeros stay, so a
// result has exactly 2 * n characters.
std::optional<std::string> BcdDigits(const uint8_t* p, size_t n)
{
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        int hi = p[i] >> 4, lo = p[i] & 0x0F;
        if (hi > 9 || lo > 9) return std::nullopt;
        out.push_back(static_cast<char>('0' + hi));
        out.push_back(static_cast<char>('0' + lo));
    }
    return out;
}

// The reverse of BcdDigits: "0021" gives bytes 00 21. Characters are not checked here, so the
// caller must pass digits only.
Bytes DigitsToBcd(const std::string& digits)
{
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(((digits[i] - '0') << 4) | (digits[i + 1] - '0')));
    return out;
}

std::string Printable(const std::string& raw)
{
    std::string out;
    for (unsigned char c : raw) {
        // The backslash is escaped as well, so that an escape in the log cannot be mistaken for
        // the same characters sent literally.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
    }
    return out;
}

// Looks at neither length nor bitmap, so a request that DecodeRequest refuses can still yield its
// operation.
Op PeekOperation(const Bytes& bytes)
{
    const Layout* l = FindLayout(bytes);
    return l ? l->op : Op::Unknown;
}

// Stops at the first mismatch. The request is stored only at the very end, so a caller gets either
// a complete one or an error text, never a half-filled one. The MAC is not verified here; hasMac
// only tells that the layout has one.
DecodeResult DecodeRequest(const Bytes& bytes)
{
    DecodeResult result;
    const Layout* layout = FindLayout(bytes);
    if (!layout) {
        result.error = "unknown message type or processing code";
        return result;
    }
    result.op = layout->op;

    // A balance request has 53 bytes of fields, so 21 + 8 + 53 = 82 is its only accepted length.
    size_t expected = kFieldsOffset + (layout->mac ? kMacTextLength : 0);
    for (Field f : layout->fields) expected += FieldLength(f);
    if (bytes.size() != expected) {
        result.error = "length " + std::to_string(bytes.size()) + ", expected " + std::to_string(expected);
        return result;
    }
    // Compared as text, so bitmaps in the table must be written in upper-case hex.
    if (ledro::sim::ToHex(&bytes[kBitmapOffset], 8) != layout->bitmap) {
        result.error = "bitmap " + ledro::sim::ToHex(&bytes[kBitmapOffset], 8);
        return result;
    }

    Request r;
    r.op = layout->op;
    r.messageType = layout->type;
    r.hasMac = layout->mac;
    size_t pos = kFieldsOffset;
    for (Field f : layout->fields) {
        const uint8_t* p = &bytes[pos];
        size_t len = FieldLength(f);
        // Leaves the error text behind on a bad nibble, so a case only has to return the result.
        auto digits = [&](const uint8_t* q, size_t n, const char* what) -> std::optional<std::string> {
            std::optional<std::string> d = BcdDigits(q, n);
            if (!d) result.error = std::string(what) + " is not BCD";
            return d;
        };
        switch (f) {
        case Field::Card: {
            // The length byte is BCD too: 0x10 stands for the 10 digits in the next 5 bytes.
            if (p[0] != 0x10) {
                result.error = "card number length byte is not 10";
                return result;
            }
            auto d = digits(p + 1, 5, "card number");
            if (!d) return result;
            r.cardNo = *d;
            break;
        }
        case Field::Processing: {
            auto d = digits(p, 3, "processing code");
            if (!d) return result;
            r.processing = *d;
            break;
        }
        case Field::Amount: {
            auto d = digits(p, 6, "amount");
            if (!d) return result;
            // Twelve digits are at most 999999999999, which fits uint64_t, and BcdDigits has let
            // only digits through, so stoull cannot throw.
            r.amount = std::stoull(*d);
            break;
        }
        case Field::Trace: {
            auto d = digits(p, 3, "trace number");
            if (!d) return result;
            r.trace = *d;
            break;
        }
        case Field::Account: {
            auto d = digits(p, 5, "account type");
            if (!d) return result;
            // Six fixed digits, then four of account type: "0021003000" gives 3000. As a number it
            // loses leading zeros, so 0010 becomes 10.
            if (d->compare(0, 6, "002100") != 0) {
                result.error = "fields 22/25 are not 002100";
                return result;
            }
            r.accountType = std::stoi(d->substr(6));
            break;
        }
        case Field::Reference: r.reference = Raw(p, len); break;
        case Field::Response: r.field39 = Raw(p, len); break;
        case Field::Terminal: r.terminal = Raw(p, len); break;
        case Field::Merchant: r.merchant = Raw(p, len); break;
        case Field::Pin: {
            Block b{};
            std::memcpy(b.data(), p, b.size());
            r.pinBlock = b;
            break;
        }
        case Field::F60: {
            // The field is kept whole, but only bytes 3 to 5 have to be BCD.
            r.field60.assign(p, p + len);
            auto d = digits(p + 3, 3, "batch number");
            if (!d) return result;
            r.batch = *d;
            break;
        }
        case Field::F61: {
            // Batch is in bytes 2 to 4 and trace in 5 to 7; the first two bytes are not looked at.
            auto b = digits(p + 2, 3, "field 61 batch");
            if (!b) return result;
            auto t = digits(p + 5, 3, "field 61 trace");
            if (!t) return result;
            r.originalBatch = *b;
            r.originalTrace = *t;
            break;
        }
        // Nothing is taken from these fields or checked in them, but they must stay in the layout,
        // since pos has to move past them.
        case Field::F48:
        case Field::F49:
        case Field::F63Zeros:
        case Field::F63SignIn:
        case Field::F63Settle:
            break;
        }
        pos += len;
    }
    result.request = std::move(r);
    return result;
}

std::string MacText(const Block& macKey, const uint8_t* data, size_t len)
{
    Block mac = ledro::sim::Mac9797Alg1(macKey, data, len);
    return ledro::sim::ToHex(mac.data(), 4);
}

// Takes the last 8 bytes as MAC text whatever the type, so the result means something only for
// layouts with a MAC. In an 82-byte balance request macAt is 74 and bytes 11 to 73 are covered;
// TPDU and header are left out.
bool RequestMacValid(const Block& macKey, const Bytes& bytes)
{
    // Below 19 bytes, macAt - kTypeOffset would wrap around to a huge length.
    if (bytes.size() < kTypeOffset + kMacTextLength) return false;
    size_t macAt = bytes.size() - kMacTextLength;
    std::string expected = MacText(macKey, &bytes[kTypeOffset], macAt - kTypeOffset);
    return std::memcmp(expected.data(), &bytes[macAt], kMacTextLength) == 0;
}

}  // namespace ledro::hostsim
