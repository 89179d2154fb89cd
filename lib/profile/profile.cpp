/*
 * profile - INI-style profile file access (unit commonfunc).
 *
 * Every call opens the named file, scans it line by line from the start and
 * closes it again; nothing is cached.  Lines are read in pieces of at most
 * 255 characters, and every piece is normalised by clearBlank before it is
 * looked at.  Failures print a short message on the standard output and
 * return -1; nothing here writes the log.
 *
 * Only a regular file is a profile: the file is opened without blocking
 * (a FIFO or a device never holds the call) and anything else counts as a
 * file that cannot be opened.
 *
 * The writer never edits the profile file in place: it follows the name
 * through every level of symbolic links to the file itself, checks that the
 * process may write that file (what an in-place writer would meet), writes
 * a complete new copy into a fresh temporary file in the file's own
 * directory with the file's owner, group and permission bits, syncs it and
 * renames it over the file.  The profile is at every moment either the
 * whole old or the whole new file, and a link to it stays a link.
 *
 * Every exported function but the line helpers holds the library's lock
 * for its whole run.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "profile/profile_internal.h"
#include "common/atomicfile.h"
#include "common/syscall.h"
#include "common/writer.h"

/* One line piece: 255 characters and the end of text. */
#define PROFILE_LINE_SIZE 256
/* Bytes of the profile file read at a time; one read brings a usual file. */
#define PROFILE_READ_BUF_SIZE 4096
/* Bytes of the new copy gathered before they are written. */
#define PROFILE_WRITE_BUF_SIZE 4096
/* Path of the profile's target and of the writer's temporary file
   "<dir>/.<name>.XXXXXX", with the end. */
#define PROFILE_PATH_SIZE PATH_MAX
/* Levels of symbolic links followed before giving up (as the kernel). */
#define PROFILE_MAX_LINKS 40

static int IsBlankChar(char c)
{
    return c == ' ' || c == '\t';
}

/* ------------------------------------------------------------------ */
/* Messages on the standard output                                    */
/* ------------------------------------------------------------------ */

/*
 * Prints one message on the standard output and pushes it out, with
 * SIGPIPE blocked in the calling thread: a standard output whose reader has
 * gone fails the write (EPIPE) instead of killing the register.  A SIGPIPE
 * that this write raised is taken back before the mask is restored; one
 * that was pending before is left for the register.  The process's own
 * disposition is never touched, and errno is kept.
 */
