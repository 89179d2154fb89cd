// The host exchange against a scripted host on 127.0.0.1: framing, the
// answer length handed back, the error classes and results, the log lines,
// and the stream, signal, descriptor and dump-mask behaviour.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ledro_internals.h"
#include "tests/support/fs.h"
#include "tests/support/bounds.h"
#include "tests/support/ledro_loader.h"
#include "tests/support/scripted_host.h"
#include "tests/support/signal_storm.h"
#include "tests/support/gtest_rows.h"

namespace ledro::test {
namespace {

constexpr int kBufSize = 1025;  // answer buffer: the largest capacity tested + 1

struct Result {
    int ret = -999;
    int cls = 0;
    int len = 0;
    std::vector<unsigned char> dest = std::vector<unsigned char>(kBufSize, 0);
};

Result Exchange(const char* addr, int port, const std::string& request, int capacity = 512)
{
    Result r;
    r.len = capacity;
    r.ret = Sock_SndRecv(addr, port, request.data(), static_cast<int>(request.size()),
                         r.dest.data(), &r.len, &r.cls);
    return r;
}

std::string Bytes(const Result& r, int from, int to)
{
    return std::string(reinterpret_cast<const char*>(r.dest.data()) + from,
                       static_cast<size_t>(to - from));
}

// True when dest[from..kBufSize) still holds the caller's zeros.
bool ZeroFrom(const Result& r, int from)
{
    for (int i = from; i < kBufSize; ++i)
        if (r.dest[static_cast<size_t>(i)] != 0) return false;
    return true;
}

class SockTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::snprintf(gsLogFile, sizeof gsLogFile, "%s", "LedroDll.log.");
        gnTimeOut = 2;
    }

    std::string Log() const { return DayLogs(dir_.path()); }

    // The messages of the unit's records in the day's log, in order: line
    // records "[time][ticks][commonfunc][line]text" and the first lines of
    // dump records "[time][commonfunc][line]len=N".
    std::vector<std::string> CommonLines() const
    {
        static const std::regex kLine(R"(^\[[^\]]*\](?:\[-?\d+\])?\[commonfunc\]\[\d+\](.*)$)");
        std::vector<std::string> out;
        for (const auto& line : SplitLines(Log())) {
            std::smatch m;
            if (std::regex_match(line, m, kLine)) out.push_back(m[1]);
        }
        return out;
    }

    // The bytes of every hex-dump record, read back from the hex columns.
    std::vector<std::string> DumpedBytes() const
    {
        static const std::regex kHead(R"(^\[[^\]]*\]\[commonfunc\]\[\d+\]len=\d+$)");
        static const std::regex kDumpLine(R"(^\d{4}:.*:\d{4}$)");
        std::vector<std::string> out;
        auto lines = SplitLines(Log());
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!std::regex_match(lines[i], kHead)) continue;
            std::string bytes;
            for (size_t j = i + 2; j < lines.size() && std::regex_match(lines[j], kDumpLine); ++j) {
                std::string hex = lines[j].substr(5, 49);
                unsigned value;
                int used;
                const char* p = hex.c_str();
                while (std::sscanf(p, "%2x%n", &value, &used) == 1) {
                    bytes.push_back(static_cast<char>(value));
                    p += used;
                    while (*p == ' ') ++p;
                }
            }
            out.push_back(bytes);
        }
        return out;
    }

    TempDir dir_;
    ScopedEnv logPath_{"LOG_FILE_PATH", dir_.path()};
};

// ---------------------------------------------------------------------------
// Answers: what the host sends decides the result, class and length.

struct AnswerCase {
    const char* name;
    HostScript (*script)();
    int capacity;
    int timeOut;
    int ret;
    int cls;
    int len;
    std::string head;  // expected first bytes of dest
    int zeroFrom;      // dest keeps its zeros from here on
    std::vector<std::string> lines;
};

const std::string kRequest = "REQ";

