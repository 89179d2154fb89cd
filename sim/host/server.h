// Serves terminal connections, one request on each, from one thread with
// an epoll event loop: the Host decides each request (one at a time) and
// the fault plan shapes what goes back on the wire.
#pragma once

#include "sim/host/fault.h"
#include "sim/host/framing.h"
#include "sim/host/host.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace ledro::hostsim {

class Server {
  public:
    // Receives one line per request; may be empty (no log).
    using LogSink = std::function<void(const std::string& line)>;

    // What a connection may take before the host drops it.
    struct Limits {
        int requestMs = 5000;       // the whole request, counted from the accept
        int idleMs = 3000;          // the longest gap between request bytes
        int writeMs = 10000;        // an answer (or the state text) not taken by then is dropped
        size_t maxConnections = 0;  // open at once; 0: the descriptor limit less a reserve
    };

    Server(Host& host, FaultPlan& plan, LogSink log);
    Server(Host& host, FaultPlan& plan, LogSink log, Limits limits);

    // Serves until `stopFd` becomes readable, then drops every connection
    // still open (a stalled or dripping one included) and returns.
    void Run(const Listener& listener, int stopFd);

    // Runs `fn` with the host locked (state snapshots while serving).
    void WithHost(const std::function<void(Host&)>& fn);

    // Connections open right now.
    size_t connections() const { return open_.load(); }

  private:
    class Loop;
    friend class Loop;

    // The request's number, fault and outcome, logged; the host locked.
    void Decide(const Bytes& request, int* number, FaultAction* fault, Outcome* outcome);

    Host& host_;
    FaultPlan& plan_;
    LogSink log_;
    Limits limits_;
    std::mutex hostMutex_;
    int requests_ = 0;  // guarded by hostMutex_
    std::atomic<size_t> open_{0};
};

// The answer with its MAC text changed (every character moved on by one
// hex digit), for the badmac fault.
Bytes CorruptMac(Bytes answer);

// What goes back for request `number` under `fault`: the bytes, sent in one
// write (for drip: one byte at a time).  Empty for the faults that send
// nothing.
std::string WireBytes(const FaultAction& fault, const Outcome& outcome, int number);

// The soft RLIMIT_NOFILE raised to the hard limit; returns the soft limit
// in force afterwards.
size_t RaiseDescriptorLimit();

}  // namespace ledro::hostsim
