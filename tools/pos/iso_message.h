// The library's request messages taken apart: TPDU and header, message
// type, bitmap and the fields the library sends, with the MAC.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ledro::pos {

struct RequestView {
    std::string message_type;     // "0200"
    std::string processing_code;  // field 3, "" when absent
    std::string card_no;          // field 2 digits
    std::string trace_no;         // field 11
    std::string amount_fen;       // field 4
    std::string terminal_id;      // field 41
    std::string merchant_id;      // field 42
    std::string batch_no;         // from field 60
    std::string mac;              // last 8 bytes, when the request carries one
    std::vector<std::pair<std::string, std::string>> fields;  // every field, in order
    std::string error;            // set when the bytes do not decode
};

// Request bytes as sent (TPDU first).
RequestView DecodeRequest(const std::string& bytes);

// A readable name for message type + processing code ("purchase").
std::string RequestName(const RequestView& view);

}  // namespace ledro::pos
