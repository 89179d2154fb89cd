// Injected system-call failures, two tables: the library's objects linked
// into this test, the calls of their system-call table (common/syscall.h)
// set by name to fakes that fail one chosen call, and each row run through
// the real entry.  The first table: Sock_SndRecv against a scripted host on
// 127.0.0.1, a sign-off through Ledro_Handle beside the soft terminal, the
// profile writer on a real Ledro.ini, the log line writer into a real log
// folder; a row says which call fails how, and the class, result and lines
// that failure must give; rows whose call is interrupted or cut short show
// the call resumed.  The second: a purchase with the journal on against
// ledro-hostsim, each journal and socket call failing in turn, checked
// against the host's books (see JournalSeams below).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <utility>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/syscall.h"
#include "txn/journal.h"
#include "ledro.h"
#include "tests/integration/agreement_rule.h"
#include "tests/integration/txn_env.h"
#include "tests/support/fs.h"
#include "tests/support/host_books.h"
#include "tests/support/hostsim_process.h"
#include "tests/support/ledro_loader.h"
#include "tests/support/scripted_host.h"
#include "tests/support/softterm.h"

namespace ledro::test {
namespace {

enum class Call {
    Socket,
    Setsockopt,
    Getsockopt,
    Connect,
    Send,
    Recv,
    Poll,
    Open,
    Close,
    Write,
    Pread,
    Pwrite,
    Fstat,
    Fsync,
    Fallocate,
    Fcntl,
    Rename,
    ClockGettime
};

// Which calls of a kind a fault counts: all; only those of the message
// body (a send from the request's own bytes, not the 2-byte length; a
// receive of more bytes than the 4-character length text: the answer); only
// those on the journal (its name, its descriptor); or only the closing of
// the exchange's socket.
enum class On { Any, Body, Journal, Socket };

// The nth call of a kind (counted once the fault before it has fired)
// fails with -1 and err when ret is -1 (posix_fallocate: returns err).
// With ret 0 or more it is cut short instead: a send, write or pwrite
// passes at most ret bytes on, a receive or poll returns ret (0: the host
// closed, the wait timed out) untouched, getsockopt reports err as the
// socket's pending error.  With times 0 every later call of the kind fails
// too (a disk that has gone bad).  A close and an interrupted connect are
// made for real first: the descriptor is gone, the connection goes on, as
// the kernel does.  A late call (lateMs > 0) is the call made as it is,
// lateMs of the monotonic clock after it began: a receive that waits that
// long, a wait whose bytes come that late (or, when that is past the
// wait's time-out, a wait that times out); the clock is then a scripted
// one that only a late call moves.
struct Fault {
    Call call;
    int nth;
    long ret;
    int err;
    On on = On::Any;
    int times = 1;
    int lateMs = 0;
};

Fault Late(Call call, int lateMs, On on = On::Any)
{
    return {call, 1, 0, 0, on, 1, lateMs};
}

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
    bool rewritten = false;     // profile: the file holds the new value
    const char* answer = "00";  // exchange: the host's answer
};

void PrintTo(const SeamRow& row, std::ostream* os)
{
    *os << row.name;
}

// ---------------------------------------------------------------------------
// The fakes: the faults of the row being run.  Each passes the call on to
// the system's function unless a fault takes it.

std::vector<Fault> gFaults;
size_t gNext = 0;
int gSeen = 0;
bool gSticky = false;  // the last fault fails every later call of its kind
const void* gRequest = nullptr;
constexpr size_t kLengthTextChars = 4;
constexpr size_t kSocketClose = 1;  // the length a close of the socket is counted with
int gSocketFd = -1;
ino_t gSocketIno = 0;
const char kJournalName[] = "ledro.journal";
// The scripted monotonic clock of rows with late calls: this many
// milliseconds past its start (gScripted: such a row runs).
bool gScripted = false;
long long gClockMs = 0;
constexpr long long kClockStartMs = 1000000;
constexpr int kRealWaitMs = 30000;  // a late wait's bound for the real bytes
int gJournalFd = -1;

bool OnJournal(int nFd)
{
    return nFd >= 0 && nFd == gJournalFd;
}

bool Counts(const Fault& f, const void* pBuf, size_t nLen, bool bJournal)
{
    switch (f.on) {
    case On::Any: return true;
    case On::Body: return f.call == Call::Send ? pBuf == gRequest : nLen > kLengthTextChars;
    case On::Journal: return bJournal;
    case On::Socket: return f.call == Call::Close && nLen == kSocketClose;
    }
    return false;
}

// The fault that takes this call, if any (bJournal: a call on the journal).
const Fault* Take(Call call, const void* pBuf = nullptr, size_t nLen = 0, bool bJournal = false)
{
    if (gSticky) {
        const Fault& f = gFaults.back();
        return f.call == call && Counts(f, pBuf, nLen, bJournal) ? &f : nullptr;
    }
    if (gNext >= gFaults.size()) return nullptr;
    const Fault& f = gFaults[gNext];
    if (f.call != call || !Counts(f, pBuf, nLen, bJournal)) return nullptr;
    if (++gSeen < f.nth) return nullptr;
    ++gNext;
    gSeen = 0;
    gSticky = f.times == 0 && gNext == gFaults.size();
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
    gSocketFd = ::socket(nDomain, nType, nProtocol);
    struct stat st {};
    if (gSocketFd >= 0 && ::fstat(gSocketFd, &st) == 0) gSocketIno = st.st_ino;
    return gSocketFd;
}

int FakeSetsockopt(int nSock, int nLevel, int nName, const void* pValue, socklen_t nLen)
{
    if (const Fault* f = Take(Call::Setsockopt)) return Fail(f);
    return ::setsockopt(nSock, nLevel, nName, pValue, nLen);
}

int FakeGetsockopt(int nSock, int nLevel, int nName, void* pValue, socklen_t* pnLen)
{
    if (const Fault* f = Take(Call::Getsockopt)) {
        if (f->ret < 0) return Fail(f);
        std::memcpy(pValue, &f->err, sizeof f->err);
        *pnLen = sizeof f->err;
        return 0;
    }
    return ::getsockopt(nSock, nLevel, nName, pValue, pnLen);
}

int FakeConnect(int nSock, const struct sockaddr* pAddr, socklen_t nLen)
{
    if (const Fault* f = Take(Call::Connect)) {
        if (f->err == EINTR) (void)::connect(nSock, pAddr, nLen);
        return Fail(f);
    }
    return ::connect(nSock, pAddr, nLen);
}

ssize_t FakeSend(int nSock, const void* pData, size_t nLen, int nFlags)
{
    if (const Fault* f = Take(Call::Send, pData, nLen)) {
        if (f->ret < 0) return Fail(f);
        nLen = std::min(nLen, static_cast<size_t>(f->ret));
    }
    return ::send(nSock, pData, nLen, nFlags);
}

ssize_t FakeRecv(int nSock, void* pBuf, size_t nLen, int nFlags)
{
    if (const Fault* f = Take(Call::Recv, pBuf, nLen)) {
        if (f->lateMs == 0) return f->ret < 0 ? Fail(f) : f->ret;
        gClockMs += f->lateMs;
    }
    return ::recv(nSock, pBuf, nLen, nFlags);
}

int FakePoll(struct pollfd* pFds, nfds_t nCount, int nTimeOutMs)
{
    if (const Fault* f = Take(Call::Poll)) {
        if (f->lateMs == 0) return f->ret < 0 ? Fail(f) : static_cast<int>(f->ret);
        if (nTimeOutMs >= 0 && f->lateMs >= nTimeOutMs) {
            gClockMs += nTimeOutMs;
            return 0;
        }
        gClockMs += f->lateMs;
        return ::poll(pFds, nCount, kRealWaitMs);
    }
    return ::poll(pFds, nCount, nTimeOutMs);
}

int FakeClockGettime(clockid_t nClock, struct timespec* pNow)
{
    if (!gScripted || nClock != CLOCK_MONOTONIC) return ::clock_gettime(nClock, pNow);
    const long long ms = kClockStartMs + gClockMs;
    pNow->tv_sec = static_cast<time_t>(ms / 1000);
    pNow->tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return 0;
}

bool IsJournal(const char* pszPath)
{
    const char* pSlash = std::strrchr(pszPath, '/');
    return std::strcmp(pSlash != nullptr ? pSlash + 1 : pszPath, kJournalName) == 0;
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
    const bool bJournal = IsJournal(pszPath);
    if (const Fault* f = Take(Call::Open, nullptr, 0, bJournal)) return Fail(f);
    int fd = ::open(pszPath, nFlags, nMode);
    if (bJournal && fd >= 0) gJournalFd = fd;
    return fd;
}

int FakeClose(int nFd)
{
    const Fault* f =
        Take(Call::Close, nullptr, nFd == gSocketFd ? kSocketClose : 0, OnJournal(nFd));
    if (nFd == gJournalFd) gJournalFd = -1;
    int nRet = ::close(nFd);
    return f != nullptr ? Fail(f) : nRet;
}

ssize_t FakeWrite(int nFd, const void* pData, size_t nLen)
{
    if (const Fault* f = Take(Call::Write, nullptr, 0, OnJournal(nFd))) {
        if (f->ret < 0) return Fail(f);
        nLen = std::min(nLen, static_cast<size_t>(f->ret));
    }
    return ::write(nFd, pData, nLen);
}

ssize_t FakePread(int nFd, void* pBuf, size_t nLen, off_t nAt)
{
    if (const Fault* f = Take(Call::Pread, nullptr, 0, OnJournal(nFd))) return Fail(f);
    return ::pread(nFd, pBuf, nLen, nAt);
}

ssize_t FakePwrite(int nFd, const void* pData, size_t nLen, off_t nAt)
{
    if (const Fault* f = Take(Call::Pwrite, nullptr, 0, OnJournal(nFd))) {
        if (f->ret < 0) return Fail(f);
        nLen = std::min(nLen, static_cast<size_t>(f->ret));
    }
    return ::pwrite(nFd, pData, nLen, nAt);
}

int FakeFstat(int nFd, struct stat* pSt)
{
    if (const Fault* f = Take(Call::Fstat, nullptr, 0, OnJournal(nFd))) return Fail(f);
    return ::fstat(nFd, pSt);
}

int FakeFsync(int nFd)
{
    if (const Fault* f = Take(Call::Fsync, nullptr, 0, OnJournal(nFd))) return Fail(f);
    return ::fsync(nFd);
}

int FakeFallocate(int nFd, off_t nAt, off_t nLen)
{
    if (const Fault* f = Take(Call::Fallocate, nullptr, 0, OnJournal(nFd))) return f->err;
    return ::posix_fallocate(nFd, nAt, nLen);
}

// Only the lock commands are counted: a log file's flags are not a fault
// of the journal.
int FakeFcntl(int nFd, int nCmd, ...)
{
    va_list ap;
    va_start(ap, nCmd);
    if (nCmd == F_GETFL || nCmd == F_GETFD) {
        va_end(ap);
        return ::fcntl(nFd, nCmd);
    }
    if (nCmd != F_OFD_SETLK && nCmd != F_OFD_SETLKW && nCmd != F_SETLK && nCmd != F_SETLKW &&
        nCmd != F_OFD_GETLK && nCmd != F_GETLK) {
        int nArg = va_arg(ap, int);
        va_end(ap);
        return ::fcntl(nFd, nCmd, nArg);
    }
    struct flock* pLock = va_arg(ap, struct flock*);
    va_end(ap);
    if (const Fault* f = Take(Call::Fcntl, nullptr, 0, OnJournal(nFd))) return Fail(f);
    return ::fcntl(nFd, nCmd, pLock);
}

int FakeRename(const char* pszFrom, const char* pszTo)
{
    if (const Fault* f = Take(Call::Rename)) return Fail(f);
    return ::rename(pszFrom, pszTo);
}

// Every fake in the library's table, by the call's name.
void InstallFakes()
{
    const std::pair<const char*, LedroSysFn> fakes[] = {
        {"socket", reinterpret_cast<LedroSysFn>(FakeSocket)},
        {"setsockopt", reinterpret_cast<LedroSysFn>(FakeSetsockopt)},
        {"getsockopt", reinterpret_cast<LedroSysFn>(FakeGetsockopt)},
        {"connect", reinterpret_cast<LedroSysFn>(FakeConnect)},
        {"send", reinterpret_cast<LedroSysFn>(FakeSend)},
        {"recv", reinterpret_cast<LedroSysFn>(FakeRecv)},
        {"poll", reinterpret_cast<LedroSysFn>(FakePoll)},
        {"open", reinterpret_cast<LedroSysFn>(FakeOpen)},
        {"close", reinterpret_cast<LedroSysFn>(FakeClose)},
        {"write", reinterpret_cast<LedroSysFn>(FakeWrite)},
        {"pread", reinterpret_cast<LedroSysFn>(FakePread)},
        {"pwrite", reinterpret_cast<LedroSysFn>(FakePwrite)},
        {"fstat", reinterpret_cast<LedroSysFn>(FakeFstat)},
        {"fsync", reinterpret_cast<LedroSysFn>(FakeFsync)},
        {"posix_fallocate", reinterpret_cast<LedroSysFn>(FakeFallocate)},
        {"fcntl", reinterpret_cast<LedroSysFn>(FakeFcntl)},
        {"rename", reinterpret_cast<LedroSysFn>(FakeRename)},
        {"clock_gettime", reinterpret_cast<LedroSysFn>(FakeClockGettime)},
    };
    for (const auto& [name, fn] : fakes) ASSERT_TRUE(Ledro_SysSet(name, fn)) << name;
    // A name the table has not is refused, the table unchanged.
    ASSERT_FALSE(Ledro_SysSet("pwrite64", reinterpret_cast<LedroSysFn>(FakePwrite)));
}

// Arms a row's faults: from here on they fire.
void Arm(const std::vector<Fault>& faults)
{
    gFaults = faults;
    gNext = 0;
    gSeen = 0;
    gSticky = false;
    gClockMs = 0;
    gScripted =
        std::any_of(faults.begin(), faults.end(), [](const Fault& f) { return f.lateMs > 0; });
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
    {"Exchange_ConnectStatus", Via::Exchange,
     {{Call::Connect, 1, -1, EINTR}, {Call::Getsockopt, 1, -1, ENOBUFS}}, ENOBUFS, 1, 512,
     {"connect Error ip:127.0.0.1 port:{port}", "Network error: No buffer space available "}},
    {"Exchange_ConnectPendingRefused", Via::Exchange,
     {{Call::Connect, 1, -1, EINTR}, {Call::Getsockopt, 1, 0, ECONNREFUSED}}, ECONNREFUSED, 1,
     512, {"connect Error ip:127.0.0.1 port:{port}", "Network error: Connection refused "}},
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
    // Each read has the time-out from its own start (TimeOut 2): a length
    // text 1.4 s late and the answer 1 s after it are both taken (together
    // 0.4 s past one deadline); an answer 2 s late is none.  The clock is
    // the scripted one: no row waits.
    {"Exchange_LateLengthLateAnswer", Via::Exchange,
     {Late(Call::Recv, 1400), {Call::Recv, 1, -1, EAGAIN, On::Body}, Late(Call::Poll, 1000)},
     0, 0, 10, {"len=3"}, false, "00approved"},
    {"Exchange_AnswerPastItsTimeOut", Via::Exchange,
     {Late(Call::Recv, 1400), {Call::Recv, 1, -1, EAGAIN, On::Body}, Late(Call::Poll, 2000)},
     EAGAIN, 2, -1, {"len=3", "recv msg Error", "Network error: Resource temporarily unavailable "}},
    // The exchange resumes an interrupted or short call.
    {"Exchange_SendLengthInterrupted", Via::Exchange, {{Call::Send, 1, -1, EINTR}}, 0, 0, 2,
     {"len=3"}},
    {"Exchange_SendRequestShort", Via::Exchange, {{Call::Send, 1, 1, 0, On::Body}}, 0, 0, 2,
     {"len=3"}},
    {"Exchange_ReceiveLengthInterrupted", Via::Exchange, {{Call::Recv, 1, -1, EINTR}}, 0, 0, 2,
     {"len=3"}},
    {"Exchange_ConnectInterrupted", Via::Exchange, {{Call::Connect, 1, -1, EINTR}}, 0, 0, 2,
     {"len=3"}},
    // A socket whose close fails is gone all the same: the answer stands.
    {"Exchange_Close", Via::Exchange, {{Call::Close, 1, -1, EIO, On::Socket}}, 0, 0, 2,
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
        InstallFakes();
        std::snprintf(gsLogFile, sizeof gsLogFile, "%s", "LedroDll.log.");
        gnTimeOut = 2;
        gSocketFd = -1;
    }

    void TearDown() override
    {
        Ledro_SysRestore();
        gFaults.clear();
    }

    static void Arm(const SeamRow& row) { ::ledro::test::Arm(row.faults); }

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
        ScriptedHost host({HostScript::Answer(row.answer)});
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
        if (row.result == 0) {
            const std::string answer = row.answer;
            EXPECT_EQ(std::string(dest.begin(), dest.begin() + answer.size()), answer);
            EXPECT_TRUE(std::all_of(dest.begin() + answer.size(), dest.end(),
                                    [](unsigned char c) { return c == 0; }));
        }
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

// ---------------------------------------------------------------------------
// The journal ([RECOVERY] Journal=FILE) under a failing disk or network: a
// purchase through the entry against ledro-hostsim, the row's faults armed
// for the purchase only, then a balance inquiry with nothing failing (the
// call that finishes what the journal holds).  What a row holds is what
// the register and the host see: the purchase's result, the money the
// host's books hold after it and after the next call, and whether the
// journal still holds a reversal in between.  A journal that cannot hold
// the reversal stops the purchase before its request leaves; a purchase
// whose outcome is unknown is reversed, now or by the next call.

constexpr long kAmount = 1234;

struct JournalRow {
    const char* name;
    bool fresh;  // the purchase makes the journal (else an earlier call made it)
    std::vector<Fault> faults;
    int result;             // the purchase's result
    int sent;               // requests the purchase sent (their dumps in the log)
    bool charged;           // the host's books hold the purchase after it
    bool pending;           // the journal holds its reversal after it
    bool chargedAfterNext;  // ... and after the next call
    // The next call's own faults (its replay of what the journal holds), and
    // whether the journal still holds the reversal after it; a third call,
    // with nothing failing, then finishes what is left.
    std::vector<Fault> nextFaults = {};
    bool pendingAfterNext = false;
    // A fault of the library this row shows: the row is skipped with it.
    const char* knownFault = nullptr;
    // A text the purchase's log lines must hold (nullptr: none asked).
    const char* logged = nullptr;
};

void PrintTo(const JournalRow& row, std::ostream* os)
{
    *os << row.name;
}

// The open descriptors of this process.
int OpenDescriptors()
{
    return static_cast<int>(DirNames("/proc/self/fd").size());
}

class JournalSeams : public ::testing::TestWithParam<JournalRow> {
  protected:
    void SetUp() override
    {
        using namespace ::ledro::test::txn;
        env_.term().unset("call_log");
        env_.term().set("master_key", kAgreementMasterKey);
        env_.term().setKeys(StoredKey(PinKey()), StoredKey(MacKey()));
        WriteFile(env_.dir() + "/hostsim.state", HostState());
        HostSimProcess::Options options;
        options.masterKey = kAgreementMasterKey;
        options.stateFile = env_.dir() + "/hostsim.state";
        sim_ = std::make_unique<HostSimProcess>(options);
        env_.ini.svrPort = sim_->port();
        env_.ini.batSeq = 45;
        WriteFile(env_.dir() + "/Ledro.ini", env_.ini.text() + "[RECOVERY]\nJournal=" + env_.dir() +
                                                 "/" + kJournalName + "\n");
        std::snprintf(gsLogFile, sizeof gsLogFile, "%s", "LedroDll.log.");
        gJournalFd = -1;
        InstallFakes();
    }

    void TearDown() override
    {
        Ledro_SysRestore();
        gFaults.clear();
    }

    int call(long op, long amt = 0)
    {
        std::string dest(512, '\0');
        return Ledro_Handle(op, dest.data(), amt, nullptr);
    }
    // Requests sent: the dumps the exchange logs after each send.
    int sent() const
    {
        const std::string log = env_.log();
        int n = 0;
        for (size_t at = log.find("]len="); at != std::string::npos; at = log.find("]len=", at + 1))
            ++n;
        return n;
    }
    long long balance() { return QueryHostBooks(sim_->port()).publicBalance(txn::kCardNo); }
    JournalLane lane() const
    {
        JournalLane lane{};
        int why = 0, err = 0;
        const std::string path = env_.dir() + "/" + kJournalName;
        int fd = Journal_OpenReadOnly(path.c_str(), &why, &err);
        if (fd < 0) return lane;
        for (int l = 0; l < JOURNAL_LANES; ++l)
            if (Journal_ReadLane(fd, l, &lane, 0) == 0 && std::string(txn::kPosId) == lane.szTerm)
                break;
        ::close(fd);
        return lane;
    }

    txn::TxnEnv env_;
    std::unique_ptr<HostSimProcess> sim_;
};

TEST_P(JournalSeams, KeepsTheMoneyRight)
{
    const JournalRow& row = GetParam();
    if (row.knownFault != nullptr) GTEST_SKIP() << row.knownFault;
    if (!row.fresh) ASSERT_EQ(call(LEDRO_OP_BALANCE_NOPIN), ERROR_NONE) << env_.log();
    const long long before = balance();
    const int sentBefore = sent();
    const int fds = OpenDescriptors();
    Arm(row.faults);
    const int ret = call(LEDRO_OP_PURCHASE_NOPIN, kAmount);
    EXPECT_EQ(gNext, row.faults.size()) << "a fault did not fire";
    Arm({});
    EXPECT_EQ(ret, row.result) << env_.log();
    if (row.logged != nullptr)
        EXPECT_NE(env_.log().find(row.logged), std::string::npos) << env_.log();
    EXPECT_EQ(OpenDescriptors(), fds) << "a descriptor was left open";
    EXPECT_EQ(sent() - sentBefore, row.sent);
    EXPECT_EQ(before - balance(), row.charged ? kAmount : 0);
    EXPECT_EQ(lane().aSlot[JOURNAL_SLOT_MONEY].nState == JOURNAL_OPEN, row.pending);

    Arm(row.nextFaults);
    EXPECT_EQ(call(LEDRO_OP_BALANCE_NOPIN), ERROR_NONE) << env_.log();
    EXPECT_EQ(gNext, row.nextFaults.size()) << "a fault of the next call did not fire";
    Arm({});
    EXPECT_EQ(OpenDescriptors(), fds) << "a descriptor was left open";
    EXPECT_EQ(before - balance(), row.chargedAfterNext ? kAmount : 0);
    EXPECT_EQ(lane().aSlot[JOURNAL_SLOT_MONEY].nState == JOURNAL_OPEN, row.pendingAfterNext);

    // Once the journal has done its work the register's result and the
    // host's books agree: approved is charged, anything else is not, and
    // nothing is reversed twice over or left to reverse.
    EXPECT_EQ(call(LEDRO_OP_BALANCE_NOPIN), ERROR_NONE) << env_.log();
    EXPECT_NE(lane().aSlot[JOURNAL_SLOT_MONEY].nState, JOURNAL_OPEN);
    EXPECT_EQ(before - balance(), ret == ERROR_NONE ? kAmount : 0);
}

// clang-format off
const std::vector<JournalRow> kJournalRows = {
    // Nothing failing: the purchase, the journal made by it or before.
    {"Fresh", true, {}, ERROR_NONE, 1, true, false, true},
    {"Made", false, {}, ERROR_NONE, 1, true, false, true},

    // The journal cannot be made or opened: the purchase stops unsent.
    {"Open_EACCES", false, {{Call::Open, 1, -1, EACCES, On::Journal}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"Create_ENOSPC", true, {{Call::Open, 2, -1, ENOSPC, On::Journal}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"Create_EROFS", true, {{Call::Open, 2, -1, EROFS, On::Journal}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"Fstat_EIO", false, {{Call::Fstat, 1, -1, EIO, On::Journal}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"Preallocate_ENOSPC", true, {{Call::Fallocate, 1, -1, ENOSPC, On::Journal}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"HeaderWrite_EIO", true, {{Call::Pwrite, 1, -1, EIO, On::Journal}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"HeaderSync_EIO", true, {{Call::Fsync, 1, -1, EIO, On::Journal}},
     ERROR_NETWORK_ERROR, 0, false, false, false},

    // The lane: its lock, its read.
    {"LaneLock_ENOLCK", false, {{Call::Fcntl, 1, -1, ENOLCK, On::Journal}},
     ERROR_NETWORK_ERROR, 0, false, false, false, {}, false, nullptr,
     "lane cannot be locked Error:37"},
    {"LaneLockInterrupted", false, {{Call::Fcntl, 1, -1, EINTR, On::Journal}},
     ERROR_NONE, 1, true, false, true},
    {"LaneRead_EIO", false, {{Call::Pread, 1, -1, EIO, On::Journal, 0}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"LaneReadOnce_EIO", false, {{Call::Pread, 1, -1, EIO, On::Journal}},
     ERROR_NONE, 1, true, false, true},

    // The reversal written ahead: not written, not sent.
    {"WriteAhead_EIO", false, {{Call::Pwrite, 1, -1, EIO, On::Journal}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"WriteAhead_ENOSPC", false, {{Call::Pwrite, 1, -1, ENOSPC, On::Journal}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"WriteAheadShort", false, {{Call::Pwrite, 1, 100, 0, On::Journal}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"WriteAheadInterrupted", false, {{Call::Pwrite, 1, -1, EINTR, On::Journal}},
     ERROR_NONE, 1, true, false, true},

    // The entry's end, after the host's answer.
    {"EndInterrupted", false, {{Call::Pwrite, 2, -1, EINTR, On::Journal}},
     ERROR_NONE, 1, true, false, true},
    // A failed end is written again: the approved sale stands.
    {"End_EIO", false, {{Call::Pwrite, 2, -1, EIO, On::Journal}},
     ERROR_NONE, 1, true, false, true},
    {"EndTwice_EIO", false,
     {{Call::Pwrite, 2, -1, EIO, On::Journal}, {Call::Pwrite, 1, -1, EIO, On::Journal}},
     ERROR_NONE, 1, true, false, true, {}, false,
     "an approved purchase whose entry cannot be ended at all stays open in the journal, and "
     "the next call reverses it: the register was told approved, the host's books lose the "
     "charge"},
    {"Close_EIO", false, {{Call::Close, 1, -1, EIO, On::Journal}},
     ERROR_NONE, 1, true, false, true},

    // The network.  A request that did not get out is not charged and
    // leaves nothing to reverse.
    {"Connect_ECONNREFUSED", false, {{Call::Connect, 1, -1, ECONNREFUSED}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"Connect_ENETUNREACH", false, {{Call::Connect, 1, -1, ENETUNREACH}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"ConnectPending_ECONNREFUSED", false,
     {{Call::Connect, 1, -1, EINTR}, {Call::Getsockopt, 1, 0, ECONNREFUSED}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    {"Socket_EMFILE", false, {{Call::Socket, 1, -1, EMFILE}},
     ERROR_NETWORK_ERROR, 0, false, false, false},
    // The answer lost after the host booked it: reversed in the same call.
    {"Answer_ECONNRESET", false, {{Call::Recv, 1, -1, ECONNRESET, On::Body}},
     ERROR_TXN_FRRESH, 2, false, false, false},
    {"AnswerTimedOut", false,
     {{Call::Recv, 1, -1, EAGAIN, On::Body}, {Call::Poll, 1, 0, 0}},
     ERROR_TXN_FRRESH, 2, false, false, false},
    {"AnswerLength_ECONNRESET", false, {{Call::Recv, 1, -1, ECONNRESET}},
     ERROR_TXN_FRRESH, 2, false, false, false},
    // ... and the reversal lost too: the journal keeps it, the next call
    // sends it.
    {"AnswerAndReversalLost", false,
     {{Call::Recv, 1, -1, ECONNRESET, On::Body}, {Call::Connect, 1, -1, ENETUNREACH}},
     ERROR_DOUBT_TXN, 1, true, true, false},
    {"AnswerLostReversalUnanswered", false,
     {{Call::Recv, 1, -1, ECONNRESET, On::Body}, {Call::Recv, 1, -1, ECONNRESET, On::Body}},
     ERROR_DOUBT_TXN, 2, false, true, false},
    // The next call's replay of that reversal meets a failing disk or
    // network: the reversal waits for the call after (which the host's
    // "already reversed" ends when it got through before).
    {"ReplayEnd_EIO", false,
     {{Call::Recv, 1, -1, ECONNRESET, On::Body}, {Call::Connect, 1, -1, ENETUNREACH}},
     ERROR_DOUBT_TXN, 1, true, true, false,
     {{Call::Pwrite, 1, -1, EIO, On::Journal}, {Call::Pwrite, 1, -1, EIO, On::Journal}}, true},
    {"ReplayLaneRead_EIO", false,
     {{Call::Recv, 1, -1, ECONNRESET, On::Body}, {Call::Connect, 1, -1, ENETUNREACH}},
     ERROR_DOUBT_TXN, 1, true, true, true,
     {{Call::Pread, 1, -1, EIO, On::Journal, 0}}, true},
    {"ReplayAnswerLost", false,
     {{Call::Recv, 1, -1, ECONNRESET, On::Body}, {Call::Connect, 1, -1, ENETUNREACH}},
     ERROR_DOUBT_TXN, 1, true, true, false,
     {{Call::Recv, 1, -1, ECONNRESET, On::Body}}, true},
    {"ReplayConnect_ECONNREFUSED", false,
     {{Call::Recv, 1, -1, ECONNRESET, On::Body}, {Call::Connect, 1, -1, ENETUNREACH}},
     ERROR_DOUBT_TXN, 1, true, true, true,
     {{Call::Connect, 1, -1, ECONNREFUSED}}, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Injected, JournalSeams, ::testing::ValuesIn(kJournalRows),
                         [](const ::testing::TestParamInfo<JournalRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ledro::test