std::string Repeat(char c, size_t n)
{
    return std::string(n, c);
}

// clang-format off
const AnswerCase kAnswerCases[] = {
    {"Normal", [] { return HostScript::Answer("00approved"); },
     512, 2, 0, 0, 10, "00approved", 10, {"len=3"}},
    // An answer is whole or it is none: 100 of 150 bytes, then the close.
    {"ShortAnswerThenCloseIsNoAnswer",
     [] { return HostScript().readRequest().send("0150" + Repeat('B', 100)).close(); },
     512, 2, 1, 2, 0, Repeat('B', 100), 100,
     {"len=3", "recv msg Error", "Network error: the host closed the connection after 100 of 150 answer bytes "}},
    {"ShortAnswerThenResetIsNoAnswer",
     [] { return HostScript().readRequest().send("0150" + Repeat('B', 100)).pause(50).reset(); },
     512, 2, ECONNRESET, 2, -1, Repeat('B', 100), 100,
     {"len=3", "recv msg Error", "Network error: Connection reset by peer "}},
    // Each read has the time-out from its own start: a length text at
    // 1.4 s and the answer 1 s later are both taken (each with 0.6 s or more
    // to spare, together 0.4 s past one deadline).
    {"LateButValidAnswer",
     [] { return HostScript().readRequest().pause(1400).send("0010").pause(1000).send("00approved").close(); },
     512, 2, 0, 0, 10, "00approved", 10, {"len=3"}},
    {"Announced1024CutToCapacity512",
     [] { return HostScript().readRequest().send("1024" + Repeat('C', 600)).close(); },
     512, 2, 0, 0, 512, Repeat('C', 512), 512, {"len=3"}},
    {"Announced1024WithCapacity1024",
     [] { return HostScript().readRequest().send("1024" + Repeat('D', 1024)).close(); },
     1024, 2, 0, 0, 1024, Repeat('D', 1024), 1024, {"len=3"}},
    {"AboveCapacityReportsCapacity",
     [] { return HostScript().readRequest().send("0200" + Repeat('E', 200)).close(); },
     100, 2, 0, 0, 100, Repeat('E', 100), 100, {"len=3"}},
    {"Announced1025Refused",
     [] { return HostScript().readRequest().send("1025" + Repeat('F', 20)).stall(); },
     512, 2, 1, 2, 512, "", 0, {"len=3"}},
    {"NoDigitsAnnouncesZero",
     [] { return HostScript().readRequest().send("ABCD00OK").close(); },
     512, 2, 0, 0, 0, "00OK", 4, {"len=3"}},
    {"NegativeLengthAnnouncesZero",
     [] { return HostScript().readRequest().send("-00500OK").close(); },
     512, 2, 0, 0, 0, "00OK", 4, {"len=3"}},
    {"ClosedWithoutAnswer", [] { return HostScript().readRequest().close(); },
     512, 2, 1, 2, 512, "", 0,
     {"len=3", "recv szTmp Error", "Network error: the host closed the connection before the length text "}},
    {"StalledPastTimeOut", [] { return HostScript().readRequest().stall(); },
     512, 1, EAGAIN, 2, 512, "", 0,
     {"len=3", "recv szTmp Error", "Network error: Resource temporarily unavailable "}},
    {"LengthThenClose", [] { return HostScript().readRequest().send("0012").close(); },
     512, 2, 1, 2, 0, "", 0,
     {"len=3", "recv msg Error", "Network error: the host closed the connection after 0 of 12 answer bytes "}},
    {"LengthThenStall", [] { return HostScript().readRequest().send("0012").stall(); },
     512, 1, EAGAIN, 2, -1, "", 0,
     {"len=3", "recv msg Error", "Network error: Resource temporarily unavailable "}},
    // TCP delivers in pieces: the length text and the answer are read whole.
    {"PiecesReadWhole",
     [] {
         return HostScript().readRequest().send("0").pause(40).send("01").pause(40).send("2")
             .pause(40).send("00abc").pause(40).send("defg").pause(40).send("hij").close();
     },
     512, 0, 0, 0, 12, "00abcdefghij", 12, {"len=3"}},
    {"PiecesWithLongestTimeOut",
     [] { return HostScript().readRequest().send("00").pause(40).send("05").pause(40)
              .send("00").pause(40).send("abc").close(); },
     512, 2147483647, 0, 0, 5, "00abc", 5, {"len=3"}},
    // The time-out ends the answer read with 5 of 10 bytes: no answer.
    {"PiecesThenStall",
     [] { return HostScript().readRequest().send("00").pause(40).send("10").pause(40)
              .send("00abc").stall(); },
     512, 1, EAGAIN, 2, -1, "00abc", 5,
     {"len=3", "recv msg Error", "Network error: Resource temporarily unavailable "}},
    // A length text cut by the host's close is the whole length text; the
    // answer read then fails.
    {"LengthPieceThenClose",
     [] { return HostScript().readRequest().send("01").pause(40).close(); },
     512, 2, 1, 2, 0, "", 0,
     {"len=3", "recv msg Error",
      "Network error: the host closed the connection after a length text of 2 characters "}},
    // A length text still incomplete when the time-out passes, or cut by a
    // reset, is a failed read of the length, however the bytes that follow
    // it would fall: nothing of it is taken as a length.
    {"LengthPieceThenStall",
     [] { return HostScript().readRequest().send("00").pause(40).send("0").stall(); },
     512, 1, EAGAIN, 2, 512, "", 0,
     {"len=3", "recv szTmp Error", "Network error: Resource temporarily unavailable "}},
    {"LengthPieceThenReset",
     [] { return HostScript().readRequest().send("00").pause(40).send("0").pause(40).reset(); },
     512, 2, ECONNRESET, 2, 512, "", 0,
     {"len=3", "recv szTmp Error", "Network error: Connection reset by peer "}},
};
// clang-format on

