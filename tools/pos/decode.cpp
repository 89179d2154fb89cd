#include "tools/pos/decode.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "ledro.h"
#include "tools/pos/text.h"

namespace ledro::pos {

namespace {

constexpr size_t kBillSize = sizeof(Txn_Bill_def);
static_assert(kBillSize == 149, "the transaction record is 149 bytes");
constexpr size_t kDoubtfulSize = 80;
constexpr size_t kDoubtfulCardOffset = 38;
constexpr size_t kCardDigits = sizeof(Txn_Bill_def::sCardNo) - 1;
constexpr size_t kBalanceSize = 25;
constexpr size_t kSettleSize = 43;

struct Slice {
    const char* name;
    size_t offset;
    size_t width;
};

// Cuts before converting, as the offsets count raw bytes and a Chinese character takes two in GBK
// but three in UTF-8. Each slice gives a field, in the order listed; text that ends early gives
// shortened or empty values.
Fields Cut(const std::string& text, const std::vector<Slice>& slices)
{
    Fields fields;
    for (const auto& s : slices) {
        std::string piece = s.offset < text.size() ? text.substr(s.offset, s.width) : "";
        fields.emplace_back(s.name, GbkToUtf8(Visible(piece)));
    }
    return fields;
}

std::string Take(const char* dest, size_t n)
{
    return std::string(dest, n);
}

// The card number's digits in raw[offset, offset + width) masked in place.
void MaskCardBytes(std::string* raw, size_t offset, size_t width)
{
    if (offset >= raw->size()) return;
    const size_t end = std::min(raw->size(), offset + width);
    // MaskCard changes characters one for one, so the record keeps its length and the offsets
    // behind the card number still hold.
    raw->replace(offset, end - offset, MaskCard(raw->substr(offset, end - offset)));
}

// The English of every response code of the catalogue and of the result
// numbers 0-7, from the library's one catalogue (lib/errors/catalogue.def):
// a translation of the GBK text, with a second phrase where the words
// alone would leave a clerk guessing.  tests/driver_test.py holds what
// ledro-pos prints to that table.
struct ResponseRow {
    const char* code;
    const char* english;
};
const ResponseRow kResponses[] = {
#define LEDRO_CATALOGUE_RESPONSE(name, code, gbk, english) {code, english},
#include "lib/errors/catalogue.def"
};

struct ResultRow {
    const char* name;
    const char* english;  // of the catalogue's text of the number
    const char* meaning;  // what the result means for the register
};
const ResultRow kResults[] = {
#define LEDRO_CATALOGUE_RESULT(name, gbk, english, meaning) {#name, english, meaning},
#include "lib/errors/catalogue.def"
};
constexpr int kResultCount = static_cast<int>(sizeof(kResults) / sizeof(kResults[0]));

struct NameRow {
    const char* utf8;
    const char* meaning;
};
const NameRow kNames[] = {
    {"消费", "purchase"},
    {"撤销", "void"},
    {"退货", "refund"},
    {"公共卡账户", "public card account"},
    {"消费券账户", "voucher account"},
    {"无类型账户", "untyped account"},
};

}  // namespace

std::string ResponseMeaning(const std::string& code)
{
    // The catalogue has no row for the approval.
    if (code == "00") return "approved";
    for (const auto& r : kResponses)
        if (code == r.code) return r.english;
    return "";
}

std::string NameMeaning(const std::string& utf8)
{
    for (const auto& n : kNames)
        if (utf8 == n.utf8) return n.meaning;
    return "";
}

// Counts the digits first so that the last four can be left: "0012345678" has ten, the first six
// become '*' and the result is "******5678". Other characters stay and do not count; text with
// four digits or fewer comes back unchanged.
std::string MaskCard(const std::string& text)
{
    size_t digits = 0;
    for (char c : text) digits += (c >= '0' && c <= '9');
    std::string out = text;
    size_t seen = 0;
    for (char& c : out)
        if (c >= '0' && c <= '9' && seen++ + 4 < digits) c = '*';
    return out;
}

// These are names given to slices in this file; a field renamed there must be renamed here, or it
// is no longer taken for an amount.
bool IsAmountField(const std::string& name)
{
    return name == "amount_fen" || name == "balance" || name == "max_balance" ||
           name == "purchases_fen" || name == "credits_fen";
}

bool IsCountField(const std::string& name)
{
    return name == "purchases_count" || name == "credits_count";
}

std::string ResultName(int result)
{
    if (result >= 0 && result < kResultCount) return kResults[result].name;
    return "DEVICE_STATUS_" + std::to_string(result);
}

std::string ResultMeaning(int result)
{
    if (result >= 0 && result < kResultCount) return kResults[result].meaning;
    return "device status";
}

std::string CatalogueMeaning(int result)
{
    // The English of the catalogue's texts of 0-7: 3 has no text of its
    // own and reads as the default "未知错误".
    if (result >= 0 && result < kResultCount) return kResults[result].english;
    return "";
}

// A member of the record: each is one byte wider than its content.
#define LEDRO_BILL_FIELD(name, member)                                                             \
    Slice                                                                                          \
    {                                                                                              \
        name, offsetof(Txn_Bill_def, member), sizeof(Txn_Bill_def::member) - 1                     \
    }

static const std::vector<Slice>& BillSlices()
{
    // clang-format off
    static const std::vector<Slice> slices = {
        LEDRO_BILL_FIELD("response", sResponse),        LEDRO_BILL_FIELD("merchant_id", sMchID),
        LEDRO_BILL_FIELD("terminal_id", sPosID),        LEDRO_BILL_FIELD("account_type", sAccountType),
        LEDRO_BILL_FIELD("txn_type", sTxnType),         LEDRO_BILL_FIELD("card_no", sCardNo),
        LEDRO_BILL_FIELD("date", sData),                LEDRO_BILL_FIELD("time", sTime),
        LEDRO_BILL_FIELD("reference_no", sTxnSeqNo),    LEDRO_BILL_FIELD("batch_no", sBatId),
        LEDRO_BILL_FIELD("trace_no", sPosSeq),          LEDRO_BILL_FIELD("amount_fen", sAmt),
        LEDRO_BILL_FIELD("card_face", sCardFace),       LEDRO_BILL_FIELD("card_face_host", sCardNoON),
        LEDRO_BILL_FIELD("balance", sAccountBal),       LEDRO_BILL_FIELD("max_balance", sMaxAccountBal),
    };
    // clang-format on
    return slices;
}

#undef LEDRO_BILL_FIELD

Fields DecodeBill(const std::string& record)
{
    return Cut(record, BillSlices());
}

Fields DecodeDoubtful(const std::string& text)
{
    return Cut(text, {{"merchant_id", 0, 12},
                      {"terminal_id", 13, 8},
                      {"account_type", 22, 10},
                      {"txn_type", 33, 4},
                      {"card_no", kDoubtfulCardOffset, kCardDigits},
                      {"date", 49, 4},
                      {"time", 54, 6},
                      {"trace_no", 61, 6},
                      {"amount_fen", 68, 12}});
}

static Decoded DecodeResultBytes(Command command, int result, const char* dest);

Decoded DecodeResult(Command command, int result, const char* dest, bool showCard)
{
    Decoded d = DecodeResultBytes(command, result, dest);
    if (showCard) return d;
    // The card number sits in the record and in the doubtful text.
    const bool bill =
        d.raw.size() == kBillSize &&
        (command == Command::Purchase || command == Command::Void || command == Command::Refund);
    const bool doubtful = d.raw.size() == kDoubtfulSize && result == 2;
    if (!bill && !doubtful) return d;
    MaskCardBytes(&d.raw, bill ? offsetof(Txn_Bill_def, sCardNo) : kDoubtfulCardOffset,
                  kCardDigits);
    for (auto& [name, value] : d.fields)
        if (name == "card_no") value = MaskCard(value);
    return d;
}

static Decoded DecodeResultBytes(Command command, int result, const char* dest)
{
    Decoded d;
    switch (command) {
    case Command::SignIn:
        if (result == 0 || result == 3) {
            d.raw = Take(dest, 4);
            d.fields = Cut(d.raw, {{"response", 0, 2}});
        } else if (result == 4 || result == 7) {
            d.raw = Take(dest, 4);
        }
        break;
    case Command::SignOff:
        if (result == 0 || (result == 3 && (dest[0] || dest[1]))) {
            d.raw = Take(dest, 2);
            d.fields = Cut(d.raw, {{"response", 0, 2}});
        }
        break;
    case Command::Balance:
        if (result == 0) {
            d.raw = Take(dest, kBalanceSize);
            d.fields = Cut(d.raw, {{"response", 0, 2}, {"balance", 3, 12}, {"card", 16, 9}});
        } else if (result == 3) {
            d.raw = Take(dest, 2);
            d.fields = Cut(d.raw, {{"response", 0, 2}});
        }
        break;
    case Command::Purchase:
    case Command::Void:
    case Command::Refund:
        if (result == 0) {
            d.raw = Take(dest, kBillSize);
            d.fields = DecodeBill(d.raw);
        } else if (result == 2) {
            d.raw = Take(dest, kDoubtfulSize);
            d.fields = DecodeDoubtful(d.raw);
        } else if (result == 1 && command == Command::Purchase) {
            d.raw = Take(dest, 2);
            d.fields = Cut(d.raw, {{"reversal_response", 0, 2}});
        } else if (result == 3 && std::strncmp(dest, "40", 3) == 0 &&
                   command != Command::Purchase) {
            d.raw = Take(dest, 3);
            d.fields = {{"response", "40"},
                        {"note", "refund by reference number not enabled (GRTuiHuo)"}};
        } else if (result == 3 && (dest[0] || dest[1])) {
            d.raw = Take(dest, 2);
            d.fields = Cut(d.raw, {{"response", 0, 2}});
        } else if (command != Command::Purchase && result >= 1 && result <= 5) {
            d.raw = Take(dest, 2);
        }
        break;
    case Command::Settle:
        if (result == 0) {
            d.raw = Take(dest, kSettleSize);
            // The host's totals of the batch: purchases, then credits
            // (voids and refunds), and the batch settled.
            d.fields = Cut(d.raw, {{"response", 0, 2},
                                   {"purchases_fen", 3, 12},
                                   {"purchases_count", 16, 3},
                                   {"credits_fen", 20, 12},
                                   {"credits_count", 33, 3},
                                   {"batch", 37, 6}});
        } else if (result == 3) {
            d.raw = Take(dest, 2);
        }
        break;
    case Command::CardSn:
        d.raw = std::string(dest, strnlen(dest, 512));
        d.fields = Cut(d.raw, {{"card_sn", 0, d.raw.size()}});
        break;
    }
    return d;
}

}  // namespace ledro::pos
