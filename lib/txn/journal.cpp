/*
 * journal - the journal's file: its header, its lanes of slots, the
 * checks that keep the library off any file that is not its journal, the
 * lane locks and the synced in-place writes (see journal.h).
 */
#include "txn/journal.h"

#include "common/atomicfile.h"
#include "common/syscall.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define JOURNAL_MODE 0600 /* it holds card numbers: the register's user only */
#define JOURNAL_COPY_BODY (JOURNAL_COPY_SIZE - 4)
#define JOURNAL_LOCK_STEP_MS 5

static_assert(sizeof(JournalEntry) + 12 <= JOURNAL_COPY_BODY, "a slot fits its copy");

/* The header block: this text, then zero bytes. */
static const char kHeader[] = "LEDRO-JOURNAL 2 lanes=16 slots=3 copy=512\n";
static const char kCopyMagic[4] = { 'L', 'J', 'S', '2' };

static unsigned int Crc32(const unsigned char* p, size_t n)
{
    static unsigned int aTable[256];
    if (aTable[1] == 0) {
        for (unsigned int i = 0; i < 256; i++) {
            unsigned int c = i;
            for (int b = 0; b < 8; b++)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            aTable[i] = c;
        }
    }
    unsigned int nCrc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++)
        nCrc = aTable[(nCrc ^ p[i]) & 0xFFu] ^ (nCrc >> 8);
    return ~nCrc;
}

const char* Journal_WhyText(int nWhy)
{
    static const char* const kTexts[] = {
        "is usable",
        "does not exist",
        "cannot be opened",
        "is a symbolic link",
        "is not a regular file",
        "belongs to another user",
        "has other names (hard links)",
        "is not a journal (no journal header: another file, or an older journal format)",
        "cannot be read or written",
        "is not a usable name",
    };
    return nWhy >= 0 && nWhy < (int)(sizeof(kTexts) / sizeof(kTexts[0])) ? kTexts[nWhy] : "?";
}

static off_t CopyOffset(int nLane, int nSlot, int nCopy)
{
    return (off_t)JOURNAL_HEADER_SIZE + (off_t)nLane * JOURNAL_LANE_SIZE +
           (off_t)(nSlot * 2 + nCopy) * JOURNAL_COPY_SIZE;
}

static int AllZero(const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return 0;
    return 1;
}

/* A new file: preallocated whole (no write ever needs new blocks), then
   its header, synced; its name made durable in the folder. */
static int Initialise(int fd, const char* pszName)
{
    static unsigned char sHeader[JOURNAL_HEADER_SIZE];
    if ((errno = Sys_Fallocate(fd, 0, JOURNAL_FILE_SIZE)) != 0)
        return -1;
    memset(sHeader, 0, sizeof(sHeader));
    memcpy(sHeader, kHeader, sizeof(kHeader) - 1);
    if (Sys_Pwrite(fd, sHeader, sizeof(sHeader), 0) != (ssize_t)sizeof(sHeader) ||
        Sys_Fsync(fd) != 0)
        return -1;
    File_SyncFolder(pszName);
    return 0;
}

static int HeaderOk(const unsigned char* p)
{
    return memcmp(p, kHeader, sizeof(kHeader) - 1) == 0 &&
           AllZero(p + sizeof(kHeader) - 1, JOURNAL_HEADER_SIZE - sizeof(kHeader) + 1);
}

/* Opens a journal the library may use: a regular file of this user with
   one name, made now (O_EXCL) or carrying the journal's header (with
   bHeaderLater, left to the first read of a lane), or one whose creation a
   crash cut: this user's empty file of the journal's own mode, or the
   preallocated zeros without their header yet. */
