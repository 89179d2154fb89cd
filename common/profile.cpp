/*
 * profile - INI-style profile file access (unit commonfunc).
 *
 * Every call opens the named file, scans it line by line from the start and
 * closes it again; nothing is cached.  Lines are read in pieces of at most
 * 255 characters, and every piece is normalised by clearBlank before it is
 * looked at.  Failures print a short message on the standard output and
 * return -1; nothing here writes the log.
 *
 * The writer never edits the profile file in place: it writes a complete new
 * copy into a fresh temporary file in the profile file's own directory,
 * syncs it and renames it over the profile file, so the profile file is at
 * every moment either the whole old or the whole new file.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/ledro_internal.h"

/* One line piece: 255 characters and the end of text. */
#define PROFILE_LINE_SIZE 256
/* Bytes of the profile file read at a time; one read brings a usual file. */
#define PROFILE_READ_BUF_SIZE 4096
/* The text of a number entry read by GetPrivateProfileInt (255 + end). */
#define PROFILE_NUMBER_SIZE 256
/* Path of the writer's temporary file: "<dir>/.<name>.XXXXXX" and the end. */
#define PROFILE_TMP_PATH_SIZE PATH_MAX
/* Permission bits carried over from the old profile file to the new one. */
#define PROFILE_MODE_BITS 07777

static const char kTmpSuffix[] = ".XXXXXX";

static int isBlankChar(char c)
{
    return c == ' ' || c == '\t';
}

/*
 * The profile file as read: a descriptor and one buffer of the file's
 * bytes.  The file is read with plain read calls into the caller's buffer
 * (a stream would add a status call and two allocations per open, eight
 * times per operation); the pieces are cut from the buffer.
 */
typedef struct ProfileReader {
    int fd;
    int nPos;                        /* next byte of sBuf to hand out */
    int nLen;                        /* bytes in sBuf */
    int bEnd;                        /* end of file or read error seen */
    int bError;                      /* a read failed */
    char sBuf[PROFILE_READ_BUF_SIZE];
} ProfileReader;

/* Opens the file for reading; 0, or -1 with errno set. */
static int readerOpen(ProfileReader* pReader, const char* pszFileName)
{
    pReader->nPos = 0;
    pReader->nLen = 0;
    pReader->bEnd = 0;
    pReader->bError = 0;
    pReader->fd = open(pszFileName, O_RDONLY | O_CLOEXEC);
    return pReader->fd < 0 ? -1 : 0;
}

static void readerClose(ProfileReader* pReader)
{
    close(pReader->fd);
    pReader->fd = -1;
}

/* Refills the buffer; 0 when no byte is left. */
static int readerFill(ProfileReader* pReader)
{
    if (pReader->bEnd) return 0;
    ssize_t n;
    do {
        n = read(pReader->fd, pReader->sBuf, sizeof(pReader->sBuf));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        pReader->bEnd = 1;
        if (n < 0) pReader->bError = 1;
        return 0;
    }
    pReader->nPos = 0;
    pReader->nLen = (int)n;
    return 1;
}

/*
 * Reads the next piece of a line: at most nSize - 1 bytes, ending after a
 * line feed when one comes first.  The piece is ended by a zero byte.
 * Returns the number of bytes read (a zero byte inside a line counts, so the
 * writer can copy the piece exactly); 0 at the end of the file or on error.
 */
static int readPiece(ProfileReader* pReader, char* szLine, int nSize)
{
    int nLen = 0;
    while (nLen < nSize - 1) {
        if (pReader->nPos >= pReader->nLen && !readerFill(pReader)) break;
        const char* pFrom = pReader->sBuf + pReader->nPos;
        int nAvail = pReader->nLen - pReader->nPos;
        int nWant = nSize - 1 - nLen;
        if (nWant > nAvail) nWant = nAvail;
        const char* pFeed = (const char*)memchr(pFrom, '\n', (size_t)nWant);
        int nTake = pFeed != NULL ? (int)(pFeed - pFrom) + 1 : nWant;
        memcpy(szLine + nLen, pFrom, (size_t)nTake);
        nLen += nTake;
        pReader->nPos += nTake;
        if (pFeed != NULL) break;
    }
    szLine[nLen] = '\0';
    return nLen;
}

long ProfileDecimal(const char* szText)
{
    /* Values beyond the range of long saturate at its limits. */
    const unsigned long long ullLimit = (unsigned long long)LONG_MAX + 1;
    const char* p = szText;
    int bNegative = 0;
    unsigned long long ullValue = 0;

    if (*p == '+' || *p == '-') {
        bNegative = (*p == '-');
        ++p;
    }
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned long long ullDigit = (unsigned long long)(*p - '0');
        if (ullValue > (ullLimit - ullDigit) / 10) ullValue = ullLimit;
        else ullValue = ullValue * 10 + ullDigit;
    }
    if (bNegative) return ullValue >= ullLimit ? LONG_MIN : -(long)ullValue;
    return ullValue > (unsigned long long)LONG_MAX ? LONG_MAX : (long)ullValue;
}

