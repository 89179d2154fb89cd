#include "tools/pos/decode.h"

#include <cstring>

#include "tools/pos/text.h"

namespace ledro::pos {

namespace {

constexpr size_t kBillSize = 149;
constexpr size_t kDoubtfulSize = 80;
constexpr size_t kBalanceSize = 25;
constexpr size_t kSettleSize = 43;

struct Slice {
    const char* name;
    size_t offset;
    size_t width;
};

Fields Cut(const std::string& text, const std::vector<Slice>& slices)
{
    Fields fields;
    for (const auto& s : slices) {
        std::string piece = s.offset < text.size() ? text.substr(s.offset, s.width) : "";
        fields.emplace_back(s.name, GbkToUtf8(Visible(piece)));
    }
    return fields;
}

std::string Take(const char* dest, size_t n) { return std::string(dest, n); }

}  // namespace

std::string ResultName(int result)
{
    static const char* const names[] = {"ERROR_NONE",          "ERROR_TXN_FRRESH",
                                        "ERROR_DOUBT_TXN",     "ERROR_TXN_ERROR",
                                        "ERROR_NETWORK_ERROR", "ERROR_PINPAND_ERROR",
                                        "ERROR_PARAM_ERROR",   "ERROR_REPS_REVERROR"};
    if (result >= 0 && result < 8) return names[result];
    return "DEVICE_STATUS_" + std::to_string(result);
}

std::string ResultMeaning(int result)
{
    static const char* const meanings[] = {
        "success",
        "transaction reversed",
        "doubtful transaction: outcome unknown, check with the host",
        "transaction error or refused by the host",
        "request not sent (network error)",
        "device, card or PIN failure",
        "bad parameter",
        "no answer from the host"};
    if (result >= 0 && result < 8) return meanings[result];
    return "device status";
}

Fields DecodeBill(const std::string& record)
{
    return Cut(record, {{"response", 0, 2},       {"merchant_id", 3, 12},
                        {"terminal_id", 16, 8},   {"account_type", 25, 10},
                        {"txn_type", 36, 4},      {"card_no", 41, 10},
                        {"date", 52, 4},          {"time", 57, 6},
                        {"reference_no", 64, 12}, {"batch_no", 77, 6},
                        {"trace_no", 84, 6},      {"amount_fen", 91, 12},
                        {"card_face", 104, 8},    {"card_face_host", 113, 9},
                        {"balance", 123, 12},     {"max_balance", 136, 12}});
}

Fields DecodeDoubtful(const std::string& text)
{
    return Cut(text, {{"merchant_id", 0, 12}, {"terminal_id", 13, 8}, {"account_type", 22, 10},
                      {"txn_type", 33, 4},    {"card_no", 38, 10},    {"date", 49, 4},
                      {"time", 54, 6},        {"trace_no", 61, 6},    {"amount_fen", 68, 12}});
}

Decoded DecodeResult(Command command, int result, const char* dest)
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
        } else if (result == 3 && std::strncmp(dest, "40", 3) == 0 && command != Command::Purchase) {
            d.raw = Take(dest, 3);
            d.fields = {{"response", "40"}, {"note", "refund by reference number not enabled (GRTuiHuo)"}};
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
            d.fields = Cut(d.raw, {{"response", 0, 2},          {"purchases_fen", 3, 12},
                                   {"purchases_count", 16, 3}, {"credits_fen", 20, 12},
                                   {"credits_count", 33, 3},   {"batch", 37, 6}});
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
