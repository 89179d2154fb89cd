#include "sim/host/message.h"

#include "sim/iso/iso8583.h"

#include <cstdio>
#include <cstring>

namespace ledro::hostsim {
namespace {

constexpr size_t kProcessingOffset = 27;  // card requests: after field 2

const iso::RequestKind* FindLayout(const Bytes& bytes)
{
    if (bytes.size() < iso::kFieldsOffset) return nullptr;
    std::string type, processing;
    if (!iso::BcdDigits(&bytes[iso::kTypeOffset], 2, &type)) return nullptr;
    if (bytes.size() >= kProcessingOffset + 3)
        iso::BcdDigits(&bytes[kProcessingOffset], 3, &processing);
    return iso::FindKind(type, processing);
}

std::string Raw(const uint8_t* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

const char* OpName(Op op)
{
    return op == Op::Unknown ? "unknown" : iso::KindInfo(op).key;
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

std::optional<std::string> BcdDigits(const uint8_t* p, size_t n)
{
    std::string digits;
    if (!iso::BcdDigits(p, n, &digits)) return std::nullopt;
    return digits;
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

Op PeekOperation(const Bytes& bytes)
{
    const iso::RequestKind* l = FindLayout(bytes);
    return l ? l->kind : Op::Unknown;
}

DecodeResult DecodeRequest(const Bytes& bytes)
{
    DecodeResult result;
    const iso::RequestKind* layout = FindLayout(bytes);
    if (!layout) {
        result.error = "unknown message type or processing code";
        return result;
    }
    result.op = layout->kind;

    const size_t expected = iso::LibraryLength(*layout);
    if (bytes.size() != expected) {
        result.error =
            "length " + std::to_string(bytes.size()) + ", expected " + std::to_string(expected);
        return result;
    }
    const std::string bitmap = ledro::sim::ToHex(&bytes[iso::kBitmapOffset], iso::kBitmapBytes);
    if (bitmap != iso::BitmapHex(*layout)) {
        result.error = "bitmap " + bitmap;
        return result;
    }

    Request r;
    r.op = result.op;
    r.messageType = layout->type;
    r.hasMac = layout->mac;
    auto digits = [&](const uint8_t* q, size_t n, const char* what) -> std::optional<std::string> {
        std::optional<std::string> d = BcdDigits(q, n);
        if (!d) result.error = std::string(what) + " is not BCD";
        return d;
    };
    for (const iso::FieldBytes& f : iso::SplitFields(bytes.data(), bytes.size(), layout).fields) {
        const uint8_t* p = &bytes[f.offset + f.prefix];  // the content
        switch (f.number) {
        case 2: {
            if (bytes[f.offset] != 0x10) {
                result.error = "card number length byte is not 10";
                return result;
            }
            auto d = digits(p, f.size, "card number");
            if (!d) return result;
            r.cardNo = *d;
            break;
        }
        case 3: {
            auto d = digits(p, f.size, "processing code");
            if (!d) return result;
            r.processing = *d;
            break;
        }
        case 4: {
            auto d = digits(p, f.size, "amount");
            if (!d) return result;
            r.amount = std::stoull(*d);
            break;
        }
        case 11: {
            auto d = digits(p, f.size, "trace number");
            if (!d) return result;
            r.trace = *d;
            break;
        }
        case 22: {
            // Fields 22, 25 and 26 together: 0021, 00, the account type.
            auto d = digits(p, 5, "account type");
            if (!d) return result;
            if (d->compare(0, 6, "002100") != 0) {
                result.error = "fields 22/25 are not 002100";
                return result;
            }
            r.accountType = std::stoi(d->substr(6));
            break;
        }
        case 37: r.reference = Raw(p, f.size); break;
        case 39: r.field39 = Raw(p, f.size); break;
        case 41: r.terminal = Raw(p, f.size); break;
        case 42: r.merchant = Raw(p, f.size); break;
        case 52: {
            Block b{};
            std::memcpy(b.data(), p, b.size());
            r.pinBlock = b;
            break;
        }
        case 60: {
            r.field60.assign(&bytes[f.offset], p + f.size);
            auto d = digits(p + 1, 3, "batch number");
            if (!d) return result;
            r.batch = *d;
            break;
        }
        case 61: {
            auto b = digits(p, 3, "field 61 batch");
            if (!b) return result;
            auto t = digits(p + 3, 3, "field 61 trace");
            if (!t) return result;
            r.originalBatch = *b;
            r.originalTrace = *t;
            break;
        }
        default: break;
        }
    }
    result.request = std::move(r);
    return result;
}

std::string MacText(const Block& macKey, const uint8_t* data, size_t len)
{
    Block mac = ledro::sim::Mac9797Alg1(macKey, data, len);
    return ledro::sim::ToHex(mac.data(), 4);
}

bool RequestMacValid(const Block& macKey, const Bytes& bytes)
{
    if (bytes.size() < iso::kTypeOffset + iso::kMacTextLength) return false;
    size_t macAt = bytes.size() - iso::kMacTextLength;
    std::string expected = MacText(macKey, &bytes[iso::kTypeOffset], macAt - iso::kTypeOffset);
    return std::memcmp(expected.data(), &bytes[macAt], iso::kMacTextLength) == 0;
}

}  // namespace ledro::hostsim
