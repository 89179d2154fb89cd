// Answers of the host in the layouts the terminal library reads at fixed
// positions.  Every answer starts with its 2-character response code.
#pragma once

#include "sim/host/ledger.h"
#include "sim/host/message.h"

#include <ctime>
#include <string>

namespace ledro::hostsim {

// Positions in the approved answer to a purchase, void or refund.
namespace card_answer {
constexpr size_t kTpdu = 2;
constexpr size_t kHeader = 7;
constexpr size_t kType = 13;
constexpr size_t kBitmap = 15;
constexpr size_t kCardLength = 23;
constexpr size_t kCard = 24;
constexpr size_t kProcessing = 29;
constexpr size_t kAmount = 32;
constexpr size_t kTrace = 38;
constexpr size_t kTime = 41;
constexpr size_t kDate = 44;
constexpr size_t kPosEntry = 46;  // 00 21 00, as the request's fields 22/25
constexpr size_t kAccountType = 49;
constexpr size_t kReference = 51;
constexpr size_t kResponse = 63;
constexpr size_t kTerminal = 65;
constexpr size_t kMerchant = 73;
constexpr size_t kField60 = 85;
constexpr size_t kBatch = 88;
constexpr size_t kField63Length = 93;
constexpr size_t kField63 = 95;  // 12 reserved characters
constexpr size_t kBalance = 107;
constexpr size_t kMaxBalance = 119;
constexpr size_t kFace = 131;
constexpr size_t kMac = 140;
constexpr size_t kLength = 148;
constexpr int kField63Content = 45;  // 95..139
constexpr size_t kMacFrom = 13;      // MAC over bytes 13 .. kMac-1
}  // namespace card_answer

// What an approved purchase, void or refund reports besides the echoed
// request fields.
struct CardAnswerFields {
    std::string reference;  // 12 characters
    int accountType = kPublicAccount;
    int64_t balance = 0;
    int64_t maxBalance = 0;
    std::string face;  // 9 characters
    std::tm when{};    // host time of the transaction
};

Bytes CodeAnswer(const std::string& code);

// "00" + batch (6) + PIN key (8, under the master key) + its check value
// (4) + MAC key (8) + check value (4): 32 bytes.
Bytes SignInAnswer(uint32_t batch, const Block& masterKey, const Block& pinKey,
                   const Block& macKey);

// Check value of a clear key: first 4 bytes of the key encrypting zeros.
Block CheckValue(const Block& key);

// "00" + 12-digit balance in fen + 9-character card text.
Bytes BalanceAnswer(int64_t balance, const std::string& face);

// The approved answer of a card request, sealed with the MAC.
Bytes CardAnswer(const Request& req, const CardAnswerFields& f, const Block& macKey);

// "00" + trace (6) + amount (12) of the reversed request.
Bytes ReversalAnswer(const Request& req);

// "00" + purchase total (12) + count (3) + void/refund total (12) + count
// (3) + settled batch (6): 38 characters.
Bytes SettlementAnswer(const Totals& t, uint32_t batch);

}  // namespace ledro::hostsim
