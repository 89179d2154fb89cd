/*
 * guard.cpp - what keeps one call of the library whole inside a cash
 * register's process: the process-wide lock that the exported entry points
 * take once each, the refusal of a call made again from inside a running
 * one, and the wipe of secrets that the compiler may not drop.
 */
#include <pthread.h>
#include <signal.h>
#include <errno.h>
#include <string.h>
#include <time.h>

#include "common/ledro_internal.h"
#include "common/syscall.h"
#include "log/log_call.h"

/* Not recursive: only the exported functions take it, and the library's
   own code never calls an exported function. */
static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t gLockOnce = PTHREAD_ONCE_INIT;

/* This thread is inside an exported call (waiting for the lock or holding
   it).  Initial-exec: read and written without a call or a system call,
   from a signal handler as well. */
static __thread volatile sig_atomic_t tbInside __attribute__((tls_model("initial-exec")));
/* Calls refused on this thread during its running call, and the last one's
   name, logged by the running call itself (LedroGuard_LogRefused). */
static __thread volatile sig_atomic_t tnRefused __attribute__((tls_model("initial-exec")));
static __thread const char* volatile tpszRefused __attribute__((tls_model("initial-exec")));

/* A child forked while a call runs starts with a free lock: another holder
   does not exist in the child, and every call reloads its settings, so
   nothing a holder left half done is relied on.  When the forking thread
   was itself inside a call, the child goes on with that call and holds the
   lock again, so its release stays paired. */
static void GuardChildAfterFork()
{
    pthread_mutex_init(&gLock, NULL);
    if (tbInside)
        pthread_mutex_lock(&gLock);
}

static void GuardRegisterFork()
{
    pthread_atfork(NULL, NULL, GuardChildAfterFork);
}

/* Where this thread's running call entered (its guard's frame), the
   cancel state it found, and whether a call found the one before it left
   by a longjmp. */
static __thread void* volatile tpEntryFrame __attribute__((tls_model("initial-exec")));
static __thread int tnEntryCancel __attribute__((tls_model("initial-exec")));
static __thread int tbAbandoned __attribute__((tls_model("initial-exec")));
/* Calls that waited in vain for another thread's call (any thread). */
static int gnTimedOut;

/* Exchanges one call makes at most (replays included), each within three
   time-outs; what stands in for no time-out, and the longest wait. */
#define GUARD_EXCHANGES 5
#define GUARD_NO_TIMEOUT_S 20
#define GUARD_MAX_WAIT_S 86400

int Ledro_LongestCallSeconds(int nTimeOut)
{
    long long llSeconds =
        GUARD_EXCHANGES * 3LL * (nTimeOut > 0 ? nTimeOut : GUARD_NO_TIMEOUT_S) + 2;
    return llSeconds < GUARD_MAX_WAIT_S ? (int)llSeconds : GUARD_MAX_WAIT_S;
}

/* 1 when this thread's earlier call is gone from the stack: a signal
   handler inside a running call runs below its frame (or on the alternate
   stack), a call made after a longjmp out of it at or above it. */
static int EarlierCallAbandoned(void* pFrame)
{
    stack_t stAlt;
    if (sigaltstack(NULL, &stAlt) == 0 && (stAlt.ss_flags & SS_ONSTACK))
        return 0;
    return (char*)pFrame >= (char*)tpEntryFrame;
}

LedroGuard::LedroGuard(const char* pszCall) : m_bRefused(0), m_nCancelState(0)
{
    void* pFrame = __builtin_frame_address(0);
    if (tbInside && EarlierCallAbandoned(pFrame)) {
        /* This thread still holds the lock the abandoned call took; its
           log records' shared state ends with it. */
        Ledro_LogCallEnd();
        m_nCancelState = tnEntryCancel;
        tpEntryFrame = pFrame;
        tbAbandoned = 1;
        return;
    }
    if (tbInside) {
        /* A signal handler (or a device callback) calling in while this
           thread is inside: the lock would never come.  Nothing is touched;
           the running call logs it. */
        m_bRefused = 1;
        tpszRefused = pszCall;
        __atomic_add_fetch(&tnRefused, 1, __ATOMIC_SEQ_CST);
        return;
    }
    /* A cancel lands after the call: the lock is never left held and an
       operation never stops half done. */
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_nCancelState);
    tnEntryCancel = m_nCancelState;
    tpEntryFrame = pFrame;
    /* Set before the lock is taken: a signal while this thread waits for
       another's call is refused as well. */
    tbInside = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    pthread_once(&gLockOnce, GuardRegisterFork);
    struct timespec stUntil;
    Sys_ClockGettime(CLOCK_REALTIME, &stUntil);
    stUntil.tv_sec += (time_t)Ledro_LongestCallSeconds(gnTimeOut);
    int nRet;
    while ((nRet = pthread_mutex_timedlock(&gLock, &stUntil)) == EINTR) {
    }
    if (nRet != 0) {
        /* Another call is still running (or was left by a longjmp on a
           thread that has not called again): this one returns 4. */
        __atomic_add_fetch(&gnTimedOut, 1, __ATOMIC_SEQ_CST);
        m_bRefused = 1;
        tbInside = 0;
        pthread_setcancelstate(m_nCancelState, &nRet);
    }
}

LedroGuard::~LedroGuard()
{
    if (m_bRefused)
        return;
    LedroGuard_LogRefused();
    pthread_mutex_unlock(&gLock);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    tbInside = 0;
    int nIgnored;
    pthread_setcancelstate(m_nCancelState, &nIgnored);
}

void LedroGuard_LogRefused()
{
    int nTimedOut = __atomic_exchange_n(&gnTimedOut, 0, __ATOMIC_SEQ_CST);
    if (nTimedOut > 0)
        LEDRO_LOG(LEDRO_UNIT_ENTRY,
                  "%d call(s) waited for the library's lock as long as a call can take and "
                  "returned 4: another call was still running, nothing done",
                  nTimedOut);
    if (tbAbandoned) {
        tbAbandoned = 0;
        LEDRO_LOG(
            LEDRO_UNIT_ENTRY,
            "The previous call on this thread was left without returning (a longjmp out "
            "of it): its lock, its socket and its journal lane are let go");
        Sock_LetGoAbandoned();
    }
    int nRefused = __atomic_exchange_n(&tnRefused, 0, __ATOMIC_SEQ_CST);
    if (nRefused == 0)
        return;
    const char* pszCall = tpszRefused;
    LEDRO_LOG(LEDRO_UNIT_ENTRY,
              "Refused %d call(s) made from inside a running call on the same thread "
              "(last: %s): each returned at once, nothing done",
              nRefused, pszCall != NULL ? pszCall : "");
}

void Ledro_Wipe(void* p, size_t nLen)
{
    if (p != NULL && nLen > 0)
        explicit_bzero(p, nLen);
}
