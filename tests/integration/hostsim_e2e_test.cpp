// The library against the card-host simulator: the ledro-hostsim program
// started on a free loopback port, the soft terminal holding the keys the
// host hands out (encrypted under the terminal master key), and the whole
// road of sign-in, balance, purchase, void, refund, reversal and settlement
// with the balances the host keeps.
#if defined(LEDRO_HOSTSIM_PATH) && __has_include("tests/support/softterm.h")

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/fs.h"
#include "tests/support/host_books.h"
#include "tests/support/ledro_loader.h"
#include "tests/support/scripted_host.h"
#include "tests/support/softterm.h"
#include "tests/support/gtest_rows.h"

extern char** environ;

namespace ledro::test {
namespace {

constexpr const char* kMasterKey = "0123456789ABCDEF";
constexpr int kWaitMs = 5000;  // bound on any wait for the simulator

// Positions in the 149-byte transaction record.
constexpr size_t kRecResponse = 0;
constexpr size_t kRecReference = 64;
constexpr size_t kRecTrace = 84;
constexpr size_t kRecAmount = 91;
constexpr size_t kRecFace = 113;
constexpr size_t kRecBalance = 123;
constexpr size_t kRecordSize = 149;

// ledro-hostsim as a child process; its stdout is read line by line.
class HostSim {
  public:
    explicit HostSim(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {LEDRO_HOSTSIM_PATH, "--port", "0", "--master-key",
                                         kMasterKey};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start ledro-hostsim");
        std::string first = nextLine();
        const std::string prefix = "listening 127.0.0.1 ";
        if (first.rfind(prefix, 0) != 0)
            throw std::runtime_error("unexpected first line: " + first);
        port_ = std::stoi(first.substr(prefix.size()));
    }
    ~HostSim()
    {
        if (pid_ > 0) stop();
        if (out_ >= 0) close(out_);
    }

    int port() const { return port_; }

    // The next stdout line, "" after kWaitMs or at the end of the output.
    std::string nextLine()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return "";
            char chunk[512];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // SIGTERM; the exit status (or -1 when it did not end normally).
    int stop()
    {
        kill(pid_, SIGTERM);
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < kWaitMs / 10 && done == 0; ++i) {
            done = waitpid(pid_, &status, WNOHANG);
            if (done == 0) usleep(10000);
        }
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string buffer_;
};

class HostSimE2E : public ::testing::Test {
  protected:
    HostSimE2E()
        : termDir_("LEDRO_TERM_DIR", dir_.path()), logDir_("LOG_FILE_PATH", dir_.path()),
          term_(dir_.path())
    {
        term_.set("master_key", kMasterKey);
        term_.setRecord("12345678", "000100", "000009");
    }

    void start(const std::vector<std::string>& extra = {})
    {
        host_ = std::make_unique<HostSim>(extra);
        ini_.svrPort = host_->port();
        ini_.timeOut = 2;
        ini_.write();
    }
    LoadedLedro& ledro()
    {
        if (!ledro_) ledro_ = std::make_unique<LoadedLedro>();
        return *ledro_;
    }
    int run(long op, std::string* dest, long amt = 0, const char* src = nullptr)
    {
        dest->assign(512, '\0');
        return ledro().handle(op, dest->data(), amt, src);
    }
    // The simulator's log line of the next request.
    std::string hostLine() { return host_->nextLine(); }

    void signIn()
    {
        std::string dest;
        ASSERT_EQ(run(6215, &dest), 0);
        ASSERT_EQ(dest.substr(0, 2), "00");
        ASSERT_NE(hostLine().find("signin term=12345678"), std::string::npos);
    }
    // Balance text of the public-card account via a balance inquiry.
    std::string balance()
    {
        std::string dest;
        EXPECT_EQ(run(1025, &dest), 0);
        hostLine();
        return dest.substr(3, 12);
    }

