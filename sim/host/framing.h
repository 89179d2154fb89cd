// TCP on 127.0.0.1 and the framing of the terminal link: a request is a
// 2-byte big-endian length and the bytes; an answer is a 4-digit ASCII
// length text and the bytes.
#pragma once

#include "sim/host/message.h"

#include <optional>
#include <string>

namespace ledro::hostsim {

// An owned file descriptor, closed on destruction.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

  private:
    int fd_ = -1;
};

class Listener {
  public:
    // Binds 127.0.0.1:port (0 = a free port) and listens.
    static std::optional<Listener> Open(int port, std::string* error);
    int port() const { return port_; }
    int fd() const { return socket_.fd(); }
    // Accepts one waiting connection (invalid Socket when none/failed).
    Socket Accept() const;

  private:
    Socket socket_;
    int port_ = 0;
};

// The 4-digit length text and the answer bytes.
std::string FrameAnswer(const Bytes& answer);

// Sends everything (no SIGPIPE); false when the peer went away.
bool SendAll(int fd, const std::string& data);

}  // namespace ledro::hostsim
