// A card host on 127.0.0.1 that follows a script per connection, so a test
// can make the host answer, drip, stall, lie, close or reset, and then check
// the exact request bytes the library sent.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ledro::test {

// What the host does on one connection, step by step.
class HostScript {
  public:
    struct Step {
        enum Kind { ReadRequest, Send, Pause, Close, Reset, Stall } kind;
        std::string bytes;  // Send
        int ms = 0;         // Pause
    };

    // Reads one framed request (2-byte big-endian length + bytes).
    HostScript& readRequest();
    // Sends the answer framed with its 4-digit length text.
    HostScript& answer(const std::string& body);
    // Sends raw bytes (a hand-made length text, a piece of an answer...).
    HostScript& send(const std::string& bytes);
    HostScript& pause(int ms);
    HostScript& close();
    // Closes with a TCP reset (SO_LINGER 0).
    HostScript& reset();
    // Keeps the connection open without sending until the client goes away.
    HostScript& stall();

    // The usual exchange: read the request, send the framed answer, close.
    static HostScript Answer(const std::string& body);

    const std::vector<Step>& steps() const { return steps_; }

  private:
    std::vector<Step> steps_;
};

class ScriptedHost {
  public:
    // Connection i follows scripts[i]; connections beyond the list read the
    // request and close without answering.
    explicit ScriptedHost(std::vector<HostScript> scripts);
    ~ScriptedHost();
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;

    // Connections from now on follow these scripts instead (the first one
    // to come scripts[0]); scripts not yet used are dropped.
    void setScripts(std::vector<HostScript> scripts);

    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    // Request bodies received, without their 2-byte length, in order.
    std::vector<std::string> requests() const;
    // The 2-byte length prefixes as received.
    std::vector<std::string> lengthPrefixes() const;
    // Forgets the requests and prefixes received so far (a long-running
    // host, such as a fuzz target's, would otherwise keep them all).
    void clearRequests();

  private:
    void serve();
    void run(int fd, const HostScript& script);

    std::vector<HostScript> scripts_;  // guarded by mutex_ (setScripts)
    size_t next_script_ = 0;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> prefixes_;
    std::thread thread_;
};

// A loopback port where nothing listens, held for the object's life: a
// socket bound to it without listen() and without SO_REUSEADDR, so a connect
// is refused and the kernel never gives the port to another bind.
class RefusedPort {
  public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace ledro::test
