/*
 * Runs a fixed table of checks over a register's setup and prints a verdict for each row that
 * applies, mostly with the remedy in its text. RunDoctor fills a Context and walks kChecks in
 * order; later rows depend on what earlier ones stored there, so the profile row opens the way for
 * the settings rows, those give the host row its address and port, and the sign-in and keys rows
 * come last. Settings and the sign-in go through the library's own functions, so the verdicts
 * follow its real behaviour. Relay bounds and records the one real sign-in, and SignalGuard clears
 * the temporary folder when a signal ends the run. The working folder, LEDRO_TERM_DIR and standard
 * output are switched for a while and put back, which fixes the order of many steps.
 */
#include "tools/pos/doctor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "include/ledro.h"
#include "sim/crypto/simcrypto.h"
#include "sim/files/read_file.h"
#include "sim/termfiles/termfiles.h"
#include "tools/pos/library.h"
#include "tools/pos/pending.h"
#include "tools/pos/terminal.h"
#include "tools/pos/text.h"

namespace ledro::pos {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Doctor's own bounds, whatever TimeOut says: one connection attempt, and
// the whole relayed sign-in (connection, request and answer).
constexpr int kConnectMs = 3000;
constexpr int kSignInMs = 10000;
// With TimeOut=0: how long the host has to close a connection doctor ends.
constexpr int kProbeMs = 3000;
// How the library reads its settings: SvrAddr into 16 bytes (15 characters),
// MchntId into 13 (12 sent), and only the port number's low 16 bits used.
constexpr size_t kSvrAddrChars = 15;
constexpr size_t kMchntChars = 12;
constexpr int kPortMask = 0xFFFF;
// Room for one profile value as the library's reader hands it out.
constexpr int kProfileValueSize = 256;

// Fail alone turns the exit status to 1. Warn changes just the closing line, and Skip marks a row
// that was left out on purpose and counts for neither.
enum class Status { Ok, Warn, Fail, Skip };

// One printed row: the text follows the row's name, so it has to make sense without the rows
// around it.
struct Verdict {
    Status status;
    std::string text;
};

// A check's verdict, or none when the check does not apply to this setup
// (nothing is printed for it).
using Outcome = std::optional<Verdict>;

Verdict Ok(std::string text)
{
    return {Status::Ok, std::move(text)};
}
Verdict Warn(std::string text)
{
    return {Status::Warn, std::move(text)};
}
Verdict Fail(std::string text)
{
    return {Status::Fail, std::move(text)};
}
Verdict Skip(std::string text)
{
    return {Status::Skip, std::move(text)};
}

// Bytes from a file or the environment, printable: anything outside
// printable ASCII as \xNN.
std::string Shown(const std::string& bytes)
{
    // The backslash is escaped too, so an escape in the output cannot be confused with the same
    // characters in the input: a CR becomes \x0D and a typed backslash becomes \x5C.
    std::string out;
    // The loop variable is unsigned so that a byte such as 0xE9 formats as E9; a signed char would
    // be widened to a negative int and print as FFFFFFE9.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// Runs f with standard output sent to /dev/null: the library's profile
// functions print their messages there.
void Quietly(const std::function<void()>& f)
{
    // Text already buffered belongs to the real output. It has to leave the buffers before
    // descriptor 1 is switched, or it would end in /dev/null.
    std::cout.flush();
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If /dev/null cannot be opened, f still runs and its messages are simply seen; the call
    // matters more than the silence.
    if (null >= 0) dup2(null, STDOUT_FILENO);
    f();
    // What f printed may still sit in stdio's buffer. Flushing while descriptor 1 points at
    // /dev/null keeps it from appearing after the switch back.
    std::fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    if (null >= 0) close(null);
}

int MsLeft(Clock::time_point deadline)
{
    // The cast drops fractions, so less than one millisecond left counts as 0. A passed deadline
    // gives 0 as well and not a negative number, which poll would take as "wait for ever".
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// A connection to addr:port within ms milliseconds; -1 and the reason
// otherwise.  The socket is left blocking.
int ConnectWithin(in_addr addr, int port, int ms, std::string* why)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr = addr;
    // The socket starts non-blocking so that connect returns at once with EINPROGRESS and poll can
    // apply the limit; a blocking connect would wait as long as the system likes.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // errno is copied at once, because later calls may overwrite it. Any error but EINPROGRESS
        // is final and is reported at the common test below.
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int rc;
            do {
                rc = poll(&p, 1, ms);
            } while (rc < 0 && errno == EINTR);
            if (rc == 0) {
                *why = "no answer to the connection within " + std::to_string(ms / 1000) + " s";
                close(fd);
                return -1;
            }
            // poll reports the socket as writable for a refused connection as well as for a made
            // one. SO_ERROR tells them apart: 0 means connected, ECONNREFUSED for example means
            // the port is closed.
            socklen_t len = sizeof err;
            err = 0;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
    }
    // Both an immediate failure and one learnt through SO_ERROR arrive here, so the descriptor is
    // closed in one place.
    if (err != 0) {
        *why = std::strerror(err);
        close(fd);
        return -1;
    }
    // Only the O_NONBLOCK bit is cleared and the other flags are kept. Relay relies on this: its
    // send to the host is expected to take the whole block and not stop at a full buffer.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A loopback relay for one connection, within a deadline: the library's
// sign-in goes through it to the card host, and the host's bytes are kept.
// When the deadline passes (or Abort is called) both connections are cut,
// so the library's call ends even with no time-out of its own.
class Relay {
  public:
    // Binds to port 0 of the loopback address, so the system picks a free port, and getsockname
    // then tells which. If a step fails, localPort_ stays 0 and no thread is started; the getters
    // then return at once with empty results.
    Relay(in_addr addr, int port, Clock::time_point deadline)
        : addr_(addr), port_(port), deadline_(deadline)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listen_, 1) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        localPort_ = ntohs(sa.sin_port);
        // Started last, when the listening socket and every member are ready, since Run uses them
        // from its first line.
        thread_ = std::thread([this] { Run(); });
    }
    // The order matters: Abort wakes the thread out of poll or read, join waits until it has left
    // the sockets alone, and only then are the descriptors closed. Closing earlier could let the
    // thread use a number that the system has already given to another file.
    ~Relay()
    {
        Abort();
        if (thread_.joinable()) thread_.join();
        for (int fd : {listen_, client_, host_})
            if (fd >= 0) close(fd);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The loopback port the library has to connect to; 0 when the relay could not be set up.
    int port() const { return localPort_; }
    // Cuts both connections now (from any thread); the descriptors stay
    // open until the destructor, so no other file is ever touched.
    void Abort()
    {
        // The flag covers the sockets that do not exist yet: Run looks at it when it stores a new
        // descriptor, so an abort that comes between accept and that moment still takes effect.
        std::lock_guard<std::mutex> lock(mutex_);
        aborted_ = true;
        for (int fd : {listen_, client_, host_})
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    // After the exchange: the host's bytes, and whether doctor's deadline
    // ended it.
    const std::string& answer()
    {
        // Run fills these results without the mutex, so the join is what makes reading them well
        // ordered. The joinable test lets the getters be called repeatedly, in any order, and
        // without a thread.
        if (thread_.joinable()) thread_.join();
        return fromHost_;
    }
    bool timedOut()
    {
        if (thread_.joinable()) thread_.join();
        return timedOut_;
    }
    const std::string& hostError()
    {
        if (thread_.joinable()) thread_.join();
        return hostError_;
    }

  private:
    // True when at least one descriptor has something to report. False ends the relay, with
    // timedOut_ set if the deadline was the cause and left alone if poll itself failed.
    bool Wait(pollfd* fds, nfds_t n)
    {
        for (;;) {
            // The time left is worked out anew on each turn, so a poll broken off by a signal does
            // not start the full wait again.
            int ms = MsLeft(deadline_);
            if (ms == 0) {
                timedOut_ = true;
                return false;
            }
            int rc = poll(fds, n, ms);
            if (rc > 0) return true;
            if (rc < 0 && errno == EINTR) continue;
            if (rc == 0) timedOut_ = true;
            return false;
        }
    }

    // The thread's whole life: take the library's connection, make the one to the host, then copy
    // bytes both ways until a side ends, a send falls short or the deadline passes.
    void Run()
    {
        pollfd p{listen_, POLLIN, 0};
        if (!Wait(&p, 1)) return;
        int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        {
            // Abort walks the descriptors under the same mutex. Either it sees client_ and cuts
            // it, or it ran before and aborted_ is set, in which case the cut is made here.
            std::lock_guard<std::mutex> lock(mutex_);
            client_ = client;
            if (aborted_) shutdown(client_, SHUT_RDWR);
        }
        // The attempt gets the smaller of its own limit and what remains of the whole: with 9000
        // ms left it may take 3000, with 1200 ms left just 1200. It runs outside the mutex, so
        // Abort does not have to wait for it.
        int host =
            ConnectWithin(addr_, port_, std::min(kConnectMs, MsLeft(deadline_)), &hostError_);
        if (host < 0) {
            // The library is already connected to the relay and waiting. Cutting its connection
            // ends its call now, and hostError_ keeps the true reason for the verdict.
            shutdown(client, SHUT_RDWR);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            host_ = host;
            if (aborted_) shutdown(host_, SHUT_RDWR);
        }
        // Index 0 is the library's side and index 1 the host's, so 1 - i below is the opposite
        // side of i.
        pollfd fds[2] = {{client, POLLIN, 0}, {host, POLLIN, 0}};
        char buf[4096];
        bool done = false;
        while (!done && Wait(fds, 2)) {
            for (int i = 0; i < 2 && !done; ++i) {
                // A hang-up or an error is also handed to read, which then returns 0 or -1 and
                // ends the loop; testing POLLIN alone could make poll return at once again and
                // again.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                // The end of either direction ends the whole exchange; a half-closed connection is
                // not carried on.
                if (n <= 0) {
                    done = true;
                    break;
                }
                // The host's bytes are kept before they are passed on, so the answer is recorded
                // even if the library has gone by then.
                if (i == 1) fromHost_.append(buf, static_cast<size_t>(n));
                // MSG_NOSIGNAL turns a write to a closed connection into an error return; without
                // it SIGPIPE would end doctor. A partial send counts as the end too, since the
                // rest of the block is not sent again.
                if (send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                    done = true;
            }
        }
        // Shut down and not closed: the other side sees the end at once, while the descriptors
        // stay valid for Abort and are closed by the destructor.
        shutdown(client, SHUT_RDWR);
        shutdown(host, SHUT_RDWR);
    }

    in_addr addr_;
    int port_;
    Clock::time_point deadline_;
    // The three descriptors are -1 until opened. client_, host_ and aborted_ are shared with Abort
    // and changed under mutex_.
    int listen_ = -1;
    int client_ = -1;
    int host_ = -1;
    int localPort_ = 0;
    bool aborted_ = false;
    // This and the two strings below are written by the relay's thread without the mutex and read
    // through the getters, which join the thread first.
    bool timedOut_ = false;
    std::string fromHost_;
    std::string hostError_;
    std::mutex mutex_;
    std::thread thread_;
};

// While it lives, SIGINT, SIGTERM and SIGHUP are taken by a thread of its
// own.  On one it cuts the running step short (the abort action), waits
// until the step's files are whole (the busy lock), removes the temporary
// folder and ends the process by the signal, as it would have ended
// without it.  Make it before any other thread: the signals are blocked in
// the threads made after it.
class SignalGuard {
  public:
    SignalGuard()
    {
        sigemptyset(&set_);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, s);
        // The signals have to be blocked before signalfd can deliver them: an unblocked SIGINT
        // would take its usual effect and not wait to be read. The old mask is kept for the
        // destructor.
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        signals_ = signalfd(-1, &set_, SFD_CLOEXEC);
        // The destructor's way to wake Watch, which otherwise waits without a limit.
        wake_ = eventfd(0, EFD_CLOEXEC);
        if (signals_ >= 0 && wake_ >= 0) {
            thread_ = std::thread([this] { Watch(); });
        } else {
            // No watcher: the signals keep their usual effect.
            pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        }
    }
    // Wakes the thread through the eventfd, whose writes are 8-byte counters, and joins it before
    // closing the descriptors it polls. The old mask comes back last; a signal still pending then
    // takes its usual effect at that moment.
    ~SignalGuard()
    {
        if (thread_.joinable()) {
            uint64_t one = 1;
            if (write(wake_, &one, sizeof one) == sizeof one)
                thread_.join();
            else
                thread_.detach();
        }
        for (int fd : {signals_, wake_})
            if (fd >= 0) close(fd);
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

    // Names the folder to delete if a signal comes; an empty name means there is none.
    void SetFolder(const std::string& dir)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        folder_ = dir;
    }
    // The action may refer to a local object, so the caller has to clear it with nullptr before
    // that object dies. CheckSignIn does this before its Relay leaves scope.
    void SetAbort(std::function<void()> abort)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        abort_ = std::move(abort);
    }
    // Held while a step writes files outside the temporary folder.
    std::mutex& busy() { return busy_; }

  private:
    // Sleeps until a signal or the destructor's wake-up arrives. A signal ends the process here,
    // so the loop goes round again just after an interrupted poll or a failed read.
    void Watch()
    {
        pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake-up is looked at first: when the guard is already being destroyed, the
            // thread leaves and does not start a clean-up.
            if (fds[1].revents) return;
            signalfd_siginfo info{};
            if (read(signals_, &info, sizeof info) != sizeof info) continue;
            const int sig = static_cast<int>(info.ssi_signo);
            {
                // The action runs with the mutex held, so SetAbort(nullptr) waits until it has
                // finished and the object it uses cannot vanish under it.
                std::lock_guard<std::mutex> lock(mutex_);
                if (abort_) abort_();
            }
            // Taken after the abort, not before: a running sign-in holds this lock for its whole
            // length, and the abort is what makes it let go soon. It then stays held to the end of
            // the process, so no new guarded step can begin.
            std::lock_guard<std::mutex> busy(busy_);
            std::string folder;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Read only now, because the step that held the busy lock may have removed its
                // folder and cleared the name in the meantime.
                folder = folder_;
            }
            std::error_code ec;
            if (!folder.empty()) fs::remove_all(folder, ec);
            // The default action is restored and this one signal unblocked in this thread, so
            // raise ends the process by the signal and the parent sees the true cause.
            signal(sig, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(sig);
            // Reached only if raise returns; it gives the exit status shells use for a signal, 130
            // for SIGINT (2).
            _exit(128 + sig);
        }
    }