LEDRO_ROW_PRINTS_ITS_NAME(AnswerCase)

class SockAnswerTest : public SockTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SockAnswerTest, ResultClassLengthAndLog)
{
    const AnswerCase& c = GetParam();
    gnTimeOut = c.timeOut;
    Result r;
    auto started = std::chrono::steady_clock::now();
    {
        ScriptedHost host({c.script()});
        r = Exchange("127.0.0.1", host.port(), kRequest, c.capacity);
        EXPECT_EQ(host.connections(), 1);
        ASSERT_EQ(host.requests().size(), 1u);
        EXPECT_EQ(host.requests()[0], kRequest);
    }
    auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(r.ret, c.ret);
    EXPECT_EQ(r.cls, c.cls);
    EXPECT_EQ(r.len, c.len);
    EXPECT_EQ(Bytes(r, 0, static_cast<int>(c.head.size())), c.head);
    EXPECT_TRUE(ZeroFrom(r, c.zeroFrom));
    EXPECT_EQ(CommonLines(), c.lines);
    // The host's stall only ends when the client closes (or after 15 s): a
    // socket left open would hold the host (and this test) that long.
    EXPECT_LT(std::chrono::duration<double>(elapsed).count(), 2 + 2 * kCallSlackSeconds)
        << "s: the socket was left open";
}

INSTANTIATE_TEST_SUITE_P(Answers, SockAnswerTest, ::testing::ValuesIn(kAnswerCases),
                         ::ledro::test::ByRowName());

// ---------------------------------------------------------------------------
// Signals: a cash register's timers interrupt every blocking call of the
// exchange; each is resumed within its deadline and the exchange succeeds.

class SockSignalTest : public SockTest, public ::testing::WithParamInterface<SignalMode> {};

