#include "sim/host/server.h"

#include "sim/host/state.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ledro::hostsim {
namespace {

constexpr int kIdleMs = 30000;     // a client silent this long is dropped
constexpr size_t kMacText = 8;
constexpr size_t kShortAnswer = 20;  // approved-short: one byte less than a MAC check needs

// A query of the host's books rather than a terminal request: the answer
// is the state text (as the --state file holds it), unframed, then a close.
const Bytes kStateQuery = {'S', 'T', 'A', 'T', 'E', '?'};

// Waits ms milliseconds; false when `stopFd` became readable first.
bool Wait(int stopFd, int ms)
{
    pollfd fd = {stopFd, POLLIN, 0};
    for (;;) {
        int n = poll(&fd, stopFd >= 0 ? 1 : 0, ms);
        if (n < 0 && errno == EINTR) continue;
        return n == 0;
    }
}

// Ends the connection with a reset instead of an orderly close.
void ResetConnection(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

char NextHexDigit(char c)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i)
        if (digits[i] == c) return digits[(i + 1) % 16];
    return '0';
}

Bytes Garbage(size_t n, int seed)
{
    std::mt19937 rng(static_cast<uint32_t>(seed));
    Bytes b(n);
    for (auto& byte : b) byte = static_cast<uint8_t>(rng() & 0xFF);
    return b;
}

}  // namespace

Bytes CorruptMac(Bytes answer)
{
    if (answer.size() < kMacText) return answer;
    for (size_t i = answer.size() - kMacText; i < answer.size(); ++i)
        answer[i] = static_cast<uint8_t>(NextHexDigit(static_cast<char>(answer[i])));
    return answer;
}

Server::Server(Host& host, FaultPlan& plan, LogSink log)
    : host_(host), plan_(plan), log_(std::move(log))
{
}

void Server::WithHost(const std::function<void(Host&)>& fn)
{
    std::lock_guard<std::mutex> lock(hostMutex_);
    fn(host_);
}

void Server::Run(const Listener& listener, int stopFd)
{
    for (;;) {
        pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) break;
        if (!(fds[0].revents & POLLIN)) continue;
        Socket client = listener.Accept();
        if (!client.valid()) {
            // Out of descriptors: let connections in progress finish.
            if (errno == EMFILE || errno == ENFILE) usleep(1000);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(activeMutex_);
            ++active_;
        }
        try {
            std::thread([this, stopFd, c = std::move(client)]() mutable {
                Serve(std::move(c), stopFd);
                Finished();
            }).detach();
        } catch (const std::system_error&) {
            Finished();  // no thread: the connection is dropped
        }
    }
    std::unique_lock<std::mutex> lock(activeMutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
}

void Server::Finished()
{
    std::lock_guard<std::mutex> lock(activeMutex_);
    if (--active_ == 0) idle_.notify_all();
}

void Server::Serve(Socket client, int stopFd)
{
    Bytes request;
    if (ReadRequest(client.fd(), stopFd, kIdleMs, &request) != ReadStatus::Ok) return;
    if (request == kStateQuery) {
        std::string state;
        WithHost([&](Host& host) { state = SaveState(host); });
        SendAll(client.fd(), state);
        return;
    }

    int number;
    FaultAction fault;
    Outcome outcome;
    {
        std::lock_guard<std::mutex> lock(hostMutex_);
        number = ++requests_;
        DecodeResult decoded = DecodeRequest(request);
        fault = plan_.Next(number, PeekOperation(request), decoded.request ? decoded.request->trace : "");
        if (fault.applies()) {
            outcome = host_.Handle(request);
        } else {
            outcome.op = PeekOperation(request);
            outcome.summary = DescribeRequest(request) + " -> not processed";
        }
        // Logged under the lock so the lines come in request order.
        std::string line = "#" + std::to_string(number) + " " + outcome.summary;
        if (fault.kind != FaultAction::Normal) line += " [fault " + fault.text() + "]";
        if (log_) log_(line);
    }
    Reply(client.fd(), stopFd, number, fault, outcome);
}

void Server::Reply(int fd, int stopFd, int number, const FaultAction& fault, const Outcome& outcome)
{
    switch (fault.kind) {
    case FaultAction::Normal:
        SendAll(fd, FrameAnswer(outcome.answer));
        break;
    case FaultAction::Close:
    case FaultAction::ApplyThenClose:
        break;
    case FaultAction::Stall:
        WaitForPeerClose(fd, stopFd);
        break;
    case FaultAction::Lie:
        SendAll(fd, fault.arg + std::string(outcome.answer.begin(), outcome.answer.end()));
        break;
    case FaultAction::BadMac:
        SendAll(fd, FrameAnswer(outcome.answerHasMac ? CorruptMac(outcome.answer) : outcome.answer));
        break;
    case FaultAction::Garbage:
        SendAll(fd, FrameAnswer(Garbage(std::max<size_t>(outcome.answer.size(), 2), number)));
        break;
    case FaultAction::Truncate: {
        std::string framed = FrameAnswer(outcome.answer);
        SendAll(fd, framed.substr(0, 4 + outcome.answer.size() / 2));
        break;
    }
    case FaultAction::Refuse:
        SendAll(fd, FrameAnswer(CodeAnswer(fault.arg)));
        break;
    case FaultAction::Cut:
    case FaultAction::Reset: {
        std::string framed = FrameAnswer(outcome.answer);
        SendAll(fd, framed.substr(0, std::min<size_t>(framed.size(), fault.number)));
        if (fault.kind == FaultAction::Reset) ResetConnection(fd);
        break;
    }
    case FaultAction::Drip: {
        std::string framed = FrameAnswer(outcome.answer);
        for (size_t i = 0; i < framed.size(); ++i) {
            if (!SendAll(fd, framed.substr(i, 1))) break;
            if (i + 1 < framed.size() && !Wait(stopFd, fault.number)) break;
        }
        break;
    }
    case FaultAction::ApprovedShort: {
        Bytes answer = outcome.answer;
        if (answer.size() > kShortAnswer) answer.resize(kShortAnswer);
        SendAll(fd, FrameAnswer(answer));
        break;
    }
    }
}

}  // namespace ledro::hostsim