static int OpenChecked(const char* pszName, int nFlags, int bCreate, int bHeaderLater,
                       int* pnWhy, int* pnErr)
{
    static unsigned char sHeader[JOURNAL_HEADER_SIZE];
    static uid_t nEuid = (uid_t)-1;
    struct stat st;
    int bNew = 0;
    *pnWhy = JOURNAL_WHY_NAME;
    *pnErr = 0;
    size_t nLen = strnlen(pszName, PATH_MAX);
    for (size_t i = 0; i < nLen; i++)
        if ((unsigned char)pszName[i] < 0x20 || pszName[i] == 0x7F)
            nLen = PATH_MAX;
    if (nLen == 0 || nLen >= PATH_MAX)
        return -1;
    if (nEuid == (uid_t)-1)
        nEuid = Sys_Geteuid(); /* the register's user: read once a process */
    nFlags |= O_NOFOLLOW;
    int fd = File_OpenRegular(pszName, nFlags, 0, &st);
    if (fd < 0 && errno == ENOENT && bCreate) {
        fd = File_OpenRegular(pszName, nFlags | O_CREAT | O_EXCL, JOURNAL_MODE, &st);
        bNew = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            fd = File_OpenRegular(pszName, nFlags, 0, &st);
    }
    if (fd < 0) {
        *pnErr = errno == FILE_NOT_REGULAR ? 0 : errno;
        *pnWhy = errno == ELOOP                                 ? JOURNAL_WHY_SYMLINK
                 : errno == ENOENT                              ? JOURNAL_WHY_MISSING
                 : errno == EISDIR || errno == FILE_NOT_REGULAR ? JOURNAL_WHY_KIND
                                                                : JOURNAL_WHY_OPEN;
        return -1;
    }
    *pnWhy = st.st_uid != nEuid ? JOURNAL_WHY_OWNER
             : st.st_nlink != 1 ? JOURNAL_WHY_LINKS
                                : 0;
    ssize_t n = 0;
    if (*pnWhy == 0 && !bNew && st.st_size == JOURNAL_FILE_SIZE) {
        n = bHeaderLater ? 0 : Sys_Pread(fd, sHeader, sizeof(sHeader), 0);
        if (bHeaderLater || (n == (ssize_t)sizeof(sHeader) && HeaderOk(sHeader)))
            return fd;
    }
    /* A creation cut by a crash. */
    int bCut = (nFlags & O_ACCMODE) != O_RDONLY && (st.st_mode & 07777) == JOURNAL_MODE &&
               (st.st_size == 0 ||
                (n == (ssize_t)sizeof(sHeader) && AllZero(sHeader, sizeof(sHeader))));
    if (*pnWhy == 0 && !bNew && !bCut)
        *pnWhy = JOURNAL_WHY_CONTENT;
    else if (*pnWhy == 0 && Initialise(fd, pszName) == 0)
        return fd;
    else if (*pnWhy == 0) {
        *pnErr = errno;
        *pnWhy = JOURNAL_WHY_IO;
    }
    Sys_Close(fd);
    return -1;
}

int Journal_Open(const char* pszName, int bCreate, int bHeaderLater, int* pnWhy, int* pnErr)
{
    return OpenChecked(pszName, O_RDWR | O_DSYNC, bCreate, bHeaderLater, pnWhy, pnErr);
}

int Journal_OpenReadOnly(const char* pszName, int* pnWhy, int* pnErr)
{
    return OpenChecked(pszName, O_RDONLY, 0, 0, pnWhy, pnErr);
}

/* One copy: 0 whole (*pSeq, *pEntry), 1 never written, -1 not whole. */
static int DecodeCopy(const unsigned char* p, int nLane, int nSlot, unsigned int* pSeq,
                      JournalEntry* pEntry)
{
    if (AllZero(p, JOURNAL_COPY_SIZE))
        return 1;
    unsigned int nCrc;
    unsigned short aPos[2];
    memcpy(&nCrc, p + JOURNAL_COPY_BODY, 4);
    memcpy(aPos, p + 8, sizeof(aPos));
    if (memcmp(p, kCopyMagic, 4) != 0 || Crc32(p, JOURNAL_COPY_BODY) != nCrc ||
        aPos[0] != nLane || aPos[1] != nSlot)
        return -1;
    memcpy(pSeq, p + 4, 4);
    memcpy(pEntry, p + 12, sizeof(*pEntry));
    pEntry->szTerm[JOURNAL_TERM_SIZE - 1] = '\0';
    return pEntry->nState == JOURNAL_EMPTY || pEntry->nState == JOURNAL_OPEN ? 0 : -1;
}

static void DecodeLane(const unsigned char* pBuf, int nLane, JournalLane* pLane)
{
    JournalEntry e;
    memset(pLane, 0, sizeof(*pLane));
    pLane->bUnused = 1;
    for (int s = 0; s < JOURNAL_SLOTS; s++) {
        int nWhole = 0;
        for (int c = 0; c < 2; c++) {
            unsigned int nSeq = 0;
            int n = DecodeCopy(pBuf + (s * 2 + c) * JOURNAL_COPY_SIZE, nLane, s, &nSeq, &e);
            pLane->bUnused &= n == 1;
            pLane->aBadCopies[s] += n < 0;
            if (n == 0 && (nWhole == 0 || nSeq > pLane->aSeq[s])) {
                pLane->aSeq[s] = nSeq;
                pLane->aSlot[s] = e;
            }
            nWhole += n == 0;
        }
        if (nWhole == 0 && pLane->aBadCopies[s] > 0)
            pLane->aSlot[s].nState = JOURNAL_DAMAGED;
        if (nWhole > 0 && pLane->szTerm[0] == '\0')
            memcpy(pLane->szTerm, pLane->aSlot[s].szTerm, JOURNAL_TERM_SIZE);
        /* Every slot the library writes names its lane's terminal. */
        if (nWhole > 0 && strcmp(pLane->szTerm, pLane->aSlot[s].szTerm) != 0)
            pLane->aSlot[s].nState = JOURNAL_DAMAGED;
    }
    memset(&e, 0, sizeof(e));
}

