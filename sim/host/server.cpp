#include "sim/host/server.h"

#include "sim/host/state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace ledro::hostsim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMacText = 8;
constexpr size_t kShortAnswer = 20;  // approved-short: one byte less than a MAC check needs
constexpr size_t kLengthBytes = 2;   // request frame: 2-byte big-endian length
constexpr size_t kReserveFds = 64;   // kept free for stdout, the state file, epoll itself
constexpr int kAcceptBatch = 64;     // accepts per wake-up, so reads are not starved
constexpr int kPausedMs = 10;        // out of descriptors with nothing to drop: try again then

// A query of the host's books rather than a terminal request: the answer
// is the state text (as the --state file holds it), unframed, then a close.
const Bytes kStateQuery = {'S', 'T', 'A', 'T', 'E', '?'};

// Ends the connection with a reset instead of an orderly close.
void ResetConnection(int fd)
{
    // Linger on with zero seconds makes the following close discard unsent data and send a reset,
    // so this must be called before the close.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// The result always differs from c: 9 becomes A, F wraps to 0, and anything that is not an
// upper-case hex digit becomes 0.
char NextHexDigit(char c)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i)
        if (digits[i] == c) return digits[(i + 1) % 16];
    return '0';
}

// Seeded with the request number by WireBytes, so the same request number and length give the same
// bytes in every run.
Bytes Garbage(size_t n, int seed)
{
    std::mt19937 rng(static_cast<uint32_t>(seed));
    Bytes b(n);
    for (auto& byte : b) byte = static_cast<uint8_t>(rng() & 0xFF);
    return b;
}

}  // namespace

// Changes each of the last 8 characters, for example 09AF to 1AB0 in the first four, so the MAC
// text cannot match by chance. The answer is taken by value, which leaves the caller's copy
// intact.
Bytes CorruptMac(Bytes answer)
{
    if (answer.size() < kMacText) return answer;
    for (size_t i = answer.size() - kMacText; i < answer.size(); ++i)
        answer[i] = static_cast<uint8_t>(NextHexDigit(static_cast<char>(answer[i])));
    return answer;
}

std::string WireBytes(const FaultAction& fault, const Outcome& outcome, int number)
{
    switch (fault.kind) {
    case FaultAction::Normal:
    case FaultAction::Drip: return FrameAnswer(outcome.answer);
    case FaultAction::Close:
    case FaultAction::Stall:
    case FaultAction::ApplyThenClose:
    case FaultAction::KindCount: return "";
    case FaultAction::Lie:
        return fault.arg + std::string(outcome.answer.begin(), outcome.answer.end());
    case FaultAction::BadMac:
        return FrameAnswer(outcome.answerHasMac ? CorruptMac(outcome.answer) : outcome.answer);
    case FaultAction::Garbage:
        return FrameAnswer(Garbage(std::max<size_t>(outcome.answer.size(), 2), number));
    case FaultAction::Truncate:
        return FrameAnswer(outcome.answer).substr(0, 4 + outcome.answer.size() / 2);
    case FaultAction::Refuse: return FrameAnswer(CodeAnswer(fault.arg));
    case FaultAction::Cut:
    case FaultAction::Reset: {
        std::string framed = FrameAnswer(outcome.answer);
        return framed.substr(0, std::min<size_t>(framed.size(), static_cast<size_t>(fault.number)));
    }
    case FaultAction::ApprovedShort: {
        Bytes answer = outcome.answer;
        if (answer.size() > kShortAnswer) answer.resize(kShortAnswer);
        return FrameAnswer(answer);
    }
    }
    return "";
}

// Raises the soft limit to the hard one, which needs no privileges, and returns the limit now in
// force. If raising fails, l still holds the old values; an unlimited setting is reported as
// 1048576.
size_t RaiseDescriptorLimit()
{
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) != 0) return 1024;
    if (l.rlim_cur < l.rlim_max) {
        rlimit raised = l;
        raised.rlim_cur = l.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
    }
    return l.rlim_cur == RLIM_INFINITY ? 1u << 20 : static_cast<size_t>(l.rlim_cur);
}

Server::Server(Host& host, FaultPlan& plan, LogSink log)
    : Server(host, plan, std::move(log), Limits())
{
}

Server::Server(Host& host, FaultPlan& plan, LogSink log, Limits limits)
    : host_(host), plan_(plan), log_(std::move(log)), limits_(limits)
{
}

// Lets other code use the host between requests. The mutex is not recursive, so fn must not call
// WithHost again, and requests wait while it runs.
void Server::WithHost(const std::function<void(Host&)>& fn)
{
    std::lock_guard<std::mutex> lock(hostMutex_);
    fn(host_);
}

