// Amounts typed by a person ("12.34") to whole fen, exactly.
#pragma once

#include <optional>
#include <string>

namespace ledro::pos {

// "12.34" -> 1234, "0.29" -> 29, "5" -> 500, "5.5" -> 550.  No sign, at most
// two decimals, digits only, at most the largest long; nullopt otherwise.
std::optional<long> ParseAmount(const std::string& text);

// 1234 -> "12.34".
std::string FormatAmount(long long fen);

}  // namespace ledro::pos
