// Accepts terminal connections and serves one request on each, in its own
// thread, through the Host (one request at a time) and the fault plan.
#pragma once

#include "sim/host/fault.h"
#include "sim/host/framing.h"
#include "sim/host/host.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace ledro::hostsim {

class Server {
public:
    // Receives one line per request; may be empty (no log).
    using LogSink = std::function<void(const std::string& line)>;

    Server(Host& host, FaultPlan& plan, LogSink log);

    // Serves until `stopFd` becomes readable, then waits for the
    // connections in progress (they give up on the same signal).
    void Run(const Listener& listener, int stopFd);

    // Runs `fn` with the host locked (state snapshots while serving).
    void WithHost(const std::function<void(Host&)>& fn);

private:
    void Serve(Socket client, int stopFd);
    void Finished();
    void Reply(int fd, int stopFd, int number, const FaultAction& fault, const Outcome& outcome);

    Host& host_;
    FaultPlan& plan_;
    LogSink log_;
    std::mutex hostMutex_;
    int requests_ = 0;  // guarded by hostMutex_
    std::mutex activeMutex_;
    std::condition_variable idle_;
    int active_ = 0;
};

// The answer with its MAC text changed (every character moved on by one
// hex digit), for the badmac fault.
Bytes CorruptMac(Bytes answer);

}  // namespace ledro::hostsim
