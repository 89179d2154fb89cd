// Byte texts for people: GBK to UTF-8, hex, JSON strings.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace ledro::pos {

// GBK bytes as UTF-8 (iconv); bytes that don't convert become U+FFFD.
std::string GbkToUtf8(const std::string& gbk);
std::string ToHex(const std::string& bytes);
// A JSON string literal (quotes included) of UTF-8 text.
std::string JsonString(const std::string& utf8);
// A JSON value on one line, keys in the order they were added; a byte that
// is not UTF-8 comes out as U+FFFD.
std::string JsonText(const nlohmann::ordered_json& value);
// Printable: zero bytes shown as "\0", other control bytes as "\xNN".
std::string Visible(const std::string& bytes);

}  // namespace ledro::pos