TEST_P(SockSignalTest, InterruptedCallsAreResumed)
{
    gnTimeOut = 2;
    // Large enough that the send may be cut after a partial write.
    std::string request(60000, 'Q');
    ScriptedHost host({HostScript()
                           .readRequest()
                           .pause(150)
                           .send("00")
                           .pause(100)
                           .send("10")
                           .pause(100)
                           .send("00approved")
                           .close()});
    Result r;
    {
        SignalStorm storm(GetParam());
        r = Exchange("127.0.0.1", host.port(), request);
    }
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.len, 10);
    EXPECT_EQ(Bytes(r, 0, 10), "00approved");
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0], request);
    EXPECT_EQ(CommonLines(), std::vector<std::string>{"len=60000"});
}

INSTANTIATE_TEST_SUITE_P(Signals, SockSignalTest, ::testing::ValuesIn(kAllSignalModes),
                         [](const auto& info) { return std::string(SignalModeName(info.param)); });

// A connect that has to wait: the host's accept queue (backlog 0) is held
// by another client, so the first SYN is dropped and the connection only
// comes about with the SYN sent again a second later, after the host has
// taken the other client.  A signal meanwhile interrupts the connect; the
// connection must still be completed, not given up or issued again.
class SockSlowConnectTest : public SockTest, public ::testing::WithParamInterface<SignalMode> {};

TEST_P(SockSlowConnectTest, InterruptedConnectIsCompleted)
{
    gnTimeOut = 3;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addrLen = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addrLen), 0);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    std::string received;
    std::thread host([&] {
        usleep(300000);
        int first = accept(listener, nullptr, nullptr);  // the other client
        // The library, when it connects at all (at most 3 s).
        pollfd p{listener, POLLIN, 0};
        int fd = poll(&p, 1, 3000) == 1 ? accept(listener, nullptr, nullptr) : -1;
        char buf[64];
        size_t want = 2 + kRequest.size();
        while (fd >= 0 && received.size() < want) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
        const std::string answer = "0002"
                                   "00";
        if (fd >= 0) (void)!write(fd, answer.data(), answer.size());
        if (fd >= 0) close(fd);
        if (first >= 0) close(first);
    });
    Result r;
    auto started = std::chrono::steady_clock::now();
    {
        SignalStorm storm(GetParam());
        r = Exchange("127.0.0.1", ntohs(addr.sin_port), kRequest);
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    host.join();
    close(filler);

    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.len, 2);
    EXPECT_EQ(Bytes(r, 0, 2), "00");
    EXPECT_EQ(received, std::string("\0\3", 2) + kRequest);
    // Completed, not issued again: no second connection waits for accept.
    pollfd again{listener, POLLIN, 0};
    EXPECT_EQ(poll(&again, 1, 0), 0) << "the library connected a second time";
    EXPECT_LT(std::chrono::duration<double>(elapsed).count(), gnTimeOut + kCallSlackSeconds)
        << "s: the connect was not completed when the host took the connection";
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(Signals, SockSlowConnectTest,
                         ::testing::Values(SignalMode::None, SignalMode::Alarm1msNoRestart,
                                           SignalMode::Alarm1msRestart, SignalMode::Child20ms),
                         [](const auto& info) { return std::string(SignalModeName(info.param)); });

// ---------------------------------------------------------------------------
// Framing: two length bytes, high byte first, then the request as dumped.

struct FramingCase {
    size_t size;
    const char* prefix;  // 2 bytes
};

void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.size << " bytes";
}

class SockFramingTest : public SockTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(SockFramingTest, LengthBytesRequestAndDump)
{
    const FramingCase& c = GetParam();
    std::string request;
    for (size_t i = 0; i < c.size; ++i) request.push_back(static_cast<char>(i * 7 + 3));
    ScriptedHost host({HostScript::Answer("00")});
    Result r = Exchange("127.0.0.1", host.port(), request);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.len, 2);
    ASSERT_EQ(host.lengthPrefixes().size(), 1u);
    EXPECT_EQ(host.lengthPrefixes()[0], std::string(c.prefix, 2));
    EXPECT_EQ(host.requests()[0], request);
    EXPECT_EQ(CommonLines(), std::vector<std::string>{"len=" + std::to_string(c.size)});
    if (c.size <= 512) {
        EXPECT_EQ(DumpedBytes(), std::vector<std::string>{request});
    }
}

