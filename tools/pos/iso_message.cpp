#include "tools/pos/iso_message.h"

#include "tools/pos/amount.h"
#include "tools/pos/decode.h"
#include "tools/pos/text.h"

namespace ledro::pos {

namespace {

constexpr size_t kHeaderBytes = 11;  // TPDU (5) and header (6)
constexpr size_t kMacBytes = 8;

enum class Form { Bcd, Ascii, Binary, LlBcd, LllBcd, LllAscii };

struct FieldFormat {
    int number;
    Form form;
    size_t size;  // bytes, or digits for Bcd
    const char* name;
};

// The fields the library's requests (and a host's answers) carry, in the
// forms the library writes them.
const FieldFormat kFormats[] = {
    {2, Form::LlBcd, 0, "PAN"},
    {3, Form::Bcd, 6, "processing code"},
    {4, Form::Bcd, 12, "amount"},
    {11, Form::Bcd, 6, "trace"},
    {12, Form::Bcd, 6, "local time"},
    {13, Form::Bcd, 4, "local date"},
    {22, Form::Bcd, 4, "entry mode"},
    {25, Form::Bcd, 2, "condition code"},
    {26, Form::Bcd, 4, "account type"},
    {37, Form::Ascii, 12, "reference"},
    {39, Form::Ascii, 2, "response code"},
    {41, Form::Ascii, 8, "terminal id"},
    {42, Form::Ascii, 12, "merchant id"},
    {48, Form::LllBcd, 0, "totals"},
    {49, Form::Ascii, 3, "currency"},
    {52, Form::Binary, 8, "PIN block"},
    {60, Form::LllBcd, 0, "type and batch"},
    {61, Form::LllBcd, 0, "original batch and trace"},
    {62, Form::LllBcd, 0, "working keys"},
    {63, Form::LllAscii, 0, "additional data"},
};

const FieldFormat* FormatOf(int number)
{
    for (const auto& f : kFormats)
        if (f.number == number) return &f;
    return nullptr;
}

std::string Digits(const std::string& bytes) { return ToHex(bytes); }

// BCD card digits as a dump shows them: a '*' byte (the log's mask) is two
// hidden digits, and any nibble that is no digit is hidden too.
std::string CardDigits(const std::string& bytes, size_t digits)
{
    std::string out;
    for (unsigned char b : bytes) {
        if (b == '*') {
            out += "**";
            continue;
        }
        for (int nibble : {b >> 4, b & 0x0F}) out += nibble <= 9 ? static_cast<char>('0' + nibble) : '*';
    }
    if (out.size() > digits) out.resize(digits);
    return MaskCard(out);
}

// Reads a BCD length prefix of nBytes bytes.
bool ReadLength(const std::string& msg, size_t* pos, size_t nBytes, size_t* value)
{
    if (*pos + nBytes > msg.size()) return false;
    std::string digits = Digits(msg.substr(*pos, nBytes));
    *value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        *value = *value * 10 + static_cast<size_t>(c - '0');
    }
    *pos += nBytes;
    return true;
}

}  // namespace

