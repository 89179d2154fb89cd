#include "sim/host/framing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ledro::hostsim {
namespace {

constexpr int kBacklog = 128;
constexpr size_t kLengthBytes = 2;

// Waits until fd is readable: 1 readable, 0 time-out, -1 stopped.
int WaitReadable(int fd, int stopFd, int timeoutMs)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, stopFd >= 0 ? 2 : 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (stopFd >= 0 && (fds[1].revents & POLLIN)) return -1;
        return 1;
    }
}

ReadStatus ReadExactly(int fd, int stopFd, int idleMs, uint8_t* p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        int w = WaitReadable(fd, stopFd, idleMs);
        if (w < 0) return ReadStatus::Stopped;
        if (w == 0) return ReadStatus::TimedOut;
        ssize_t r = recv(fd, p + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return ReadStatus::Closed;
        got += static_cast<size_t>(r);
    }
    return ReadStatus::Ok;
}

}  // namespace

Socket::~Socket()
{
    if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int Socket::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

std::optional<Listener> Listener::Open(int port, std::string* error)
{
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        return std::nullopt;
    };
    Listener l;
    l.socket_ = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!l.socket_.valid()) return fail("socket");
    int one = 1;
    setsockopt(l.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
    if (listen(l.fd(), kBacklog) != 0) return fail("listen");
    socklen_t len = sizeof addr;
    if (getsockname(l.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
    l.port_ = ntohs(addr.sin_port);
    return l;
}

Socket Listener::Accept() const
{
    return Socket(accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

ReadStatus ReadRequest(int fd, int stopFd, int idleMs, Bytes* out)
{
    uint8_t len[kLengthBytes];
    ReadStatus s = ReadExactly(fd, stopFd, idleMs, len, sizeof len);
    if (s != ReadStatus::Ok) return s;
    out->assign(static_cast<size_t>(len[0]) << 8 | len[1], 0);
    if (out->empty()) return ReadStatus::Ok;
    return ReadExactly(fd, stopFd, idleMs, out->data(), out->size());
}

std::string FrameAnswer(const Bytes& answer)
{
    char len[8];
    std::snprintf(len, sizeof len, "%04zu", answer.size() % 10000);
    return std::string(len) + std::string(answer.begin(), answer.end());
}

bool SendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void WaitForPeerClose(int fd, int stopFd)
{
    char sink[256];
    for (;;) {
        if (WaitReadable(fd, stopFd, -1) <= 0) return;
        ssize_t n = recv(fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

}  // namespace ledro::hostsim
