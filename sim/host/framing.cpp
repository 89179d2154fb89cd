/*
 * Owns the loopback sockets and puts answers on the wire. Open builds the listening socket step by
 * step and returns it inside a Listener, Accept wraps a connection in a Socket, and FrameAnswer
 * and SendAll turn an answer into bytes and push them out. Ownership moves through release, which
 * leaves -1 behind so that a descriptor is closed by one owner.
 */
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

// Room for a whole store connecting at once.
constexpr int kBacklog = 1024;

}  // namespace

Socket::~Socket()
{
    if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    // Without this test, assigning a Socket to itself would close the descriptor it goes on
    // holding.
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
        // Reads errno before l is destroyed, as the close in its destructor could change it.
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
    // With port 0 the kernel chooses, so the port in use is read back from the socket.
    socklen_t len = sizeof addr;
    if (getsockname(l.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail("getsockname");
    l.port_ = ntohs(addr.sin_port);
    return l;
}

Socket Listener::Accept() const
{
    return Socket(accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

std::string FrameAnswer(const Bytes& answer)
{
    char len[8];
    // A 38-byte answer gets the text 0038.
    std::snprintf(len, sizeof len, "%04zu", answer.size() % 10000);
    return std::string(len) + std::string(answer.begin(), answer.end());
}

bool SendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // May take just part of the data; the loop goes on from sent.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace ledro::hostsim