INSTANTIATE_TEST_SUITE_P(Framing, SockFramingTest,
                         ::testing::Values(FramingCase{82, "\x00\x52"},
                                           FramingCase{255, "\x00\xFF"},
                                           FramingCase{256, "\x01\x00"},
                                           FramingCase{300, "\x01\x2C"},
                                           FramingCase{65535, "\xFF\xFF"}),
                         [](const auto& info) { return std::to_string(info.param.size); });

// A length the prefix cannot carry never leaves: nothing is sent at all.
TEST_F(SockTest, RequestLengthOutsidePrefixRangeIsNotSent)
{
    ScriptedHost host(std::vector<HostScript>{});
    std::string request(65536, 'x');
    for (int len : {-1, 65536}) {
        int destLen = 512, cls = 0;
        BYTE dest[513] = {};
        int ret = Sock_SndRecv("127.0.0.1", host.port(), request.data(), len, dest, &destLen, &cls);
        EXPECT_EQ(ret, EINVAL) << len;
        EXPECT_EQ(cls, 1) << len;
        EXPECT_EQ(destLen, 512) << len;
    }
    EXPECT_EQ(host.connections(), 0);
    EXPECT_EQ(CommonLines(),
              (std::vector<std::string>{"send msg Error", "Network error: Invalid argument ",
                                        "send msg Error", "Network error: Invalid argument "}));
}

// ---------------------------------------------------------------------------
// Connecting.

TEST_F(SockTest, RefusedConnectionIsClassOne)
{
    RefusedPort refused;
    int port = refused.port();
    Result r = Exchange("127.0.0.1", port, kRequest);
    EXPECT_EQ(r.ret, ECONNREFUSED);
    EXPECT_EQ(r.cls, 1);
    EXPECT_EQ(r.len, 512);
    EXPECT_EQ(CommonLines(),
              (std::vector<std::string>{"connect Error ip:127.0.0.1 port:" + std::to_string(port),
                                        "Network error: Connection refused "}));
}

TEST_F(SockTest, AddressTextNotDottedQuadFailsAtConnect)
{
    Result r = Exchange("256.0.0.1", 8000, kRequest);
    EXPECT_NE(r.ret, 0);
    EXPECT_EQ(r.cls, 1);
    auto lines = CommonLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "connect Error ip:256.0.0.1 port:8000");
    EXPECT_EQ(lines[1].rfind("Network error: ", 0), 0u);
}

TEST_F(SockTest, OnlyLowSixteenBitsOfPortAreUsed)
{
    ScriptedHost host({HostScript::Answer("00ok")});
    Result r = Exchange("127.0.0.1", 65536 + host.port(), kRequest);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.len, 4);
    EXPECT_EQ(host.connections(), 1);
}

// ---------------------------------------------------------------------------
// The process around the library: no SIGPIPE, no inherited or leaked socket.

// A host that drops the connection while the request is on its way.  With the
// default SIGPIPE disposition a send that raised the signal would end this
// test process; the exchange must instead fail with the class of its step.
// Whether a connection reaches the signalling state (the host's close seen
// before the first send, its reset before the second) depends on
// scheduling, hence the many connections.
TEST_F(SockTest, HostResetDuringSendLeavesProcessAlive)
{
    std::string request(65535, 'R');
    std::vector<HostScript> scripts;
    for (int i = 0; i < 20; ++i) {
        scripts.push_back(HostScript().close());
        scripts.push_back(HostScript().reset());
    }
    ScriptedHost host(scripts);
    for (size_t i = 0; i < scripts.size(); ++i) {
        Result r = Exchange("127.0.0.1", host.port(), request);
        EXPECT_NE(r.ret, 0) << i;
        ASSERT_TRUE(r.cls == 1 || r.cls == 2) << i;
    }
    // Every failure names its step: class 1 the connect (on a loaded
    // machine the host's accept queue can hold a connect past the time-out)
    // or a send, class 2 a receive.
    for (const auto& line : CommonLines()) {
        EXPECT_TRUE(line.rfind("len=", 0) == 0 || line.rfind("connect Error ip:", 0) == 0 ||
                    line == "send szLen Error" || line == "send msg Error" ||
                    line == "recv szTmp Error" || line == "recv msg Error" ||
                    line.rfind("Network error: ", 0) == 0)
            << line;
    }
}

