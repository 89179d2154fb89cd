/*
 * Describes the library's request types in one table and derives their bitmaps and lengths from
 * it, and takes messages apart by the field formats. The splitter reads type and bitmap, sets the
 * MAC aside at the end, then walks the flagged fields in order, each starting where the one before
 * ended. Sizes come from a given request type or from the formats and length prefixes.
 */
#include "sim/iso/iso8583.h"

#include <cstdio>

namespace ledro::iso {
namespace {

// Reads a BCD length prefix of n bytes.
bool ReadLength(const uint8_t* p, size_t n, size_t* value)
{
    std::string digits;
    if (!BcdDigits(p, n, &digits)) return false;
    *value = 0;
    // The prefixes are one or two bytes, so the value stays at or below 9999: bytes 00 12 give 12.
    for (char c : digits) *value = *value * 10 + static_cast<size_t>(c - '0');
    return true;
}

size_t PrefixBytes(Form form)
{
    switch (form) {
    case Form::LlBcd: return 1;
    case Form::LllBcd:
    // Three digits need two packed bytes, the first nibble being a spare zero.
    case Form::LllAscii: return 2;
    default: return 0;
    }
}

// Field 1 is the top bit of the first byte. Field 11 gives byte 10 / 8 = 1 and mask 0x80 >> 2 =
// 0x20. The field must be 1 to 64.
bool Flags(const uint8_t* bitmap, int field)
{
    return bitmap[(field - 1) / 8] & (0x80 >> ((field - 1) % 8));
}

}  // namespace

const FieldFormat* FormatOf(int number)
{
    for (const FieldFormat& f : kFieldFormats)
        if (f.number == number) return &f;
    return nullptr;
}

// KindInfo uses the enum value as the index, so rows must stay in the order of Kind. The table is
// built once, so pointers and references to its rows stay valid.
const std::vector<RequestKind>& RequestKinds()
{
    static const std::vector<int> card = {2, 3, 4, 11, 22, 25, 26, 41, 42, 52, 60, 63};
    // clang-format off
    static const std::vector<RequestKind> kinds = {
        { Kind::SignIn,
          "0800",
          "",
          "sign-in",
          "signin",
          { 11, 41, 42, 60, 63 },
          10,
          false,
          false },
        { Kind::SignOff,
          "0820",
          "",
          "sign-off",
          "signoff",
          { 11, 41, 42, 60 },
          0,
          false,
          false },
        { Kind::Balance,
          "0200",
          "500000",
          "balance inquiry",
          "balance",
          { 2, 3, 11, 22, 25, 26, 41, 42, 52, 60 },
          0,
          true,
          true },
        { Kind::Purchase, "0200", "000000", "purchase", "purchase", card, 8, true, true },
        { Kind::Void,
          "0200",
          "250000",
          "void",
          "void",
          { 2, 3, 4, 11, 22, 25, 26, 37, 41, 42, 52, 60, 61, 63 },
          8,
          true,
          true },
        { Kind::Refund,
          "0200",
          "230000",
          "refund",
          "refund",
          { 2, 3, 4, 11, 22, 25, 26, 37, 41, 42, 52, 60, 61, 63 },
          8,
          true,
          true },
        { Kind::PurchaseReversal,
          "0400",
          "000000",
          "purchase reversal",
          "purchase-reversal",
          { 2, 3, 4, 11, 22, 25, 26, 39, 41, 42, 60, 63 },
          8,
          true,
          true },
        { Kind::VoidReversal,
          "0400",
          "200000",
          "void reversal",
          "void-reversal",
          { 2, 3, 4, 11, 22, 25, 26, 39, 41, 42, 60, 61, 63 },
          8,
          true,
          true },
        { Kind::RefundReversal,
          "0400",
          "230000",
          "refund reversal",
          "refund-reversal",
          { 2, 3, 4, 11, 22, 25, 26, 39, 41, 42, 60, 61, 63 },
          8,
          true,
          true },
        { Kind::Settlement,
          "0570",
          "",
          "settlement",
          "settlement",
          { 11, 41, 42, 48, 49, 60, 63 },
          3,
          true,
          false },
    };
    // clang-format on
    return kinds;
}

const RequestKind& KindInfo(Kind kind)
{
    return RequestKinds().at(static_cast<size_t>(kind));  // Unknown has none: throws
}

const RequestKind* FindKind(const std::string& type, const std::string& processing)
{
    // An empty processing code in the table fits any given one, so 0800 matches on its type alone,
    // while 0400 needs 200000 to become the void reversal.
    for (const RequestKind& k : RequestKinds())
        if (type == k.type && (k.processing[0] == '\0' || processing == k.processing)) return &k;
    return nullptr;
}

// With the present table this holds for 0570 alone.
bool CarriesUnflaggedMac(const std::string& type)
{
    for (const RequestKind& k : RequestKinds())
        if (type == k.type && k.mac && !k.macFlagged) return true;
    return false;
}

std::string BitmapHex(const RequestKind& kind)
{
    uint8_t bitmap[kBitmapBytes] = {};
    std::vector<int> fields = kind.fields;
    if (kind.macFlagged) fields.push_back(kMacField);
    // Sign-off has fields 11, 41, 42 and 60, which set 0x20 in byte 1, 0xC0 in byte 5 and 0x10 in
    // byte 7: 0020000000C00010.
    for (int f : fields) bitmap[(f - 1) / 8] |= static_cast<uint8_t>(0x80 >> ((f - 1) % 8));
    std::string hex;
    for (uint8_t b : bitmap) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    return hex;
}

size_t LibraryLength(const RequestKind& kind)
{
    size_t n = kFieldsOffset + (kind.mac ? kMacTextLength : 0);
    // A field listed in a request type needs a format row, since the lookup is not checked for
    // null. Sign-off comes to 21 + 3 + 8 + 12 + 8 = 52 bytes.
    for (int f : kind.fields) n += f == 63 ? kind.field63 : FormatOf(f)->library;
    return n;
}

// Writes *out only when each nibble is a digit: 12 34 gives "1234", 1A fails and leaves it alone.
bool BcdDigits(const uint8_t* p, size_t n, std::string* out)
{
    std::string digits;
    digits.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const int hi = p[i] >> 4, lo = p[i] & 0x0F;
        if (hi > 9 || lo > 9) return false;
        digits.push_back(static_cast<char>('0' + hi));
        digits.push_back(static_cast<char>('0' + lo));
    }
    *out = std::move(digits);
    return true;
}

