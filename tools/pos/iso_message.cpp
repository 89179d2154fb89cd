#include "tools/pos/iso_message.h"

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

// The fields the library's requests carry, in the forms it writes them.
const FieldFormat kFormats[] = {
    {2, Form::LlBcd, 0, "card number"},
    {3, Form::Bcd, 6, "processing code"},
    {4, Form::Bcd, 12, "amount"},
    {11, Form::Bcd, 6, "trace number"},
    {22, Form::Bcd, 4, "entry mode"},
    {25, Form::Bcd, 2, "condition code"},
    {26, Form::Bcd, 4, "account type"},
    {37, Form::Ascii, 12, "reference number"},
    {39, Form::Ascii, 2, "response code"},
    {41, Form::Ascii, 8, "terminal id"},
    {42, Form::Ascii, 12, "merchant id"},
    {48, Form::LllBcd, 0, "totals"},
    {49, Form::Ascii, 3, "currency"},
    {52, Form::Binary, 8, "PIN block"},
    {60, Form::LllBcd, 0, "batch and operation"},
    {61, Form::LllBcd, 0, "original batch and trace"},
    {63, Form::LllAscii, 0, "additional data"},
};

const FieldFormat* FormatOf(int number)
{
    for (const auto& f : kFormats)
        if (f.number == number) return &f;
    return nullptr;
}

std::string Digits(const std::string& bytes) { return ToHex(bytes); }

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
    // Requests sealed with a MAC carry it as their last 8 characters; the
    // settlement does so although its bitmap does not flag field 64.
    const bool has_mac = (static_cast<unsigned char>(bitmap[7]) & 0x01) || v.message_type == "0570";
    std::string body = bytes;
    if (has_mac && bytes.size() >= 21 + kMacBytes) {
        v.mac = Visible(bytes.substr(bytes.size() - kMacBytes));
        body = bytes.substr(0, bytes.size() - kMacBytes);
    }
    size_t pos = 21;
    for (int field = 2; field <= 63; ++field) {
        const auto byte = static_cast<unsigned char>(bitmap[(field - 1) / 8]);
        if (!(byte & (0x80 >> ((field - 1) % 8)))) continue;
        const FieldFormat* f = FormatOf(field);
        if (!f) {
            v.error = "field " + std::to_string(field) + " not known";
            return v;
        }
        size_t n = 0;
        std::string value;
        switch (f->form) {
        case Form::Bcd: n = (f->size + 1) / 2; break;
        case Form::Ascii:
        case Form::Binary: n = f->size; break;
        case Form::LlBcd:
            if (!ReadLength(body, &pos, 1, &n)) { v.error = "bad length of field 2"; return v; }
            n = (n + 1) / 2;
            break;
        case Form::LllBcd:
        case Form::LllAscii: {
            size_t len = 0;
            if (!ReadLength(body, &pos, 2, &len)) {
                v.error = "bad length of field " + std::to_string(field);
                return v;
            }
            n = f->form == Form::LllBcd ? (len + 1) / 2 : len;
            break;
        }
        }
        // The settlement's last field is cut by its odd-length text: show
        // what was sent.
        const bool cut = pos + n > body.size();
        if (cut) n = body.size() - pos;
        const std::string raw = body.substr(pos, n);
        pos += n;
        if (f->form == Form::Ascii || f->form == Form::LllAscii) value = Visible(raw);
        else if (field == 52) value = raw == "00000000" ? "none (no PIN)" : "(masked)";
        else value = Digits(raw);
        if (cut) value += " (cut short)";
        v.fields.emplace_back(std::to_string(field) + " " + f->name, value);
        switch (field) {
        case 2: v.card_no = value; break;
        case 3: v.processing_code = value; break;
        case 4: v.amount_fen = value; break;
        case 11: v.trace_no = value; break;
        case 41: v.terminal_id = value; break;
        case 42: v.merchant_id = value; break;
        case 60: v.batch_no = value.size() >= 8 ? value.substr(2, 6) : value; break;
        default: break;
        }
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
    return "message " + t;
}

}  // namespace ledro::pos