RequestView DecodeRequest(const std::string& bytes)
{
    RequestView v;
    if (bytes.size() < kHeaderBytes + 10) {
        v.error = "too short for a request";
        return v;
    }
    v.message_type = Digits(bytes.substr(11, 2));
    const std::string bitmap = bytes.substr(13, 8);
    v.bitmap = Digits(bitmap);
    for (int field = 2; field <= 64; ++field)
        if (static_cast<unsigned char>(bitmap[(field - 1) / 8]) & (0x80 >> ((field - 1) % 8)))
            v.flagged.push_back(field);
    // Requests sealed with a MAC carry it as their last 8 characters; the
    // settlement does so although its bitmap does not flag field 64.
    const bool flags_mac = static_cast<unsigned char>(bitmap[7]) & 0x01;
    const bool has_mac = flags_mac || v.message_type == "0570";
    std::string body = bytes;
    if (has_mac && bytes.size() >= 21 + kMacBytes) {
        v.mac = Visible(bytes.substr(bytes.size() - kMacBytes));
        body = bytes.substr(0, bytes.size() - kMacBytes);
    }
    size_t pos = 21;
    for (int field : v.flagged) {
        if (field == 64) break;
        const FieldFormat* f = FormatOf(field);
        if (!f) {
            v.error = "field " + std::to_string(field) + " not known";
            break;
        }
        size_t n = 0;
        size_t digits = 0;
        switch (f->form) {
        case Form::Bcd: n = (f->size + 1) / 2; break;
        case Form::Ascii:
        case Form::Binary: n = f->size; break;
        case Form::LlBcd:
            if (!ReadLength(body, &pos, 1, &digits)) v.error = "bad length of field 2";
            n = (digits + 1) / 2;
            break;
        case Form::LllBcd:
        case Form::LllAscii: {
            size_t len = 0;
            if (!ReadLength(body, &pos, 2, &len)) v.error = "bad length of field " + std::to_string(field);
            n = f->form == Form::LllBcd ? (len + 1) / 2 : len;
            break;
        }
        }
        if (!v.error.empty()) break;
        // The settlement's last field is cut by its odd-length text: show
        // what was sent.
        const bool cut = pos + n > body.size();
        if (cut) n = body.size() - pos;
        const std::string raw = body.substr(pos, n);
        pos += n;
        // A reversal's field 39 says why it was sent.
        IsoField out{field, field == 39 && v.message_type == "0400" ? "reversal reason" : f->name, "", ""};
        if (field == 2) out.value = CardDigits(raw, digits);
        else if (field == 52) out.value = raw == "00000000" ? "none (no PIN)" : "(masked)";
        else if (field == 62) out.value = "(" + std::to_string(raw.size()) + " bytes, not shown)";
        else if (f->form == Form::Ascii || f->form == Form::LllAscii) out.value = Visible(raw);
        else out.value = Digits(raw);
        const std::string& value = out.value;
        switch (field) {
        case 2: v.card_no = value; break;
        case 3: v.processing_code = value; break;
        case 4:
            if (!cut && value.find_first_not_of("0123456789") == std::string::npos) {
                v.amount_fen = std::stoll(value);
                out.note = FormatAmount(v.amount_fen);
            }
            break;
        case 11: v.trace_no = value; break;
        case 41: v.terminal_id = value; break;
        case 42: v.merchant_id = value; break;
        case 60:
            if (value.size() >= 8) {
                v.batch_no = value.substr(2, 6);
                out.note = "type " + value.substr(0, 2) + ", batch " + v.batch_no;
            }
            break;
        case 61:
            // A void names its purchase here; a refund sends its own batch
            // and trace and names the purchase by reference (field 37).
            if (value.size() >= 12)
                out.note = std::string(v.processing_code == "230000" ? "its own batch " : "the purchase's batch ") +
                           value.substr(0, 6) + ", trace " + value.substr(6, 6);
            break;
        default: break;
        }
        if (cut) out.note += out.note.empty() ? "cut short" : "; cut short";
        v.fields.push_back(std::move(out));
    }
    if (!v.mac.empty())
        v.fields.push_back({64, "MAC", v.mac, flags_mac ? "" : "sent behind the message, not flagged in the bitmap"});
    // What a void or refund names: a void the purchase's batch and trace
    // (field 61), a refund its reference number (field 37).
    const std::string name = RequestName(v);
    for (const IsoField& f : v.fields) {
        if (f.number == 61 && f.value.size() >= 12 && name.rfind("void", 0) == 0) {
            v.original_batch = f.value.substr(0, 6);
            v.original_trace = f.value.substr(6, 6);
        }
        if (f.number == 37 && name.rfind("refund", 0) == 0) v.original_reference = f.value;
    }
    return v;
}

std::string RequestName(const RequestView& v)
{
    const std::string& t = v.message_type;
    const std::string& p = v.processing_code;
    if (t == "0800") return "sign-in";
    if (t == "0820") return "sign-off";
    if (t == "0570") return "settlement";
    if (t == "0200" && p == "500000") return "balance inquiry";
    if (t == "0200" && p == "000000") return "purchase";
    if (t == "0200" && p == "250000") return "void";
    if (t == "0200" && p == "230000") return "refund";
    if (t == "0400" && p == "000000") return "purchase reversal";
    if (t == "0400" && p == "200000") return "void reversal";
    if (t == "0400" && p == "230000") return "refund reversal";
    // A host's answers, should a log hold one.
    if (t == "0810") return "sign-in answer";
    if (t == "0830") return "sign-off answer";
    if (t == "0580") return "settlement answer";
    if (t == "0210" || t == "0410") {
        RequestView asked = v;
        asked.message_type = t == "0210" ? "0200" : "0400";
        const std::string name = RequestName(asked);
        if (name.rfind("message ", 0) != 0) return name + " answer";
    }
    return "message " + t;
}

bool IsReversal(const RequestView& v) { return v.message_type == "0400"; }

}  // namespace ledro::pos
