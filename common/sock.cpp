/*
 * sock.cpp - one request/answer exchange with the card host over TCP, and
 * the failure reporter that ends every failed exchange.
 *
 * Framing: the request goes out behind a 2-byte length (high byte first),
 * the answer comes back behind a length of up to 4 decimal characters.
 * Every exchange uses its own connection, which is closed on every path.
 *
 * TCP is a stream: a length text or an answer may arrive in pieces.  After
 * the first receive of each read the rest is awaited with poll, the
 * time-out bounding the whole read rather than each receive.
 *
 * The library lives inside the cash register's process: sends never raise
 * SIGPIPE and the socket is not inherited by programs that process starts.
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

int WSAGetLastError()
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
 * The first receive of the answer, within the deadline.  The answer usually
 * arrives together with its length text, so the bytes already there are
 * taken without a wait (no poll call); only when none are there yet is the
 * socket awaited, at most until the deadline; a passed deadline then fails
 * the receive as a wait would (errno EAGAIN).  Returns what recv returns.
 */
static ssize_t SockRecvFirst(int nSock, BYTE* pBuf, int nCapacity, const SockDeadline* pDeadline)
{
    ssize_t nGot;

    errno = 0;
    if (nCapacity > 0) {
        nGot = recv(nSock, pBuf, (size_t)nCapacity, MSG_DONTWAIT);
        if (nGot >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return nGot;
        errno = 0;
    }
    if (SockWaitReadable(nSock, pDeadline) != 1)
        return -1;
    return recv(nSock, pBuf, (size_t)nCapacity, 0);
}

/*
 * After a first receive that brought nHave of the nWant bytes expected,
 * receives the rest into pBuf until all have arrived, the host closes, a
 * receive fails or the deadline passes.  Bytes already waiting are taken
 * even when the deadline has just passed.  Returns the count now in pBuf.
 */
static int SockRecvRest(int nSock, char* pBuf, int nHave, int nWant,
                        const SockDeadline* pDeadline)
{
    while (nHave < nWant) {
        ssize_t nGot = recv(nSock, pBuf + nHave, (size_t)(nWant - nHave), MSG_DONTWAIT);

        if (nGot > 0) {
            nHave += (int)nGot;
            continue;
        }
        if (nGot == 0)
            break; /* the host closed */
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break; /* the receive failed */
        if (SockWaitReadable(nSock, pDeadline) != 1)
            break; /* the deadline passed (errno EAGAIN), or the wait failed */
    }
    return nHave;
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
    ssize_t nSent;
    ssize_t nGot;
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

    errno = 0;
    if (connect(nSock, (struct sockaddr*)&stAddr, sizeof stAddr) != 0) {
        nErr = errno;
        close(nSock);
        LEDRO_LOG(LEDRO_UNIT_COMMON, "connect Error ip:%s port:%d", addr, port);
        return SockFail(nErr, rtnError, 1);
    }

    memset(szLen, 0, sizeof szLen);
    szLen[0] = (char)(srcLen / 256);
    szLen[1] = (char)(srcLen % 256);
    errno = 0;
    nSent = send(nSock, szLen, SOCK_LEN_BYTES, MSG_NOSIGNAL);
    if (nSent < SOCK_LEN_BYTES) {
        nErr = errno;
        close(nSock);
        LEDRO_LOG(LEDRO_UNIT_COMMON, "send szLen Error");
        return SockFail(nErr, rtnError, 1);
    }
    errno = 0;
    nSent = send(nSock, src, (size_t)srcLen, MSG_NOSIGNAL);
    if (nSent != srcLen) {
        nErr = errno;
        close(nSock);
        LEDRO_LOG(LEDRO_UNIT_COMMON, "send msg Error");
        return SockFail(nErr, rtnError, 1);
    }

    SockDumpRequest(src, srcLen);

    /* One time-out bounds the whole answer, length text and bytes: a host
       that drips both cannot stretch the exchange beyond it. */
    SockDeadlineStart(&stDeadline);

    /* The length text: up to 4 characters, fewer when the host closes or
       the time-out ends the read first. */
    errno = 0;
    nGot = recv(nSock, szTmp, SOCK_LEN_TEXT_CHARS, 0);
    if (nGot <= 0) {
        nErr = errno;
        close(nSock);
        LEDRO_LOG(LEDRO_UNIT_COMMON, "recv szTmp Error");
        return SockFail(nErr, rtnError, 2);
    }
    SockRecvRest(nSock, szTmp, (int)nGot, SOCK_LEN_TEXT_CHARS, &stDeadline);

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

    /* The answer: the first receive takes what is there, up to the
       capacity (bytes beyond the announced length included); then the rest
       of the announced length is awaited. */
    nGot = SockRecvFirst(nSock, dest, nCapacity, &stDeadline);
    *destLen = (int)nGot;
    if (nGot <= 0) {
        nErr = errno;
        close(nSock);
        LEDRO_LOG(LEDRO_UNIT_COMMON, "recv msg Error");
        return SockFail(nErr, rtnError, 2);
    }
    SockRecvRest(nSock, (char*)dest, (int)nGot, nWant, &stDeadline);

    *destLen = nWant;
    close(nSock);
    return 0;
}

int Sock_SndRecv(const char* addr, int port, const char* src, int srcLen,
                 BYTE* dest, int* destLen, int* rtnError)
{
    int nRet = SockExchange(addr, port, src, srcLen, dest, destLen, rtnError);
    int nErr = errno;

    /* The mask belongs to this request only. */
    Sock_SetDumpMask(0, 0);
    errno = nErr;
    return nRet;
}
