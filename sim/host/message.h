// Requests of the card terminal: the fixed layouts of every request type,
// decoded from the bytes behind the 2-byte frame length, and the check of
// the MAC that closes most of them.
#pragma once

#include "sim/crypto/simcrypto.h"
#include "sim/iso/iso8583.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ledro::hostsim {

using Bytes = std::vector<uint8_t>;
using ledro::sim::Block;

// A request's type: one of the library's, or Unknown.
using Op = iso::Kind;

// Name used in log lines and scenario files ("purchase", "void-reversal"...).
const char* OpName(Op op);
std::optional<Op> OpFromName(const std::string& name);
bool IsReversal(Op op);

// One decoded request.  Texts hold the field bytes as they came (terminal
// and merchant id are raw bytes, the BCD fields their digits).
struct Request {
    Op op = Op::Unknown;
    std::string messageType;        // "0200"
    std::string processing;         // "000000"; empty for network management
    std::string cardNo;             // 10 digits
    uint64_t amount = 0;            // fen
    std::string trace;              // 6 digits
    int accountType = 0;            // the 4-digit code after 002100
    std::string reference;          // field 37, 12 bytes
    std::string field39;            // reversals: "96"
    std::string terminal;           // field 41, 8 bytes
    std::string merchant;           // field 42, 12 bytes
    std::optional<Block> pinBlock;  // field 52
    Bytes field60;                  // 8 bytes as sent
    std::string batch;              // 6 digits from field 60 bytes 3-5
    std::string originalBatch;      // field 61: batch ...
    std::string originalTrace;      // ... and trace of the purchase
    bool hasMac = false;            // the last 8 bytes are the MAC text
};

struct DecodeResult {
    std::optional<Request> request;
    Op op = Op::Unknown;  // known as soon as type/processing code are
    std::string error;    // why decoding failed
};

// Decodes request bytes (TPDU, header, message type, bitmap, fields and,
// where the request has one, the 8-character MAC).  Length and bitmap must
// be exactly those of the request type.
DecodeResult DecodeRequest(const Bytes& bytes);

// The operation alone, from message type and processing code; Unknown when
// neither fits.  Cheap; used to pick a fault before processing.
Op PeekOperation(const Bytes& bytes);

// The MAC text the terminal writes: 8 upper-case hex characters of the
// first 4 bytes of the ISO 9797-1 alg. 1 MAC over data[0..len).
std::string MacText(const Block& macKey, const uint8_t* data, size_t len);

// True when the last 8 bytes of a request equal the MAC text over request
// bytes 11 to size-9 under macKey.
bool RequestMacValid(const Block& macKey, const Bytes& bytes);

// Packed BCD helpers: digits of n bytes (nullopt when a nibble is not a
// digit) and digits to bytes (the text must have an even number of digits).
std::optional<std::string> BcdDigits(const uint8_t* p, size_t n);
Bytes DigitsToBcd(const std::string& digits);

// Printable form of raw id bytes for log lines (non-printables as \xNN).
std::string Printable(const std::string& raw);

}  // namespace ledro::hostsim
