// ledro-bench-host: the benchmark's fast host as a program of its own, for
// runs where the client alone is traced (bench/count.sh).
//   ledro-bench-host [--port N] [--mac-key HEX16] [--cpu N]
// Prints "listening 127.0.0.1 <port>" and serves until killed.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/fast_host.h"

int main(int argc, char** argv)
{
    int port = 0;
    int cpu = -1;
    std::string macKeyHex = "0123456789ABCDEF";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--mac-key" && i + 1 < argc) {
            macKeyHex = argv[++i];
        } else if (arg == "--cpu" && i + 1 < argc) {
            cpu = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: ledro-bench-host [--port N] [--mac-key HEX16] [--cpu N]\n");
            return 2;
        }
    }
    ledro::sim::Block key{};
    std::vector<uint8_t> bytes = ledro::sim::FromHex(macKeyHex);
    if (bytes.size() != key.size()) {
        std::fprintf(stderr, "ledro-bench-host: --mac-key needs 16 hex characters\n");
        return 2;
    }
    std::copy(bytes.begin(), bytes.end(), key.begin());
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    ledro::bench::CannedAnswers answers = ledro::bench::BuildAnswers(key);
    int bound = 0;
    int fd = ledro::bench::ListenLoopback(port, &bound);
    std::printf("listening 127.0.0.1 %d\n", bound);
    std::fflush(stdout);
    ledro::bench::ServeForever(fd, answers);
}