void clearBlank(char* line)
{
    /* One pass finds the first comment or line feed and the first "="
       before it. */
    char* pEq = NULL;
    char* pEnd = line;
    for (; *pEnd != '\0' && *pEnd != ';' && *pEnd != '\n'; ++pEnd) {
        if (*pEnd == '=' && pEq == NULL) pEq = pEnd;
    }

    /* Cut at the first comment or line feed, with the blanks before it. */
    if (*pEnd != '\0') {
        *pEnd = '\0';
        while (pEnd > line && isBlankChar(pEnd[-1])) {
            --pEnd;
            *pEnd = '\0';
        }
    }
    if (pEq == NULL) return;

    /* name part + "=" + value part, without the blanks around the "=" and
       at the start.  The result is never longer than the line, so it is
       built in place, front to back. */
    char* pNameEnd = pEq;
    while (pNameEnd > line && isBlankChar(pNameEnd[-1])) --pNameEnd;
    char* pName = line;
    while (pName < pNameEnd && isBlankChar(*pName)) ++pName;
    char* pValue = pEq + 1;
    while (isBlankChar(*pValue)) ++pValue;

    size_t nNameLen = (size_t)(pNameEnd - pName);
    size_t nValueLen = (size_t)(pEnd - pValue);
    if (pName != line) memmove(line, pName, nNameLen);
    line[nNameLen] = '=';
    if (pValue != line + nNameLen + 1) memmove(line + nNameLen + 1, pValue, nValueLen + 1);
}

int isSection(char* line)
{
    return line[0] == '[' ? 1 : 0;
}

int isThisSection(char* line, const char* pszSection)
{
    if (line[0] == '\0') return 0;
    size_t nLen = strlen(pszSection);
    return strncmp(line + 1, pszSection, nLen) == 0 ? 1 : 0;
}

int isThisEntry(char* line, const char* pszEntry)
{
    size_t nLen = strlen(pszEntry);
    return (strncmp(line, pszEntry, nLen) == 0 && line[nLen] == '=') ? 1 : 0;
}

int cutContent(char* line, char* pszDestination, int cbReturnBufSize)
{
    if (cbReturnBufSize < 0) return 0;
    const char* pEq = strchr(line, '=');
    const char* pValue = pEq != NULL ? pEq + 1 : "";
    size_t nLen = strlen(pValue);
    if (nLen > (size_t)cbReturnBufSize) nLen = (size_t)cbReturnBufSize;
    memcpy(pszDestination, pValue, nLen);
    pszDestination[nLen] = '\0';
    return 0;
}

int GetPrivateProfileString(const char* pszSection, const char* pszEntry,
                            char* default_value, char* pszDestination,
                            int cbReturnBuf, char* pszFileName)
{
    ProfileReader reader;
    if (readerOpen(&reader, pszFileName) != 0) {
        printf("Open INI fail!File name :%s\n", pszFileName);
        printf("section%s   entry%s\n", pszSection, pszEntry);
        return -1;
    }

    char szLine[PROFILE_LINE_SIZE];
    int bInSection = 0;
    int bFound = 0;
    while (readPiece(&reader, szLine, sizeof(szLine)) > 0) {
        clearBlank(szLine);
        if (isSection(szLine)) {
            bInSection = isThisSection(szLine, pszSection);
        } else if (bInSection && isThisEntry(szLine, pszEntry)) {
            cutContent(szLine, pszDestination, cbReturnBuf - 1);
            bFound = 1;
            break;
        }
    }
    readerClose(&reader);

    if (bFound) return 0;
    if (default_value != NULL && cbReturnBuf >= 1) {
        size_t nLen = strlen(default_value);
        if (nLen > (size_t)(cbReturnBuf - 1)) nLen = (size_t)(cbReturnBuf - 1);
        memcpy(pszDestination, default_value, nLen);
        pszDestination[nLen] = '\0';
    }
    return -1;
}

int GetPrivateProfileInt(const char* pszSection, const char* pszEntry,
                         int default_value, char* pszFileName)
{
    char szValue[PROFILE_NUMBER_SIZE];
    memset(szValue, 0, sizeof(szValue));
    if (GetPrivateProfileString(pszSection, pszEntry, NULL, szValue,
                                PROFILE_NUMBER_SIZE - 1, pszFileName) < 0)
        return default_value;
    long lValue = ProfileDecimal(szValue);
    if (lValue > INT_MAX) return INT_MAX;
    if (lValue < INT_MIN) return INT_MIN;
    return (int)lValue;
}

