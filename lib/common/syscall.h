/*
 * syscall.h - the system calls the library makes for its host exchange,
 * its profile writer and its log, called through one table of function
 * pointers.
 *
 * The table starts out pointing at the system's own functions, so a call
 * through it is one indirect call more than a direct one.  A test linked
 * with the library's sources replaces an entry to make that call fail at
 * a chosen point and puts the saved table back afterwards; nothing in the
 * library changes the table.  It is not exported (the shared library's
 * surface is unchanged) and it is not locked: a test changes it while no
 * other thread is inside the library.
 */
#ifndef LEDRO_SYSCALL_H
#define LEDRO_SYSCALL_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "common/ledro_internal.h"

typedef struct LedroSyscalls {
    int (*pSocket)(int nDomain, int nType, int nProtocol);
    int (*pSetsockopt)(int nSock, int nLevel, int nName, const void* pValue, socklen_t nLen);
    int (*pConnect)(int nSock, const struct sockaddr* pAddr, socklen_t nLen);
    ssize_t (*pSend)(int nSock, const void* pData, size_t nLen, int nFlags);
    ssize_t (*pRecv)(int nSock, void* pBuf, size_t nLen, int nFlags);
    int (*pPoll)(struct pollfd* pFds, nfds_t nCount, int nTimeOutMs);
    int (*pOpen)(const char* pszPath, int nFlags, ...); /* the mode follows O_CREAT */
    ssize_t (*pWrite)(int nFd, const void* pData, size_t nLen);
    int (*pFsync)(int nFd);
    int (*pRename)(const char* pszFrom, const char* pszTo);
} LedroSyscalls;

LEDRO_HIDDEN extern LedroSyscalls gstSyscall;

/* The names the library's code calls. */
#define Sys_Socket (gstSyscall.pSocket)
#define Sys_Setsockopt (gstSyscall.pSetsockopt)
#define Sys_Connect (gstSyscall.pConnect)
#define Sys_Send (gstSyscall.pSend)
#define Sys_Recv (gstSyscall.pRecv)
#define Sys_Poll (gstSyscall.pPoll)
#define Sys_Open (gstSyscall.pOpen)
#define Sys_Write (gstSyscall.pWrite)
#define Sys_Fsync (gstSyscall.pFsync)
#define Sys_Rename (gstSyscall.pRename)

#endif /* LEDRO_SYSCALL_H */