    sigset_t set_{};
    sigset_t old_{};
    int signals_ = -1;
    int wake_ = -1;
    // folder_ and abort_ are guarded by mutex_, which is held briefly. busy_ is a lock of its own
    // because a step may hold it for seconds, during which Watch must still be able to reach
    // abort_.
    std::string folder_;
    std::function<void()> abort_;
    std::mutex mutex_;
    std::mutex busy_;
    std::thread thread_;
};

// Ledro.ini with the card host replaced by the relay; every other line kept.
std::string RedirectedProfile(const std::string& text, int port)
{
    // Works line by line on the key alone, whatever the section: with port 40000, " SvrPort =
    // 9000" becomes "SvrPort=40000". Kept lines retain a CR at their end, and the last line gets a
    // line feed even if it had none.
    std::istringstream in(text);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        // A line without '=' is taken whole as its key, so headings and blank lines match neither
        // name and pass through unchanged.
        std::string key = line.substr(0, line.find('='));
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key == "SvrAddr")
            line = "SvrAddr=127.0.0.1";
        else if (key == "SvrPort")
            line = "SvrPort=" + std::to_string(port);
        out << line << "\n";
    }
    return out.str();
}

// The wording fits after "is" in a message. Callers ask only once a regular file has been ruled
// out, so that kind has no case here.
const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of another kind";
}

// A number setting as the library's reader takes it: blanks, a sign, the
// digits.  Returns the rest of the text, which it passes over without a
// word ("" when there is none).
std::string IgnoredTail(const std::string& text)
{
    // "30s" gives "s", "9000 # till" gives " # till", and "abc" comes back whole because no digit
    // stands at its start. Text of blanks alone gives "", so HasDigits is needed to tell that case
    // from a plain number.
    size_t i = text.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos) return "";
    if (text[i] == '+' || text[i] == '-') ++i;
    const size_t end = text.find_first_not_of("0123456789", i);
    return end == std::string::npos ? "" : text.substr(end);
}