    TempDir dir_;
    ScopedEnv termDir_;
    ScopedEnv logDir_;
    SoftTerm term_;
    LedroIni ini_;
    std::unique_ptr<HostSim> host_;
    std::unique_ptr<LoadedLedro> ledro_;
};

TEST_F(HostSimE2E, SignInLoadsKeysAndBalanceIsMacVerified)
{
    start();
    std::string dest;
    ASSERT_EQ(run(6215, &dest), 0);
    EXPECT_EQ(dest.substr(0, 2), "00");
    std::string line = hostLine();
    EXPECT_NE(line.find("#1 signin term=12345678 trace=000100 -> 00 batch=000001"),
              std::string::npos)
        << line;
    // The device took both keys (as received, under the master key) and the
    // host's batch number.
    EXPECT_EQ(term_.state("pin_key").size(), 16u);
    EXPECT_NE(term_.state("pin_key"), std::string(16, '0'));
    EXPECT_NE(term_.state("mac_key"), std::string(16, '0'));
    EXPECT_EQ(term_.record().substr(14, 6), "000001");

    // The host accepts the request only with the right MAC and PIN; the
    // answer is the balance of the default card.
    ASSERT_EQ(run(1025, &dest), 0);
    EXPECT_EQ(dest.substr(0, 25), "00#000010000000#0F0000001");
    line = hostLine();
    EXPECT_NE(line.find("#2 balance term=12345678"), std::string::npos) << line;
    EXPECT_NE(line.find("-> 00 balance=10000000"), std::string::npos) << line;
    EXPECT_EQ(line.find(term_.state("pin_key")), std::string::npos);

    // A PIN the card does not have.
    term_.set("pin", "654321");
    EXPECT_EQ(run(1025, &dest), 3);
    EXPECT_EQ(dest.substr(0, 2), "55");
    EXPECT_EQ(host_->stop(), 0);
}

TEST_F(HostSimE2E, CardRequestsBeforeSignInAreRefused)
{
    start();
    std::string dest;
    EXPECT_EQ(run(1025, &dest), 3);
    EXPECT_EQ(dest.substr(0, 2), "08");
}

TEST_F(HostSimE2E, PurchaseVoidRefundAndSettlement)
{
    start();
    signIn();
    std::string dest;
    ASSERT_EQ(run(1105, &dest, 1234), 0);
    hostLine();
    std::string purchase = dest.substr(0, kRecordSize);
    EXPECT_EQ(purchase.substr(kRecResponse, 2), "00");
    EXPECT_EQ(purchase.substr(kRecAmount, 12), "000000001234");
    EXPECT_EQ(purchase.substr(kRecFace, 9), "0F0000001");
    EXPECT_EQ(purchase.substr(kRecBalance, 12), "000009998766");
    EXPECT_EQ(balance(), "000009998766");

    // Void by the purchase's trace number.
    std::string trace = purchase.substr(kRecTrace, 6);
    ASSERT_EQ(run(6105, &dest, 1234, trace.c_str()), 0) << dest.substr(0, 2);
    std::string line = hostLine();
    EXPECT_NE(line.find("void term=12345678"), std::string::npos) << line;
    EXPECT_EQ(dest.substr(kRecBalance, 12), "000010000000");
    // Voiding it again: the original is already voided.
    EXPECT_EQ(run(6105, &dest, 1234, trace.c_str()), 3);
    EXPECT_EQ(dest.substr(0, 2), "22");
    hostLine();

    // Refund of part of a second purchase by its reference number.
    ASSERT_EQ(run(1105, &dest, 5000), 0);
    hostLine();
    std::string reference = dest.substr(kRecReference, 12);
    ASSERT_EQ(run(6105, &dest, 2000, reference.c_str()), 0) << dest.substr(0, 2);
    hostLine();
    EXPECT_EQ(dest.substr(kRecBalance, 12), "000009997000");
    EXPECT_EQ(run(6105, &dest, 3001, reference.c_str()), 3);
    EXPECT_EQ(dest.substr(0, 2), "64");
    hostLine();

    // Settlement: purchases 1234 + 5000, credits 1234 + 2000.
    std::string totals(32, '0');
    ASSERT_EQ(run(6231, &dest, 0, totals.c_str()), 0);
    EXPECT_EQ(dest.substr(0, 43), "00#000000006234#002#000000003234#002#000001");
    hostLine();
    EXPECT_EQ(term_.record().substr(14, 6), "000002");
}

TEST_F(HostSimE2E, LostPurchaseAnswerIsReversedAndTheBalanceRestored)
{
    WriteFile(dir_.file("scenario"),
              "# lose the answer to the purchase, then confirm its reversal\n"
              "purchase apply-then-close\n");
    start({"--scenario", dir_.file("scenario")});
    signIn();
    std::string dest;
    EXPECT_EQ(run(1105, &dest, 700), 1);
    EXPECT_EQ(dest.substr(0, 2), "00");
    std::string purchaseLine = hostLine();
    EXPECT_NE(purchaseLine.find("[fault apply-then-close]"), std::string::npos) << purchaseLine;
    std::string reversalLine = hostLine();
    EXPECT_NE(reversalLine.find("purchase-reversal term=12345678"), std::string::npos)
        << reversalLine;
    EXPECT_NE(reversalLine.find("undone"), std::string::npos) << reversalLine;
    EXPECT_EQ(balance(), "000010000000");
}

struct FaultCase {
    const char* name;
    std::string fault;  // for the purchase request (request 2)
    int result;
    std::string code;     // first 2 bytes of dest
    std::string balance;  // afterwards
};

LEDRO_ROW_PRINTS_ITS_NAME(FaultCase)

class HostSimFaults : public HostSimE2E, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HostSimFaults, PurchaseUnderAFault)
{
    const FaultCase& c = GetParam();
    ini_.timeOut = 1;
    start({"--fault", "2:" + c.fault});
    signIn();
    std::string dest;
    EXPECT_EQ(run(1105, &dest, 100), c.result);
    if (!c.code.empty()) EXPECT_EQ(dest.substr(0, 2), c.code);
    EXPECT_EQ(balance(), c.balance);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Faults, HostSimFaults,
    ::testing::Values(
        // Applied, but the answer's MAC is wrong: the outcome is unknown,
        // so the library reverses it and the host gives the money back.
        FaultCase{"BadMac", "badmac", 1, "00", "000010000000"},
        FaultCase{"Refused", "refuse:51", 3, "51", "000010000000"},
        // Not applied, no answer: the reversal finds nothing to undo.
        FaultCase{"Closed", "close", 1, "00", "000010000000"},
        FaultCase{"Stalled", "stall", 1, "00", "000010000000"},
        // Applied, half the answer: no answer, reversed as well.
        FaultCase{"Truncated", "truncate", 1, "00", "000010000000"}),
    ::ledro::test::ByRowName());
// clang-format on

TEST_F(HostSimE2E, StateFileKeepsKeysAndBalancesAcrossRuns)
{
    std::string state = dir_.file("host.state");
    start({"--state", state});
    signIn();
    std::string dest;
    ASSERT_EQ(run(1105, &dest, 250), 0);
    EXPECT_EQ(host_->stop(), 0);

    start({"--state", state});  // no new sign-in: the saved keys still hold
    EXPECT_EQ(balance(), "000009999750");
}

// Client sockets of this test: `n` connections to the host on 127.0.0.1,
// closed at the end.  Every other one sends the first byte of a request's
// length and no more (a trickler); the rest send nothing.
class OpenConnections {
  public:
    OpenConnections(int port, int n)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < n; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            fds_.push_back(fd);
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
            char first = 0;
            if (i % 2 == 1 && send(fd, &first, 1, MSG_NOSIGNAL) != 1) break;
            ++connected_;
        }
    }
    ~OpenConnections()
    {
        for (int fd : fds_) close(fd);
    }
    int connected() const { return connected_; }

  private:
    std::vector<int> fds_;
    int connected_ = 0;
};

