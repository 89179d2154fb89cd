// Fuzz target for the answer handling of every operation that talks to the
// host, through Ledro_Handle, against a loopback host that replies with the
// fuzzed bytes.
//
// Input: byte 0 picks the operation (table below), byte 1 flags, bytes 2-3
// the length of the first reply (little-endian, cut to what is there); then
// the first reply, and the rest is the second reply (the reversal's answer
// where there is one).  A reply is sent as it stands: the 4-character
// length text and the answer, both fuzzed; an empty reply closes the
// connection without a byte (so the answer "did not come").
//   flags bit 0 / bit 1: patch the first / second reply's answer with the
//   correct MAC text before its announced length (cut to the 512-byte
//   answer area; when it is at least 21 and the bytes are there), so
//   approved answers get past the MAC check.
//
// Before every input: a valid device record and clear keys in the soft
// terminal's state, Ledro.ini with a 1-second time-out and the host's port.
// Checks: the result is one the operation may return, and nothing is
// written into the 512-byte dest past the operation's result text (the rest
// of dest and a 64-byte canary behind it keep their marker bytes).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <memory>
#include <string>

#include "fuzz/fuzz_env.h"
#include "ledro.h"

namespace {

using fuzzenv::Check;

const size_t kDest = 512;
const size_t kCanary = 64;
const unsigned char kMarker = 0x5A;

struct Op {
    long code;
    const char* src;
    size_t allowed;    // bytes of dest the operation may write
    unsigned results;  // bit set of the result numbers it may return
};

#define R(n) (1u << (n))
const Op kOps[] = {
    {1025, nullptr, 25, R(0) | R(3) | R(4) | R(5) | R(7)},
    {71025, nullptr, 25, R(0) | R(3) | R(4) | R(5) | R(7)},
    // Result 1 hands back the reversal answer: up to the 512-byte area.
    {1105, nullptr, 512, R(0) | R(1) | R(2) | R(3) | R(4) | R(5)},
    {71105, nullptr, 512, R(0) | R(1) | R(2) | R(3) | R(4) | R(5)},
    {6105, "000123", 149, R(0) | R(1) | R(2) | R(3) | R(4) | R(5)},
    {6105, "123456789012", 149, R(0) | R(1) | R(2) | R(3) | R(4) | R(5)},
    {76105, "000123", 149, R(0) | R(1) | R(2) | R(3) | R(4) | R(5)},
    {76105, "123456789012", 149, R(0) | R(1) | R(2) | R(3) | R(4) | R(5)},
    {6215, nullptr, 4, R(0) | R(3) | R(4) | R(5) | R(7)},
    {6225, nullptr, 2, R(0) | R(3) | R(4) | R(5) | R(7)},
    {6231, "00000000100000010000000005000002", 43, R(0) | R(3) | R(4) | R(5) | R(7)},
};
#undef R

fuzzenv::LoopbackHost* gHost;

// The announced length as the exchange reads it from the first 4 bytes.
long AnnouncedLength(const std::string& reply)
{
    char szLen[5] = {};
    memcpy(szLen, reply.data(), reply.size() < 4 ? reply.size() : 4);
    return strtol(szLen, nullptr, 10);
}

// The MAC text before the answer's end as the parser sees it: the announced
// length, at most the 512-byte answer area.
void PatchMac(std::string* reply)
{
    long L = AnnouncedLength(*reply);
    if (L > 512) L = 512;
    if (L < 21 || reply->size() < 4 + static_cast<size_t>(L)) return;
    uint8_t* body = reinterpret_cast<uint8_t*>(&(*reply)[4]);
    std::string mac = fuzzenv::DeviceMacText(body + 13, static_cast<int>(L) - 21);
    memcpy(body + L - 8, mac.data(), 8);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzenv::EnterWorkDir("ledro-answers-fuzz", argc, argv);
    gHost = new fuzzenv::LoopbackHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    const Op& op = kOps[data[0] % (sizeof kOps / sizeof kOps[0])];
    const unsigned flags = data[1];
    size_t len1 = static_cast<size_t>(data[2] | data[3] << 8);
    const char* rest = reinterpret_cast<const char*>(data + 4);
    size_t left = size - 4;
    if (len1 > left) len1 = left;
    std::string reply1(rest, len1), reply2(rest + len1, left - len1);

    // The device state first: the MAC patch uses its key (a sign-in of the
    // previous input may have loaded another one).
    fuzzenv::WriteDeviceState();
    fuzzenv::WriteIni(gHost->port());
    if (flags & 1) PatchMac(&reply1);
    if (flags & 2) PatchMac(&reply2);
    gHost->Queue({reply1, reply2});

    std::unique_ptr<unsigned char[]> dest(new unsigned char[kDest + kCanary]);
    memset(dest.get(), kMarker, kDest + kCanary);
    std::unique_ptr<char[]> src;
    if (op.src) {
        size_t n = strlen(op.src) + 1;
        src.reset(new char[n]);
        memcpy(src.get(), op.src, n);
    }

    int r = Ledro_Handle(op.code, reinterpret_cast<char*>(dest.get()), 1234, src.get());
    Check(r >= 0 && r < 32 && (op.results & (1u << r)));
    for (size_t i = op.allowed; i < kDest + kCanary; i++) Check(dest[i] == kMarker);

    gHost->Queue({});
    fuzzenv::TrimLogs();
    return 0;
}