// A value without the CR that a CRLF (Windows) line end leaves at its end:
// the library keeps it in every value it reads.
std::string WithoutCr(std::string text)
{
    while (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}
// Keeps a missing entry apart from an empty one, which the checks report in different words.
std::optional<std::string> WithoutCr(const std::optional<std::string>& text)
{
    if (!text) return text;
    return WithoutCr(*text);
}

// Skips the same blanks and single sign as IgnoredTail and then wants a digit: " +5" passes, while
// "", "+" and "- 5" do not.
bool HasDigits(const std::string& text)
{
    size_t i = text.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos) return false;
    if (text[i] == '+' || text[i] == '-') ++i;
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

// Everything the checks learn and share, in table order.
struct Context {
    DoctorOptions options;
    // The folder doctor was started in, as an absolute path; the sign-in goes back to it after its
    // stay in the temporary folder.
    std::string cwd;
    std::string ini;
    // Empty when loading failed; loadError then holds the reason, which the device row prints.
    std::optional<Ledro> ledro;
    std::string loadError;
    bool profileRead = false;  // Ledro.ini is a readable regular file
    // Set after the first successful Settings call, so ReadInit runs once and the later rows share
    // the same values.
    bool settingsLoaded = false;
    std::string addr;  // the settings as the library holds them
    int port = 0;
    int timeout = 0;
    std::string mchnt;
    // Filled when SvrAddr can be read as an address, also when that row only warns, because the
    // library would connect there all the same.
    std::optional<in_addr> hostAddr;  // where the library connects
    // The port after the cut to 16 bits; 0 until CheckSvrPort has accepted a value, and the host
    // row does not run while it is 0.
    int hostPort = 0;
    bool settingsOk = true;  // no setting check failed
    bool deviceOk = false;
    bool hostOk = false;
    std::string termDir;
    bool signedIn = false;
    // Kept as the relay received it, with the 4-character length in front.
    std::string answer;  // the host's sign-in answer
    // Borrowed from RunDoctor, where the guard is declared before the Context and so outlives it.
    SignalGuard* guard = nullptr;

    // One entry of Ledro.ini as the library's profile reader gives it;
    // none when the entry is not in the file.
    std::optional<std::string> Entry(const char* section, const char* entry)
    {
        // Without the library or a readable file there is nothing to ask, so callers get the same
        // "none" as for an absent entry.
        if (!ledro || !profileRead) return std::nullopt;
        // The function is looked up by its mangled C++ name, and nothing checks the type given
        // here against it: the parameter list has to agree with the name's.
        auto get = ledro->fn<int(const char*, const char*, char*, char*, int, char*)>(
            "_Z23GetPrivateProfileStringPKcS0_PcS1_iS1_");
        char def[1] = "";
        char out[kProfileValueSize] = {};
        // Relative on purpose: it follows the working directory, so the same method reads the
        // temporary copy while CheckSignIn stands in its folder.
        char name[] = "./Ledro.ini";
        int rc = -1;
        Quietly([&] { rc = get(section, entry, def, out, sizeof out, name); });
        if (rc != 0) return std::nullopt;
        return std::string(out);
    }

    // The library's own ReadInit, then its globals: exactly what its next
    // call will use.
    bool Settings()
    {
        // True when the fields below hold the library's values. The settings rows call this first
        // and print nothing when it is false, since the profile or device row has already told
        // why.
        if (settingsLoaded) return true;
        if (!ledro || !profileRead) return false;
        Quietly([&] { ledro->fn<void()>("_Z8ReadInitv")(); });
        const char* a = static_cast<const char*>(ledro->symbol("gSvrAddr"));
        // strnlen stops at the given size even if no zero byte follows, so a completely filled
        // buffer is not read past its end.
        addr.assign(a, strnlen(a, kSvrAddrChars));
        port = *static_cast<int*>(ledro->symbol("gnSvrPort"));
        timeout = *static_cast<int*>(ledro->symbol("gnTimeOut"));
        const char* m = static_cast<const char*>(ledro->symbol("gMchntId"));
        mchnt.assign(m, strnlen(m, kMchntChars));
        settingsLoaded = true;
        return true;
    }
};

// Which libLedroDll.so the register's process would load (doctor loads it
// the same way), and its version.
Outcome CheckLibrary(Context& c)
{
    if (!c.ledro) return std::nullopt;  // the device row says why
    const std::string path = c.ledro->path();
    const std::string version = c.ledro->version();
    if (version.empty())
        return Warn("libLedroDll.so " + Shown(path) +
                    " carries no version (no ledro_version): a build older than 1.0.0 or not "
                    "Ledro's; install the kit's libledrodll");
    return Ok("libLedroDll.so " + Shown(path) + ", version " + Shown(version));
}

// Goes from existence over kind to permissions, so the first failing step names the nearest cause.
// It also sets profileRead, on which the settings rows and the journal row depend.
Outcome CheckProfile(Context& c)
{
    const std::string& ini = c.ini;
    const std::string allFail =
        "every setting reads as empty, there is no host address, and every operation ends with "
        "result 4 (request not sent)";
    const std::string messages =
        "; the library also prints an 'Open INI fail!' message for each setting on the program's "
        "standard output";
    struct stat st {};
    // stat follows symbolic links, so a link to a good file passes. When it reports ENOENT, the
    // lstat below separates a dangling link from no file at all, as the two need different
    // remedies.
    if (stat(ini.c_str(), &st) != 0) {
        // Saved before lstat, which may replace errno.
        const int err = errno;
        struct stat link {};
        if (err == ENOENT && lstat(ini.c_str(), &link) == 0)
            return Fail(
                ini +
                " is a symbolic link to a file that does not exist: the library cannot open it, so " +
                allFail + ". Point it at the real Ledro.ini.");
        if (err == ENOENT)
            return Fail(
                "no Ledro.ini in " + c.cwd +
                ": the library reads ./Ledro.ini from the working directory at "
                "every call; without it " +
                allFail + messages +
                ". Run the register in the folder that holds Ledro.ini, or start with 'ledro-pos sandbox'.");
        return Fail(ini + " cannot be examined (" + std::strerror(err) +
                    "): the library cannot open it, so " + allFail + ".");
    }
    // The kind is judged before anything opens the file: opening a FIFO to read, for one, would
    // wait until somebody writes to it.
    if (!S_ISREG(st.st_mode))
        return Fail(ini + " is " + KindOf(st.st_mode) +
                    ", not a regular file: the library reads its settings only from a "
                    "plain file, so " +
                    allFail + messages + ". Put the settings in a plain file named Ledro.ini.");
    if (access(ini.c_str(), R_OK) != 0)
        return Fail(ini + " cannot be read (" + std::strerror(errno) + "): " + allFail +
                    ". Let the register's user read it (chmod u+r Ledro.ini).");
    // Set before the warnings below, since a file that cannot be rewritten or has CRLF line ends
    // can still be read.
    c.profileRead = true;
    const std::string text = sim::ReadWholeFile(ini).value_or("");
    size_t lines = 0, crlf = 0;
    // Counts line feeds, and those with a CR just before them: "a\r\nb\n" gives 1 of 2. The test
    // at > 0 keeps a line feed at the very start from looking at the byte before the text.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        ++lines;
        crlf += at > 0 && text[at - 1] == '\r';
    }
    const std::string crlfText =
        crlf == 0
            ? ""
            : ini + " has CRLF (Windows) line ends on " + std::to_string(crlf) + " of " +
                  std::to_string(lines) +
                  " lines: the library keeps the CR at the end of every value. It reads this "
                  "file correctly all the same where the rows below say ok (the address, port "
                  "and time-out readers stop at the CR, a 12-character MchntId is cut before it, "
                  "the journal name is taken without it); a row below names any value the CR "
                  "changes. Convert it to LF line ends: sed -i 's/\\r$//' Ledro.ini";
    // Replacing a file by rename needs write and search permission on its folder as well as the
    // file's own write permission, which is tested too. The CRLF finding is added to this warning,
    // as a row has a single verdict.
    if (access(ini.c_str(), W_OK) != 0 || access(c.cwd.c_str(), W_OK | X_OK) != 0)
        return Warn(
            ini + " is read, but the library cannot rewrite it (it writes a new copy in " + c.cwd +
            " and renames it over the file): the batch counter BatSeq is not kept after a sign-in "
            "or settlement, and the log says so. Make the file and its folder writable." +
            (crlfText.empty() ? "" : " Also: " + crlfText));
    if (!crlfText.empty()) return Warn(crlfText);
    return Ok(ini + " found, a regular file, readable and writable");
}

