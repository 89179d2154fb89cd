// A minimal card host for the benchmark: answers every framed request with
// a canned, valid answer chosen by the request's length.  The answers are
// built once (the purchase answer carries a MAC under the terminal's MAC
// key, so the library's MAC check passes); serving a request is reading it
// and writing one prebuilt buffer.  No threads, no sleeps, no decoding.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/crypto/simcrypto.h"

namespace ledro::bench {

using Bytes = std::vector<uint8_t>;

// Request lengths of the operations the benchmark times (no-PIN variants).
constexpr int kPurchaseRequestLen = 96;
constexpr int kBalanceRequestLen = 82;
constexpr int kSignOffRequestLen = 52;

// Terminal and merchant the benchmark's device record and profile name.
constexpr char kPosId[] = "12345678";
constexpr char kMchntId[] = "888000000001";

// The framed answers ("%04d" length text and the answer bytes), one buffer
// each, ready to be written in one call.
struct CannedAnswers {
    Bytes purchase;  // 148-byte approved purchase answer, MAC'd
    Bytes balance;   // "00" + 12-digit balance + 9-character card text
    Bytes signOff;   // "00"
    const Bytes& ForRequestLength(int len) const;
};

CannedAnswers BuildAnswers(const sim::Block& macKey);

// A listening TCP socket on 127.0.0.1 (port 0 picks one); returns the fd
// and stores the port.  Exits the process on failure.
int ListenLoopback(int port, int* boundPort);

// Accepts and answers connections until the process is killed: read the
// 2-byte length and the request, write the canned answer, close.
[[noreturn]] void ServeForever(int listenFd, const CannedAnswers& answers);

}  // namespace ledro::bench
