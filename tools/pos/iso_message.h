// The library's request messages taken apart as ISO 8583: TPDU and header,
// message type (MTI), bitmap and each numbered field in the form the
// library writes it, with the MAC.  Card numbers come out masked.
#pragma once

#include <string>
#include <vector>

namespace ledro::pos {

struct IsoField {
    int number = 0;
    std::string name;   // "PAN", "amount", "trace"
    std::string value;  // as sent; the PAN masked, the PIN block never shown
    std::string note;   // in words: "1.00", "batch 000001, trace 000007"
};

struct RequestView {
    std::string message_type;      // MTI, "0200"
    std::string bitmap;            // 16 hex digits
    std::vector<int> flagged;      // the field numbers the bitmap flags
    std::vector<IsoField> fields;  // in order, the MAC (64) last
    std::string processing_code;   // field 3, "" when absent
    std::string card_no;           // field 2, all but the last 4 digits as '*'
    std::string trace_no;          // field 11
    long long amount_fen = -1;     // field 4, -1 when absent
    std::string terminal_id;       // field 41
    std::string merchant_id;       // field 42
    std::string batch_no;          // from field 60
    std::string mac;               // last 8 bytes, when the request carries one
    // What a void or refund names: the purchase's batch and trace (a void's
    // field 61) or reference number (a refund's field 37).
    std::string original_batch, original_trace, original_reference;
    std::string error;  // set when the bytes do not decode
};

// Request bytes as sent (TPDU first), or as a log dump shows them: card
// digits the dump masked ('*' bytes) stay masked.
RequestView DecodeRequest(const std::string& bytes);

// A readable name for message type + processing code ("purchase").
std::string RequestName(const RequestView& view);
// Whether the request is a reversal (message type 0400).
bool IsReversal(const RequestView& view);

}  // namespace ledro::pos
