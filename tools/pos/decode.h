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

// Which bytes of dest the operation wrote for this result, and their fields.
// dest is the caller's buffer (at least 512 bytes) after the call.
Decoded DecodeResult(Command command, int result, const char* dest);

// The 149-byte transaction record and the 80-byte doubtful-transaction text.
Fields DecodeBill(const std::string& record);
Fields DecodeDoubtful(const std::string& text);

}  // namespace ledro::pos
