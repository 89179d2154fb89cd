// Injected system-call failures, one table: the library's objects linked
// into this test, their system-call table (common/syscall.h) pointed at
// fakes that fail one chosen call, and each row run through the real entry
// (Sock_SndRecv against a scripted host on 127.0.0.1, a sign-off through
// Ledro_Handle beside the soft terminal, the profile writer on a real
// Ledro.ini, the log line writer into a real log folder).  A row
// says which call fails how, and the class, result and lines that failure
// must give; rows whose call is interrupted or cut short show the call
// resumed.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/syscall.h"
#include "ledro.h"
#include "tests/support/fs.h"
#include "tests/support/ledro_loader.h"
#include "tests/support/scripted_host.h"
#include "tests/support/softterm.h"

namespace ledro::test {
namespace {

enum class Call { Socket, Setsockopt, Connect, Send, Recv, Poll, Open, Write, Fsync, Rename };

// Which calls of a kind a fault counts: all, or only those of the message
// body: a send from the request's own bytes (not the 2-byte length), a
// receive of more bytes than the 4-character length text (the answer).
enum class On { Any, Body };

// The nth call of a kind (counted once the fault before it has fired)
// fails with -1 and err when ret is -1.  With ret 0 or more it is cut
// short instead: a send or write passes at most ret bytes on, a receive or
// poll returns ret (0: the host closed, the wait timed out) untouched.
struct Fault {
    Call call;
    int nth;
    long ret;
    int err;
    On on = On::Any;
};

enum class Via { Exchange, Operation, Profile, Log };

struct SeamRow {
    const char* name;
    Via via;
    std::vector<Fault> faults;
    int result;  // the call's result
    int cls;     // exchange: *rtnError (0: left as it was)
    int len;     // exchange: *destLen afterwards (512 in)
    // Exchange, operation: the host link's log lines ("{port}" stands for
    // the host's port); profile: the lines printed; log: the lines in the
    // day's file.
    std::vector<std::string> lines;
    bool rewritten = false;  // profile: the file holds the new value
};

void PrintTo(const SeamRow& row, std::ostream* os)
{
    *os << row.name;
}

// ---------------------------------------------------------------------------
// The fakes: the faults of the row being run, the saved system functions.

LedroSyscalls gReal;
std::vector<Fault> gFaults;
size_t gNext = 0;
int gSeen = 0;
const void* gRequest = nullptr;
constexpr size_t kLengthTextChars = 4;
int gSocketFd = -1;
ino_t gSocketIno = 0;

bool IsBody(Call call, const void* pBuf, size_t nLen)
{
    return call == Call::Send ? pBuf == gRequest : nLen > kLengthTextChars;
}

const Fault* Take(Call call, const void* pBuf = nullptr, size_t nLen = 0)
{
    if (gNext >= gFaults.size()) return nullptr;
    const Fault& f = gFaults[gNext];
    if (f.call != call) return nullptr;
    if (f.on == On::Body && !IsBody(call, pBuf, nLen)) return nullptr;
    if (++gSeen < f.nth) return nullptr;
    ++gNext;
    gSeen = 0;
    return &f;
}

int Fail(const Fault* f)
{
    errno = f->err;
    return -1;
}

int FakeSocket(int nDomain, int nType, int nProtocol)
{
    if (const Fault* f = Take(Call::Socket)) return Fail(f);
    gSocketFd = gReal.pSocket(nDomain, nType, nProtocol);
    struct stat st {};
    if (gSocketFd >= 0 && fstat(gSocketFd, &st) == 0) gSocketIno = st.st_ino;
    return gSocketFd;
}

int FakeSetsockopt(int nSock, int nLevel, int nName, const void* pValue, socklen_t nLen)
{
    if (const Fault* f = Take(Call::Setsockopt)) return Fail(f);
    return gReal.pSetsockopt(nSock, nLevel, nName, pValue, nLen);
}

int FakeConnect(int nSock, const struct sockaddr* pAddr, socklen_t nLen)
{
    if (const Fault* f = Take(Call::Connect)) return Fail(f);
    return gReal.pConnect(nSock, pAddr, nLen);
}

ssize_t FakeSend(int nSock, const void* pData, size_t nLen, int nFlags)
{
    if (const Fault* f = Take(Call::Send, pData, nLen)) {
        if (f->ret < 0) return Fail(f);
        nLen = std::min(nLen, static_cast<size_t>(f->ret));
    }
    return gReal.pSend(nSock, pData, nLen, nFlags);
}

ssize_t FakeRecv(int nSock, void* pBuf, size_t nLen, int nFlags)
{
    if (const Fault* f = Take(Call::Recv, pBuf, nLen)) return f->ret < 0 ? Fail(f) : f->ret;
    return gReal.pRecv(nSock, pBuf, nLen, nFlags);
}

int FakePoll(struct pollfd* pFds, nfds_t nCount, int nTimeOutMs)
{
    if (const Fault* f = Take(Call::Poll)) return f->ret < 0 ? Fail(f) : static_cast<int>(f->ret);
    return gReal.pPoll(pFds, nCount, nTimeOutMs);
}

int FakeOpen(const char* pszPath, int nFlags, ...)
{
    mode_t nMode = 0;
    if (nFlags & O_CREAT) {
        va_list ap;
        va_start(ap, nFlags);
        nMode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (const Fault* f = Take(Call::Open)) return Fail(f);
    return gReal.pOpen(pszPath, nFlags, nMode);
}

ssize_t FakeWrite(int nFd, const void* pData, size_t nLen)
{
    if (const Fault* f = Take(Call::Write)) {
        if (f->ret < 0) return Fail(f);
        nLen = std::min(nLen, static_cast<size_t>(f->ret));
    }
    return gReal.pWrite(nFd, pData, nLen);
}

int FakeFsync(int nFd)
{
    if (const Fault* f = Take(Call::Fsync)) return Fail(f);
    return gReal.pFsync(nFd);
}

int FakeRename(const char* pszFrom, const char* pszTo)
{
    if (const Fault* f = Take(Call::Rename)) return Fail(f);
    return gReal.pRename(pszFrom, pszTo);
}

// ---------------------------------------------------------------------------
// The table.

const char kOldProfile[] = "[LEDRO]\nBatSeq=41\n";
const char kNewProfile[] = "[LEDRO]\nBatSeq=42\n";
const char kRequest[] = "REQ";

// clang-format off
const std::vector<SeamRow> kRows = {
    // The exchange: every failed step, its class, result and lines.
    {"Exchange_Socket", Via::Exchange, {{Call::Socket, 1, -1, EMFILE}}, EMFILE, 1, 512,
     {"socket Error", "Network error: Too many open files "}},
    {"Exchange_SendTimeOutOption", Via::Exchange, {{Call::Setsockopt, 1, -1, ENOBUFS}}, ENOBUFS, 1,
     512, {"setsockopt Error", "Network error: No buffer space available "}},
    {"Exchange_ReceiveTimeOutOption", Via::Exchange, {{Call::Setsockopt, 2, -1, ENOBUFS}}, ENOBUFS,
     1, 512, {"setsockopt Error", "Network error: No buffer space available "}},
    {"Exchange_Connect", Via::Exchange, {{Call::Connect, 1, -1, ENETUNREACH}}, ENETUNREACH, 1, 512,
     {"connect Error ip:127.0.0.1 port:{port}", "Network error: Network is unreachable "}},
    {"Exchange_ConnectWait", Via::Exchange,
     {{Call::Connect, 1, -1, EINTR}, {Call::Poll, 1, -1, ENOMEM}}, ENOMEM, 1, 512,
     {"connect Error ip:127.0.0.1 port:{port}", "Network error: Cannot allocate memory "}},
    {"Exchange_SendLength", Via::Exchange, {{Call::Send, 1, -1, EPIPE}}, EPIPE, 1, 512,
     {"send szLen Error", "Network error: Broken pipe "}},
    {"Exchange_SendRequest", Via::Exchange, {{Call::Send, 1, -1, ECONNRESET, On::Body}},
     ECONNRESET, 1, 512, {"send msg Error", "Network error: Connection reset by peer "}},
    {"Exchange_SendWait", Via::Exchange,
     {{Call::Send, 1, -1, EAGAIN, On::Body}, {Call::Poll, 1, -1, ENOMEM}}, ENOMEM, 1, 512,
     {"send msg Error", "Network error: Cannot allocate memory "}},
    {"Exchange_ReceiveLength", Via::Exchange, {{Call::Recv, 1, -1, ECONNRESET}}, ECONNRESET, 2,
     512, {"len=3", "recv szTmp Error", "Network error: Connection reset by peer "}},
    {"Exchange_ReceiveLengthClosed", Via::Exchange, {{Call::Recv, 1, 0, 0}}, 1, 2, 512,
     {"len=3", "recv szTmp Error", "Network error: the host closed the connection before the length text "}},
    {"Exchange_ReceiveAnswer", Via::Exchange, {{Call::Recv, 1, -1, ECONNRESET, On::Body}},
     ECONNRESET, 2, -1, {"len=3", "recv msg Error", "Network error: Connection reset by peer "}},
    {"Exchange_ReceiveAnswerClosed", Via::Exchange, {{Call::Recv, 1, 0, 0, On::Body}}, 1, 2, 0,
     {"len=3", "recv msg Error", "Network error: the host closed the connection after 0 of 2 answer bytes "}},
    {"Exchange_AnswerWait", Via::Exchange,
     {{Call::Recv, 1, -1, EAGAIN, On::Body}, {Call::Poll, 1, -1, ENOMEM}}, ENOMEM, 2, -1,
     {"len=3", "recv msg Error", "Network error: Cannot allocate memory "}},
    {"Exchange_AnswerWaitTimedOut", Via::Exchange,
     {{Call::Recv, 1, -1, EAGAIN, On::Body}, {Call::Poll, 1, 0, 0}}, EAGAIN, 2, -1,
     {"len=3", "recv msg Error", "Network error: Resource temporarily unavailable "}},
    // The exchange resumes an interrupted or short call.
    {"Exchange_SendLengthInterrupted", Via::Exchange, {{Call::Send, 1, -1, EINTR}}, 0, 0, 2,
     {"len=3"}},
    {"Exchange_SendRequestShort", Via::Exchange, {{Call::Send, 1, 1, 0, On::Body}}, 0, 0, 2,
     {"len=3"}},
    {"Exchange_ReceiveLengthInterrupted", Via::Exchange, {{Call::Recv, 1, -1, EINTR}}, 0, 0, 2,
     {"len=3"}},

    // A sign-off through the entry: a request that did not get out is a
    // network error, an answer that did not come one of the answer.
    {"SignOff_Socket", Via::Operation, {{Call::Socket, 1, -1, EMFILE}}, ERROR_NETWORK_ERROR, 0, 0,
     {"socket Error", "Network error: Too many open files "}},
    {"SignOff_ReceiveAnswer", Via::Operation, {{Call::Recv, 1, -1, ECONNRESET, On::Body}},
     ERROR_REPS_REVERROR, 0, 0,
     {"len=52", "recv msg Error", "Network error: Connection reset by peer "}},

    // The profile writer: a failed step leaves the file whole and no
    // temporary file; only a file that cannot be opened is told.
    {"Profile_Open", Via::Profile, {{Call::Open, 1, -1, EACCES}}, -1, 0, 0, {"Open INI fail!"}},
    {"Profile_Write", Via::Profile, {{Call::Write, 1, -1, ENOSPC}}, -1, 0, 0, {}},
    {"Profile_Fsync", Via::Profile, {{Call::Fsync, 1, -1, EIO}}, -1, 0, 0, {}},
    {"Profile_Rename", Via::Profile, {{Call::Rename, 1, -1, EXDEV}}, -1, 0, 0, {}},
    {"Profile_WriteShort", Via::Profile, {{Call::Write, 1, 3, 0}}, 0, 0, 0, {}, true},
    {"Profile_WriteInterrupted", Via::Profile, {{Call::Write, 1, -1, EINTR}}, 0, 0, 0, {}, true},
    {"Profile_FsyncInterrupted", Via::Profile, {{Call::Fsync, 1, -1, EINTR}}, 0, 0, 0, {}, true},
    {"Profile_RenameInterrupted", Via::Profile, {{Call::Rename, 1, -1, EINTR}}, 0, 0, 0, {},
     true},

    // The log line writer: a file it cannot open gives errno + 40000, a
    // write that fails writes nothing more of the line and is not told.
    {"Log_Open", Via::Log, {{Call::Open, 1, -1, EACCES}}, 40000 + EACCES, 0, 0, {}},
    {"Log_Write", Via::Log, {{Call::Write, 1, -1, ENOSPC}}, 0, 0, 0, {}},
    {"Log_WriteShort", Via::Log, {{Call::Write, 1, 10, 0}}, 0, 0, 0, {"one line of the log"}},
    {"Log_WriteInterrupted", Via::Log, {{Call::Write, 1, -1, EINTR}}, 0, 0, 0,
     {"one line of the log"}},
};
// clang-format on

std::string WithPort(std::string line, int port)
{
    auto at = line.find("{port}");
    if (at != std::string::npos) line.replace(at, 6, std::to_string(port));
    return line;
}

// The messages of one unit's records in a log text, in order: line records
// "[time][ticks][unit][line]text" and the first lines of dump records
// "[time][unit][line]len=N".
std::vector<std::string> UnitLines(const std::string& text, const std::string& unit)
{
    const std::regex line(R"(^\[[^\]]*\](?:\[-?\d+\])?\[)" + unit + R"(\]\[\d+\](.*)$)");
    std::vector<std::string> out;
    for (const auto& l : SplitLines(text)) {
        std::smatch m;
        if (std::regex_match(l, m, line)) out.push_back(m[1]);
    }
    return out;
}

class SyscallSeams : public ::testing::TestWithParam<SeamRow> {
  protected:
    void SetUp() override
    {
        gReal = gstSyscall;
        gstSyscall = {FakeSocket, FakeSetsockopt, FakeConnect, FakeSend,  FakeRecv,
                      FakePoll,   FakeOpen,       FakeWrite,   FakeFsync, FakeRename};
        std::snprintf(gsLogFile, sizeof gsLogFile, "%s", "LedroDll.log.");
        gnTimeOut = 2;
        gSocketFd = -1;
    }

    void TearDown() override
    {
        gstSyscall = gReal;
        gFaults.clear();
    }

    // Arms the row's faults: from here on they fire.
    static void Arm(const SeamRow& row)
    {
        gFaults = row.faults;
        gNext = 0;
        gSeen = 0;
    }

    std::string Log() const { return DayLogs(dir_.path()); }

    TempDir dir_;
    ScopedEnv logPath_{"LOG_FILE_PATH", dir_.path()};
};

// The library's socket of the last exchange is closed (its descriptor
// number is free or names another file).
bool SocketClosed()
{
    struct stat st {};
    if (gSocketFd < 0) return true;
    if (fstat(gSocketFd, &st) != 0) return errno == EBADF;
    return st.st_ino != gSocketIno;
}

TEST_P(SyscallSeams, GivesItsResult)
{
    const SeamRow& row = GetParam();
    switch (row.via) {
    case Via::Exchange: {
        ScriptedHost host({HostScript::Answer("00")});
        std::vector<unsigned char> dest(513, 0);
        int len = 512;
        int cls = 0;
        gRequest = kRequest;
        Arm(row);
        int ret = Sock_SndRecv("127.0.0.1", host.port(), kRequest, 3, dest.data(), &len, &cls);
        EXPECT_EQ(gNext, row.faults.size()) << "a fault did not fire";
        EXPECT_EQ(ret, row.result);
        EXPECT_EQ(cls, row.cls);
        EXPECT_EQ(len, row.len);
        std::vector<std::string> want;
        for (const auto& l : row.lines) want.push_back(WithPort(l, host.port()));
        EXPECT_EQ(UnitLines(Log(), "commonfunc"), want);
        EXPECT_TRUE(SocketClosed());
        if (row.result == 0) EXPECT_EQ(std::string(dest.begin(), dest.begin() + 2), "00");
        break;
    }
    case Via::Operation: {
        ScriptedHost host({HostScript::Answer("00")});
        ScopedEnv termDir("LEDRO_TERM_DIR", dir_.path());
        SoftTerm term(dir_.path());
        term.setRecord("12345678", "000123", "000045");
        LedroIni ini;
        ini.svrPort = host.port();
        ini.write();
        std::string dest(512, '\x5A');
        Arm(row);
        int ret = Ledro_Handle(LEDRO_OP_SIGN_OFF, dest.data(), 0, nullptr);
        EXPECT_EQ(gNext, row.faults.size()) << "a fault did not fire";
        EXPECT_EQ(ret, row.result);
        EXPECT_EQ(UnitLines(Log(), "commonfunc"), row.lines);
        EXPECT_TRUE(SocketClosed());
        break;
    }
    case Via::Profile: {
        std::string path = dir_.file("Ledro.ini");
        WriteFile(path, kOldProfile);
        ::testing::internal::CaptureStdout();
        Arm(row);
        int ret = WritePrivateProfileString("LEDRO", "BatSeq", const_cast<char*>("42"),
                                            const_cast<char*>(path.c_str()));
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(gNext, row.faults.size()) << "a fault did not fire";
        EXPECT_EQ(ret, row.result);
        EXPECT_EQ(SplitLines(printed), row.lines);
        EXPECT_EQ(ReadFile(path), row.rewritten ? kNewProfile : kOldProfile);
        EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"Ledro.ini"});
        break;
    }
    case Via::Log: {
        Arm(row);
        int ret = JxLog(gsLogFile, 2, "seam", 7, "%s", "one line of the log");
        EXPECT_EQ(gNext, row.faults.size()) << "a fault did not fire";
        EXPECT_EQ(ret, row.result);
        EXPECT_EQ(UnitLines(Log(), "seam"), row.lines);
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Injected, SyscallSeams, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SeamRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ledro::test