static void ProfileMessage(const char* sFmt, ...) __attribute__((format(printf, 1, 2)));
static void ProfileMessage(const char* sFmt, ...)
{
    int nSavedErrno = errno;
    sigset_t stPipe;
    sigset_t stOld;
    sigset_t stPending;
    sigemptyset(&stPipe);
    sigaddset(&stPipe, SIGPIPE);
    int bMasked = pthread_sigmask(SIG_BLOCK, &stPipe, &stOld) == 0;
    int bWasPending = 0;
    if (bMasked && sigpending(&stPending) == 0)
        bWasPending = sigismember(&stPending, SIGPIPE) == 1;

    va_list ap;
    va_start(ap, sFmt);
    vprintf(sFmt, ap);
    va_end(ap);
    fflush(stdout);

    if (bMasked) {
        if (!bWasPending && sigpending(&stPending) == 0 &&
            sigismember(&stPending, SIGPIPE) == 1) {
            const struct timespec tsNoWait = { 0, 0 };
            while (sigtimedwait(&stPipe, NULL, &tsNoWait) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &stOld, NULL);
    }
    errno = nSavedErrno;
}

/* ------------------------------------------------------------------ */
/* Reading                                                            */
/* ------------------------------------------------------------------ */

/*
 * The profile file as read: a descriptor and one buffer of the file's
 * bytes.  The file is read with plain read calls into the caller's buffer
 * (a stream would add a status call and two allocations per open, eight
 * times per operation); the pieces are cut from the buffer.
 */
typedef struct ProfileReader {
    int fd;
    int nPos;       /* next byte of sBuf to hand out */
    int nLen;       /* bytes in sBuf */
    int bEnd;       /* end of file or read error seen */
    int bError;     /* a read failed */
    int nErr;       /* errno of the failed read */
    off_t nRead;    /* bytes read so far */
    struct stat st; /* the open file's status */
    char sBuf[PROFILE_READ_BUF_SIZE];
} ProfileReader;

/*
 * Opens the file with nFlags (O_RDONLY for the readers, O_RDWR for the
 * writer) and without blocking, and keeps its status.  A file that is not
 * a regular file is closed again.  Returns 0, or -1 with errno set.
 */
static int ReaderOpen(ProfileReader* pReader, const char* pszFileName, int nFlags)
{
    memset(pReader, 0, offsetof(ProfileReader, st));
    pReader->fd = File_OpenRegular(pszFileName, nFlags, 0, &pReader->st);
    return pReader->fd < 0 ? -1 : 0;
}

static void ReaderClose(ProfileReader* pReader)
{
    Sys_Close(pReader->fd);
    pReader->fd = -1;
}

/* Refills the buffer; 0 when no byte is left. */
static int ReaderFill(ProfileReader* pReader)
{
    if (pReader->bEnd)
        return 0;
    ssize_t n;
    do {
        n = Sys_Read(pReader->fd, pReader->sBuf, sizeof(pReader->sBuf));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        pReader->bEnd = 1;
        if (n < 0) {
            pReader->bError = 1;
            pReader->nErr = errno;
        }
        return 0;
    }
    pReader->nPos = 0;
    pReader->nLen = (int)n;
    /* Once the file's whole size is read, the read that would only report
       its end is saved (a scan that runs to the end makes one call less). */
    pReader->nRead += n;
    if (pReader->st.st_size > 0 && pReader->nRead >= pReader->st.st_size)
        pReader->bEnd = 1;
    return 1;
}

/*
 * Reads the next piece of a line: at most nSize - 1 bytes, ending after a
 * line feed when one comes first.  The piece is ended by a zero byte.
 * Returns the number of bytes read (a zero byte inside a line counts, so the
 * writer can copy the piece exactly); 0 at the end of the file or on error.
 */
static int ReadPiece(ProfileReader* pReader, char* szLine, int nSize)
{
    int nLen = 0;
    while (nLen < nSize - 1) {
        if (pReader->nPos >= pReader->nLen && !ReaderFill(pReader))
            break;
        const char* pFrom = pReader->sBuf + pReader->nPos;
        int nAvail = pReader->nLen - pReader->nPos;
        int nWant = nSize - 1 - nLen;
        if (nWant > nAvail)
            nWant = nAvail;
        const char* pFeed = (const char*)memchr(pFrom, '\n', (size_t)nWant);
        int nTake = pFeed != NULL ? (int)(pFeed - pFrom) + 1 : nWant;
        memcpy(szLine + nLen, pFrom, (size_t)nTake);
        nLen += nTake;
        pReader->nPos += nTake;
        if (pFeed != NULL)
            break;
    }
    szLine[nLen] = '\0';
    return nLen;
}

/* ------------------------------------------------------------------ */
/* Line helpers (the exported forms below take no lock)               */
/* ------------------------------------------------------------------ */

/* What a line's normalisation looks for, one class a byte: the end of
   the text, a comment or a line feed ends the content; the first "="
   splits it. */
#define LINE_CHAR_PLAIN 0
#define LINE_CHAR_STOP 1
#define LINE_CHAR_EQUALS 2

typedef struct LineCharClasses {
    unsigned char aClass[UCHAR_MAX + 1];
} LineCharClasses;

static constexpr LineCharClasses MakeLineCharClasses()
{
    LineCharClasses t = {};
    t.aClass[(unsigned char)'\0'] = LINE_CHAR_STOP;
    t.aClass[(unsigned char)';'] = LINE_CHAR_STOP;
    t.aClass[(unsigned char)'\n'] = LINE_CHAR_STOP;
    t.aClass[(unsigned char)'='] = LINE_CHAR_EQUALS;
    return t;
}

static constexpr LineCharClasses kLineChars = MakeLineCharClasses();

static void ClearBlankLine(char* line)
{
    /* One pass finds the first "=" and the first comment, line feed or end
       after it. */
    const unsigned char* p = (const unsigned char*)line;
    while (kLineChars.aClass[*p] == LINE_CHAR_PLAIN)
        ++p;
    char* pEq = NULL;
    if (*p == '=') {
        pEq = line + (p - (const unsigned char*)line);
        ++p;
        while (kLineChars.aClass[*p] != LINE_CHAR_STOP)
            ++p;
    }
    char* pEnd = line + (p - (const unsigned char*)line);

    /* Cut at the first comment or line feed, with the blanks before it. */
    if (*pEnd != '\0') {
        *pEnd = '\0';
        while (pEnd > line && IsBlankChar(pEnd[-1])) {
            --pEnd;
            *pEnd = '\0';
        }
    }
    if (pEq == NULL)
        return;

    /* name part + "=" + value part, without the blanks around the "=" and
       at the start.  The result is never longer than the line, so it is
       built in place, front to back. */
    char* pNameEnd = pEq;
    while (pNameEnd > line && IsBlankChar(pNameEnd[-1]))
        --pNameEnd;
    char* pName = line;
    while (pName < pNameEnd && IsBlankChar(*pName))
        ++pName;
    char* pValue = pEq + 1;
    while (IsBlankChar(*pValue))
        ++pValue;

    size_t nNameLen = (size_t)(pNameEnd - pName);
    size_t nValueLen = (size_t)(pEnd - pValue);
    if (pName != line)
        memmove(line, pName, nNameLen);
    line[nNameLen] = '=';
    if (pValue != line + nNameLen + 1)
        memmove(line + nNameLen + 1, pValue, nValueLen + 1);
}

/* The text at pText begins with the whole of pszStart; returns the byte
   after it there, or NULL. */
static const char* AfterStart(const char* pText, const char* pszStart)
{
    for (; *pszStart != '\0'; ++pszStart, ++pText) {
        if (*pText != *pszStart)
            return NULL;
    }
    return pText;
}

static int IsSectionLine(const char* line)
{
    return line[0] == '[' ? 1 : 0;
}

static int IsThisSectionLine(const char* line, const char* pszSection)
{
    if (line[0] == '\0')
        return 0;
    return AfterStart(line + 1, pszSection) != NULL ? 1 : 0;
}

static int IsThisEntryLine(const char* line, const char* pszEntry)
{
    const char* pAfter = AfterStart(line, pszEntry);
    return (pAfter != NULL && *pAfter == '=') ? 1 : 0;
}

static void CutContentLine(const char* line, char* pszDestination, int cbReturnBufSize)
{
    if (cbReturnBufSize < 0)
        return;
    const char* pEq = strchr(line, '=');
    const char* pValue = pEq != NULL ? pEq + 1 : "";
    size_t nLen = strlen(pValue);
    if (nLen > (size_t)cbReturnBufSize)
        nLen = (size_t)cbReturnBufSize;
    memcpy(pszDestination, pValue, nLen);
    pszDestination[nLen] = '\0';
}

/* The line helpers touch only the caller's texts: no lock. */
void clearBlank(char* line)
{
    ClearBlankLine(line);
}

int isSection(char* line)
{
    return IsSectionLine(line);
}

int isThisSection(char* line, const char* pszSection)
{
    return IsThisSectionLine(line, pszSection);
}

int isThisEntry(char* line, const char* pszEntry)
{
    return IsThisEntryLine(line, pszEntry);
}

int cutContent(char* line, char* pszDestination, int cbReturnBufSize)
{
    CutContentLine(line, pszDestination, cbReturnBufSize);
    return 0;
}

/* ------------------------------------------------------------------ */
/* Readers                                                            */
/* ------------------------------------------------------------------ */

/*
 * One scan of an open profile for every wanted entry: each takes the value
 * of its entry's first line in the first section of its name that holds it,
 * as a scan for that entry alone would.  The scan ends when all are found.
 */
static void ScanEntries(ProfileReader* pReader, ProfileWant* pWants, int nWants)
{
    char szLine[PROFILE_LINE_SIZE];
    int nMissing = nWants;

    while (nMissing > 0 && ReadPiece(pReader, szLine, sizeof(szLine)) > 0) {
        ClearBlankLine(szLine);
        if (IsSectionLine(szLine)) {
            for (int i = 0; i < nWants; i++) {
                if (pWants[i].nState != PROFILE_WANT_FOUND)
                    pWants[i].nState = IsThisSectionLine(szLine, pWants[i].pszSection)
                                           ? PROFILE_WANT_IN_SECTION
                                           : 0;
            }
            continue;
        }
        /* An empty line is no entry's line. */
        if (szLine[0] == '\0')
            continue;
        for (int i = 0; i < nWants; i++) {
            ProfileWant* pWant = &pWants[i];
            if (pWant->nState == PROFILE_WANT_IN_SECTION &&
                IsThisEntryLine(szLine, pWant->pszEntry)) {
                CutContentLine(szLine, pWant->pszDestination, pWant->cbReturnBuf - 1);
                pWant->nState = PROFILE_WANT_FOUND;
                nMissing--;
            }
        }
    }
}

int Profile_ReadEntries(ProfileWant* pWants, int nWants, int nReported,
                        const char* pszFileName)
{
    for (int i = 0; i < nWants; i++)
        pWants[i].nState = 0;
    ProfileReader reader;
    if (ReaderOpen(&reader, pszFileName, O_RDONLY) != 0) {
        for (int i = 0; i < nReported && i < nWants; i++)
            ProfileMessage("Open INI fail!File name :%s\nsection%s   entry%s\n", pszFileName,
                           pWants[i].pszSection, pWants[i].pszEntry);
        return -1;
    }
    ScanEntries(&reader, pWants, nWants);
    ReaderClose(&reader);
    return 0;
}

int Profile_ReadString(const char* pszSection, const char* pszEntry,
                       const char* default_value, char* pszDestination, int cbReturnBuf,
                       const char* pszFileName)
{
    ProfileWant want = { pszSection, pszEntry, pszDestination, cbReturnBuf, 0 };
    if (Profile_ReadEntries(&want, 1, 1, pszFileName) != 0)
        return -1;
    if (want.nState == PROFILE_WANT_FOUND)
        return 0;
    if (default_value != NULL && cbReturnBuf >= 1) {
        size_t nLen = strlen(default_value);
        if (nLen > (size_t)(cbReturnBuf - 1))
            nLen = (size_t)(cbReturnBuf - 1);
        memcpy(pszDestination, default_value, nLen);
        pszDestination[nLen] = '\0';
    }
    return -1;
}

int Profile_IntValue(const char* szValue)
{
    long lValue = Ledro_Decimal(szValue, PROFILE_NUMBER_SIZE);
    if (lValue > INT_MAX)
        return INT_MAX;
    if (lValue < INT_MIN)
        return INT_MIN;
    return (int)lValue;
}

int Profile_ReadInt(const char* pszSection, const char* pszEntry, int default_value,
                    const char* pszFileName)
{
    char szValue[PROFILE_NUMBER_SIZE];
    memset(szValue, 0, sizeof(szValue));
    if (Profile_ReadString(pszSection, pszEntry, NULL, szValue, PROFILE_NUMBER_SIZE - 1,
                           pszFileName) < 0)
        return default_value;
    return Profile_IntValue(szValue);
}

int GetPrivateProfileString(const char* pszSection, const char* pszEntry, char* default_value,
                            char* pszDestination, int cbReturnBuf, char* pszFileName)
{
    LEDRO_LOCKED(-1, Profile_ReadString(pszSection, pszEntry, default_value, pszDestination,
                                        cbReturnBuf, pszFileName));
}

int GetPrivateProfileInt(const char* pszSection, const char* pszEntry, int default_value,
                         char* pszFileName)
{
    LEDRO_LOCKED(default_value,
                 Profile_ReadInt(pszSection, pszEntry, default_value, pszFileName));
}

/* ------------------------------------------------------------------ */
/* Writer                                                             */
/* ------------------------------------------------------------------ */

/*
 * The file a profile name stands for: the name followed through every
 * level of symbolic links (a relative link target counts from the link's
 * own directory), into szPath (nSize bytes).  A name that is not a link,
 * or whose last target does not exist, is taken as it stands; the open
 * that follows reports a missing file.  Returns 0, or -1 with errno set
 * (ELOOP, ENAMETOOLONG, or what readlink met).
 */
static int ResolveProfilePath(const char* pszFileName, char* szPath, size_t nSize)
{
    char szLink[PROFILE_PATH_SIZE];
    char szNext[PROFILE_PATH_SIZE];
    int n = snprintf(szPath, nSize, "%s", pszFileName);
    if (n < 0 || (size_t)n >= nSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int nLevel = 0; nLevel <= PROFILE_MAX_LINKS; ++nLevel) {
        ssize_t nLink = Sys_Readlink(szPath, szLink, sizeof(szLink));
        if (nLink < 0)
            return (errno == EINVAL || errno == ENOENT) ? 0 : -1;
        if (nLevel == PROFILE_MAX_LINKS)
            break;
        if ((size_t)nLink >= sizeof(szLink)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        szLink[nLink] = '\0';
        const char* pSlash = strrchr(szPath, '/');
        int nDirLen = (szLink[0] != '/' && pSlash != NULL) ? (int)(pSlash - szPath) + 1 : 0;
        n = snprintf(szNext, sizeof(szNext), "%.*s%s", nDirLen, szPath, szLink);
        if (n < 0 || (size_t)n >= sizeof(szNext) || (size_t)n >= nSize) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(szPath, szNext, (size_t)n + 1);
    }
    errno = ELOOP;
    return -1;
}

int Profile_WriteEntry(const char* pszSection, const char* pszEntry, const char* pszValue,
                       const char* pszFileName, int* pnErr)
{
    char szPath[PROFILE_PATH_SIZE];
    ProfileReader ini;
    *pnErr = 0;

    /* The file itself, opened for reading and writing: what an in-place
       writer would be allowed to do, the rename must not do either. */
    if (ResolveProfilePath(pszFileName, szPath, sizeof(szPath)) != 0 ||
        ReaderOpen(&ini, szPath, O_RDWR | O_NOFOLLOW) != 0) {
        *pnErr = errno;
        ProfileMessage("Open INI fail!\n");
        return -1;
    }

    /* Under the lock no other writer's copy is live: the copies of writers
       killed before their rename go before this one is made. */
    int nLocked = File_LockCurrent(&ini.fd, &ini.st, szPath, O_RDWR | O_NOFOLLOW);
    if (nLocked < 0) {
        *pnErr = errno;
        ProfileMessage("Open INI fail!\n");
        return -1;
    }
    if (nLocked == 1)
        File_RemoveStaleCopies(szPath);

    char szTmpPath[PROFILE_PATH_SIZE];
    char sOutBuf[PROFILE_WRITE_BUF_SIZE];
    LedroWriter out;
    Ledro_WriterInit(&out, File_OpenTempCopy(szPath, &ini.st, szTmpPath, sizeof(szTmpPath)),
                     sOutBuf, sizeof(sOutBuf));
    if (out.nFd < 0) {
        *pnErr = errno;
        ProfileMessage("Open INI tmp fail!\n");
        ReaderClose(&ini);
        return -1;
    }

    /* Every piece is copied as it was read, and the decisions are taken on
       a normalised copy of each piece, as the readers take them.  A
       rewritten entry replaces its piece and the rest of its line (its old
       value and comment), so no tail of it is left as a line of its own. */
    char szLine[PROFILE_LINE_SIZE];
    char szCopy[PROFILE_LINE_SIZE];
    int bInSection = 0;
    int bFound = 0;
    int bSkipRest = 0;
    int nLen;
    while (out.nErr == 0 && (nLen = ReadPiece(&ini, szLine, sizeof(szLine))) > 0) {
        int bLineEnds = szLine[nLen - 1] == '\n';
        if (bSkipRest) {
            bSkipRest = !bLineEnds;
            continue;
        }
        memcpy(szCopy, szLine, (size_t)nLen + 1);
        ClearBlankLine(szCopy);
        if (IsSectionLine(szCopy)) {
            bInSection = IsThisSectionLine(szCopy, pszSection);
        } else if (bInSection && IsThisEntryLine(szCopy, pszEntry)) {
            bFound = 1;
            Ledro_WriterText(&out, pszEntry);
            Ledro_WriterText(&out, "=");
            Ledro_WriterText(&out, pszValue);
            Ledro_WriterText(&out, "\n");
            bSkipRest = !bLineEnds;
            continue;
        }
        Ledro_WriterPut(&out, szLine, (size_t)nLen);
    }
    int nErr = out.nErr != 0 ? out.nErr : ini.nErr;

    if (bFound && nErr == 0) {
        Ledro_WriterFlush(&out);
        nErr = out.nErr;
    }
    const int bReplace = bFound && nErr == 0;
    int nEnd = File_Replace(out.nFd, szTmpPath, szPath, bReplace);
    nErr = nErr != 0 ? nErr : nEnd;
    /* The old file's lock goes once the new copy has replaced it. */
    ReaderClose(&ini);
    if (!bReplace || nErr != 0) {
        *pnErr = nErr;
        return -1;
    }
    File_SyncFolder(szPath);
    return 0;
}

int WritePrivateProfileStringUnlocked(const char* pszSection, const char* pszEntry,
                                      char* pszDestination, char* pszFileName)
{
    int nErr = 0;
    return Profile_WriteEntry(pszSection, pszEntry, pszDestination, pszFileName, &nErr);
}

int WritePrivateProfileString(const char* pszSection, const char* pszEntry,
                              char* pszDestination, char* pszFileName)
{
    LEDRO_LOCKED(-1, WritePrivateProfileStringUnlocked(pszSection, pszEntry, pszDestination,
                                                       pszFileName));
}