void Server::Decide(const Bytes& request, int* number, FaultAction* fault, Outcome* outcome)
{
    std::lock_guard<std::mutex> lock(hostMutex_);
    *number = ++requests_;
    DecodeResult decoded = DecodeRequest(request);
    *fault =
        plan_.Next(*number, PeekOperation(request), decoded.request ? decoded.request->trace : "");
    if (fault->applies()) {
        *outcome = host_.Handle(request);
    } else {
        outcome->op = PeekOperation(request);
        outcome->summary = DescribeRequest(request) + " -> not processed";
        host_.Saw(request);
    }
    std::string line = "#" + std::to_string(*number) + " " + outcome->summary;
    if (fault->kind != FaultAction::Normal) line += " [fault " + fault->text() + "]";
    if (log_) log_(line);
}

// The event loop of one Run: every connection is a small state machine.
class Server::Loop {
  public:
    Loop(Server& server, const Listener& listener, int stopFd)
        : server_(server), listener_(listener), stopFd_(stopFd)
    {
        size_t limit = server.limits_.maxConnections;
        // Zero means to derive the cap from the descriptor limit: 1024 gives 960. At 128 or below
        // the cap is 64, and running out is then left to the EMFILE handling in AcceptWaiting.
        if (limit == 0) {
            rlimit l{};
            size_t fds = getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur != RLIM_INFINITY
                             ? static_cast<size_t>(l.rlim_cur)
                             : 1u << 20;
            limit = fds > 2 * kReserveFds ? fds - kReserveFds : kReserveFds;
        }
        maxConnections_ = limit;
    }

    ~Loop()
    {
        // Closes directly and not through Close, which would erase from the map during the walk
        // and could resume accepting.
        for (auto& [fd, c] : conns_) ::close(fd);
        server_.open_ = 0;
        if (epoll_ >= 0) ::close(epoll_);
    }