// Today's date as the library names its day file: YYYYMMDD, local time.
std::string Today()
{
    // Eight digits and the closing zero fit easily, and the zeroed buffer stays a valid empty
    // string if strftime writes nothing.
    char date[16] = {};
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(date, sizeof date, "%Y%m%d", &local);
    return date;
}

// Writes one line with the library's own JxLog into a file of doctor's own
// in the log folder ("ledro-doctor-PID-N." and the date), reads it back and
// removes it: the day's log is never touched, so no register's line can be
// lost.  "" when the line landed; otherwise what went wrong.
std::string TestLine(Context& c, const std::string& dir)
{
    // The process id and the last six digits of the clock's count make a clash with another
    // doctor's file unlikely. The final dot separates them from the date that follows.
    const std::string base = "ledro-doctor-" + std::to_string(getpid()) + "-" +
                             std::to_string(Clock::now().time_since_epoch().count() % 1000000) +
                             ".";
    const std::string line = "ledro-pos doctor: a test line, removed at once";
    auto log = c.ledro->fn<int(char*, int, const char*, const int, const char*, ...)>(
        "_Z5JxLogPciPKciS1_z");
    // JxLog takes a plain char*, so it gets a writable copy with its own closing zero and not the
    // string's constant data.
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    // Held from the writing to the removal, so a signal in between waits and does not leave the
    // test file in the log folder.
    std::unique_lock<std::mutex> busy(c.guard->busy());
    const int rc = log(name.data(), 2, "doctor", __LINE__, "%s", line.c_str());
    std::string found;
    std::error_code ec;
    // The file is found by its prefix and not by a name put together here, so a date change at
    // midnight between writing and looking does no harm.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string file = e.path().filename().string();
        if (file.rfind(base, 0) != 0) continue;
        found = sim::ReadWholeFile(e.path().string()).value_or("");
        fs::remove(e.path(), ec);
    }
    busy.unlock();
    // A result from 40000 up carries the errno of the failed open: 40013 gives 13, which Linux
    // words as "Permission denied".
    if (rc >= 40000)
        return std::string("the library cannot open a log file there (") +
               std::strerror(rc - 40000) + ")";
    // Only the end of the file is compared, so whatever the log writer puts in front of the
    // message does not matter. A line cut short, as on a full disk, fails the test.
    const std::string tail = line + "\n";
    if (found.size() >= tail.size() &&
        found.compare(found.size() - tail.size(), tail.size(), tail) == 0)
        return "";
    // Looked up after a failure, to name its likeliest cause. f_bavail counts the blocks open to
    // ordinary users, so it can be 0 while some are still reserved for root.
    struct statvfs fsInfo {};
    const bool full = statvfs(dir.c_str(), &fsInfo) == 0 && fsInfo.f_bavail == 0;
    return "a test line written with the library's own log writer did not land (its file "
           "holds " +
           std::to_string(found.size()) + " bytes)" +
           (full ? "; the file system is full (0 bytes free)" : "");
}

// The log folder, as the library names it: LOG_FILE_PATH or $HOME/log, its
// blanks and parentheses removed and $VARIABLES expanded by the library's
// own ReplaceEnvVar.
Outcome CheckLog(Context& c)
{
    const char* logPath = std::getenv("LOG_FILE_PATH");
    // A variable that is set but empty is treated like an unset one.
    const bool given = logPath && *logPath;
    const std::string text = given ? logPath : "$HOME/log";
    const std::string whence = given ? "LOG_FILE_PATH" : "LOG_FILE_PATH is unset, so $HOME/log";
    std::string logDir = text;
    // This test has to come before the copy below: 127 characters and the closing zero fill the
    // 128-byte buffer exactly.
    if (text.size() > 127)
        return Fail(whence +
                    " is longer than 127 characters: the library refuses it and logs nothing");
    if (c.ledro) {
        char buf[128] = {};
        std::memcpy(buf, text.data(), text.size());
        // ReplaceEnvVar works in place, so buf holds the expanded path afterwards. On a non-zero
        // result it holds what was left, and the message shows that.
        int rc = c.ledro->fn<int(char*)>("_Z13ReplaceEnvVarPc")(buf);
        logDir = buf;
        if (rc != 0)
            return Fail(whence + " (" + Shown(text) +
                        ") names an environment variable that is not set: "
                        "the library tries " +
                        Shown(logDir) + " as it stands, and nothing is logged");
    }
    // Both forms are named when expansion changed the text, so a reader can find the setting and
    // the real folder.
    const std::string named = logDir == text
                                  ? whence + " is " + Shown(logDir)
                                  : whence + " (" + Shown(text) + ") reads as " + Shown(logDir);
    struct stat st {};
    if (stat(logDir.c_str(), &st) != 0)
        return Fail(named +
                    ", which does not exist: the library never creates folders, so the next call "
                    "leaves no trace. Create it (mkdir -p " +
                    Shown(logDir) + ") or point LOG_FILE_PATH at a folder.");
    if (!S_ISDIR(st.st_mode))
        return Fail(named + ", which is not a folder: nothing will be logged");
    if (access(logDir.c_str(), W_OK | X_OK) != 0)
        return Fail(named + ", which cannot be written (" + std::strerror(errno) +
                    "): nothing will be logged");
    // The day's file is tested apart from the folder: one made by another user can refuse this
    // user although the folder itself is writable. A file not there yet is no problem.
    const std::string day = logDir + "/LedroDll.log." + Today();
    struct stat dayStat {};
    if (stat(day.c_str(), &dayStat) == 0 &&
        (!S_ISREG(dayStat.st_mode) || access(day.c_str(), W_OK) != 0))
        return Fail(
            "today's log " + Shown(day) + " is " +
            (S_ISREG(dayStat.st_mode) ? std::string("not writable for this user")
                                      : std::string(KindOf(dayStat.st_mode))) +
            ": the library cannot append to it, so nothing is logged today. " +
            (S_ISREG(dayStat.st_mode) ? "Give the file to the register's user." : "Remove it."));
    if (!c.ledro) return Ok(named + " exists and is writable");
    // The permission tests cannot foresee a full disk or a failing write, so a real line is
    // written as the last proof.
    if (const std::string why = TestLine(c, logDir); !why.empty())
        return Fail(named + ": " + why +
                    ": operations still run and purchases are approved, but nothing is logged "
                    "(the library does not say so). Free space there or point LOG_FILE_PATH at "
                    "another folder.");
    return Ok((logDir == text ? "log folder " + Shown(logDir) : named) +
              " exists, and a test line written as the library writes its log landed");
}

