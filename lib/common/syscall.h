/*
 * syscall.h - every system call the library makes (its files, its host
 * exchange, its clocks), called through one table of function pointers.
 *
 * The table starts out pointing at the system's own functions, so a call
 * through it is one indirect call more than a direct one.  A test linked
 * with the library's sources replaces an entry by its name to make that
 * call fail at a chosen point (Ledro_SysSet) and puts the system's
 * functions back afterwards (Ledro_SysRestore); nothing in the library
 * changes the table.  It is not exported (the shared library's surface is
 * unchanged) and it is not locked: a test changes it while no other thread
 * is inside the library.  tests/banned_syscalls.sh fails a direct call of any
 * name below from the library's code.
 */
#ifndef LEDRO_SYSCALL_H
#define LEDRO_SYSCALL_H

#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "common/ledro_internal.h"

/*
 * One row per call: its name, the table's member, its type and the
 * system's function.  "log_time" is the clock every log record reads its
 * time from (time() too, a member of its own so that a test can script the
 * log's clock alone); "time" is every other reading of the wall clock.
 */
#define LEDRO_SYSCALL_TABLE(X)                                                               \
    /* Files. */                                                                             \
    X("read", Read, ssize_t, (int nFd, void* pBuf, size_t nLen), read)                       \
    X("write", Write, ssize_t, (int nFd, const void* pData, size_t nLen), write)             \
    X("pread", Pread, ssize_t, (int nFd, void* pBuf, size_t nLen, off_t nAt), pread)         \
    X("pwrite", Pwrite, ssize_t, (int nFd, const void* pData, size_t nLen, off_t nAt),       \
      pwrite)                                                                                \
    X("open", Open, int, (const char* pszPath, int nFlags, ...), open) /* mode: O_CREAT */   \
    X("close", Close, int, (int nFd), close)                                                 \
    X("fstat", Fstat, int, (int nFd, struct stat* pSt), fstat)                               \
    X("stat", Stat, int, (const char* pszPath, struct stat* pSt), stat)                      \
    X("lstat", Lstat, int, (const char* pszPath, struct stat* pSt), lstat)                   \
    X("statx", Statx, int,                                                                   \
      (int nDirFd, const char* pszPath, int nFlags, unsigned int nMask, struct statx* pStx), \
      statx)                                                                                 \
    X("fsync", Fsync, int, (int nFd), fsync)                                                 \
    X("fdatasync", Fdatasync, int, (int nFd), fdatasync)                                     \
    X("ftruncate", Ftruncate, int, (int nFd, off_t nLen), ftruncate)                         \
    X("posix_fallocate", Fallocate, int, (int nFd, off_t nAt, off_t nLen), posix_fallocate)  \
    X("fcntl", Fcntl, int, (int nFd, int nCmd, ...), fcntl)                                  \
    X("flock", Flock, int, (int nFd, int nOp), flock)                                        \
    X("rename", Rename, int, (const char* pszFrom, const char* pszTo), rename)               \
    X("unlink", Unlink, int, (const char* pszPath), unlink)                                  \
    X("unlinkat", Unlinkat, int, (int nDirFd, const char* pszName, int nFlags), unlinkat)    \
    X("mkostemp", Mkostemp, int, (char* pszTemplate, int nFlags), mkostemp)                  \
    X("fchown", Fchown, int, (int nFd, uid_t nUid, gid_t nGid), fchown)                      \
    X("fchmod", Fchmod, int, (int nFd, mode_t nMode), fchmod)                                \
    X("readlink", Readlink, ssize_t, (const char* pszPath, char* pBuf, size_t nSize),        \
      readlink)                                                                              \
    X("getdents64", Getdents64, ssize_t, (int nFd, void* pBuf, size_t nLen), getdents64)     \
    X("geteuid", Geteuid, uid_t, (void), geteuid)                                            \
    /* The host exchange. */                                                                 \
    X("socket", Socket, int, (int nDomain, int nType, int nProtocol), socket)                \
    X("setsockopt", Setsockopt, int,                                                         \
      (int nSock, int nLevel, int nName, const void* pValue, socklen_t nLen), setsockopt)    \
    X("getsockopt", Getsockopt, int,                                                         \
      (int nSock, int nLevel, int nName, void* pValue, socklen_t* pnLen), getsockopt)        \
    X("connect", Connect, int, (int nSock, const struct sockaddr* pAddr, socklen_t nLen),    \
      connect)                                                                               \
    X("send", Send, ssize_t, (int nSock, const void* pData, size_t nLen, int nFlags), send)  \
    X("recv", Recv, ssize_t, (int nSock, void* pBuf, size_t nLen, int nFlags), recv)         \
    X("poll", Poll, int, (struct pollfd * pFds, nfds_t nCount, int nTimeOutMs), poll)        \
    /* Clocks and waits. */                                                                  \
    X("time", Time, time_t, (time_t * pNow), time)                                           \
    X("log_time", LogTime, time_t, (time_t * pNow), time)                                    \
    X("times", Times, clock_t, (struct tms * pTms), times)                                   \
    X("clock_gettime", ClockGettime, int, (clockid_t nClock, struct timespec * pNow),        \
      clock_gettime)                                                                         \
    X("nanosleep", Nanosleep, int, (const struct timespec* pWait, struct timespec* pLeft),   \
      nanosleep)