// The soft descriptor limit raised to what `needed` takes; false when the
// hard limit does not allow it.
bool RaiseOwnDescriptorLimit(rlim_t needed)
{
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
    if (l.rlim_cur >= needed) return true;
    if (l.rlim_max != RLIM_INFINITY && l.rlim_max < needed) return false;
    l.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &l) == 0;
}

// A store's worth of idle and trickling connections does not keep a
// register out: real purchases through the library are answered and booked
// once each, and the host still stops cleanly with its state written.
TEST_F(HostSimE2E, PurchasesGetTheirAnswersWithThreeThousandIdleAndTricklingConnectionsOpen)
{
    constexpr int kConnections = 3000;
    constexpr int kPurchases = 5;
    if (!RaiseOwnDescriptorLimit(kConnections + 256))
        GTEST_SKIP() << "the hard descriptor limit is below 3,256";
    const std::string state = dir_.file("host.state");
    start({"--state", state});
    signIn();
    OpenConnections crowd(host_->port(), kConnections);
    ASSERT_EQ(crowd.connected(), kConnections);

    long long paid = 0;
    std::vector<std::string> traces;
    for (int i = 0; i < kPurchases; ++i) {
        std::string dest;
        long amount = 100 + i;
        ASSERT_EQ(run(1105, &dest, amount), 0) << "purchase " << i;
        EXPECT_NE(hostLine().find(" purchase "), std::string::npos);
        traces.push_back(dest.substr(kRecTrace, 6));
        paid += amount;
    }
    HostBooks books = QueryHostBooks(host_->port());
    for (const std::string& trace : traces)
        EXPECT_EQ(books.standing("12345678", trace, 'P'), 1) << trace;
    EXPECT_EQ(books.publicBalance("1000000001"), 10000000 - paid);

    // SIGTERM with the crowd still connected: exit 0, the books written.
    EXPECT_EQ(host_->stop(), 0);
    HostBooks saved = ParseHostBooks(ReadFile(state));
    EXPECT_EQ(saved.publicBalance("1000000001"), 10000000 - paid);
    EXPECT_EQ(saved.journal.size(), books.journal.size());
}