// The device's identity record.  The soft terminal's is read from its
// state file (no device call, so not even its call log grows); another
// device is asked through its own read call, which changes nothing.
Outcome CheckDevice(Context& c)
{
    // A library that did not load is reported here and not in the library row, so the reason
    // appears once.
    if (!c.ledro) return Fail(c.loadError);
    namespace tf = ledro::termfiles;
    // Both branches below fill these in their own way, and the tests after them then judge either
    // kind of device alike.
    std::string id, trace, batch, record, where;
    if (c.options.device.empty()) {
        TerminalView v = ShowTerminal(c.termDir);
        if (!v.error.empty())
            return Fail(
                "the soft terminal's files in " + c.termDir + " are unusable (" + v.error +
                "): its calls fail with status 2 or 3, and every operation ends with result 5. "
                "Provision it: ledro-pos terminal init --pos-id 12345678");
        id = v.pos_id;
        trace = v.trace;
        batch = v.batch;
        // The view gives fields and not the record, so it is rebuilt from them. When the view
        // found the check value wrong, the record is emptied, which makes the comparison further
        // down fail as it should.
        record = DeviceRecord(id, trace, batch);
        if (!v.check_ok) record.clear();
        where = "soft terminal in " + c.termDir +
                (v.provisioned_default ? " (no softterm.state yet: the test record)" : "");
        std::string injected;
        // Collects the "fail." entries that would really inject something: the whole value has to
        // be a number in range and not 0. So "3" counts, while "0", "3x" and an empty value do
        // not.
        for (const auto& [key, value] : ReadKeyValues(c.termDir + "/softterm.conf")) {
            char* end = nullptr;
            // strtol reports overflow through errno and does not clear it on success, so an older
            // error has to be wiped first.
            errno = 0;
            long n = key.rfind("fail.", 0) == 0 ? std::strtol(value.c_str(), &end, 10) : 0;
            if (n != 0 && errno == 0 && end && *end == '\0')
                injected += (injected.empty() ? "" : ", ") + key + "=" + value;
        }
        // Given only for an otherwise good record, so that a damaged one is still reported as a
        // failure below. This return leaves deviceOk false, and the sign-in row is then skipped.
        if (!injected.empty() && v.digits_ok && v.check_ok)
            return Warn(where + ": terminal " + id + ", trace " + trace + ", batch " + batch +
                        ", check value right; "
                        "softterm.conf injects failures (" +
                        Shown(injected) +
                        "): the calls that reach them fail "
                        "as scripted");
    } else {
        // Any exception from the symbol look-ups or the code after them becomes this row's
        // failure, so the remaining rows still run.
        try {
            auto init = c.ledro->deviceFn<int()>("_Z10DeviceInitv");
            auto exit = c.ledro->deviceFn<int()>("_Z10DeviceExitv");
            auto rw =
                c.ledro->deviceFn<int(char, int, int, unsigned char*)>("_Z15Handle_RWDeviceciiPh");
            int status = init();
            if (status != 0)
                return Fail("the device library loads but DeviceInit answers " +
                            std::to_string(status) + ": every operation ends with result 5");
            unsigned char rec[tf::kRecordSize + 1] = {};
            status = rw('2', 0, static_cast<int>(tf::kRecordSize), rec);
            // Called before the status is judged, so a device that was opened is let go on the
            // failing path too.
            exit();
            if (status != 0)
                return Fail("the device answers DeviceInit but its record cannot be read (status " +
                            std::to_string(status) + "): every operation ends with result 5");
            // Copied by length and not as a C string, so a zero byte inside a damaged record does
            // not cut it short.
            record.assign(reinterpret_cast<char*>(rec), tf::kRecordSize);
            id = record.substr(tf::kPosIdOffset, tf::kPosIdLen);
            trace = record.substr(tf::kTraceOffset, tf::kTraceLen);
            batch = record.substr(tf::kBatchOffset, tf::kBatchLen);
            where = "device library loads and answers";
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
    }
    auto digits = [](const std::string& s) {
        // Blanks pass as well as digits; letters and zero bytes do not.
        return s.find_first_not_of("0123456789 ") == std::string::npos;
    };
    if (!digits(id) || !digits(trace) || !digits(batch))
        return Fail(
            "the device's identity record holds no valid terminal id, trace and batch numbers (a "
            "fresh or damaged record): the library refuses every operation, sign-in included, "
            "with result 5. Provision it: ledro-pos terminal init --pos-id 12345678");
    // DeviceRecord builds the full record from the three numbers, check value included, so one
    // comparison covers it all. Reading the digits first keeps a fresh record from being reported
    // as a mere wrong check value.
    if (DeviceRecord(id, trace, batch) != record)
        return Fail(
            "the record's check value is wrong: operations that check it (balance, purchase, void, "
            "refund) end with result 5; a sign-in repairs it");
    c.deviceOk = true;
    return Ok(where + ": terminal " + id + ", trace " + trace + ", batch " + batch +
              ", check value right");
}

// Compares two views of one setting: the text in the file, for the messages, and the library's own
// copy, for the verdict.
Outcome CheckSvrAddr(Context& c)
{
    if (!c.Settings()) return std::nullopt;
    const std::optional<std::string> raw = c.Entry("NETWORK", "SvrAddr");
    // A missing and an empty entry end alike for the library, but the message tells them apart
    // because the correction is made in a different place.
    if (!raw || raw->empty()) {
        c.settingsOk = false;
        return Fail(
            std::string("SvrAddr is ") + (raw ? "empty" : "missing from [NETWORK]") +
            ": the library has no host address, its connection fails (\"Network is unreachable\") and "
            "every operation that sends ends with result 4. Write SvrAddr=127.0.0.1 (or the host's address).");
    }
    in_addr a{};
    a.s_addr = inet_addr(c.addr.c_str());
    const std::string value = WithoutCr(*raw);
    const std::string cut =
        value.size() > kSvrAddrChars
            ? " is longer than 15 characters, and the library keeps only '" + Shown(c.addr) + "'"
            : "";
    if (a.s_addr == INADDR_NONE) {
        c.settingsOk = false;
        return Fail(
            "SvrAddr=" + Shown(value) + cut +
            ": the library takes only a dotted IPv4 address (like "
            "127.0.0.1); a host name such as localhost is never looked up, the connection fails "
            "(\"Network is unreachable\") and every operation that sends ends with result 4. Write the "
            "address in digits.");
    }
    c.hostAddr = a;
    // inet_ntoa returns a static buffer that its next call overwrites, so the text is copied into
    // a string straight away.
    const std::string canonical = inet_ntoa(a);
    if (!cut.empty())
        return Warn("SvrAddr=" + Shown(value) + cut + ", which reads as " + canonical +
                    ": the library connects there. Write SvrAddr=" + canonical +
                    " if that is the host.");
    if (canonical != value)
        return Warn("SvrAddr=" + Shown(value) + " reads as " + canonical +
                    " (the library's address reader "
                    "takes short and octal forms and stops at a blank): it connects to " +
                    canonical + ". Write SvrAddr=" + canonical + " if that is the host.");
    return Ok("card host address " + canonical);
}

// Sets settingsOk to false for a port that cannot work and fills hostPort for one that can, even
// if it is not the number the file seems to give.
Outcome CheckSvrPort(Context& c)
{
    if (!c.Settings()) return std::nullopt;
    const std::optional<std::string> raw = WithoutCr(c.Entry("NETWORK", "SvrPort"));
    // 70000 becomes 4464 and 65536 becomes 0. A negative number wraps as well: -1 becomes 65535.
    const int used = c.port & kPortMask;
    // "reads as" is added only when the text is not the plain form of the number: "09000" is shown
    // with "reads as 9000", while "9000" stands alone.
    const std::string reads =
        "SvrPort=" + (raw ? Shown(*raw) : "") +
        (raw && *raw == std::to_string(c.port) ? "" : " reads as " + std::to_string(c.port));
    if (!raw) {
        c.settingsOk = false;
        return Fail(
            "SvrPort is missing from [NETWORK]: it reads as 0, and no connection can be made to port 0 "
            "(result 4). Write SvrPort=PORT, the host's port.");
    }
    if (!HasDigits(*raw)) {
        c.settingsOk = false;
        return Fail(
            reads +
            ": the library takes the leading digits of the text, and there are none; port 0 "
            "cannot be reached (result 4). Write a port number 1-65535.");
    }
    // Reached with real digits in the text, so the cause is a plain 0 or a multiple of 65536.
    if (used == 0) {
        c.settingsOk = false;
        return Fail(reads +
                    ": the library keeps only the number's low 16 bits, which make port 0, and no "
                    "connection can be made to port 0 (result 4). Write a port number 1-65535.");
    }
    c.hostPort = used;
    const std::string tail = IgnoredTail(*raw);
    const std::string wrap =
        "the library keeps only the number's low 16 bits, so it connects to port " +
        std::to_string(used) + " (the number wraps at 65536)";
    const std::string fix =
        ". Write SvrPort=" + std::to_string(used) + " if that is the host's port.";
    // Both oddities at once, as in "70000x", get one combined message; the two tests after this
    // one can then each assume a single cause.
    if (!tail.empty() && c.port != used)
        return Warn(reads + ": the library stops at '" + Shown(tail) +
                    "' and passes over the rest without a word; " + std::to_string(c.port) +
                    " is outside 1-65535, and " + wrap + fix);
    if (!tail.empty())
        return Warn(reads + ": the library stops at '" + Shown(tail) +
                    "' and passes over the rest without a word" + fix);
    if (c.port != used) return Warn(reads + " is outside 1-65535: " + wrap + fix);
    return Ok("card host port " + std::to_string(c.port));
}

Outcome CheckTimeOut(Context& c)
{
    if (!c.Settings()) return std::nullopt;
    const std::optional<std::string> raw = WithoutCr(c.Entry("NETWORK", "TimeOut"));
    // Text after the number does not change the verdict for a negative or zero value; it matters
    // just for the warning near the end.
    const std::string tail = raw ? IgnoredTail(*raw) : "";
    // The entry is present in this case, since a missing one reads as 0; that is why raw is used
    // without a test.
    if (c.timeout < 0) {
        c.settingsOk = false;
        return Fail(
            "TimeOut=" + Shown(*raw) + " reads as " + std::to_string(c.timeout) +
            ", a negative time-out: the system takes it as 'do not wait', so the library's connect "
            "gives up at once (the log shows 'connect Error' and 'Operation now in progress') and every "
            "operation that sends ends with result 4 (request not sent). Write a number of seconds, "
            "e.g. TimeOut=30.");
    }
    // Three texts lead here: no entry, a real 0, and something without digits, such as "abc". It
    // remains a warning, so a sign-in asked for may still run; the relay's deadline bounds it
    // although the library would not.
    if (c.timeout == 0) {
        const std::string what = !raw ? "TimeOut is missing from [NETWORK], so it reads as 0"
                                 : HasDigits(*raw)
                                     ? "TimeOut=" + Shown(*raw)
                                     : "TimeOut=" + Shown(*raw) + " is not a number and reads as 0";
        return Warn(what +
                    ": the library then waits for ever, for the connection, the send and every "
                    "answer; a host that accepts the connection and never answers "
                    "holds the register for ever (the call never returns). Write TimeOut=30 or "
                    "so.");
    }
    const std::string used = "TimeOut " + std::to_string(c.timeout) +
                             " s for the connection, the send and each answer read";
    if (!tail.empty())
        return Warn("TimeOut=" + Shown(*raw) + " reads as " + std::to_string(c.timeout) +
                    ": the library stops at '" + Shown(tail) +
                    "' and passes over the rest without a word; " + used +
                    ". Write TimeOut=" + std::to_string(c.timeout) + ".");
    return Ok(used);
}

// Unlike the port and time-out rows, this one keeps the CR in the raw text, because the library
// would send it as part of the id.
Outcome CheckMchntId(Context& c)
{
    if (!c.Settings()) return std::nullopt;
    const std::optional<std::string> raw = c.Entry("LEDRO", "MchntId");
    const std::string fix = "Write MchntId=<the 12-character merchant id the acquirer gave you>.";
    if (!raw || raw->empty()) {
        c.settingsOk = false;
        return Fail(
            std::string("MchntId is ") + (raw ? "empty" : "missing from [LEDRO]") +
            ": the library sends 12 zero bytes as the merchant id of every payment; a host that does not "
            "check it (ledro-hostsim) approves them for no merchant, a real one books them to no one or "
            "refuses them. " +
            fix);
    }
    // Exactly 12 characters and a CR: the library's cut at 12 drops the CR, so what it sends is
    // right.
    if (raw->size() == kMchntChars + 1 && raw->back() == '\r')
        return Ok("merchant id " + Shown(c.mchnt) + " (the CR of the line end is cut off)");
    // With 8 characters and a CR the raw text is 9 long: the message counts 8, and as 9 is below
    // 12, zero bytes follow the CR.
    if (raw->back() == '\r')
        return Warn("MchntId=" + Shown(WithoutCr(*raw)) + " has " +
                    std::to_string(raw->size() - 1) +
                    " characters and a CR (the file's CRLF line end): the library sends '" +
                    Shown(c.mchnt) + "', the CR included" +
                    (raw->size() < kMchntChars ? ", and zero bytes after it" : "") + ". " + fix +
                    " Or convert Ledro.ini to LF line ends (see the profile row).");
    if (raw->size() > kMchntChars)
        return Warn("MchntId=" + Shown(*raw) +
                    " is longer than 12 characters: the library sends only '" + Shown(c.mchnt) +
                    "'. " + fix);
    // A 10-character id is followed by 2 zero bytes. This row's warnings leave settingsOk as it
    // is, so they do not hold back a sign-in.
    if (raw->size() < kMchntChars)
        return Warn("MchntId=" + Shown(*raw) + " has " + std::to_string(raw->size()) +
                    " characters: the library "
                    "sends it followed by " +
                    std::to_string(kMchntChars - raw->size()) + " zero bytes. " + fix);
    return Ok("merchant id " + Shown(c.mchnt));
}

// Connects directly and not through the library, so the row works without sending a request and
// costs no trace number.
Outcome CheckHost(Context& c)
{
    // The address or port row has already reported why there is nowhere to connect.
    if (!c.hostAddr || c.hostPort == 0) return std::nullopt;
    const std::string where =
        std::string(inet_ntoa(*c.hostAddr)) + ":" + std::to_string(c.hostPort);
    std::string why;
    int fd = ConnectWithin(*c.hostAddr, c.hostPort, kConnectMs, &why);
    if (fd < 0)
        return Fail("the card host " + where + " cannot be reached: " + why +
                    " (result 4 for every operation that sends). Is it running?");
    // This extra test matters only where the library has no limit of its own: there a host that
    // accepts and stays silent would block the register. With a time-out set, an accepted
    // connection is enough.
    if (c.timeout == 0) {
        // No request is sent: doctor ends its side of the connection and
        // waits for the host to react (close it, or send anything).
        shutdown(fd, SHUT_WR);
        // A closed connection also makes the socket readable, so a host that just closes its side
        // and one that sends something both count as a reaction.
        pollfd p{fd, POLLIN, 0};
        int rc;
        do {
            rc = poll(&p, 1, kProbeMs);
        } while (rc < 0 && errno == EINTR);
        close(fd);
        if (rc == 0)
            return Fail("the card host " + where +
                        " accepts connections but did not react within " +
                        std::to_string(kProbeMs / 1000) +
                        " s to doctor's connection ending (doctor sends no request; a working "
                        "host closes its side): with TimeOut=0 the library would wait for "
                        "ever, and every call would hang the register. Write TimeOut=30 or so, "
                        "and check the host.");
        c.hostOk = true;
        return Ok("card host " + where + " accepts connections and closes one that ends");
    }
    close(fd);
    c.hostOk = true;
    // The host itself is fine here, so hostOk stays true; the sign-in is still held back, because
    // the TimeOut row has cleared settingsOk.
    if (c.timeout < 0)
        return Ok("card host " + where +
                  " accepts connections, but the library's own connection fails while "
                  "TimeOut is negative (see above)");
    return Ok("card host " + where + " accepts connections");
}

// A real sign-in through the library, relayed so that the host's answer
// (which carries the keys' check values) can be read.  It runs in a
// temporary folder whose Ledro.ini points at the relay; the batch number
// the library records there is copied back into ./Ledro.ini.
Outcome CheckSignIn(Context& c)
{
    // Asked before anything else, since a sign-in uses up a trace number and changes the batch,
    // which must not happen without the user's wish.
    if (!c.options.sign_in)
        return Skip(
            "not run, as doctor changes nothing by default. 'ledro-pos doctor --sign-in' signs in for "
            "real (a trace number used, the new batch recorded) and compares the working keys' check "
            "values with the terminal's master key.");
    // Only failures clear settingsOk; rows that merely warned let the sign-in go ahead.
    if (!c.deviceOk || !c.hostOk || !c.settingsOk)
        return Skip(
            "not run: the library cannot sign in with the setup above; fix what failed first");

    std::error_code ec;
    // mkdtemp replaces the six X in place, so the string has to be writable and tmp can be copied
    // from it only after the call.
    std::string tmpl = (fs::temp_directory_path(ec) / "ledro-doctor-XXXXXX").string();
    SignalGuard& guard = *c.guard;
    // Taken before the folder is made: a signal that comes before SetFolder then waits for this
    // lock, and finds the name when it reads it. It is released once the folder is gone and BatSeq
    // has been written back.
    std::unique_lock<std::mutex> busy(guard.busy());
    if (!mkdtemp(tmpl.data()))
        return Skip(std::string("cannot make a temporary folder: ") + std::strerror(errno));
    const std::string tmp = tmpl;
    guard.SetFolder(tmp);
    const char* termEnv = std::getenv("LEDRO_TERM_DIR");
    // Copied, because setenv below may make the pointer from getenv invalid. Afterwards termEnv
    // serves only to tell "was set" from "was not set".
    const std::string oldTerm = termEnv ? termEnv : "";
    // Stays -1 if the temporary folder cannot be entered and the library is not called.
    int result = -1;
    bool timedOut = false;
    std::string hostError;
    {
        // The deadline starts here and covers everything up to the host's last byte.
        Relay relay(*c.hostAddr, c.hostPort, Clock::now() + std::chrono::milliseconds(kSignInMs));
        guard.SetAbort([&relay] { relay.Abort(); });
        // The stream is a temporary that closes at the end of this statement, so the whole file is
        // on hand before the library reads it.
        std::ofstream(tmp + "/Ledro.ini")
            << RedirectedProfile(sim::ReadWholeFile(c.ini).value_or(""), relay.port());
        // The soft terminal has to be found from inside the temporary folder, which is why
        // RunDoctor made termDir absolute.
        setenv("LEDRO_TERM_DIR", c.termDir.c_str(), 1);
        if (chdir(tmp.c_str()) == 0) {
            char dest[512] = {};
            result = c.ledro->handle(LEDRO_OP_SIGN_IN, dest, 0, nullptr);
            // Waits for the relay's thread, which ends when a side closes its connection or at the
            // deadline; the two calls after it then return at once.
            c.answer = relay.answer();
            timedOut = relay.timedOut();
            hostError = relay.hostError();
            // Has to be read before going back: the entry comes from ./Ledro.ini, which is still
            // the temporary one here.
            std::optional<std::string> batch = c.Entry("LEDRO", "BatSeq");
            // Back in the starting folder first, so that the same relative name now means the real
            // file. Without a successful return, or with no batch value, nothing is written.
            if (chdir(c.cwd.c_str()) == 0 && batch && !batch->empty()) {
                auto put = c.ledro->fn<int(const char*, const char*, char*, char*)>(
                    "_Z25WritePrivateProfileStringPKcS0_PcS1_");
                char name[] = "./Ledro.ini";
                Quietly([&] { put("LEDRO", "BatSeq", batch->data(), name); });
            }
        }
        // Restored exactly, and removed if it was not set, as an empty value is not the same as
        // none.
        if (termEnv)
            setenv("LEDRO_TERM_DIR", oldTerm.c_str(), 1);
        else
            unsetenv("LEDRO_TERM_DIR");
        // Has to happen inside this block: the action refers to relay, which is destroyed at the
        // closing brace.
        guard.SetAbort(nullptr);
    }
    fs::remove_all(tmp, ec);
    guard.SetFolder("");
    busy.unlock();

    if (result == 0) {
        c.signedIn = true;
        return Ok("signed in: the host answered 00 with a new batch number and two working keys");
    }
    const std::string ended = "sign-in ended with result " + std::to_string(result);
    // The causes are tried from the nearest to the farthest: the relay could not reach the host,
    // doctor's limit passed, the host sent nothing, and last the host's own answer code.
    if (!hostError.empty())
        return Fail(ended + ": the host could not be reached from doctor's relay (" + hostError +
                    ")");
    if (timedOut && c.answer.empty())
        return Fail(
            ended + " after doctor's own limit of " + std::to_string(kSignInMs / 1000) +
            " s: the host accepted the connection and the request but sent no answer. " +
            (c.timeout == 0
                 ? std::string("With TimeOut=0 the library waits for ever: every call hangs the "
                               "register. Write TimeOut=30 or so, and check the host.")
                 : "Check the host."));
    if (c.answer.empty())
        return Fail(ended +
                    ": the host accepted the connection but sent no answer within TimeOut=" +
                    std::to_string(c.timeout) + " s. Check the host.");
    // The code stands in characters 4 and 5, after the length, so at least 6 are needed to quote
    // it.
    return Fail(ended + (c.answer.size() >= 6
                             ? " (host answered " + Shown(c.answer.substr(4, 2)) + ")"
                             : ""));
}

// The sign-in answer: a 4-character length, "00", the batch (6), the PIN key
// (8) and its check value (4), the MAC key (8) and its check value (4).
Outcome CheckKeys(Context& c)
{
    if (!c.signedIn) return std::nullopt;
    const std::string& answer = c.answer;
    // The fields after the length add up to 32: 2 + 6 + 8 + 4 + 8 + 4. This also keeps every
    // offset used below inside the answer.
    if (answer.size() < 4 + 32)
        return Warn("the sign-in answer is shorter than 32 bytes: it carries no key check values");
    if (!c.options.device.empty())
        return Skip("the device keeps its master key itself; check values not compared");
    // With the length removed, the PIN key starts at 8 and its check value at 16, the MAC key at
    // 20 and its check value at 28.
    const std::string body = answer.substr(4);
    auto conf = ReadKeyValues(c.termDir + "/softterm.conf");
    std::optional<ledro::sim::Block> master;
    if (conf.count("master_key")) {
        try {
            auto b = ledro::sim::FromHex(conf["master_key"]);
            // An 8-byte key is 16 hex digits. A value of another length, or one FromHex rejects,
            // leaves master empty, and the keys are then compared as if none were configured.
            if (b.size() == 8) {
                master.emplace();
                std::copy(b.begin(), b.end(), master->begin());
            }
        } catch (const std::exception&) {
        }
    }
    // The check value of a key as the terminal would use it: eight bytes from the given offset,
    // decrypted with the master key if there is one and taken as they stand if not.
    auto inUse = [&](size_t off) {
        ledro::sim::Block k{};
        std::copy(body.begin() + static_cast<long>(off), body.begin() + static_cast<long>(off) + 8,
                  k.begin());
        if (master) k = ledro::sim::DesDecrypt(*master, k);
        return KeyCheckValue(std::string(k.begin(), k.end()));
    };
    auto hex = [](const std::string& s) {
        return ledro::sim::ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    // Check values as hex text on both sides, so they can be compared and printed; the keys
    // themselves are not shown.
    const std::string pinHost = hex(body.substr(16, 4)), macHost = hex(body.substr(28, 4));
    const std::string pinTerm = inUse(8), macTerm = inUse(20);
    // Both have to agree, since a single wrong key would already spoil either the PIN blocks or
    // the MACs.
    if (pinHost == pinTerm && macHost == macTerm)
        return Ok("the working keys' check values agree (PIN key " + pinHost + ", MAC key " +
                  macHost + "): the soft terminal's master key is the host's");
    return Fail(
        std::string("the working keys' check values disagree (host: PIN key ") + pinHost +
        ", MAC key " + macHost + "; the terminal decrypts them to " + pinTerm + " and " + macTerm +
        "): " +
        (master
             ? "master_key in " + c.termDir + "/softterm.conf is not the host's --master-key"
             : c.termDir + "/softterm.conf names no master_key, so the keys are taken as clear") +
        ". Every later PIN block and MAC will be wrong (the host answers 96 / MAC wrong). Give the "
        "terminal the host's key: ledro-pos terminal init --pos-id ID --master-key HEX16");
}

// The write-ahead journal ([RECOVERY] Journal): whether it is on, whether
// the library may write it, what it holds and the last decided call of each
// terminal.  Read with the library's own code, never created or changed.
Outcome CheckJournal(Context& c)
{
    if (!c.profileRead) return std::nullopt;
    std::string name = c.Entry("RECOVERY", "Journal").value_or("");
    while (!name.empty() && name.back() == '\r') name.pop_back();
    if (name.empty())
        return Warn(
            "journal off (no [RECOVERY] Journal entry): nothing is stored; a register that dies mid-call may "
            "leave a charge nobody reverses. Add [RECOVERY] Journal=ledro.journal to Ledro.ini to turn it on.");
    // An absolute name stands as it is, and a relative one belongs to the working directory:
    // "ledro.journal" in /srv/pos means /srv/pos/ledro.journal.
    const std::string path = name[0] == '/' ? name : c.cwd + "/" + name;
    const std::string dir = fs::path(path).parent_path().string();
    const bool dirWritable = access(dir.c_str(), W_OK | X_OK) == 0;
    // errno is taken right after access and kept, because lstat and the scan below may change it
    // before it is needed.
    const int dirErr = dirWritable ? 0 : errno;
    const std::string refused =
        "the library refuses every purchase, void, refund and settlement with result 4 (nothing sent)";
    struct stat st {};
    // lstat sees the name itself, so a symbolic link is recognised and passed on to the scan,
    // while a folder, FIFO or device is refused without being opened.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return Fail("journal " + Shown(name) + " is " + KindOf(st.st_mode) +
                    ", not a regular file: " + refused + ". Remove it or name another file.");
    const JournalScan scan = ScanJournal(path);
    // No file yet is the normal state before the first money operation, so only a folder that
    // cannot take one makes this a failure.
    if (!scan.exists) {
        if (dirWritable)
            return Ok("journal " + Shown(name) +
                      ": 0 entries waiting (the file is made at the first money operation)");
        const int why = dirErr;
        return Fail("journal " + Shown(name) + " cannot be made in " + dir + " (" +
                    (why == ENOENT ? "the folder does not exist" : std::strerror(why)) +
                    "): " + refused + ". Make the folder writable or name another file.");
    }
    if (!scan.why.empty())
        return Fail("journal " + Shown(name) + " " + scan.why +
                    (scan.error.empty() ? "" : " (" + scan.error + ")") + ": " + refused +
                    ". The library never writes a file it did not make; name a new file (it is "
                    "made at the next money operation) or remove this one if it is an old journal "
                    "whose entries are settled.");
    // Two kinds of entry need more than the next call: parked ones need a person, and damaged ones
    // make the whole row fail.
    int person = 0, damaged = 0;
    for (const PendingEntry& e : scan.entries) {
        person += e.slot == "parked";
        damaged += e.kind == "damaged";
    }
    std::string text = "journal " + Shown(name) + ": " + std::to_string(scan.entries.size()) +
                       " entr" + (scan.entries.size() == 1 ? "y" : "ies") + " waiting";
    std::string decided;
    for (const DecidedCall& d : scan.decided)
        decided += "; last decided call of terminal " + d.term + ": op " + std::to_string(d.op) +
                   " amount " + std::to_string(d.amount_fen) + " result " +
                   std::to_string(d.result) + " (" + d.how + ")" +
                   (d.ref.empty() ? "" : " reference " + d.ref) + ", card " + d.card;
    // Judged before the warnings, because a damaged slot stops that terminal's sales and must not
    // be hidden among lesser remarks.
    if (damaged > 0)
        return Fail(
            text + decided + "; " + std::to_string(damaged) +
            " slot(s) damaged (neither copy whole): sales of that terminal are refused "
            "until a person checks the host's books and runs 'ledro-pos pending --drop ID'");
    std::vector<std::string> warnings;
    // With 3 entries and 1 of them parked, 2 are left for the library to send by itself; when all
    // are parked, this remark would be wrong and is left out.
    if (scan.entries.size() > static_cast<size_t>(person))
        warnings.push_back(
            "the next call that talks to the host sends them first; see 'ledro-pos pending'");
    if (person > 0)
        warnings.push_back(
            std::to_string(person) +
            " reversal(s) the host refused 3 times need a person; see 'ledro-pos pending'");
    // One bad copy costs nothing yet, as the other is read, so this is a warning and not a
    // failure.
    if (scan.bad_copies > 0)
        warnings.push_back(
            std::to_string(scan.bad_copies) +
            " damaged slot cop(ies): the other copy is read; the disk may be failing");
    // The last decided calls are added only when there is something to warn about or a damaged
    // slot; a quiet journal keeps its row short.
    if (warnings.empty()) return Ok(text);
    text += decided;
    for (const std::string& w : warnings) text += "; " + w;
    return Warn(text);
}

// The checks, in order; a row's function sees what the rows before it
// found (Context).  A new check is a new row.
struct Row {
    // Printed as the row's label and, in JSON, as the value of "check", so a new name changes what
    // scripts see.
    const char* name;
    Outcome (*run)(Context&);
};

// The order carries meaning: profile comes before the settings and the journal, SvrAddr and
// SvrPort before host, device and host before sign-in, and sign-in before keys. A row moved ahead
// of one it depends on would find the Context still empty and stay silent or be skipped.
const Row kChecks[] = {
    {"library", CheckLibrary}, {"profile", CheckProfile}, {"log", CheckLog},
    {"device", CheckDevice},   {"SvrAddr", CheckSvrAddr}, {"SvrPort", CheckSvrPort},
    {"TimeOut", CheckTimeOut}, {"MchntId", CheckMchntId}, {"journal", CheckJournal},
    {"host", CheckHost},       {"sign-in", CheckSignIn},  {"keys", CheckKeys},
};

const char* StatusName(Status s)
{
    switch (s) {
    case Status::Ok: return "ok";
    case Status::Warn: return "warn";
    case Status::Fail: return "fail";
    case Status::Skip: return "skip";
    }
    return "";
}

void Print(const DoctorOptions& o, const char* name, const Verdict& v)
{
    // One JSON object to a line, so a script can read the rows as they come.
    if (o.json) {
        std::cout << JsonText({{"check", name}, {"status", StatusName(v.status)}, {"text", v.text}})
                  << "\n";
    } else {
        // The tags are padded to six characters so that the names line up.
        const char* tag = v.status == Status::Ok     ? "ok    "
                          : v.status == Status::Fail ? "FAIL  "
                          : v.status == Status::Warn ? "warn  "
                                                     : "skip  ";
        std::cout << tag << name << ": " << v.text << "\n";
    }
    // Each row is shown as soon as it is known, since the next one may wait for seconds on the
    // host.
    std::cout.flush();
}

}  // namespace