#define LEDRO_SYSCALL_MEMBER(sName, Member, Ret, Params, Real) Ret(*p##Member) Params;
typedef struct LedroSyscalls {
    LEDRO_SYSCALL_TABLE(LEDRO_SYSCALL_MEMBER)
} LedroSyscalls;
#undef LEDRO_SYSCALL_MEMBER

LEDRO_HIDDEN extern LedroSyscalls gstSyscall;

/* Any function pointer, as Ledro_SysSet takes it. */
typedef void (*LedroSysFn)(void);

/*
 * Points the call named pszName ("pwrite", "log_time"...) at pfn, a
 * function of that call's type; NULL puts the system's function back.
 * Returns 1, or 0 (and changes nothing) for a name the table has not.
 */
LEDRO_HIDDEN int Ledro_SysSet(const char* pszName, LedroSysFn pfn);

/* Points every call at the system's function again. */
LEDRO_HIDDEN void Ledro_SysRestore(void);

/* Ledro_SysSet with any function (a test's fake of the named call). */
template <typename F> static inline int Ledro_SysSet(const char* pszName, F* pfn)
{
    return Ledro_SysSet(pszName, reinterpret_cast<LedroSysFn>(pfn));
}

/* The names the library's code calls. */
#define Sys_Read (gstSyscall.pRead)
#define Sys_Write (gstSyscall.pWrite)
#define Sys_Pread (gstSyscall.pPread)
#define Sys_Pwrite (gstSyscall.pPwrite)
#define Sys_Open (gstSyscall.pOpen)
#define Sys_Close (gstSyscall.pClose)
#define Sys_Fstat (gstSyscall.pFstat)
#define Sys_Stat (gstSyscall.pStat)
#define Sys_Lstat (gstSyscall.pLstat)
#define Sys_Statx (gstSyscall.pStatx)
#define Sys_Fsync (gstSyscall.pFsync)
#define Sys_Fdatasync (gstSyscall.pFdatasync)
#define Sys_Ftruncate (gstSyscall.pFtruncate)
#define Sys_Fallocate (gstSyscall.pFallocate)
#define Sys_Fcntl (gstSyscall.pFcntl)
#define Sys_Flock (gstSyscall.pFlock)
#define Sys_Rename (gstSyscall.pRename)
#define Sys_Unlink (gstSyscall.pUnlink)
#define Sys_Unlinkat (gstSyscall.pUnlinkat)
#define Sys_Mkostemp (gstSyscall.pMkostemp)
#define Sys_Fchown (gstSyscall.pFchown)
#define Sys_Fchmod (gstSyscall.pFchmod)
#define Sys_Readlink (gstSyscall.pReadlink)
#define Sys_Getdents64 (gstSyscall.pGetdents64)
#define Sys_Geteuid (gstSyscall.pGeteuid)
#define Sys_Socket (gstSyscall.pSocket)
#define Sys_Setsockopt (gstSyscall.pSetsockopt)
#define Sys_Getsockopt (gstSyscall.pGetsockopt)
#define Sys_Connect (gstSyscall.pConnect)
#define Sys_Send (gstSyscall.pSend)
#define Sys_Recv (gstSyscall.pRecv)
#define Sys_Poll (gstSyscall.pPoll)
#define Sys_Time (gstSyscall.pTime)
#define Sys_LogTime (gstSyscall.pLogTime)
#define Sys_Times (gstSyscall.pTimes)
#define Sys_ClockGettime (gstSyscall.pClockGettime)
#define Sys_Nanosleep (gstSyscall.pNanosleep)

#endif /* LEDRO_SYSCALL_H */
