// A call that enters the library while the same thread is already inside
// it (a signal handler), a thread cancelled in the middle of a purchase and
// a fork while a call runs, through the loaded library against
// ledro-hostsim behind a relay that holds the host's answer: the test knows
// the request has reached the host and decides when the answer goes back,
// so each case happens at the same point on every run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/integration/op_table_env.h"
#include "tests/support/host_books.h"
#include "tests/support/hostsim_process.h"

namespace ledro::test::txn {
namespace {

constexpr long kPurchaseOp = 1105;
constexpr long kBalanceNoPinOp = 71025;
constexpr long long kOpeningBalance = 10000000;  // HostStateWithOpenPurchase()
// What a waiting test gives a step that only a dead-lock would keep from
// coming; reaching it is a failure, never an outcome.
constexpr auto kHangBound = std::chrono::seconds(20);

bool ReadAll(int fd, char* p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// A loopback relay in front of the card host.  Each connection's framed
// request (2-byte length) goes to the host and the host's framed answer
// (4-digit length text) comes back; the answer of the first connection is
// held until release().
class HoldingRelay {
  public:
    explicit HoldingRelay(int hostPort) : host_port_(hostPort)
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            listen(listen_fd_, 8) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("relay: no loopback listener");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HoldingRelay()
    {
        release();
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        close(listen_fd_);
        close(stop_[0]);
        close(stop_[1]);
    }
    HoldingRelay(const HoldingRelay&) = delete;
    HoldingRelay& operator=(const HoldingRelay&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_.load(); }

    // Waits until the host has answered the first request and the relay
    // holds that answer.
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kHangBound, [this] { return held_; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    void serve()
    {
        for (;;) {
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno == EINTR) continue;
            if (p[1].revents != 0) return;
            int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int n = ++connections_;
            relay(client, n == 1);
            close(client);
        }
    }

    void relay(int client, bool hold)
    {
        unsigned char prefix[2];
        if (!ReadAll(client, reinterpret_cast<char*>(prefix), 2)) return;
        std::string request(static_cast<size_t>(prefix[0] << 8 | prefix[1]), '\0');
        if (!ReadAll(client, request.data(), request.size())) return;

        int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(host_port_));
        std::string answer(4, '\0');
        bool ok = host >= 0 && connect(host, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  WriteAll(host, std::string(reinterpret_cast<char*>(prefix), 2) + request) &&
                  ReadAll(host, answer.data(), 4);
        if (ok) {
            std::string body(static_cast<size_t>(std::atoi(answer.c_str())), '\0');
            ok = ReadAll(host, body.data(), body.size());
            answer += body;
        }
        if (host >= 0) close(host);
        if (hold) {
            std::unique_lock<std::mutex> lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        if (ok) WriteAll(client, answer);
    }

    int host_port_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::thread thread_;
};

// The test's register: the library beside the soft terminal, ledro-hostsim
// with one card of kOpeningBalance behind a holding relay.
struct RelayEnv {
    RelayEnv()
    {
        WriteFile(stateFile, HostStateWithOpenPurchase());
        HostSimProcess::Options options;
        options.stateFile = stateFile;
        sim = std::make_unique<HostSimProcess>(options);
        relay = std::make_unique<HoldingRelay>(sim->port());
        env.ini.svrPort = relay->port();
        env.ini.timeOut = 2;
        env.writeIni();
        env.ledro();  // loaded before any thread starts
    }
    long long hostBalance() const { return QueryHostBooks(sim->port()).publicBalance(kCardNo); }
    int hostPurchasesStanding() const
    {
        int n = 0;
        for (const HostEntry& e : QueryHostBooks(sim->port()).journal)
            if (e.kind == 'P' && !e.reversed && !e.voided) ++n;
        return n;
    }

    TxnEnv env;
    std::string stateFile = env.dir() + "/hostsim.state";
    std::unique_ptr<HostSimProcess> sim;
    std::unique_ptr<HoldingRelay> relay;
};

// Occurrences of text in s.
int Count(const std::string& s, const std::string& text)
{
    int n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
}

// ---------------------------------------------------------------------------
// A signal handler calling in while its thread's purchase is in the
// exchange: an exported function, each with the result it gives then.

char gHandlerDest[1024];

// What the handler calls; its result.
struct HandlerRow {
    const char* name;  // the function, as the refusal line names it
    int (*call)(LoadedLedro& l);
    int expected;
    bool refused;  // false: a helper that takes no lock runs as usual
};

std::ostream& operator<<(std::ostream& os, const HandlerRow& r)
{
    return os << r.name;
}

using DevInfoFn = int(unsigned char*, unsigned char*, unsigned char*, int);
using WriteProfileFn = int(const char*, const char*, char*, char*);
using ReadProfileIntFn = int(const char*, const char*, int, char*);
using JxLogFn = int(char*, int, const char*, int, const char*, ...);
using SndRecvFn = int(const char*, int, const char*, int, unsigned char*, int*, int*);

// clang-format off
const HandlerRow kHandlerRows[] = {
    { "Ledro_Handle", [](LoadedLedro& l) { return l.handle(kBalanceNoPinOp, gHandlerDest); },
      4, true },
    { "Txn_1105",
      [](LoadedLedro& l) {
          return l.fn<int(long, char*, int)>("_Z8Txn_1105lPci")(kAmt, gHandlerDest, 1);
      },
      4, true },
    { "Txn_6215",
      [](LoadedLedro& l) { return l.fn<int(char*)>("_Z8Txn_6215Pc")(gHandlerDest); }, 4,
      true },
    { "GetDevInfo",
      [](LoadedLedro& l) {
          unsigned char id[16] = {}, seq[16] = {}, batch[16] = {};
          return l.fn<DevInfoFn>("_Z10GetDevInfoPhS_S_i")(id, seq, batch, 1);
      },
      1, true },
    { "SetPosSeq",
      [](LoadedLedro& l) {
          unsigned char seq[] = "000001";
          return l.fn<int(unsigned char*)>("_Z9SetPosSeqPh")(seq);
      },
      1, true },
    { "WritePrivateProfileString",
      [](LoadedLedro& l) {
          char value[] = "999999", file[] = "./Ledro.ini";
          return l.fn<WriteProfileFn>("_Z25WritePrivateProfileStringPKcS0_PcS1_")(
              "LEDRO", "BatSeq", value, file);
      },
      -1, true },
    { "GetPrivateProfileInt",
      [](LoadedLedro& l) {
          char file[] = "./Ledro.ini";
          return l.fn<ReadProfileIntFn>("_Z20GetPrivateProfileIntPKcS0_iPc")(
              "NETWORK", "SvrPort", 77, file);
      },
      77, true },
    { "JxLog",
      [](LoadedLedro& l) {
          char name[] = "LedroDll.log.";
          return l.fn<JxLogFn>("_Z5JxLogPciPKciS1_z")(name, 2, "handler", 1,
                                                      "from the handler");
      },
      40000 + EDEADLK, true },
    { "Sock_SndRecv",
      [](LoadedLedro& l) {
          unsigned char answer[64];
          int len = sizeof answer, err = 0;
          int r = l.fn<SndRecvFn>("_Z12Sock_SndRecvPKciS0_iPhPiS2_")("127.0.0.1", 1, "x", 1,
                                                                     answer, &len, &err);
          return r == 1 && err == 1 ? 1 : -1;
      },
      1, true },
    { "LedroInit", [](LoadedLedro& l) { return l.fn<int()>("_Z9LedroInitv")(); }, 5, true },
    { "isSection",
      [](LoadedLedro& l) {
          char line[] = "[LEDRO]";
          return l.fn<int(char*)>("_Z9isSectionPc")(line);
      },
      1, false },
};
// clang-format on

const HandlerRow* gHandlerRow = nullptr;
LoadedLedro* gHandlerLedro = nullptr;
volatile sig_atomic_t gHandlerResult = -1;
volatile sig_atomic_t gHandlerDone = 0;

void CallFromHandler(int)
{
    gHandlerResult = gHandlerRow->call(*gHandlerLedro);
    gHandlerDone = 1;
}

// Whether the log ends with a request's whole hex dump ("len=N", its rows
// and the closing rule), within kHangBound.
bool WaitUntilRequestLogged(TxnEnv& env)
{
    for (auto until = std::chrono::steady_clock::now() + kHangBound;
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        std::string log = env.log();
        size_t len = log.find("]len=");
        if (len == std::string::npos || log.size() < 2 || log.back() != '\n') continue;
        size_t last = log.rfind('\n', log.size() - 2);
        std::string tail = log.substr(last == std::string::npos ? 0 : last + 1);
        size_t rows = log.find("\n0000:", len);
        if (rows != std::string::npos && last > rows && tail.size() > 10 &&
            tail.find_first_not_of("-\n") == std::string::npos)
            return true;
    }
    return false;
}

class SignalHandlerCall : public ::testing::TestWithParam<HandlerRow> {};

TEST_P(SignalHandlerCall, ReturnsAtOnceTouchingNothingAndThePurchaseCompletes)
{
    const HandlerRow& row = GetParam();
    RelayEnv r;
    gHandlerRow = &row;
    gHandlerLedro = &r.env.ledro();
    gHandlerResult = -1;
    gHandlerDone = 0;
    memset(gHandlerDest, kFill, sizeof gHandlerDest);
    struct sigaction sa {
    }, old{};
    sa.sa_handler = CallFromHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    std::string dest(kDestSize, kFill);
    int result = -1;
    std::thread reg([&] { result = r.env.run(kPurchaseOp, &dest, kAmt); });
    ASSERT_TRUE(r.relay->waitUntilHeld());
    // The request's dump is logged after the send: wait for it, so the
    // purchase is only waiting for its answer when the signal comes.
    ASSERT_TRUE(WaitUntilRequestLogged(r.env));
    size_t deviceCallsBefore = r.env.calls().size();
    std::string seqBefore = r.env.recordSeq();
    std::string profileBefore = r.env.profile();
    std::string logBefore = r.env.log();
    pthread_kill(reg.native_handle(), SIGUSR1);
    for (auto until = std::chrono::steady_clock::now() + kHangBound;
         !gHandlerDone && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!gHandlerDone) {
        ADD_FAILURE() << "the handler's call did not return (dead-locked)";
        r.sim->stop();
        std::_Exit(1);
    }
    // The refused call touched no device, file or socket.
    EXPECT_EQ(r.env.calls().size(), deviceCallsBefore);
    EXPECT_EQ(r.env.recordSeq(), seqBefore);
    EXPECT_EQ(r.env.profile(), profileBefore);
    EXPECT_EQ(r.env.log(), logBefore);
    EXPECT_EQ(r.relay->connections(), 1);
    EXPECT_EQ(gHandlerDest[0], kFill);
    EXPECT_EQ(gHandlerResult, row.expected);
    r.relay->release();
    reg.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(dest.substr(0, 3), "00#");
    EXPECT_EQ(r.relay->connections(), 1) << "the refused call reached the host";
    EXPECT_EQ(r.hostBalance(), kOpeningBalance - kAmt);
    EXPECT_EQ(r.hostPurchasesStanding(), 2);  // the open one and this one
    std::string log = r.env.log();
    std::string line =
        "Refused 1 call(s) made from inside a running call on the same thread (last: " +
        std::string(row.name) + "): each returned at once, nothing done";
    EXPECT_EQ(Count(log, "Refused "), row.refused ? 1 : 0) << log;
    if (row.refused) {
        EXPECT_EQ(Count(log, line), 1) << log;
        // Logged before the line that ends the purchase.
        EXPECT_LT(log.find(line), log.find("Ledro_Handle end: op=1105 result=0"));
    }
}

INSTANTIATE_TEST_SUITE_P(Reentry, SignalHandlerCall, ::testing::ValuesIn(kHandlerRows),
                         [](const ::testing::TestParamInfo<HandlerRow>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// A thread cancelled while its purchase waits for the host's answer.

TEST(Reentry, CancelledThreadFinishesItsPurchaseAndLeavesTheLockFree)
{
    RelayEnv r;
    std::string dest(kDestSize, kFill);
    struct Run {
        RelayEnv* r;
        std::string* dest;
        std::atomic<int> result{-1};
    } run{&r, &dest};
    pthread_t reg;
    ASSERT_EQ(pthread_create(
                  &reg, nullptr,
                  [](void* p) -> void* {
                      auto* run = static_cast<Run*>(p);
                      run->result = run->r->env.run(kPurchaseOp, run->dest, kAmt);
                      pthread_testcancel();  // the cancel lands here at the latest
                      return nullptr;
                  },
                  &run),
              0);
    ASSERT_TRUE(r.relay->waitUntilHeld());
    ASSERT_EQ(pthread_cancel(reg), 0);
    r.relay->release();
    void* status = nullptr;
    ASSERT_EQ(pthread_join(reg, &status), 0);
    EXPECT_EQ(status, PTHREAD_CANCELED);
    EXPECT_EQ(run.result.load(), 0) << "the purchase was cut off by the cancel";
    EXPECT_EQ(dest.substr(0, 3), "00#");

    // The next call, from another thread, gets the lock.
    std::string next(kDestSize, kFill);
    auto later = std::async(std::launch::async, [&] { return r.env.run(kBalanceNoPinOp, &next); });
    if (later.wait_for(kHangBound) != std::future_status::ready) {
        ADD_FAILURE() << "the next call waits for a lock the cancelled thread kept";
        r.sim->stop();
        std::_Exit(1);
    }
    EXPECT_EQ(later.get(), 0);
    EXPECT_EQ(r.hostBalance(), kOpeningBalance - kAmt);
    EXPECT_EQ(r.hostPurchasesStanding(), 2);
    EXPECT_EQ(next.substr(0, 16), "00#000009998766#");
}

// ---------------------------------------------------------------------------
// A fork while another thread's purchase waits for its answer: the child
// makes a whole operation with the card host of its own.

TEST(Reentry, ChildForkedDuringAPurchaseMakesAWholeCall)
{
    RelayEnv r;
    std::string dest(kDestSize, kFill);
    int result = -1;
    std::thread reg([&] { result = r.env.run(kPurchaseOp, &dest, kAmt); });
    ASSERT_TRUE(r.relay->waitUntilHeld());
    // The child talks to the host directly: the relay's thread is not in it.
    LedroIni childIni = r.env.ini;
    childIni.svrPort = r.sim->port();
    std::string childDir = r.env.dir() + "/child";
    ASSERT_EQ(mkdir(childDir.c_str(), 0700), 0);
    childIni.write(childDir + "/Ledro.ini");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a dead-locked child ends all the same
        char out[1024];
        char rc = -1;
        if (chdir(childDir.c_str()) == 0)
            rc = static_cast<char>(r.env.ledro().handle(kBalanceNoPinOp, out));
        (void)!write(report[1], &rc, 1);
        (void)!write(report[1], out, 3);
        raise(SIGKILL);  // no exit handlers: the parent's objects are not the child's
    }
    ASSERT_GT(child, 0);
    close(report[1]);
    char got[4] = {-1, 0, 0, 0};
    bool answered = ReadAll(report[0], got, 4);
    close(report[0]);
    waitpid(child, nullptr, 0);
    r.relay->release();
    reg.join();

    ASSERT_TRUE(answered) << "the child's call did not end";
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(std::string(got + 1, 3), "00#");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(r.hostBalance(), kOpeningBalance - kAmt);
    EXPECT_EQ(r.hostPurchasesStanding(), 2);
}

}  // namespace
}  // namespace ledro::test::txn