/*
 * Makes the temporary file's name template "<dir>/.<name>.XXXXXX" from the
 * profile file's name, so that the copy lies in the same directory (and the
 * same file system) as the file it replaces.  Returns the length of the
 * directory part (0 for a name without "/"), or -1 when the template does
 * not fit the buffer.
 */
static int makeTmpTemplate(const char* pszFileName, char* szTmpPath, size_t nSize)
{
    const char* pSlash = strrchr(pszFileName, '/');
    size_t nDirLen = pSlash != NULL ? (size_t)(pSlash - pszFileName) + 1 : 0;
    if (nDirLen > (size_t)INT_MAX) return -1;
    int n = snprintf(szTmpPath, nSize, "%.*s.%s%s", (int)nDirLen, pszFileName,
                     pszFileName + nDirLen, kTmpSuffix);
    if (n < 0 || (size_t)n >= nSize) return -1;
    return (int)nDirLen;
}

/*
 * Creates the temporary file next to the profile file, with the profile
 * file's permission bits.  Returns the open stream, or NULL (nothing left
 * behind) when that fails.  *pnDirLen receives the directory part's length.
 */
static FILE* openTmpCopy(const ProfileReader* pIni, const char* pszFileName, char* szTmpPath,
                         size_t nSize, int* pnDirLen)
{
    struct stat st;
    if (fstat(pIni->fd, &st) != 0) return NULL;
    int nDirLen = makeTmpTemplate(pszFileName, szTmpPath, nSize);
    if (nDirLen < 0) return NULL;
    int fd = mkostemp(szTmpPath, O_CLOEXEC);
    if (fd < 0) return NULL;
    FILE* pTmp = NULL;
    if (fchmod(fd, st.st_mode & PROFILE_MODE_BITS) == 0) pTmp = fdopen(fd, "w");
    if (pTmp == NULL) {
        close(fd);
        unlink(szTmpPath);
        return NULL;
    }
    *pnDirLen = nDirLen;
    return pTmp;
}

/* Makes a finished rename durable: syncs the directory that holds it. */
static void syncDirectory(char* szTmpPath, int nDirLen)
{
    const char* pszDir = ".";
    if (nDirLen > 0) {
        szTmpPath[nDirLen] = '\0';
        pszDir = szTmpPath;
    }
    int fd = open(pszDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int WritePrivateProfileString(const char* pszSection, const char* pszEntry,
                              char* pszDestination, char* pszFileName)
{
    ProfileReader ini;
    if (readerOpen(&ini, pszFileName) != 0) {
        printf("Open INI fail!\n");
        return -1;
    }

    char szTmpPath[PROFILE_TMP_PATH_SIZE];
    int nDirLen = 0;
    FILE* pTmp = openTmpCopy(&ini, pszFileName, szTmpPath, sizeof(szTmpPath), &nDirLen);
    if (pTmp == NULL) {
        printf("Open INI tmp fail!\n");
        readerClose(&ini);
        return -1;
    }

    /* Copy every piece as it was read; decide on a normalised copy. */
    char szLine[PROFILE_LINE_SIZE];
    char szCopy[PROFILE_LINE_SIZE];
    int bInSection = 0;
    int bFound = 0;
    int bFailed = 0;
    int nLen;
    while (!bFailed && (nLen = readPiece(&ini, szLine, sizeof(szLine))) > 0) {
        memcpy(szCopy, szLine, (size_t)nLen + 1);
        clearBlank(szCopy);
        if (isSection(szCopy)) {
            bInSection = isThisSection(szCopy, pszSection);
        } else if (bInSection && isThisEntry(szCopy, pszEntry)) {
            bFound = 1;
            if (fprintf(pTmp, "%s=%s\n", pszEntry, pszDestination) < 0) bFailed = 1;
            continue;
        }
        if (fwrite(szLine, 1, (size_t)nLen, pTmp) != (size_t)nLen) bFailed = 1;
    }
    if (ini.bError) bFailed = 1;
    readerClose(&ini);

    if (bFound && !bFailed) {
        if (fflush(pTmp) != 0 || fsync(fileno(pTmp)) != 0) bFailed = 1;
    }
    if (fclose(pTmp) != 0) bFailed = 1;
    if (!bFound || bFailed) {
        unlink(szTmpPath);
        return -1;
    }
    if (rename(szTmpPath, pszFileName) != 0) {
        unlink(szTmpPath);
        return -1;
    }
    syncDirectory(szTmpPath, nDirLen);
    return 0;
}