// Returns 1 if at least one row failed and 0 otherwise; warnings and skipped rows leave it at 0.
int RunDoctor(const DoctorOptions& options)
{
    SignalGuard guard;  // before any other thread
    Context c;
    c.options = options;
    c.guard = &guard;
    std::error_code ec;
    c.cwd = fs::current_path(ec).string();
    c.ini = c.cwd + "/Ledro.ini";
    // Made absolute now, while the starting folder is still current; a relative path would mean
    // another place once the sign-in changes folder.
    c.termDir = fs::absolute(TermDir(), ec).lexically_normal().string();
    // Normalising can leave a slash at the end, which would be doubled when file names are added.
    // The root folder "/" keeps its own.
    if (c.termDir.size() > 1 && c.termDir.back() == '/') c.termDir.pop_back();
    try {
        // A library that cannot be loaded does not end the run: rows that can do without it, such
        // as profile and log, still give their verdicts.
        c.ledro.emplace(options.device, options.library);
    } catch (const std::exception& e) {
        c.loadError = e.what();
    }
    bool failed = false, warned = false;
    for (const Row& row : kChecks) {
        Outcome v = row.run(c);
        // No outcome means the row does not apply, so it is neither printed nor counted.
        if (!v) continue;
        failed = failed || v->status == Status::Fail;
        warned = warned || v->status == Status::Warn;
        Print(options, row.name, *v);
    }
    // Without a sign-in the keys are not checked: a wrong master key shows
    // only as 96 on every later purchase.
    const std::string unchecked =
        c.signedIn ? "" : "; the keys are not checked: 'ledro-pos doctor --sign-in' checks them";
    // JSON output has no closing line, which would not fit its one-object rows; scripts take the
    // result from the exit status.
    if (!options.json)
        std::cout << (failed   ? "not ready: see FAIL above"
                      : warned ? "ready, with warnings: see warn above" + unchecked
                               : "all well" + unchecked)
                  << "\n";
    std::cout.flush();
    return failed ? 1 : 0;
}

}  // namespace ledro::pos
