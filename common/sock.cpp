/*
 * sock.cpp - one request/answer exchange with the card host over TCP, and
 * the failure reporter that ends every failed exchange.
 *
 * Framing: the request goes out behind a 2-byte length (high byte first),
 * the answer comes back behind a length of up to 4 decimal characters.
 * Every exchange uses its own connection, which is closed on every path.
 *
 * TCP is a stream: a length text or an answer may arrive in pieces.  Each
 * of the two reads, the length text and then the answer, is bounded by the
 * time-out from its own start, however the bytes are spread.  An answer
 * cut short by the host's close, a reset or the time-out is no answer.
 *
 * The cash register's signals (UI timers, children ending) interrupt the
 * blocking calls whatever the handler's flags, because the time-outs are
 * set on the socket: every connect, send, receive and wait here is resumed
 * within its own deadline, so a signal never fails an exchange.
 *
 * The library lives inside the cash register's process: sends never raise
 * SIGPIPE and the socket is not inherited by programs that process starts.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "common/ledro_internal.h"

#define SOCK_LEN_BYTES 2          /* request length prefix, high byte first */
#define SOCK_LEN_BUF_SIZE 3       /* szLen: the two length bytes and a zero */
#define SOCK_LEN_TEXT_CHARS 4     /* answer length text, decimal characters */
#define SOCK_LEN_TEXT_SIZE 5      /* szTmp: the length text and a zero */
#define SOCK_MAX_ANSWER_LEN 1024  /* longest announced answer accepted */
#define SOCK_MAX_REQUEST_LEN 0xFFFF /* largest length the prefix can carry */
#define SOCK_DUMP_COPY_SIZE 1024  /* masked copy of a request for the log;
                                     requests are at most 513 bytes */
#define SOCK_DUMP_FILLER 0x2A     /* '*': shown over masked request bytes */
#define SOCK_ERRTEXT_SIZE 128     /* system error text */

/* The part of the next request to hide in the logged dump (length 0: none). */
static int gnDumpMaskOffset = 0;
static int gnDumpMaskLen = 0;

void Sock_SetDumpMask(int nOffset, int nLen)
{
    long long llEnd = (long long)nOffset + nLen;

    /* A range starting before the request is cut at its first byte. */
    if (nOffset < 0)
        nOffset = 0;
    if (nLen <= 0 || llEnd <= nOffset) {
        gnDumpMaskOffset = 0;
        gnDumpMaskLen = 0;
        return;
    }
    gnDumpMaskOffset = nOffset;
    gnDumpMaskLen = (int)(llEnd - nOffset);
}

static int WSAGetLastErrorUnlocked()
{
    int nErr = errno;
    char sErrText[SOCK_ERRTEXT_SIZE];
    const char* pszText;

    memset(sErrText, 0, sizeof sErrText);
    pszText = strerror_r(nErr, sErrText, sizeof sErrText);
    LEDRO_LOG(LEDRO_UNIT_COMMON, "Network error: %s ", pszText);
    errno = nErr;
    return nErr;
}

int WSAGetLastError()
{
    Ledro_Lock();
    int nRet = WSAGetLastErrorUnlocked();
    Ledro_Unlock();
    return nRet;
}

/* Ends a failed exchange once the socket is closed and the step's line is
   written: stores the class, restores the error number the failing call
   left, reports it and returns it (1 when that call left none). */
static int SockFail(int nErrno, int* rtnError, int nClass)
{
    int nRet;

    *rtnError = nClass;
    errno = nErrno;
    nRet = WSAGetLastError();
    return nRet != 0 ? nRet : 1;
}

/* Writes the request to the log as a hex dump, with the masked bytes shown
   as the filler; the request itself is not touched. */
static void SockDumpRequest(const char* src, int srcLen)
{
    char sDump[SOCK_DUMP_COPY_SIZE];
    int nDumpLen;
    long long llEnd;
    int nStart;
    int nEnd;

    if (gnDumpMaskLen <= 0 || gnDumpMaskOffset >= srcLen) {
        JxDebugString(gsLogFile, LEDRO_LOG_LEVEL, LEDRO_UNIT_COMMON, __LINE__, src, srcLen);
        return;
    }
    nDumpLen = srcLen < (int)sizeof sDump ? srcLen : (int)sizeof sDump;
    memcpy(sDump, src, (size_t)nDumpLen);
    nStart = gnDumpMaskOffset;
    llEnd = (long long)gnDumpMaskOffset + gnDumpMaskLen;
    nEnd = llEnd < nDumpLen ? (int)llEnd : nDumpLen;
    if (nStart < nEnd)
        memset(sDump + nStart, SOCK_DUMP_FILLER, (size_t)(nEnd - nStart));
    JxDebugString(gsLogFile, LEDRO_LOG_LEVEL, LEDRO_UNIT_COMMON, __LINE__, sDump, nDumpLen);
}

