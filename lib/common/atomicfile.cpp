/*
 * atomicfile - the file machinery of the profile writer and the journal
 * (atomicfile.h).
 */
#include "common/atomicfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/syscall.h"

/* mkostemp's ending of a temporary copy's name, and its random part. */
#define FILE_TMP_SUFFIX ".XXXXXX"
#define FILE_TMP_RANDOM_LEN 6
/* Permission bits carried over to a file's new copy. */
#define FILE_MODE_BITS 07777
/* Times the writer lock is taken again after the file was replaced. */
#define FILE_LOCK_TRIES 8
/* Folder entries read at a time when looking for stale copies. */
#define FILE_DIRENT_BUF_SIZE 4096

size_t File_DirLen(const char* pszPath)
{
    const char* pSlash = strrchr(pszPath, '/');
    return pSlash != NULL ? (size_t)(pSlash - pszPath) + 1 : 0;
}

/* "<dir>/." or "." into szDir; -1 when it does not fit. */
static int FolderName(const char* pszPath, char* szDir, size_t nSize)
{
    size_t nDirLen = File_DirLen(pszPath);
    int n = nDirLen < nSize ? snprintf(szDir, nSize, "%.*s.", (int)nDirLen, pszPath) : -1;
    return n > 0 && (size_t)n < nSize ? 0 : -1;
}

void File_SyncFolder(const char* pszPath)
{
    char szDir[PATH_MAX];
    int fd = FolderName(pszPath, szDir, sizeof(szDir)) == 0
                 ? Sys_Open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                 : -1;
    if (fd < 0)
        return;
    while (Sys_Fsync(fd) != 0 && errno == EINTR) {
    }
    Sys_Close(fd);
}

int File_OpenRegular(const char* pszPath, int nFlags, mode_t nMode, struct stat* pSt)
{
    int fd;
    do {
        fd = Sys_Open(pszPath, nFlags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, nMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    int nErr = Sys_Fstat(fd, pSt) != 0  ? errno
               : !S_ISREG(pSt->st_mode) ? FILE_NOT_REGULAR
                                        : 0;
    if (nErr == 0)
        return fd;
    Sys_Close(fd);
    errno = nErr;
    return -1;
}

int File_LockCurrent(int* pFd, struct stat* pSt, const char* pszPath, int nFlags)
{
    for (int nTry = 0; nTry < FILE_LOCK_TRIES; nTry++) {
        int nRet;
        while ((nRet = Sys_Flock(*pFd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (nRet != 0)
            return 0;
        struct stat stNow;
        if (Sys_Stat(pszPath, &stNow) == 0 && stNow.st_dev == pSt->st_dev &&
            stNow.st_ino == pSt->st_ino)
            return 1;
        Sys_Close(*pFd);
        if ((*pFd = File_OpenRegular(pszPath, nFlags, 0, pSt)) < 0)
            return -1;
    }
    return 0;
}

int File_OpenTempCopy(const char* pszPath, const struct stat* pSt, char* szTmp, size_t nSize)
{
    size_t nDirLen = File_DirLen(pszPath);
    int n = nDirLen <= (size_t)INT_MAX ? snprintf(szTmp, nSize, "%.*s.%s%s", (int)nDirLen,
                                                  pszPath, pszPath + nDirLen, FILE_TMP_SUFFIX)
                                       : -1;
    if (n < 0 || (size_t)n >= nSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = Sys_Mkostemp(szTmp, O_CLOEXEC);
    if (fd < 0)
        return -1;
    /* The mode after the owner: a change of owner clears the set-id bits. */
    if (Sys_Fchown(fd, pSt->st_uid, pSt->st_gid) != 0)
        (void)Sys_Fchown(fd, (uid_t)-1, pSt->st_gid);
    if (Sys_Fchmod(fd, pSt->st_mode & FILE_MODE_BITS) != 0) {
        int nErr = errno;
        Sys_Close(fd);
        Sys_Unlink(szTmp);
        errno = nErr;
        return -1;
    }
    return fd;
}

int File_Replace(int fd, const char* szTmp, const char* pszPath, int bReplace)
{
    int nErr = 0;
    while (bReplace && nErr == 0 && Sys_Fsync(fd) != 0) {
        if (errno != EINTR)
            nErr = errno;
    }
    if (Sys_Close(fd) != 0 && nErr == 0 && errno != EINTR)
        nErr = errno;
    while (bReplace && nErr == 0 && Sys_Rename(szTmp, pszPath) != 0) {
        if (errno != EINTR)
            nErr = errno;
    }
    if (!bReplace || nErr != 0)
        Sys_Unlink(szTmp);
    return nErr;
}

/* 1 when szName is ".<base>.XXXXXX", a temporary copy's name for pszBase. */
static int IsCopyNameOf(const char* szName, const char* pszBase, size_t nBaseLen)
{
    if (szName[0] != '.' || strncmp(szName + 1, pszBase, nBaseLen) != 0 ||
        szName[1 + nBaseLen] != '.')
        return 0;
    const char* pRandom = szName + nBaseLen + 2;
    for (int i = 0; i < FILE_TMP_RANDOM_LEN; i++) {
        char c = pRandom[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return 0;
    }
    return pRandom[FILE_TMP_RANDOM_LEN] == '\0';
}

/* The folder entry layout getdents64 fills in. */
typedef struct FileDirent {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
} FileDirent;

void File_RemoveStaleCopies(const char* pszPath)
{
    char szDir[PATH_MAX];
    const char* pszBase = pszPath + File_DirLen(pszPath);
    size_t nBaseLen = strlen(pszBase);
    int fdDir = nBaseLen > 0 && FolderName(pszPath, szDir, sizeof(szDir)) == 0
                    ? Sys_Open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                    : -1;
    if (fdDir < 0)
        return;
    /* Aligned for the records' 64-bit members. */
    unsigned long long aBuf[FILE_DIRENT_BUF_SIZE / sizeof(unsigned long long)];
    for (;;) {
        long nGot = Sys_Getdents64(fdDir, aBuf, sizeof(aBuf));
        if (nGot < 0 && errno == EINTR)
            continue;
        if (nGot <= 0)
            break;
        for (long nAt = 0; nAt < nGot;) {
            const FileDirent* pEnt = (const FileDirent*)((const char*)aBuf + nAt);
            if (pEnt->d_reclen == 0)
                break;
            if (IsCopyNameOf(pEnt->d_name, pszBase, nBaseLen))
                (void)Sys_Unlinkat(fdDir, pEnt->d_name, 0);
            nAt += pEnt->d_reclen;
        }
    }
    Sys_Close(fdDir);
}