int Journal_ReadLane(int fd, int nLane, JournalLane* pLane, int bHeader)
{
    static unsigned char sBuf[JOURNAL_FILE_SIZE];
    /* With the header: one read from the start of the file to the lane's end. */
    off_t nFrom = bHeader ? 0 : CopyOffset(nLane, 0, 0);
    size_t nLen = (size_t)(CopyOffset(nLane + 1, 0, 0) - nFrom);
    errno = 0;
    if (Sys_Pread(fd, sBuf, nLen, nFrom) != (ssize_t)nLen) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    if (bHeader && !HeaderOk(sBuf))
        return -2;
    DecodeLane(sBuf + nLen - JOURNAL_LANE_SIZE, nLane, pLane);
    memset(sBuf + nLen - JOURNAL_LANE_SIZE, 0, JOURNAL_LANE_SIZE);
    return 0;
}

int Journal_Lock(int fd, int nLane, int bLock, int nMs)
{
    struct flock stLock;
    memset(&stLock, 0, sizeof(stLock));
    stLock.l_type = bLock ? F_WRLCK : F_UNLCK;
    stLock.l_whence = SEEK_SET;
    stLock.l_start = nLane < 0 ? 0 : CopyOffset(nLane, 0, 0);
    stLock.l_len = nLane < 0 ? JOURNAL_HEADER_SIZE : JOURNAL_LANE_SIZE;
    for (int nWaited = 0;; nWaited += JOURNAL_LOCK_STEP_MS) {
        if (Sys_Fcntl(fd, F_OFD_SETLK, &stLock) == 0)
            return 0;
        if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || nWaited >= nMs)
            return -1;
        struct timespec stStep = { 0, JOURNAL_LOCK_STEP_MS * 1000000L };
        Sys_Nanosleep(&stStep, NULL);
    }
}

int Journal_Write(int fd, int nLane, int nSlot, JournalLane* pLane,
                  const JournalEntry* pEntry)
{
    static unsigned char sBuf[2 * JOURNAL_COPY_SIZE];
    unsigned int nSeq = pLane->aSeq[nSlot] + 1;
    unsigned short aPos[2] = { (unsigned short)nLane, (unsigned short)nSlot };
    memset(sBuf, 0, sizeof(sBuf));
    memcpy(sBuf, kCopyMagic, 4);
    memcpy(sBuf + 4, &nSeq, 4);
    memcpy(sBuf + 8, aPos, sizeof(aPos));
    memcpy(sBuf + 12, pEntry, sizeof(*pEntry));
    unsigned int nCrc = Crc32(sBuf, JOURNAL_COPY_BODY);
    memcpy(sBuf + JOURNAL_COPY_BODY, &nCrc, 4);
    memcpy(sBuf + JOURNAL_COPY_SIZE, sBuf, JOURNAL_COPY_SIZE);
    ssize_t n;
    while ((n = Sys_Pwrite(fd, sBuf, sizeof(sBuf), CopyOffset(nLane, nSlot, 0))) < 0 &&
           errno == EINTR) {
    }
    memset(sBuf, 0, sizeof(sBuf));
    if (n != (ssize_t)sizeof(sBuf))
        return -1;
    pLane->aSeq[nSlot] = nSeq;
    pLane->aBadCopies[nSlot] = 0;
    pLane->aSlot[nSlot] = *pEntry;
    if (pLane->szTerm[0] == '\0')
        memcpy(pLane->szTerm, pEntry->szTerm, JOURNAL_TERM_SIZE);
    pLane->bUnused = 0;
    return 0;
}

void Journal_MaskCard(char* szMasked, const char* pszField2)
{
    /* "10" and the card number. */
    size_t n = strnlen(pszField2, JOURNAL_FIELD2_SIZE - 1);
    memset(szMasked, 0, JOURNAL_FIELD2_SIZE);
    if (n <= 2)
        return;
    for (size_t i = 2; i < n; i++)
        szMasked[i - 2] = i + 4 < n ? '*' : pszField2[i];
}
