/*
 * Builds three length-prefixed replies in memory, then serves them over a loopback TCP socket, one
 * connection at a time. BuildAnswers must run first, since it is where the MAC key is used and the
 * buffers are filled; ListenLoopback then supplies the descriptor that ServeForever accepts on.
 * Each connection carries one request, whose bytes are read in full but never examined: its length
 * alone selects the reply. Socket setup failures end the process, while a request cut short only
 * ends its own connection.
 */
#include "bench/fast_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ledro::bench {
namespace {

// Overwrites bytes in place and never grows the vector, so at + len must stay within out.size().
void Put(Bytes& out, size_t at, const void* data, size_t len)
{
    std::memcpy(out.data() + at, data, len);
}

void PutText(Bytes& out, size_t at, const char* text)
{
    Put(out, at, text, std::strlen(text));
}

// The prefix counts the answer without itself: 148 bytes become "0148" plus the answer, 152 bytes
// in all.
Bytes Framed(const Bytes& answer)
{
    char len[8];
    // The modulo holds the number to four digits, so it fits len with its terminator; only the
    // digits are copied on.
    std::snprintf(len, sizeof len, "%04zu", answer.size() % 10000);
    Bytes framed(4 + answer.size());
    std::memcpy(framed.data(), len, 4);
    std::memcpy(framed.data() + 4, answer.data(), answer.size());
    return framed;
}

// The approved purchase answer at the fixed positions the library reads:
// response code, TPDU, header, message type 0210, bitmap, card number,
// processing code, amount, trace, time, date, account type, reference,
// field 39, terminal, merchant, field 60, field 63 (length 45, balances,
// face number) and the MAC over bytes 13-139.
Bytes PurchaseAnswer(const sim::Block& macKey)
{
    Bytes a(148, 0);
    PutText(a, 0, "00");
    const uint8_t tpdu[] = {0x60, 0x00, 0x00, 0x00, 0x00};
    Put(a, 2, tpdu, sizeof tpdu);
    const uint8_t type[] = {0x02, 0x10};
    Put(a, 13, type, sizeof type);
    const uint8_t bitmap[] = {0x70, 0x38, 0x00, 0x01, 0x0A, 0xC0, 0x00, 0x13};
    Put(a, 15, bitmap, sizeof bitmap);
    a[23] = 0x10;
    const uint8_t card[] = {0x10, 0x00, 0x00, 0x00, 0x01};
    Put(a, 24, card, sizeof card);
    const uint8_t amount[] = {0x00, 0x00, 0x00, 0x00, 0x12, 0x34};
    Put(a, 32, amount, sizeof amount);
    const uint8_t trace[] = {0x00, 0x01, 0x01};
    Put(a, 38, trace, sizeof trace);
    const uint8_t timeDate[] = {0x12, 0x00, 0x00, 0x01, 0x01};
    Put(a, 41, timeDate, sizeof timeDate);
    const uint8_t acct[] = {0x00, 0x21, 0x00, 0x00, 0x01};
    Put(a, 46, acct, sizeof acct);
    PutText(a, 51, "123456000001");
    PutText(a, 63, "00");
    PutText(a, 65, kPosId);
    PutText(a, 73, kMchntId);
    const uint8_t field60[] = {0x00, 0x11, 0x11, 0x00, 0x00, 0x01, 0x00, 0x20};
    Put(a, 85, field60, sizeof field60);
    // Packed decimal 45 covers the four texts that follow, 12 + 12 + 12 + 9, at offsets 95 to 139.
    // Changing one of them means changing this length too.
    const uint8_t f63len[] = {0x00, 0x45};
    Put(a, 93, f63len, sizeof f63len);
    PutText(a, 95, "000000000000");
    PutText(a, 107, "000009998766");
    PutText(a, 119, "000020000000");
    PutText(a, 131, "F00000001");
    // Must come after every field is in place, as the MAC covers these 127 bytes.
    sim::Block mac = sim::Mac9797Alg1(macKey, a.data() + 13, 140 - 13);
    // Four MAC bytes give eight hex characters, which fill offsets 140 to 147, the end of the
    // buffer.
    std::string hex = sim::ToHex(mac.data(), 4);
    PutText(a, 140, hex.c_str());
    return a;
}

// Reads errno, so call it straight after the failing call.
void Die(const char* what)
{
    std::fprintf(stderr, "fast host: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Reads exactly len bytes; false when the peer closed or failed first.
bool ReadFull(int fd, uint8_t* buf, size_t len)
{
    size_t have = 0;
    while (have < len) {
        // A stream read may return fewer bytes than asked for, so each pass continues where the
        // last one stopped.
        ssize_t n = read(fd, buf + have, len - have);
        if (n > 0) {
            have += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

const Bytes& CannedAnswers::ForRequestLength(int len) const
{
    if (len == kPurchaseRequestLen) return purchase;
    if (len == kBalanceRequestLen) return balance;
    // Any other length lands here, not just kSignOffRequestLen.
    return signOff;
}

CannedAnswers BuildAnswers(const sim::Block& macKey)
{
    CannedAnswers answers;
    answers.purchase = Framed(PurchaseAnswer(macKey));
    // 2 + 12 + 9 = 23 characters, so the frame starts with "0023".
    std::string balance = std::string("00") + "000009998766" + "F00000001";
    answers.balance = Framed(Bytes(balance.begin(), balance.end()));
    answers.signOff = Framed(Bytes{'0', '0'});
    return answers;
}

int ListenLoopback(int port, int* boundPort)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    int one = 1;
    // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
    if (listen(fd, 128) != 0) Die("listen");
    socklen_t len = sizeof addr;
    // With port 0 the kernel chooses at bind, so the real number has to be read back.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Die("getsockname");
    *boundPort = ntohs(addr.sin_port);
    return fd;
}

void ServeForever(int listenFd, const CannedAnswers& answers)
{
    // Holds the largest length two bytes can state, 65535.
    uint8_t request[0x10000];
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted accept, or a client that left while queued, concerns no other
            // connection, so the loop goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            Die("accept");
        }
        uint8_t len[2];
        if (ReadFull(fd, len, 2)) {
            // High byte first: 0x00 0x60 is 96, the purchase request.
            int n = len[0] * 256 + len[1];
            if (ReadFull(fd, request, static_cast<size_t>(n))) {
                const Bytes& answer = answers.ForRequestLength(n);
                ssize_t w = write(fd, answer.data(), answer.size());
                (void)w;
            }
        }
        close(fd);
    }
}

}  // namespace ledro::bench
