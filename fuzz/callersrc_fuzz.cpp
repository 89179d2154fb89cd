// Fuzz target for the caller's input texts: src of void/refund (6105,
// 76105) and of settlement (6231), any bytes and any length, through
// Ledro_Handle.
//
// Input: byte 0 flags, the rest the text.
//   bits 0-1: operation 6105, 76105, 6231, 6231;
//   bit 2:    no terminator: the heap block holds exactly the text bytes.
//             A text without a zero byte among the characters the operation
//             looks at (13 for void/refund: 12 and one more to see the end;
//             32 for settlement) must be at least that long to count as a
//             caller's text, so a shorter one still gets its terminator;
//   bit 3:    send to a port nobody listens on (error class 1, fast)
//             instead of the loopback host, which declines void/refund
//             with "05" and answers a settlement with "00";
//   bit 4:    GRTuiHuo 0 (refund by reference refused) instead of 1.
// Otherwise the block is the text and a terminating zero byte.
//
// Checks: an allowed result; src is not written; nothing is written into
// dest past the operation's result text (149 / 43 bytes), nor into a canary
// behind the 512-byte dest.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "fuzz/fuzz_env.h"
#include "ledro.h"

namespace {

using fuzzenv::Check;

const size_t kDest = 512;
const size_t kCanary = 64;
const unsigned char kMarker = 0x5A;
const size_t kVoidProbe = 13;
const size_t kSettleLen = 32;

fuzzenv::LoopbackHost* gHost;
fuzzenv::RefusedPort* gRefused;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzenv::EnterWorkDir("ledro-callersrc-fuzz", argc, argv);
    gHost = new fuzzenv::LoopbackHost();
    gRefused = new fuzzenv::RefusedPort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const unsigned flags = data[0];
    static const long kCodes[4] = {6105, 76105, 6231, 6231};
    const long code = kCodes[flags & 3];
    const bool bSettle = code == 6231;
    const size_t probe = bSettle ? kSettleLen : kVoidProbe;
    const uint8_t* text = data + 1;
    const size_t n = size - 1;

    bool bTerminate = !(flags & 4);
    if (!bTerminate && n < probe && memchr(text, 0, n) == nullptr) bTerminate = true;
    const size_t block = n + (bTerminate ? 1 : 0);
    std::unique_ptr<char[]> src(new char[block ? block : 1]);
    memcpy(src.get(), text, n);
    if (bTerminate) src[n] = '\0';
    std::string srcCopy(src.get(), block);

    fuzzenv::WriteDeviceState();
    fuzzenv::WriteIni((flags & 8) ? gRefused->port() : gHost->port(), 1, (flags & 16) ? 0 : 1);
    gHost->Queue({bSettle ? "000200" : "000205", bSettle ? "000200" : "000205"});

    std::unique_ptr<unsigned char[]> dest(new unsigned char[kDest + kCanary]);
    memset(dest.get(), kMarker, kDest + kCanary);

    int r = Ledro_Handle(code, reinterpret_cast<char*>(dest.get()), 1234, src.get());
    // A settlement text shorter than 32 characters is refused with 6.
    if (bSettle)
        Check(r == 0 || r == 3 || r == 4 || r == 5 || r == 6 || r == 7);
    else
        Check(r >= 0 && r <= 6);
    const size_t allowed = bSettle ? 43 : 149;
    for (size_t i = allowed; i < kDest + kCanary; i++) Check(dest[i] == kMarker);
    Check(memcmp(src.get(), srcCopy.data(), block) == 0);

    gHost->Queue({});
    fuzzenv::TrimLogs();
    return 0;
}