/* Deadline of a read, in milliseconds of the monotonic clock (bounded is 0
   when gnTimeOut sets no time-out). */
typedef struct SockDeadline {
    int bBounded;
    long long llAtMs;
} SockDeadline;

static long long SockNowMs()
{
    struct timespec stNow;

    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return (long long)stNow.tv_sec * 1000LL + stNow.tv_nsec / 1000000L;
}

static void SockDeadlineStart(SockDeadline* pDeadline)
{
    memset(pDeadline, 0, sizeof *pDeadline);
    if (gnTimeOut <= 0)
        return;
    pDeadline->bBounded = 1;
    pDeadline->llAtMs = SockNowMs() + (long long)gnTimeOut * 1000LL;
}

/* Milliseconds left until the deadline; -1 without a deadline, 0 once it
   has passed. */
static int SockDeadlineLeftMs(const SockDeadline* pDeadline)
{
    long long llLeftMs;

    if (!pDeadline->bBounded)
        return -1;
    llLeftMs = pDeadline->llAtMs - SockNowMs();
    if (llLeftMs <= 0)
        return 0;
    return llLeftMs > INT_MAX ? INT_MAX : (int)llLeftMs;
}

/*
 * Waits until nSock has bytes (or the host's close) to read, at most until
 * the deadline.  Returns 1 when a receive will not block, 0 when the
 * deadline passed (errno EAGAIN, as a timed-out receive leaves it), -1 when
 * the wait itself failed.
 */
static int SockWaitReadable(int nSock, const SockDeadline* pDeadline)
{
    for (;;) {
        struct pollfd stPoll;
        int nWaitMs = SockDeadlineLeftMs(pDeadline);
        int nReady;

        if (nWaitMs == 0) {
            errno = EAGAIN;
            return 0;
        }
        stPoll.fd = nSock;
        stPoll.events = POLLIN;
        stPoll.revents = 0;
        nReady = poll(&stPoll, 1, nWaitMs);
        if (nReady > 0)
            return 1;
        if (nReady == 0) {
            errno = EAGAIN;
            return 0;
        }
        if (errno != EINTR)
            return -1;
    }
}

/*
 * One receive of at most nCapacity bytes within the deadline: bytes already
 * there are taken without a wait; otherwise the socket is awaited, at most
 * until the deadline (a passed deadline fails the receive as a timed-out
 * receive does, errno EAGAIN).  A signal never ends it.  Returns what recv
 * returns: the count, 0 when the host closed, -1 on a failure.
 */
static ssize_t SockRecvWithin(int nSock, char* pBuf, int nCapacity, const SockDeadline* pDeadline)
{
    for (;;) {
        ssize_t nGot;

        errno = 0;
        nGot = recv(nSock, pBuf, (size_t)nCapacity, MSG_DONTWAIT);
        if (nGot >= 0)
            return nGot;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (SockWaitReadable(nSock, pDeadline) != 1)
            return -1; /* the deadline passed (errno EAGAIN), or the wait failed */
    }
}

/*
 * After a first receive that brought nHave of the nWant bytes expected,
 * receives the rest into pBuf until all have arrived, the host closes, a
 * receive fails or the deadline passes.  Returns the count now in pBuf;
 * *pLast gets the result of the receive that ended it short (0 or -1, errno
 * as it left it).
 */
static int SockRecvRest(int nSock, char* pBuf, int nHave, int nWant,
                        const SockDeadline* pDeadline, ssize_t* pLast)
{
    while (nHave < nWant) {
        ssize_t nGot = SockRecvWithin(nSock, pBuf + nHave, nWant - nHave, pDeadline);

        if (nGot <= 0) {
            *pLast = nGot;
            break;
        }
        nHave += (int)nGot;
    }
    return nHave;
}

/*
 * Waits until nSock can be written, at most until the deadline; 1 when it
 * can, 0 when the deadline passed (errno EAGAIN), -1 when the wait failed.
 */
static int SockWaitWritable(int nSock, const SockDeadline* pDeadline)
{
    for (;;) {
        struct pollfd stPoll;
        int nWaitMs = SockDeadlineLeftMs(pDeadline);
        int nReady;

        if (nWaitMs == 0) {
            errno = EAGAIN;
            return 0;
        }
        stPoll.fd = nSock;
        stPoll.events = POLLOUT;
        stPoll.revents = 0;
        nReady = poll(&stPoll, 1, nWaitMs);
        if (nReady > 0)
            return 1;
        if (nReady == 0) {
            errno = EAGAIN;
            return 0;
        }
        if (errno != EINTR)
            return -1;
    }
}