Fields SplitFields(const uint8_t* bytes, size_t size, const RequestKind* fixed)
{
    Fields out;
    // The type and bitmap reads below rely on these 21 bytes.
    if (size < kFieldsOffset) {
        out.error = "too short for a request";
        return out;
    }
    for (size_t i = kTypeOffset; i < kBitmapOffset; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out.type += two;
    }
    const uint8_t* bitmap = bytes + kBitmapOffset;
    // Starts at 2 because bit 1 announces a second bitmap in ISO 8583 and is no field here.
    for (int field = 2; field <= kMacField; ++field)
        if (Flags(bitmap, field)) out.flagged.push_back(field);
    out.macFlagged = Flags(bitmap, kMacField);
    size_t end = size;
    // The MAC is cut off first so that no field can run into it. A message too short to hold one
    // keeps hasMac false.
    if ((out.macFlagged || CarriesUnflaggedMac(out.type)) &&
        size >= kFieldsOffset + kMacTextLength) {
        out.hasMac = true;
        end = size - kMacTextLength;
    }
    size_t pos = kFieldsOffset;
    for (int number : out.flagged) {
        if (number == kMacField) break;
        FieldBytes f;
        f.number = number;
        f.format = FormatOf(number);
        f.offset = pos;
        if (!f.format) {
            out.error = "field " + std::to_string(number) + " not known";
            // Without a format the size is unknown, and so is the start of what follows; fields
            // already found are kept.
            break;
        }
        f.prefix = PrefixBytes(f.format->form);
        size_t n = 0;
        if (fixed) {
            // The table's size includes the prefix: field 60 has 8 - 2 = 6 content bytes.
            n = (number == 63 ? fixed->field63 : f.format->library) - f.prefix;
        } else if (f.prefix == 0) {
            n = f.format->form == Form::Bcd ? (f.format->size + 1) / 2 : f.format->size;
        } else {
            size_t length = 0;
            // The bounds test must come first, or the prefix could be read past the end.
            if (pos + f.prefix > end || !ReadLength(bytes + pos, f.prefix, &length)) {
                out.error = "bad length of field " + std::to_string(number);
                break;
            }
            // Kept because the byte count hides an odd length: 19 digits fill 10 bytes.
            if (f.format->form == Form::LlBcd) f.digits = length;
            n = f.format->form == Form::LllAscii ? length : (length + 1) / 2;
        }
        pos += f.prefix;
        f.cut = pos + n > end;
        // With fixed sizes the prefix is not bounds-checked, so pos may already lie past end, and
        // the unsigned subtraction would wrap.
        f.size = f.cut ? (pos < end ? end - pos : 0) : n;
        pos += f.size;
        out.fields.push_back(f);
    }
    return out;
}

}  // namespace ledro::iso