int OpenFdCount()
{
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++count;
        closedir(d);
    }
    return count;
}

// Every outcome closes the socket.
TEST_F(SockTest, NoOutcomeLeaksTheSocket)
{
    gnTimeOut = 1;
    RefusedPort refused;
    int refusedPort = refused.port();
    ScriptedHost host({HostScript::Answer("00ok"), HostScript().readRequest().close(),
                       HostScript().readRequest().send("9999").stall(),
                       HostScript().readRequest().stall(),
                       HostScript().readRequest().send("0005").close()});
    int before = OpenFdCount();
    for (int i = 0; i < 5; ++i) Exchange("127.0.0.1", host.port(), kRequest);
    Exchange("127.0.0.1", refusedPort, kRequest);
    EXPECT_EQ(OpenFdCount(), before);
    EXPECT_EQ(host.connections(), 5);
}

// The socket is close-on-exec: looked up while the exchange waits for a
// stalling host.
TEST_F(SockTest, SocketIsCloseOnExec)
{
    // The exchange waits 5 s for the answer: the look-up below comes long
    // before that.
    gnTimeOut = 5;
    ScriptedHost host({HostScript().readRequest().stall()});
    Result r;
    std::thread client([&] { r = Exchange("127.0.0.1", host.port(), kRequest); });
    for (auto until = std::chrono::steady_clock::now() + kEventBound;
         host.requests().empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(host.requests().empty()) << "the request never reached the host";

    int found = 0, cloexec = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            int fd = atoi(e->d_name);
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
            if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != host.port()) continue;
            ++found;
            if (fcntl(fd, F_GETFD) & FD_CLOEXEC) ++cloexec;
        }
        closedir(d);
    }
    client.join();
    EXPECT_EQ(found, 1);
    EXPECT_EQ(cloexec, 1);
    EXPECT_EQ(r.cls, 2);
}

// ---------------------------------------------------------------------------
// The dump mask.  Sock_Exchange, the exchange with its mask given, is
// internal to the library (hidden from the dynamic symbol table); the test
// finds it in the library's own symbol table and calls the real function.

using MaskedExchangeFn = int (*)(const char*, int, int, const char*, int, int, int, BYTE*, int*,
                                 int*);

MaskedExchangeFn FindMaskedExchange()
{
    const char* kMask = "_Z13Sock_ExchangePKciiS0_iiiPhPiS2_";
    const char* kAnchor = "_Z12Sock_SndRecvPKciS0_iPhPiS2_";
    void* lib = dlopen(LEDRO_LIB_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return nullptr;
    void* anchor = dlsym(lib, kAnchor);
    dlclose(lib);
    if (!anchor) return nullptr;

    std::string image = ReadFile(LEDRO_LIB_PATH);
    if (image.size() < sizeof(Elf32_Ehdr)) return nullptr;
    Elf32_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32)
        return nullptr;
    auto section = [&](size_t i) {
        Elf32_Shdr sh{};
        size_t off = eh.e_shoff + i * eh.e_shentsize;
        if (off + sizeof sh <= image.size()) std::memcpy(&sh, image.data() + off, sizeof sh);
        return sh;
    };
    Elf32_Addr maskValue = 0, anchorValue = 0;
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf32_Shdr symtab = section(i);
        if (symtab.sh_type != SHT_SYMTAB) continue;
        Elf32_Shdr strtab = section(symtab.sh_link);
        for (size_t off = 0; off + sizeof(Elf32_Sym) <= symtab.sh_size; off += sizeof(Elf32_Sym)) {
            if (symtab.sh_offset + off + sizeof(Elf32_Sym) > image.size()) break;
            Elf32_Sym sym;
            std::memcpy(&sym, image.data() + symtab.sh_offset + off, sizeof sym);
            if (strtab.sh_offset + sym.st_name >= image.size()) continue;
            std::string name(image.c_str() + strtab.sh_offset + sym.st_name);
            if (name == kMask) maskValue = sym.st_value;
            if (name == kAnchor) anchorValue = sym.st_value;
        }
    }
    if (!maskValue || !anchorValue) return nullptr;
    auto* base = static_cast<char*>(anchor) - anchorValue;
    return reinterpret_cast<MaskedExchangeFn>(base + maskValue);
}

