// The library's request messages as ISO 8583: the forms of the fields its
// requests carry, the request types with their fields, and one decoder of
// the fields behind the bitmap.  The card-host simulator decodes what it
// serves with it (strictly: the request type's own fields at their fixed
// sizes), ledro-pos what a log dump shows (by the bitmap and the length
// prefixes, a cut field shown as far as it goes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ledro::iso {

constexpr size_t kTypeOffset = 11;    // after TPDU (5) and header (6): message type, 2 BCD bytes
constexpr size_t kBitmapOffset = 13;  // 8 bytes
constexpr size_t kFieldsOffset = 21;
constexpr size_t kBitmapBytes = 8;
constexpr size_t kMacTextLength = 8;  // the MAC as 8 hex characters, the message's last bytes
constexpr int kMacField = 64;

enum class Form { Bcd, Ascii, Binary, LlBcd, LllBcd, LllAscii };

struct FieldFormat {
    int number;
    Form form;
    size_t size;  // Bcd: digits; Ascii, Binary: bytes; prefixed forms: 0
    size_t
        library;  // bytes on the wire as the library's requests carry it, prefix included (63: by request type)
    const char* name;
};

// The fields the library's requests (and a host's answers) carry.
inline constexpr FieldFormat kFieldFormats[] = {
    {2, Form::LlBcd, 0, 6, "PAN"},
    {3, Form::Bcd, 6, 3, "processing code"},
    {4, Form::Bcd, 12, 6, "amount"},
    {11, Form::Bcd, 6, 3, "trace"},
    {12, Form::Bcd, 6, 3, "local time"},
    {13, Form::Bcd, 4, 2, "local date"},
    {22, Form::Bcd, 4, 2, "entry mode"},
    {25, Form::Bcd, 2, 1, "condition code"},
    {26, Form::Bcd, 4, 2, "account type"},
    {37, Form::Ascii, 12, 12, "reference"},
    {39, Form::Ascii, 2, 2, "response code"},
    {41, Form::Ascii, 8, 8, "terminal id"},
    {42, Form::Ascii, 12, 12, "merchant id"},
    {48, Form::LllBcd, 0, 18, "totals"},
    {49, Form::Ascii, 3, 3, "currency"},
    {52, Form::Binary, 8, 8, "PIN block"},
    {60, Form::LllBcd, 0, 8, "type and batch"},
    {61, Form::LllBcd, 0, 8, "original batch and trace"},
    {62, Form::LllBcd, 0, 0, "working keys"},
    {63, Form::LllAscii, 0, 0, "additional data"},
};

const FieldFormat* FormatOf(int number);

enum class Kind {
    SignIn,
    SignOff,
    Balance,
    Purchase,
    Void,
    Refund,
    PurchaseReversal,
    VoidReversal,
    RefundReversal,
    Settlement,
    Unknown,  // none of the library's request types; not in RequestKinds()
};

// One request type of the library.
struct RequestKind {
    Kind kind;
    const char* type;         // message type digits
    const char* processing;   // field 3; "" for network management, which has none
    const char* name;         // for people: "purchase reversal"
    const char* key;          // for scenario files and log lines: "purchase-reversal"
    std::vector<int> fields;  // in order, without the MAC
    // Bytes of field 63, prefix included: card requests 0000 and six zero
    // bytes, the sign-in 0008 "00000000", the settlement 0003 and one byte
    // (its odd-length hex text loses the last digit).
    size_t field63;
    bool mac;         // the last 8 bytes are the MAC text
    bool macFlagged;  // the bitmap flags field 64 (the settlement's MAC is not flagged)
};

// The request types in the order of Kind.
const std::vector<RequestKind>& RequestKinds();
const RequestKind& KindInfo(Kind kind);

// The request type of a message type and processing code ("" when the
// message has none); nullptr when none fits.
const RequestKind* FindKind(const std::string& type, const std::string& processing);
// Whether requests of this message type carry a MAC their bitmap does not flag.
bool CarriesUnflaggedMac(const std::string& type);

// The bitmap of a request type, 16 upper-case hex characters.
std::string BitmapHex(const RequestKind& kind);
// The bytes of a request of this type, MAC included.
size_t LibraryLength(const RequestKind& kind);

// One field as found: its prefix (a length, for the prefixed forms) and its
// content; offsets into the message.
struct FieldBytes {
    int number = 0;
    const FieldFormat* format = nullptr;
    size_t offset = 0;  // where the field begins (its prefix, if any)
    size_t prefix = 0;  // bytes of the length prefix
    size_t size = 0;    // content bytes present
    size_t digits = 0;  // LlBcd: the digits the prefix announces
    bool cut = false;   // the message ended inside the content
};

struct Fields {
    std::string type;          // message type digits (as hex: a nibble above 9 shows as a letter)
    std::vector<int> flagged;  // the field numbers the bitmap flags
    std::vector<FieldBytes> fields;  // in order, up to the MAC
    bool macFlagged = false;
    bool hasMac = false;  // the last 8 bytes were taken as the MAC
    std::string error;    // set when a field cannot be taken apart
};

// The fields of a message (TPDU first) behind its bitmap.  With `fixed`,
// each field of that request type has its size as the library writes it
// and the prefixes are not read (the caller has checked length and bitmap);
// without, the sizes come from the format table and the length prefixes,
// and a field the message ends inside is cut.
Fields SplitFields(const uint8_t* bytes, size_t size, const RequestKind* fixed = nullptr);

// Packed BCD: the digits of n bytes; false when a nibble is not a digit.
bool BcdDigits(const uint8_t* p, size_t n, std::string* out);

}  // namespace ledro::iso