    void Run()
    {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) return;
        // AcceptWaiting loops until the queue is empty, so the listener must not block. The old
        // flags are put back when the loop ends.
        int flags = fcntl(listener_.fd(), F_GETFL);
        fcntl(listener_.fd(), F_SETFL, flags | O_NONBLOCK);
        Watch(stopFd_, EPOLLIN, EPOLL_CTL_ADD);
        Watch(listener_.fd(), EPOLLIN, EPOLL_CTL_ADD);
        epoll_event events[256];
        for (;;) {
            int n = epoll_wait(epoll_, events, 256, WaitMs());
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            bool stop = false;
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == stopFd_) {
                    stop = true;
                } else if (fd == listener_.fd()) {
                    AcceptWaiting();
                } else {
                    auto it = conns_.find(fd);
                    // Looked up afresh because an earlier event of this batch may have closed the
                    // connection. If its number already belongs to a newly accepted one, that one
                    // is still Reading and a needless read ends at EAGAIN.
                    if (it != conns_.end()) Ready(it->second, events[i].events);
                }
            }
            if (stop) break;
            Expire();
        }
        fcntl(listener_.fd(), F_SETFL, flags);
    }

  private:
    enum class Phase { Reading, Sending, Dripping, Stalling };

    // Invariants: a connection is in readers_ exactly while its phase is Reading, and has at most
    // one entry in deadlines_. SetPhase, SetDeadline and Close keep this, so phase and deadline
    // should not be set directly after accepting.
    struct Conn {
        int fd = -1;
        uint64_t order = 0;  // accept order: the oldest reader is dropped first
        Phase phase = Phase::Reading;
        Clock::time_point accepted;
        Clock::time_point lastByte;
        Clock::time_point deadline;
        bool hasDeadline = false;
        uint8_t length[kLengthBytes] = {0, 0};
        size_t lengthGot = 0;
        Bytes request;
        size_t got = 0;
        std::string out;  // what is to go back
        size_t sent = 0;
        bool resetAfter = false;
        int dripMs = 0;
    };

    // Errors and hang-ups are reported by epoll even with an empty event mask, which the Dripping
    // phase relies on.
    void Watch(int fd, uint32_t events, int op)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(epoll_, op, fd, &ev);
    }

    int WaitMs() const
    {
        if (deadlines_.empty()) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadlines_.begin()->first - Clock::now());
        return static_cast<int>(std::max<long long>(0, left.count() + 1));
    }

    void SetDeadline(Conn& c, Clock::time_point t)
    {
        ClearDeadline(c);
        c.deadline = t;
        c.hasDeadline = true;
        deadlines_.emplace(t, c.fd);
    }

    void ClearDeadline(Conn& c)
    {
        // The set is searched by the exact pair, so this must run before c.deadline is
        // overwritten.
        if (c.hasDeadline) deadlines_.erase({c.deadline, c.fd});
        c.hasDeadline = false;
    }

    void SetPhase(Conn& c, Phase p)
    {
        if (c.phase == Phase::Reading && p != Phase::Reading) readers_.erase({c.order, c.fd});
        c.phase = p;
    }

    // Destroys c, so callers must not touch it afterwards. Its set entries go first, since the
    // descriptor number can be reused at once by the next accept. A paused listener resumes, as a
    // slot has come free.
    void Close(Conn& c)
    {
        ClearDeadline(c);
        if (c.phase == Phase::Reading) readers_.erase({c.order, c.fd});
        int fd = c.fd;
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        conns_.erase(fd);
        server_.open_ = conns_.size();
        if (paused_) Resume();
    }

    // Makes room by dropping the connection that has waited longest for
    // its request; false when every connection is past its request.
    bool DropOldestReader()
    {
        if (readers_.empty()) return false;
        auto it = conns_.find(readers_.begin()->second);
        if (it == conns_.end()) return false;
        Close(it->second);
        return true;
    }

    // Takes the listener out of watching, because a waiting client would otherwise wake the
    // level-triggered epoll again and again. Any Close resumes it; retryLater adds a timer for
    // when descriptors may come free elsewhere in the process.
    void Pause(bool retryLater)
    {
        if (!paused_) Watch(listener_.fd(), 0, EPOLL_CTL_MOD);
        paused_ = true;
        if (retryLater) resumeAt_ = Clock::now() + std::chrono::milliseconds(kPausedMs);
        if (retryLater) deadlines_.emplace(resumeAt_, listener_.fd());
    }

    void Resume()
    {
        paused_ = false;
        // Does nothing if no retry was set. Clients that queued up meanwhile are reported by the
        // next epoll_wait.
        deadlines_.erase({resumeAt_, listener_.fd()});
        Watch(listener_.fd(), EPOLLIN, EPOLL_CTL_MOD);
    }

    void AcceptWaiting()
    {
        for (int i = 0; i < kAcceptBatch; ++i) {
            if (conns_.size() >= maxConnections_ && !DropOldestReader()) {
                Pause(false);  // until a connection ends
                return;
            }
            int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // A client that gave up while queued is no reason to stop; the next one is tried.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE) {
                    if (DropOldestReader()) continue;
                    Pause(true);
                }
                return;
            }
            Conn& c = conns_[fd];
            c.fd = fd;
            c.order = ++accepted_;
            c.accepted = c.lastByte = Clock::now();
            readers_.emplace(c.order, fd);
            server_.open_ = conns_.size();
            Watch(fd, EPOLLIN, EPOLL_CTL_ADD);
            SetDeadline(c, ReadDeadline(c));
        }
    }

    // The earlier of two limits: time for the whole request and time since the last byte. With,
    // say, 30 s and 5 s, a byte at 28 s leaves until 30 s, not 33 s, so a trickle of bytes cannot
    // hold a connection open.
    Clock::time_point ReadDeadline(const Conn& c) const
    {
        return std::min(c.accepted + std::chrono::milliseconds(server_.limits_.requestMs),
                        c.lastByte + std::chrono::milliseconds(server_.limits_.idleMs));
    }

    void Ready(Conn& c, uint32_t events)
    {
        switch (c.phase) {
        case Phase::Reading: Read(c); break;
        case Phase::Sending:
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) Send(c);
            break;
        case Phase::Stalling: Discard(c); break;
        case Phase::Dripping:
            // Not watched for data; an error or hang-up ends the drip.
            if (events & (EPOLLERR | EPOLLHUP)) Close(c);
            break;
        }
    }

    // Reads what has come of the request, never past its frame.
    void Read(Conn& c)
    {
        for (;;) {
            // First fills the two length bytes, then the body, and asks for no more than the
            // current part still lacks. Both may arrive in pieces.
            uint8_t* p;
            size_t want;
            if (c.lengthGot < kLengthBytes) {
                p = c.length + c.lengthGot;
                want = kLengthBytes - c.lengthGot;
            } else {
                p = c.request.data() + c.got;
                want = c.request.size() - c.got;
            }
            ssize_t r = recv(c.fd, p, want, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Closed or failed before the frame was complete: there is nothing to answer.
            if (r <= 0) {
                Close(c);
                return;
            }
            c.lastByte = Clock::now();
            if (c.lengthGot < kLengthBytes) {
                // Length bytes 00 52 make room for 82 bytes of body. With 00 00 the body is
                // complete at once and goes to Answer, so recv is not called with a size of zero,
                // whose result would look like a close.
                c.lengthGot += static_cast<size_t>(r);
                if (c.lengthGot == kLengthBytes)
                    c.request.assign(static_cast<size_t>(c.length[0]) << 8 | c.length[1], 0);
            } else {
                c.got += static_cast<size_t>(r);
            }
            if (c.lengthGot == kLengthBytes && c.got == c.request.size()) {
                Answer(c);
                return;
            }
        }
        SetDeadline(c, ReadDeadline(c));
    }

    void Answer(Conn& c)
    {
        ClearDeadline(c);
        SetPhase(c, Phase::Sending);
        if (c.request == kStateQuery) {
            server_.WithHost([&](Host& host) { c.out = SaveState(host); });
            StartSending(c);
            return;
        }
        int number = 0;
        FaultAction fault;
        Outcome outcome;
        server_.Decide(c.request, &number, &fault, &outcome);
        c.out = WireBytes(fault, outcome, number);
        switch (fault.kind) {
        case FaultAction::Close:
        case FaultAction::ApplyThenClose: Close(c); return;
        case FaultAction::Stall:
            SetPhase(c, Phase::Stalling);
            return;  // still watched for reading: ends when the client closes
        case FaultAction::Drip:
            SetPhase(c, Phase::Dripping);
            c.dripMs = fault.number;
            Watch(c.fd, 0, EPOLL_CTL_MOD);
            Drip(c);
            return;
        case FaultAction::Reset: c.resetAfter = true; break;
        default: break;
        }
        StartSending(c);
    }

    // The deadline is set before the first Send, which may already close and destroy c. It covers
    // the whole answer and is not renewed by progress.
    void StartSending(Conn& c)
    {
        SetDeadline(c, Clock::now() + std::chrono::milliseconds(server_.limits_.writeMs));
        if (Send(c)) Watch(c.fd, EPOLLOUT, EPOLL_CTL_MOD);
    }

    // Sends what is left; true while some is left to send.
    bool Send(Conn& c)
    {
        while (c.sent < c.out.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE,
            // which would end the process by default.
            ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) break;  // the peer went away
            c.sent += static_cast<size_t>(n);
        }
        // Reset only after the planned bytes have all been handed over; otherwise the connection
        // is closed the ordinary way.
        if (c.sent == c.out.size() && c.resetAfter) ResetConnection(c.fd);
        Close(c);
        return false;
    }

    // One byte of a dripped answer; the next one after dripMs.
    void Drip(Conn& c)
    {
        ssize_t n;
        do {
            n = send(c.fd, c.out.data() + c.sent, 1, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n == 1) ++c.sent;
        // A full send buffer is a client that does not read: as gone.
        if (n != 1 || c.sent == c.out.size()) {
            Close(c);
            return;
        }
        // Expire calls Drip again then. With 100 ms, a frame of 20 bytes takes at least 19 gaps,
        // so 1.9 s, and closes right after the last byte.
        SetDeadline(c, Clock::now() + std::chrono::milliseconds(c.dripMs));
    }

    // A stalled connection: whatever comes is thrown away until the close.
    void Discard(Conn& c)
    {
        // Draining matters: unread data would keep waking the loop, and the client's close shows
        // up only once everything before it has been read.
        char sink[256];
        for (;;) {
            ssize_t n = recv(c.fd, sink, sizeof sink, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                Close(c);
                return;
            }
        }
    }

    void Expire()
    {
        Clock::time_point now = Clock::now();
        // The first entry is fetched anew each round, since Close, Drip and Resume change the set.
        // The time is taken once, so a drip with a positive interval sends one byte per pass.
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            int fd = deadlines_.begin()->second;
            if (fd == listener_.fd()) {
                deadlines_.erase(deadlines_.begin());
                if (paused_) Resume();
                continue;
            }
            auto it = conns_.find(fd);
            if (it == conns_.end()) {
                // An entry without a connection must be removed, or the loop would meet it for
                // ever.
                deadlines_.erase(deadlines_.begin());
                continue;
            }
            Conn& c = it->second;
            ClearDeadline(c);
            if (c.phase == Phase::Dripping)
                Drip(c);
            else
                Close(c);  // the request or the answer's take-up ran out of time
        }
    }

    Server& server_;
    const Listener& listener_;
    int stopFd_;
    int epoll_ = -1;
    size_t maxConnections_ = 0;
    uint64_t accepted_ = 0;
    bool paused_ = false;
    Clock::time_point resumeAt_;
    std::unordered_map<int, Conn> conns_;
    std::set<std::pair<uint64_t, int>> readers_;             // by accept order
    std::set<std::pair<Clock::time_point, int>> deadlines_;  // the listener's fd: resume accepting
};

// Blocks until stopFd becomes readable or epoll fails. Leaving destroys the Loop, which closes the
// open connections whether answered or not; the listener stays open.
void Server::Run(const Listener& listener, int stopFd)
{
    Loop loop(*this, listener, stopFd);
    loop.Run();
}

}  // namespace ledro::hostsim