class SockMaskTest : public SockTest {
  protected:
    void SetUp() override
    {
        SockTest::SetUp();
        exchange_ = FindMaskedExchange();
        if (!exchange_) GTEST_SKIP() << "library symbol table not available (stripped build)";
        // 40 bytes with a PIN-block-like run at 20..27.
        request_ = std::string(40, 'A');
        for (int i = 0; i < 8; ++i)
            request_[static_cast<size_t>(20 + i)] = static_cast<char>(0x91 + i);
    }

    std::string Masked(size_t from, size_t to) const
    {
        std::string s = request_;
        for (size_t i = from; i < to && i < s.size(); ++i) s[i] = '*';
        return s;
    }

    // One exchange of request_ with the bytes [offset, offset + len) masked.
    Result MaskedExchange(int port, int offset, int len) const
    {
        Result r;
        r.len = 512;
        r.ret = exchange_("127.0.0.1", port, gnTimeOut, request_.data(),
                          static_cast<int>(request_.size()), offset, len, r.dest.data(), &r.len,
                          &r.cls);
        return r;
    }

    MaskedExchangeFn exchange_ = nullptr;
    std::string request_;
};

TEST_F(SockMaskTest, DumpShowsFillerRequestSentUnchanged)
{
    ScriptedHost host({HostScript::Answer("00"), HostScript::Answer("00")});
    EXPECT_EQ(MaskedExchange(host.port(), 20, 8).ret, 0);
    EXPECT_EQ(Log().find("91 92 93 94"), std::string::npos);
    // The mask held for that exchange only.
    EXPECT_EQ(Exchange("127.0.0.1", host.port(), request_).ret, 0);

    EXPECT_EQ(host.requests(), (std::vector<std::string>{request_, request_}));
    auto dumps = DumpedBytes();
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(dumps[0], Masked(20, 28));
    EXPECT_EQ(dumps[1], request_);
}

// A range reaching past the request is cut at its end; one starting before
// it at its start.
TEST_F(SockMaskTest, RangeIsCutToTheRequest)
{
    ScriptedHost host({HostScript::Answer("00"), HostScript::Answer("00")});
    MaskedExchange(host.port(), 36, 100000);
    MaskedExchange(host.port(), -4, 10);
    auto dumps = DumpedBytes();
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(dumps[0], Masked(36, 40));
    EXPECT_EQ(dumps[1], Masked(0, 6));
}

// The mask of an exchange that fails before its dump is not carried over.
TEST_F(SockMaskTest, FailedExchangeClearsTheMask)
{
    RefusedPort refused;
    Result failed = MaskedExchange(refused.port(), 0, 40);
    EXPECT_EQ(failed.cls, 1);
    ScriptedHost host({HostScript::Answer("00")});
    EXPECT_EQ(Exchange("127.0.0.1", host.port(), request_).ret, 0);
    EXPECT_EQ(DumpedBytes(), std::vector<std::string>{request_});
}

}  // namespace
}  // namespace ledro::test
