#include "tests/support/scripted_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace ledro::test {

namespace {

constexpr int kIoTimeoutMs = 5000;    // a step never waits longer for the client
constexpr int kStallLimitMs = 15000;  // a stall ends at the latest after this

int ListenLoopback(int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one it took.
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

bool WaitReadable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes; false on EOF, error or time-out.
bool ReadExactly(int fd, std::string* out, size_t n)
{
    out->clear();
    while (out->size() < n) {
        // The time-out starts anew for each piece, so a client that drips bytes can take longer
        // than kIoTimeoutMs in all.
        if (!WaitReadable(fd, kIoTimeoutMs)) return false;
        char buf[4096];
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
        if (got <= 0) return false;
        out->append(buf, static_cast<size_t>(got));
    }
    return true;
}

void SendAll(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would otherwise
        // end the test program. The error ends the sending quietly, and the script goes on.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

HostScript& HostScript::readRequest()
{
    steps_.push_back({Step::ReadRequest, {}, 0});
    return *this;
}

HostScript& HostScript::answer(const std::string& body)
{
    char len[8];
    // The length is decimal text padded to four digits, unlike the binary length of a request:
    // "HELLO" goes out as "0005HELLO".
    std::snprintf(len, sizeof len, "%04zu", body.size());
    return send(len + body);
}

HostScript& HostScript::send(const std::string& bytes)
{
    steps_.push_back({Step::Send, bytes, 0});
    return *this;
}

HostScript& HostScript::pause(int ms)
{
    steps_.push_back({Step::Pause, {}, ms});
    return *this;
}

HostScript& HostScript::close()
{
    steps_.push_back({Step::Close, {}, 0});
    return *this;
}

HostScript& HostScript::reset()
{
    steps_.push_back({Step::Reset, {}, 0});
    return *this;
}

HostScript& HostScript::stall()
{
    steps_.push_back({Step::Stall, {}, 0});
    return *this;
}

HostScript HostScript::Answer(const std::string& body)
{
    return HostScript().readRequest().answer(body).close();
}

ScriptedHost::ScriptedHost(std::vector<HostScript> scripts) : scripts_(std::move(scripts))
{
    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns.
    listen_fd_ = ListenLoopback(&port_);
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { serve(); });
}

ScriptedHost::~ScriptedHost()
{
    char c = 0;
    if (write(stop_pipe_[1], &c, 1) < 0) {
        // the thread then stops at its next poll time-out
    }
    // The join waits for a script in progress, as the stop byte is looked at only between
    // connections. The descriptors are closed afterwards because the thread uses them until then.
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::vector<std::string> ScriptedHost::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> ScriptedHost::lengthPrefixes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return prefixes_;
}

void ScriptedHost::setScripts(std::vector<HostScript> scripts)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_ = std::move(scripts);
    // Counting starts over, so the next connection accepted takes scripts[0]; one already in run()
    // keeps its old script.
    next_script_ = 0;
}

void ScriptedHost::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    prefixes_.clear();
}

void ScriptedHost::serve()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // A time-out leaves both revents at zero, and the loop simply polls again.
        if (poll(fds, 2, 1000) < 0) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_++;
        HostScript script = HostScript().readRequest().close();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The script is copied under the lock, so setScripts can replace the list while run()
            // works on the copy. Past the end of the list, the default of reading and closing
            // stays.
            if (next_script_ < scripts_.size()) script = scripts_[next_script_];
            next_script_++;
        }
        run(fd, script);
    }
}

void ScriptedHost::run(int fd, const HostScript& script)
{
    bool open = true;
    for (const auto& step : script.steps()) {
        switch (step.kind) {
        case HostScript::Step::ReadRequest: {
            std::string prefix, body;
            if (!ReadExactly(fd, &prefix, 2)) break;
            size_t len = (static_cast<unsigned char>(prefix[0]) << 8) |
                         static_cast<unsigned char>(prefix[1]);
            ReadExactly(fd, &body, len);
            std::lock_guard<std::mutex> lock(mutex_);
            prefixes_.push_back(prefix);
            requests_.push_back(body);
            break;
        }
        case HostScript::Step::Send: SendAll(fd, step.bytes); break;
        case HostScript::Step::Pause:
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            break;
        case HostScript::Step::Close:
            ::close(fd);
            open = false;
            break;
        case HostScript::Step::Reset: {
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(fd);
            open = false;
            break;
        }
        case HostScript::Step::Stall: {
            // Wait for the client to close (EOF) or the stall limit.
            auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallLimitMs);
            while (std::chrono::steady_clock::now() < until) {
                if (!WaitReadable(fd, 100)) continue;
                char buf[256];
                if (recv(fd, buf, sizeof buf, 0) <= 0) break;
            }
            break;
        }
        }
        if (!open) return;
    }
    ::close(fd);
}

RefusedPort::RefusedPort()
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind");
    }
    port_ = ntohs(addr.sin_port);
}

RefusedPort::~RefusedPort()
{
    ::close(fd_);
}

}  // namespace ledro::test
