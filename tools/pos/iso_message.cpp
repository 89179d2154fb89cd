#include "tools/pos/iso_message.h"

#include "sim/iso/iso8583.h"
#include "tools/pos/amount.h"
#include "tools/pos/decode.h"
#include "tools/pos/text.h"

namespace ledro::pos {

namespace {

// What the library puts in field 37 of every void.
constexpr const char* kVoidField37 = "090102012112";

std::string Digits(const std::string& bytes)
{
    return ToHex(bytes);
}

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
        for (int nibble : {b >> 4, b & 0x0F})
            out += nibble <= 9 ? static_cast<char>('0' + nibble) : '*';
    }
    if (out.size() > digits) out.resize(digits);
    return MaskCard(out);
}

}  // namespace

RequestView DecodeRequest(const std::string& bytes)
{
    RequestView v;
    const iso::Fields split =
        iso::SplitFields(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (bytes.size() < iso::kFieldsOffset) {
        v.error = split.error;
        return v;
    }
    v.message_type = split.type;
    v.bitmap = Digits(bytes.substr(iso::kBitmapOffset, iso::kBitmapBytes));
    v.flagged = split.flagged;
    if (split.hasMac) v.mac = Visible(bytes.substr(bytes.size() - iso::kMacTextLength));
    for (const iso::FieldBytes& fb : split.fields) {
        const int field = fb.number;
        const iso::FieldFormat* f = fb.format;
        const bool cut = fb.cut;
        const std::string raw = bytes.substr(fb.offset + fb.prefix, fb.size);
        const size_t digits = fb.digits;
        // A reversal's field 39 says why it was sent.
        IsoField out{field, field == 39 && v.message_type == "0400" ? "reversal reason" : f->name,
                     "", ""};
        if (field == 2)
            out.value = CardDigits(raw, digits);
        else if (field == 52)
            out.value = raw == "00000000" ? "none (no PIN)" : "(masked)";
        else if (field == 62)
            out.value = "(" + std::to_string(raw.size()) + " bytes, not shown)";
        else if (f->form == iso::Form::Ascii || f->form == iso::Form::LllAscii)
            out.value = Visible(raw);
        else
            out.value = Digits(raw);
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
        case 37:
            // A void carries a fixed text here, the same in every void: it
            // names its purchase by batch and trace (field 61).
            if (RequestName(v).rfind("void", 0) == 0) {
                out.name = "fixed text";
                out.note = value == kVoidField37
                               ? "the same in every void, not a reference number; the purchase is "
                                 "named in field 61"
                               : "a void's field 37 is normally the fixed text " +
                                     std::string(kVoidField37) + "; it names no purchase";
            } else if (RequestName(v).rfind("refund", 0) == 0) {
                out.note = "the refunded purchase's reference number";
            }
            break;
        case 61:
            // A void names its purchase here; a refund sends its own batch
            // and trace and names the purchase by reference (field 37).
            if (value.size() >= 12)
                out.note = std::string(v.processing_code == "230000" ? "its own batch "
                                                                     : "the purchase's batch ") +
                           value.substr(0, 6) + ", trace " + value.substr(6, 6);
            break;
        default: break;
        }
        if (cut) out.note += out.note.empty() ? "cut short" : "; cut short";
        v.fields.push_back(std::move(out));
    }
    v.error = split.error;
    if (!v.mac.empty())
        v.fields.push_back(
            {64, "MAC", v.mac,
             split.macFlagged ? "" : "sent behind the message, not flagged in the bitmap"});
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
    if (const iso::RequestKind* kind = iso::FindKind(t, v.processing_code)) return kind->name;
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

bool IsReversal(const RequestView& v)
{
    return v.message_type == "0400";
}

}  // namespace ledro::pos
