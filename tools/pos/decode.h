// The result texts the library writes into dest, taken apart into named
// fields for people and scripts.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ledro::pos {

enum class Command { SignIn, SignOff, Balance, Purchase, Void, Refund, Settle, CardSn };

using Fields = std::vector<std::pair<std::string, std::string>>;  // name, UTF-8 value

struct Decoded {
    std::string raw;  // the bytes of dest that the operation wrote
    Fields fields;
};

// The name of a result number ("ERROR_TXN_ERROR") and a short English meaning.
std::string ResultName(int result);
std::string ResultMeaning(int result);

// The English translation of the catalogue's GBK text for a result number
// 0-7 (Ledro_GetLastErrString's slot of that number: "未知错误" for 3, which
// has no text of its own -> "unknown error"); "" for another number.
std::string CatalogueMeaning(int result);

// The English meaning of a host response code: every code of the library's
// catalogue (errors/Errorlist.cpp) and the approval "00"; "" for any other.
std::string ResponseMeaning(const std::string& code);
// English for the GBK names a record carries (transaction and account
// types, as UTF-8: "消费" -> "purchase"); "" for another text.
std::string NameMeaning(const std::string& utf8);

// A card number for people: every digit but the last four as '*'
// ("1000000001" -> "******0001"); other characters kept.
std::string MaskCard(const std::string& text);

// Fields holding amounts in fen and counts: JSON numbers, not texts.
bool IsAmountField(const std::string& name);
bool IsCountField(const std::string& name);

// Which bytes of dest the operation wrote for this result, and their fields.
// dest is the caller's buffer (at least 512 bytes) after the call.  Unless
// showCard, the card number's digits are masked in the fields and in raw.
Decoded DecodeResult(Command command, int result, const char* dest, bool showCard = false);

// The 149-byte transaction record and the 80-byte doubtful-transaction text.
Fields DecodeBill(const std::string& record);
Fields DecodeDoubtful(const std::string& text);

}  // namespace ledro::pos
