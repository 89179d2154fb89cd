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
 * cut short by the host's close, a reset or the time-out is no answer; a
 * length text cut short by a reset or the time-out is no length (one cut
 * by the host's close is read as it came, and the answer read then fails).
 * A failed step that left no error number logs its own reason.
 *
 * The cash register's signals (UI timers, children ending) interrupt the
 * blocking calls whatever the handler's flags, because the time-outs are
 * set on the socket: every connect, send, receive and wait here is resumed
 * within its own deadline, so a signal never fails an exchange.
 *
 * The library lives inside the cash register's process: sends never raise
 * SIGPIPE and the socket is not inherited by programs that process starts.
 *
 * Sock_Exchange is the exchange with everything it needs given by its
 * caller (host, time-out, the part of the request kept out of the log);
 * Sock_SndRecv is it with the settings' time-out and nothing masked.  The
 * system calls go through the library's table (syscall.h).
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another; Sock_Exchange runs under
 * its caller's.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "common/ledro_internal.h"
#include "common/syscall.h"

#define SOCK_LEN_BYTES 2            /* request length prefix, high byte first */
#define SOCK_LEN_BUF_SIZE 3         /* szLen: the two length bytes and a zero */
#define SOCK_LEN_TEXT_CHARS 4       /* answer length text, decimal characters */
#define SOCK_LEN_TEXT_SIZE 5        /* szTmp: the length text and a zero */
#define SOCK_MAX_ANSWER_LEN 1024    /* longest announced answer accepted */
#define SOCK_MAX_REQUEST_LEN 0xFFFF /* largest length the prefix can carry */
#define SOCK_DUMP_COPY_SIZE                                                                  \
    1024                        /* masked copy of a request for the log;
                                     requests are at most 513 bytes */
#define SOCK_DUMP_FILLER 0x2A   /* '*': shown over masked request bytes */
#define SOCK_ERRTEXT_SIZE 128   /* system error text */
#define SOCK_PORT_MASK 0xFFFF   /* the port's low 16 bits are used */
#define SOCK_LEN_BYTE_BASE 256  /* one byte of the request length prefix */
#define SOCK_MS_PER_S 1000LL    /* deadlines are kept in milliseconds */
#define SOCK_NS_PER_MS 1000000L /* nanoseconds of the clock in a millisecond */

/* Why a step failed that left no error number. */
#define SOCK_REASON_SIZE LEDRO_SOCK_REASON_SIZE
/* Host address characters logged, and their room once escaped. */
#define SOCK_ADDR_MAX 64
#define SOCK_ADDR_LOG_SIZE (4 * SOCK_ADDR_MAX + 1)

/* Logs the text of the current errno into the log pszLogFile names and
   returns it. */
static int WSAGetLastErrorUnlocked(const char* pszLogFile)
{
    int nErr = errno;
    char sErrText[SOCK_ERRTEXT_SIZE];
    const char* pszText;

    memset(sErrText, 0, sizeof sErrText);
    pszText = strerror_r(nErr, sErrText, sizeof sErrText);
    LEDRO_LOG_TO(pszLogFile, LEDRO_UNIT_COMMON, "Network error: %s ", pszText);
    errno = nErr;
    return nErr;
}

static int WSAGetLastErrorOfCall(LedroCall* pCall)
{
    return WSAGetLastErrorUnlocked(pCall->szLogFile);
}

/* Refused: the current errno, not logged. */
int WSAGetLastError()
{
    LEDRO_LOCKED_CALL(errno, WSAGetLastErrorOfCall);
}

/* The part [*pnStart, *pnEnd) of a dump of nDumpLen bytes that the mask
   covers: one starting before the request is cut at its first byte, one
   reaching past the dump at its end; an empty or reversed one covers
   nothing (*pnStart == *pnEnd). */
static void SockMaskSpan(const LedroMaskRange* pMask, int nDumpLen, int* pnStart, int* pnEnd)
{
    long long llStart = pMask->nOffset < 0 ? 0 : pMask->nOffset;
    long long llEnd = (long long)pMask->nOffset + pMask->nLen;

    if (pMask->nLen <= 0 || llEnd > nDumpLen)
        llEnd = pMask->nLen <= 0 ? 0 : nDumpLen;
    if (llStart > llEnd)
        llStart = llEnd;
    *pnStart = (int)llStart;
    *pnEnd = (int)llEnd;
}

/* Writes the request to the log as a hex dump, with the bytes of each of
   the nMasks ranges shown as the filler; the request itself is not
   touched. */
static void SockDumpRequest(const char* pszLogFile, const char* src, int srcLen,
                            const LedroMaskRange* pMasks, int nMasks)
{
    char sDump[SOCK_DUMP_COPY_SIZE];
    int nDumpLen = srcLen < (int)sizeof sDump ? srcLen : (int)sizeof sDump;
    int bMasked = 0;
    int nStart;
    int nEnd;

    for (int i = 0; i < nMasks; i++) {
        SockMaskSpan(&pMasks[i], srcLen, &nStart, &nEnd);
        if (nStart < nEnd)
            bMasked = 1;
    }
    if (!bMasked) {
        JxDebugStringUnlocked(const_cast<char*>(pszLogFile), LEDRO_LOG_LEVEL,
                              LEDRO_UNIT_COMMON, __LINE__, src, srcLen);
        return;
    }
    memcpy(sDump, src, (size_t)nDumpLen);
    for (int i = 0; i < nMasks; i++) {
        SockMaskSpan(&pMasks[i], nDumpLen, &nStart, &nEnd);
        if (nStart < nEnd)
            memset(sDump + nStart, SOCK_DUMP_FILLER, (size_t)(nEnd - nStart));
    }
    JxDebugStringUnlocked(const_cast<char*>(pszLogFile), LEDRO_LOG_LEVEL, LEDRO_UNIT_COMMON,
                          __LINE__, sDump, nDumpLen);
}

/* Deadline of a read, in milliseconds of the monotonic clock (bounded is 0
   when the exchange has no time-out). */
typedef struct SockDeadline {
    int bBounded;
    long long llAtMs;
} SockDeadline;

static long long SockNowMs()
{
    struct timespec stNow;

    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return (long long)stNow.tv_sec * SOCK_MS_PER_S + stNow.tv_nsec / SOCK_NS_PER_MS;
}

/* Starts a deadline nTimeOut seconds from now (none for 0 or less). */
static void SockDeadlineStart(SockDeadline* pDeadline, int nTimeOut)
{
    memset(pDeadline, 0, sizeof *pDeadline);
    if (nTimeOut <= 0)
        return;
    pDeadline->bBounded = 1;
    pDeadline->llAtMs = SockNowMs() + (long long)nTimeOut * SOCK_MS_PER_S;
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
 * Waits until nSock is ready for nEvents (POLLIN: bytes or the host's close
 * to read; POLLOUT: room to write), at most until the deadline; a signal
 * never ends the wait.  Returns 1 when ready, 0 when the deadline passed
 * (errno EAGAIN, as a timed-out receive or send leaves it), -1 when the
 * wait itself failed.
 */
static int SockWait(int nSock, short nEvents, const SockDeadline* pDeadline)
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
        stPoll.events = nEvents;
        stPoll.revents = 0;
        nReady = Sys_Poll(&stPoll, 1, nWaitMs);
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
static ssize_t SockRecvWithin(int nSock, char* pBuf, int nCapacity,
                              const SockDeadline* pDeadline)
{
    for (;;) {
        ssize_t nGot;

        errno = 0;
        nGot = Sys_Recv(nSock, pBuf, (size_t)nCapacity, MSG_DONTWAIT);
        if (nGot >= 0)
            return nGot;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (SockWait(nSock, POLLIN, pDeadline) != 1)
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
 * Sends all nLen bytes of pData within nTimeOut seconds from the start: a
 * send cut short by a signal after a partial write goes on with the rest,
 * one interrupted before any byte is made again.  Returns the bytes sent;
 * fewer than nLen on a failure, errno as the failing call left it.
 */
static int SockSendAll(int nSock, const char* pData, int nLen, int nTimeOut)
{
    SockDeadline stDeadline;
    int nSent = 0;

    SockDeadlineStart(&stDeadline, nTimeOut);
    while (nSent < nLen) {
        ssize_t n;

        errno = 0;
        n = Sys_Send(nSock, pData + nSent, (size_t)(nLen - nSent),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            nSent += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (SockWait(nSock, POLLOUT, &stDeadline) == 1)
                continue;
        }
        break;
    }
    return nSent;
}

/*
 * Connects within nTimeOut seconds.  A connect interrupted by a signal goes on in
 * the kernel: it is completed by waiting for the socket to become
 * writable and reading its outcome (SO_ERROR), never issued again.  A
 * connect the time-out ends fails as an uninterrupted one does (errno
 * EINPROGRESS).  0, or -1 with errno.
 */
static int SockConnect(int nSock, const struct sockaddr_in* pAddr, int nTimeOut)
{
    SockDeadline stDeadline;
    int nSoErr = 0;
    socklen_t nSoLen = sizeof nSoErr;
    int nWait;

    SockDeadlineStart(&stDeadline, nTimeOut);
    errno = 0;
    if (Sys_Connect(nSock, (const struct sockaddr*)pAddr, sizeof *pAddr) == 0)
        return 0;
    if (errno != EINTR)
        return -1;
    nWait = SockWait(nSock, POLLOUT, &stDeadline);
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
    if (Sys_Setsockopt(nSock, SOL_SOCKET, SO_SNDTIMEO, pTimeOut, sizeof *pTimeOut) != 0)
        return -1;
    errno = 0;
    if (Sys_Setsockopt(nSock, SOL_SOCKET, SO_RCVTIMEO, pTimeOut, sizeof *pTimeOut) != 0)
        return -1;
    return 0;
}

/*
 * Receives the answer's length text into szTmp (SOCK_LEN_TEXT_SIZE bytes,
 * zeroed): up to 4 characters within nTimeOut seconds.  Fewer characters
 * followed by the host's close are the whole length text (the answer read
 * then decides).  Returns the count of characters received, or -1 when
 * the length was not read: no character at all, or a length text still
 * incomplete when the time-out passed or a receive failed, errno as that
 * receive left it.  *pbClosed is set when the host closed the connection
 * (before any character when -1 comes back).
 */
static int SockRecvLengthText(SOCKET nSock, char* szTmp, int nTimeOut, int* pbClosed)
{
    SockDeadline stDeadline;
    ssize_t nGot;
    ssize_t nLast = 0;
    int nHave;

    *pbClosed = 0;
    SockDeadlineStart(&stDeadline, nTimeOut);
    /* The host has rarely answered yet: one blocking receive, bounded by
       the receive time-out, which starts with the deadline; after a
       signal the rest of the deadline is awaited with poll. */
    errno = 0;
    nGot = Sys_Recv(nSock, szTmp, SOCK_LEN_TEXT_CHARS, 0);
    if (nGot < 0 && errno == EINTR)
        nGot = SockRecvWithin(nSock, szTmp, SOCK_LEN_TEXT_CHARS, &stDeadline);
    if (nGot <= 0) {
        *pbClosed = nGot == 0;
        return -1;
    }
    nHave = SockRecvRest(nSock, szTmp, (int)nGot, SOCK_LEN_TEXT_CHARS, &stDeadline, &nLast);
    if (nHave < SOCK_LEN_TEXT_CHARS) {
        /* Cut by the time-out or a failed receive: what came may be the
           front of a longer length, never a whole one. */
        if (nLast < 0)
            return -1;
        *pbClosed = 1;
    }
    return nHave;
}

/*
 * Receives the answer into dest, with nTimeOut seconds from its own start:
 * the first receive takes what is there, up to nCapacity bytes (bytes
 * beyond the announced length included); then the rest of the nWant
 * announced bytes is awaited.  An answer is whole or it is none.  Returns
 * 0 when the nWant bytes came; -1 when no byte came or the host's close, a
 * reset or the time-out cut the answer short, with *pLast the result of
 * the receive that ended it (0, or -1 with errno as it left it).  *pnHave
 * gets the count of bytes received.
 */
static int SockRecvAnswer(SOCKET nSock, BYTE* dest, int nCapacity, int nWant, int nTimeOut,
                          ssize_t* pLast, int* pnHave)
{
    SockDeadline stDeadline;
    ssize_t nGot;
    int nHave;

    *pnHave = 0;
    SockDeadlineStart(&stDeadline, nTimeOut);
    nGot = nCapacity > 0 ? SockRecvWithin(nSock, (char*)dest, nCapacity, &stDeadline) : 0;
    *pLast = nGot;
    if (nGot <= 0)
        return -1;
    nHave = SockRecvRest(nSock, (char*)dest, (int)nGot, nWant, &stDeadline, pLast);
    *pnHave = nHave;
    return nHave < nWant ? -1 : 0;
}

/* The lines of the two failed reads. */
static const char kRecvLengthStep[] = "recv szTmp Error";
static const char kRecvAnswerStep[] = "recv msg Error";

/* Notes in pszReason (SOCK_REASON_SIZE bytes) the reason of a step that
   failed with error number nErr: a read the time-out ended, or the
   system's text. */
static void SockNoteErrno(char* pszReason, const char* pszStep, int nErr, int nHave,
                          int nWant)
{
    char sErrText[SOCK_ERRTEXT_SIZE];
    const char* pszText;

    if (nErr == EAGAIN && pszStep == kRecvLengthStep) {
        snprintf(pszReason, SOCK_REASON_SIZE, "no whole length text within the time-out");
        return;
    }
    if (nErr == EAGAIN && pszStep == kRecvAnswerStep) {
        snprintf(pszReason, SOCK_REASON_SIZE,
                 "no whole answer within the time-out (%d of %d bytes)", nHave, nWant);
        return;
    }
    memset(sErrText, 0, sizeof sErrText);
    pszText = strerror_r(nErr, sErrText, sizeof sErrText);
    if (pszStep == kRecvLengthStep)
        pszStep = "the length read failed";
    else if (pszStep == kRecvAnswerStep)
        pszStep = "the answer read failed";
    snprintf(pszReason, SOCK_REASON_SIZE, "%s: %s", pszStep, pszText);
}

/* The socket of the exchange under way (-1: none): a call left by a
   longjmp leaves it open, and the next call on its thread closes it. */
static int gnSockInUse = -1;

void Sock_LetGoAbandoned()
{
    if (gnSockInUse >= 0)
        close(gnSockInUse);
    gnSockInUse = -1;
}

int Sock_ExchangeMasked(const char* pszLogFile, char* pszReason, const char* addr, int port,
                        int nTimeOut, const char* src, int srcLen,
                        const LedroMaskRange* pMasks, int nMasks, BYTE* dest, int* destLen,
                        int* rtnError)
{
    char szTmp[SOCK_LEN_TEXT_SIZE];
    char szLen[SOCK_LEN_BUF_SIZE];
    struct sockaddr_in stAddr;
    struct timeval stTimeOut;
    SOCKET nSock = -1;
    char szReason[SOCK_REASON_SIZE];
    ssize_t nLast = 0;
    const char* pszStep; /* the failed step's line (null: none) */
    int bWithPeer = 0;   /* the line names the host's address and port */
    /* Why a step failed that left no error number. */
    const char* pszNoErrno = "no system error given";
    int bClosed = 0; /* the length text was ended by the host's close */
    int nLenChars;
    int nHave;
    int nClass = 1;
    int nErr = 0;
    int nRet;
    int nCapacity;
    int nAnnounced;
    int nWant;

    memset(szTmp, 0, sizeof szTmp);
    memset(szReason, 0, sizeof szReason);
    memset(pszReason, 0, SOCK_REASON_SIZE);
    nAnnounced = 0;
    nHave = 0;
    nWant = 0;

    if (pMasks == NULL)
        nMasks = 0;

    /* A length the 2-byte prefix cannot carry never goes out (a negative
       one would make the send read outside the request). */
    if (srcLen < 0 || srcLen > SOCK_MAX_REQUEST_LEN) {
        nErr = EINVAL;
        pszStep = "send msg Error";
        goto fail;
    }

    errno = 0;
    nSock = Sys_Socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    gnSockInUse = nSock;
    if (nSock < 0) {
        nErr = errno;
        pszStep = "socket Error";
        goto fail;
    }

    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = inet_addr(addr);
    stAddr.sin_port = htons((unsigned short)(port & SOCK_PORT_MASK));

    memset(&stTimeOut, 0, sizeof stTimeOut);
    stTimeOut.tv_sec = nTimeOut;
    stTimeOut.tv_usec = 0;
    if (SockSetTimeOuts(nSock, &stTimeOut) != 0) {
        nErr = errno;
        pszStep = "setsockopt Error";
        goto fail;
    }

    if (SockConnect(nSock, &stAddr, nTimeOut) != 0) {
        nErr = errno;
        pszStep = "connect Error";
        bWithPeer = 1;
        goto fail;
    }

    memset(szLen, 0, sizeof szLen);
    szLen[0] = (char)(srcLen / SOCK_LEN_BYTE_BASE);
    szLen[1] = (char)(srcLen % SOCK_LEN_BYTE_BASE);
    if (SockSendAll(nSock, szLen, SOCK_LEN_BYTES, nTimeOut) < SOCK_LEN_BYTES) {
        nErr = errno;
        pszStep = "send szLen Error";
        goto fail;
    }
    if (SockSendAll(nSock, src, srcLen, nTimeOut) != srcLen) {
        nErr = errno;
        pszStep = "send msg Error";
        goto fail;
    }

    SockDumpRequest(pszLogFile, src, srcLen, pMasks, nMasks);

    /* From here on a failure is one of the answer. */
    nClass = 2;

    nLenChars = SockRecvLengthText(nSock, szTmp, nTimeOut, &bClosed);
    if (nLenChars < 0) {
        nErr = bClosed ? 0 : errno;
        pszStep = kRecvLengthStep;
        pszNoErrno = "the host closed the connection before the length text";
        goto fail;
    }

    nAnnounced = (int)Ledro_Decimal(szTmp, SOCK_LEN_TEXT_CHARS);
    if (nAnnounced > SOCK_MAX_ANSWER_LEN) {
        pszStep = NULL; /* refused without a line or a report: result 1 */
        goto fail;
    }
    /* A negative length text announces no answer bytes. */
    if (nAnnounced < 0)
        nAnnounced = 0;
    /* Never more than the caller has room for. */
    nCapacity = *destLen > 0 ? *destLen : 0;
    nWant = nAnnounced < nCapacity ? nAnnounced : nCapacity;

    if (SockRecvAnswer(nSock, dest, nCapacity, nWant, nTimeOut, &nLast, &nHave) != 0) {
        nErr = nLast < 0 ? errno : 0;
        *destLen = (int)nLast;
        pszStep = kRecvAnswerStep;
        if (nCapacity == 0)
            pszNoErrno = "no room for the answer";
        else if (bClosed)
            snprintf(szReason, sizeof szReason,
                     "the host closed the connection after a length text of %d characters",
                     nLenChars);
        else
            snprintf(szReason, sizeof szReason,
                     "the host closed the connection after %d of %d answer bytes", nHave,
                     nWant);
        goto fail;
    }

    *destLen = nWant;
    gnSockInUse = -1;
    close(nSock);
    return 0;

    /* Every failed step ends here: the class stored, the socket closed, the
       step's line written, and the error number the failing call left
       restored, reported and returned (1 when that call left none; the
       line then gives the step's own reason, never "Success"). */
fail:
    *rtnError = nClass;
    gnSockInUse = -1;
    if (nSock >= 0)
        close(nSock);
    if (pszStep == NULL) {
        snprintf(pszReason, SOCK_REASON_SIZE, "the announced answer length %d is above %d",
                 nAnnounced, SOCK_MAX_ANSWER_LEN);
        return 1;
    }
    if (bWithPeer) {
        char szAddr[SOCK_ADDR_LOG_SIZE];
        Ledro_EscapeText(szAddr, (int)sizeof szAddr, addr, (int)strnlen(addr, SOCK_ADDR_MAX));
        LEDRO_LOG_TO(pszLogFile, LEDRO_UNIT_COMMON, "%s ip:%s port:%d", pszStep, szAddr,
                     port);
    } else {
        LEDRO_LOG_TO(pszLogFile, LEDRO_UNIT_COMMON, "%s", pszStep);
    }
    if (nErr == 0) {
        pszNoErrno = szReason[0] != '\0' ? szReason : pszNoErrno;
        snprintf(pszReason, SOCK_REASON_SIZE, "%s", pszNoErrno);
        LEDRO_LOG_TO(pszLogFile, LEDRO_UNIT_COMMON, "Network error: %s ", pszNoErrno);
        errno = 0;
        return 1;
    }
    SockNoteErrno(pszReason, pszStep, nErr, nHave, nWant);
    errno = nErr;
    nRet = WSAGetLastErrorUnlocked(pszLogFile);
    return nRet != 0 ? nRet : 1;
}

/* Sock_Exchange for the context pCall: its log, the reason not kept. */
static int SockExchangeOfCall(const LedroCall* pCall, const char* addr, int port,
                              int nTimeOut, const char* src, int srcLen, int nMaskOffset,
                              int nMaskLen, BYTE* dest, int* destLen, int* rtnError)
{
    LedroMaskRange stMask;
    char szReason[SOCK_REASON_SIZE];

    stMask.nOffset = nMaskOffset;
    stMask.nLen = nMaskLen;
    return Sock_ExchangeMasked(pCall->szLogFile, szReason, addr, port, nTimeOut, src, srcLen,
                               &stMask, 1, dest, destLen, rtnError);
}

int Sock_Exchange(const char* addr, int port, int nTimeOut, const char* src, int srcLen,
                  int nMaskOffset, int nMaskLen, BYTE* dest, int* destLen, int* rtnError)
{
    LedroCall stCall;

    Ledro_CallFromSettings(&stCall);
    return SockExchangeOfCall(&stCall, addr, port, nTimeOut, src, srcLen, nMaskOffset,
                              nMaskLen, dest, destLen, rtnError);
}

static int SockSndRecvOfCall(LedroCall* pCall, const char* addr, int port, const char* src,
                             int srcLen, BYTE* dest, int* destLen, int* rtnError)
{
    return SockExchangeOfCall(pCall, addr, port, pCall->nTimeOut, src, srcLen, 0, 0, dest,
                              destLen, rtnError);
}

/* The result of a refused exchange: the request did not get out
   (*rtnError 1), nothing connected. */
static int SockRefused(int* rtnError)
{
    if (rtnError != NULL)
        *rtnError = 1;
    return 1;
}

int Sock_SndRecv(const char* addr, int port, const char* src, int srcLen, BYTE* dest,
                 int* destLen, int* rtnError)
{
    LEDRO_LOCKED_CALL(SockRefused(rtnError), SockSndRecvOfCall, addr, port, src, srcLen, dest,
                      destLen, rtnError);
}
