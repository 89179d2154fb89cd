// The soft terminal's file formats: the key=value text of softterm.conf and
// softterm.state, and the 28-byte device identity record kept in the state.
// Shared by the soft terminal, ledro-pos and the test kit, so that what one
// writes the others read by the same rule.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ledro::termfiles {

using KeyValues = std::map<std::string, std::string>;

// One entry per key=value line.  A trailing CR is dropped (one); a line
// that is blank or whose first non-blank character is '#' is a comment; a
// line without '=' is passed over.  The key is the text before the first
// '=', trimmed of blanks and tabs; the value is the rest, byte for byte.
// A later line of a key wins.
KeyValues ParseKeyValues(const std::string& text);

// "key=value\n" for each entry, in the order given.  Neither part is
// checked: a line break in one makes a text that parses otherwise.
std::string FormatKeyValues(const std::vector<std::pair<std::string, std::string>>& entries);

// The identity record: terminal id, trace and batch (the body), then a
// check value whose byte i is the XOR of the body bytes at i, i+8, i+16.
constexpr size_t kPosIdOffset = 0;
constexpr size_t kPosIdLen = 8;
constexpr size_t kTraceOffset = 8;
constexpr size_t kTraceLen = 6;
constexpr size_t kBatchOffset = 14;
constexpr size_t kBatchLen = 6;
constexpr size_t kRecordBodySize = 20;
constexpr size_t kRecordCheckOffset = 20;
constexpr size_t kRecordCheckSize = 8;
constexpr size_t kRecordSize = 28;

static_assert(kPosIdLen + kTraceLen + kBatchLen == kRecordBodySize);
static_assert(kTraceOffset == kPosIdOffset + kPosIdLen);
static_assert(kBatchOffset == kTraceOffset + kTraceLen);
static_assert(kRecordCheckOffset == kRecordBodySize);
static_assert(kRecordCheckOffset + kRecordCheckSize == kRecordSize);

// The 28-byte record for a 20-byte body (its check value appended).
// Throws std::invalid_argument when the body is not 20 bytes.
std::string RecordFromBody(const std::string& body);

// The record a terminal without a state file holds: terminal id 12345678,
// trace 000001, batch 000001 and their check value.
std::string TestRecord();

}  // namespace ledro::termfiles