// A register that never read its settlement's answer still holds the old
// batch and settles it again: the host answers with the first totals and
// changes nothing; the register ends in the batch the first answer gave.
TEST_F(HostSimE2E, SettlementSentAgainForAClosedBatchGetsItsFirstTotals)
{
    start();
    signIn();
    std::string dest;
    ASSERT_EQ(run(1105, &dest, 1234), 0);
    hostLine();
    const std::string totals(32, '0');
    ASSERT_EQ(run(6231, &dest, 0, totals.c_str()), 0);
    hostLine();
    const std::string first = dest.substr(0, 43);
    EXPECT_EQ(first, "00#000000001234#001#000000000000#000#000001");
    const std::string after = term_.record().substr(8, 12);  // trace and batch after the first
    HostBooks before = QueryHostBooks(host_->port());

    term_.setRecord("12345678", term_.record().substr(8, 6), "000001");
    ASSERT_EQ(run(6231, &dest, 0, totals.c_str()), 0);
    std::string line = hostLine();
    EXPECT_NE(line.find("already closed"), std::string::npos) << line;
    EXPECT_EQ(dest.substr(0, 43), first);
    EXPECT_EQ(term_.record().substr(8, 12), after);
    HostBooks now = QueryHostBooks(host_->port());
    EXPECT_EQ(now.terminals["12345678"].batch, before.terminals["12345678"].batch);
    ASSERT_EQ(now.journal.size(), before.journal.size());
    for (size_t i = 0; i < now.journal.size(); ++i)
        EXPECT_EQ(now.journal[i].settled, before.journal[i].settled);
    EXPECT_EQ(now.publicBalance("1000000001"), before.publicBalance("1000000001"));
}

// One framed request to the host on 127.0.0.1:port and everything it sends
// back until it closes (receives bounded by kWaitMs each).
std::string ExchangeWithHost(int port, const std::string& request)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    timeval tv{kWaitMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string frame = {static_cast<char>(request.size() >> 8),
                         static_cast<char>(request.size() & 0xFF)};
    frame += request;
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size())) {
        char buf[512];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return got;
}

// A purchase whose reversal reached the host first (the purchase held up on
// the way while the register, or another process, reversed it): the host
// answers the reversal 25 and remembers it, across a restart too; the
// purchase that comes after it is refused, the register gets result 3 with
// "12", and nothing is booked.  The terminal's next purchase is booked.
TEST_F(HostSimE2E, PurchaseThatComesAfterItsReversalIsRefusedAndBooksNothing)
{
    const std::string state = dir_.file("host.state");
    start({"--state", state});
    signIn();
    const std::string record = term_.record();  // as before the purchase
    const HostBooks before = QueryHostBooks(host_->port());

    // The library's own purchase and reversal, taken by a host that reads
    // each and closes without answering.
    std::string dest, trace;
    {
        ScriptedHost lost({});
        ini_.svrPort = lost.port();
        ini_.write();
        ASSERT_EQ(run(1105, &dest, 700), 2) << "the purchase was not taken for doubtful";
        ASSERT_EQ(lost.requests().size(), 2u);
        ASSERT_EQ(Hex(lost.requests()[1].substr(11, 2)), "0400");
        trace = Hex(lost.requests()[1].substr(36, 3));  // field 11, after fields 2 to 4
        // The reversal reaches the real host before its purchase.
        EXPECT_EQ(ExchangeWithHost(host_->port(), lost.requests()[1]), "000225");
    }
    std::string line = hostLine();
    EXPECT_NE(line.find("purchase-reversal term=12345678 trace=" + trace), std::string::npos)
        << line;
    EXPECT_NE(line.find("-> 25"), std::string::npos) << line;
    // No original came: nothing booked.
    HostBooks now = QueryHostBooks(host_->port());
    EXPECT_EQ(now.journal.size(), before.journal.size());
    EXPECT_EQ(now.publicBalance("1000000001"), before.publicBalance("1000000001"));

    // The host restarts on its state file; then the purchase comes.
    EXPECT_EQ(host_->stop(), 0);
    start({"--state", state});
    term_.setRecord("12345678", record.substr(8, 6), record.substr(14, 6));
    EXPECT_EQ(run(1105, &dest, 700), 3);
    EXPECT_EQ(dest.substr(0, 2), "12");
    line = hostLine();
    EXPECT_NE(line.find("purchase term=12345678 trace=" + trace), std::string::npos) << line;
    EXPECT_NE(line.find("-> 12 (its reversal came first)"), std::string::npos) << line;
    now = QueryHostBooks(host_->port());
    EXPECT_EQ(now.standing("12345678", trace, 'P'), 0);
    EXPECT_EQ(now.journal.size(), before.journal.size());
    EXPECT_EQ(now.publicBalance("1000000001"), before.publicBalance("1000000001"));

    ASSERT_EQ(run(1105, &dest, 700), 0);
    hostLine();
    EXPECT_EQ(QueryHostBooks(host_->port()).publicBalance("1000000001"),
              before.publicBalance("1000000001") - 700);
}

}  // namespace
}  // namespace ledro::test

#endif
