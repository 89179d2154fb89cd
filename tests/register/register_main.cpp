// A cash register that makes one call of the library and exits: the device
// library and libLedroDll.so loaded as a register loads them, then
//   ledro_register OP AMT [SRC]     one Ledro_Handle call
//   ledro_register batseq N         one SetBatSeq call (a profile rewrite)
// in the working directory.  Prints "result=N dest=HEX" (the first bytes
// of dest an operation may write).  The call is framed by two marker
// system calls, close(-4242) before and close(-4243) after, so that a
// tracer can count the system calls of the call alone.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/fs.h"
#include "tests/support/ledro_loader.h"

namespace {

constexpr long kStartMarker = -4242;
constexpr long kEndMarker = -4243;
constexpr size_t kDestSize = 512;
constexpr size_t kDestShown = 160;

void Marker(long fd)
{
    syscall(SYS_close, fd);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: ledro_register OP AMT [SRC] | batseq N\n");
        return 2;
    }
    ledro::test::LoadedLedro ledro;
    if (std::strcmp(argv[1], "batseq") == 0) {
        auto setBatSeq = ledro.fn<void(long)>("_Z9SetBatSeql");
        Marker(kStartMarker);
        setBatSeq(std::atol(argv[2]));
        Marker(kEndMarker);
        std::printf("result=0 dest=\n");
        return 0;
    }
    const long op = std::atol(argv[1]);
    const long amt = std::atol(argv[2]);
    std::string src = argc > 3 ? argv[3] : "";
    char dest[kDestSize];
    std::memset(dest, 0, sizeof dest);
    Marker(kStartMarker);
    int result = ledro.handle(op, dest, amt, argc > 3 ? src.data() : nullptr);
    Marker(kEndMarker);
    std::printf("result=%d dest=%s\n", result,
                ledro::test::Hex(std::string(dest, kDestShown)).c_str());
    return 0;
}