/*
 * Sends all nLen bytes of pData within TimeOut from the start: a send cut
 * short by a signal after a partial write goes on with the rest, one
 * interrupted before any byte is made again.  Returns the bytes sent; fewer
 * than nLen on a failure, errno as the failing call left it.
 */
static int SockSendAll(int nSock, const char* pData, int nLen)
{
    SockDeadline stDeadline;
    int nSent = 0;

    SockDeadlineStart(&stDeadline);
    while (nSent < nLen) {
        ssize_t n;

        errno = 0;
        n = send(nSock, pData + nSent, (size_t)(nLen - nSent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            nSent += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (SockWaitWritable(nSock, &stDeadline) == 1)
                continue;
        }
        break;
    }
    return nSent;
}

/*
 * Connects within TimeOut.  A connect interrupted by a signal goes on in
 * the kernel: it is completed by waiting for the socket to become
 * writable and reading its outcome (SO_ERROR), never issued again.  A
 * connect the time-out ends fails as an uninterrupted one does (errno
 * EINPROGRESS).  0, or -1 with errno.
 */
static int SockConnect(int nSock, const struct sockaddr_in* pAddr)
{
    SockDeadline stDeadline;
    int nSoErr = 0;
    socklen_t nSoLen = sizeof nSoErr;
    int nWait;

    SockDeadlineStart(&stDeadline);
    errno = 0;
    if (connect(nSock, (const struct sockaddr*)pAddr, sizeof *pAddr) == 0)
        return 0;
    if (errno != EINTR)
        return -1;
    nWait = SockWaitWritable(nSock, &stDeadline);
    if (nWait == 0) {
        errno = EINPROGRESS;
        return -1;
    }
    if (nWait < 0)
        return -1;
    if (getsockopt(nSock, SOL_SOCKET, SO_ERROR, &nSoErr, &nSoLen) != 0)
        return -1;
    if (nSoErr != 0) {
        errno = nSoErr;
        return -1;
    }
    return 0;
}

/* Sets the send and the receive time-out; 0, or -1 with errno as the
   failing call left it (0 when it left none). */
static int SockSetTimeOuts(SOCKET nSock, const struct timeval* pTimeOut)
{
    errno = 0;
    if (setsockopt(nSock, SOL_SOCKET, SO_SNDTIMEO, pTimeOut, sizeof *pTimeOut) != 0) return -1;
    errno = 0;
    if (setsockopt(nSock, SOL_SOCKET, SO_RCVTIMEO, pTimeOut, sizeof *pTimeOut) != 0) return -1;
    return 0;
}

/* The exchange itself; Sock_SndRecv clears the dump mask after it. */
static int SockExchange(const char* addr, int port, const char* src, int srcLen,
                        BYTE* dest, int* destLen, int* rtnError)
{
    char szTmp[SOCK_LEN_TEXT_SIZE];
    char szLen[SOCK_LEN_BUF_SIZE];
    struct sockaddr_in stAddr;
    struct timeval stTimeOut;
    SockDeadline stDeadline;
    SOCKET nSock;
    ssize_t nGot;
    ssize_t nLast = 0;
    int nHave;
    int nErr;
    int nCapacity;
    int nAnnounced;
    int nWant;

    memset(szTmp, 0, sizeof szTmp);

    /* A length the 2-byte prefix cannot carry never goes out (a negative
       one would make the send read outside the request). */
    if (srcLen < 0 || srcLen > SOCK_MAX_REQUEST_LEN) {
        LEDRO_LOG(LEDRO_UNIT_COMMON, "send msg Error");
        return SockFail(EINVAL, rtnError, 1);
    }

    errno = 0;
    nSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSock < 0) {
        nErr = errno;
        LEDRO_LOG(LEDRO_UNIT_COMMON, "socket Error");
        return SockFail(nErr, rtnError, 1);
    }

    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = inet_addr(addr);
    stAddr.sin_port = htons((unsigned short)(port & 0xFFFF));

    memset(&stTimeOut, 0, sizeof stTimeOut);
    stTimeOut.tv_sec = gnTimeOut;
    stTimeOut.tv_usec = 0;
    if (SockSetTimeOuts(nSock, &stTimeOut) != 0) {
        nErr = errno;
        close(nSock);
        LEDRO_LOG(LEDRO_UNIT_COMMON, "setsockopt Error");
        return SockFail(nErr, rtnError, 1);
    }

    if (SockConnect(nSock, &stAddr) != 0) {
        nErr = errno;
        close(nSock);
        LEDRO_LOG(LEDRO_UNIT_COMMON, "connect Error ip:%s port:%d", addr, port);
        return SockFail(nErr, rtnError, 1);
    }

    memset(szLen, 0, sizeof szLen);
    szLen[0] = (char)(srcLen / 256);
    szLen[1] = (char)(srcLen % 256);
    if (SockSendAll(nSock, szLen, SOCK_LEN_BYTES) < SOCK_LEN_BYTES) {
        nErr = errno;
        close(nSock);
        LEDRO_LOG(LEDRO_UNIT_COMMON, "send szLen Error");
        return SockFail(nErr, rtnError, 1);
    }
    if (SockSendAll(nSock, src, srcLen) != srcLen) {
        nErr = errno;
        close(nSock);
        LEDRO_LOG(LEDRO_UNIT_COMMON, "send msg Error");
        return SockFail(nErr, rtnError, 1);
    }

    SockDumpRequest(src, srcLen);

    /* The length text: up to 4 characters within the time-out, fewer when
       the host closes or the time-out ends the read first (the answer read
       then decides).  None at all is no answer. */
    SockDeadlineStart(&stDeadline);
    /* The host has rarely answered yet: one blocking receive, bounded by
       the receive time-out, which starts with the deadline; after a
       signal the rest of the deadline is awaited with poll. */
    errno = 0;
    nGot = recv(nSock, szTmp, SOCK_LEN_TEXT_CHARS, 0);
    if (nGot < 0 && errno == EINTR)
        nGot = SockRecvWithin(nSock, szTmp, SOCK_LEN_TEXT_CHARS, &stDeadline);
    if (nGot <= 0) {
        nErr = errno;
        close(nSock);
        LEDRO_LOG(LEDRO_UNIT_COMMON, "recv szTmp Error");
        return SockFail(nErr, rtnError, 2);
    }
    SockRecvRest(nSock, szTmp, (int)nGot, SOCK_LEN_TEXT_CHARS, &stDeadline, &nLast);

    nAnnounced = atoi(szTmp);
    if (nAnnounced > SOCK_MAX_ANSWER_LEN) {
        *rtnError = 2;
        close(nSock);
        return 1;
    }
    /* A negative length text announces no answer bytes. */
    if (nAnnounced < 0)
        nAnnounced = 0;
    /* Never more than the caller has room for. */
    nCapacity = *destLen > 0 ? *destLen : 0;
    nWant = nAnnounced < nCapacity ? nAnnounced : nCapacity;

    /* The answer, with the time-out from its own start: the first receive
       takes what is there, up to the capacity (bytes beyond the announced
       length included); then the rest of the announced length is awaited.
       An answer is whole or it is none: fewer bytes than announced by the
       host's close, a reset or the time-out fail the read. */
    SockDeadlineStart(&stDeadline);
    nGot = nCapacity > 0 ? SockRecvWithin(nSock, (char*)dest, nCapacity, &stDeadline) : 0;
    nLast = nGot;
    nHave = nGot > 0 ? (int)nGot : 0;
    if (nGot > 0)
        nHave = SockRecvRest(nSock, (char*)dest, nHave, nWant, &stDeadline, &nLast);
    if (nGot <= 0 || nHave < nWant) {
        nErr = nLast < 0 ? errno : 0;
        *destLen = (int)nLast;
        close(nSock);
        LEDRO_LOG(LEDRO_UNIT_COMMON, "recv msg Error");
        return SockFail(nErr, rtnError, 2);
    }

    *destLen = nWant;
    close(nSock);
    return 0;
}

static int Sock_SndRecvUnlocked(const char* addr, int port, const char* src, int srcLen,
                 BYTE* dest, int* destLen, int* rtnError)
{
    int nRet = SockExchange(addr, port, src, srcLen, dest, destLen, rtnError);
    int nErr = errno;

    /* The mask belongs to this request only. */
    Sock_SetDumpMask(0, 0);
    errno = nErr;
    return nRet;
}

int Sock_SndRecv(const char* addr, int port, const char* src, int srcLen,
                 BYTE* dest, int* destLen, int* rtnError)
{
    Ledro_Lock();
    int nRet = Sock_SndRecvUnlocked(addr, port, src, srcLen, dest, destLen, rtnError);
    Ledro_Unlock();
    return nRet;
}
