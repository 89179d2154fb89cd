/*
 * JxLog - the log line writer and the log file naming.
 *
 * Every record opens the day's file, writes and closes it again, so nothing
 * stays open between records and each record is in the file when the writer
 * returns.  The writers build a record in a buffer and write it with plain
 * write calls on a descriptor of their own; OpenLogFile, for callers that
 * write through fp themselves, opens the file as a stream in fp.  The
 * directory comes from LOG_FILE_PATH and may hold references to further
 * environment variables ("$HOME/log").
 *
 * Names that would not fit their buffers are refused with 40000 +
 * ENAMETOOLONG rather than cut: a cut directory could name another,
 * existing directory.  Only regular files are written: a log file is
 * opened without blocking, and a FIFO, device or socket of its name is
 * closed unwritten (40000 + EINVAL), so a log can never hold a call.
 *
 * Every exported function holds the library's lock for its whole run.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include "common/syscall.h"
#include "common/writer.h"
#include "log/jxlog_internal.h"
#include "log/log_call.h"

FILE* fp = NULL;

/* Longest line with its line feed; a longer one is cut. */
#define JXLOG_LINE_SIZE 8192
/* Bytes per unit of nLogSize in size mode. */
#define JXLOG_SIZE_UNIT 1000000ULL
/* Expansion result besides 0 and -1 (variable unset): no room. */
#define JXLOG_EXPAND_TOO_LONG (-2)
/* Mode of a new log file, before the process's umask. */
#define JXLOG_FILE_MODE 0666
/* Code of a name that does not fit its buffer. */
#define JXLOG_NAME_TOO_LONG (ENAMETOOLONG + JXLOG_RESULT_BASE)

/* The writers' fixed settings (variables of the log's configuration, not
   limits). */
static const int nParamLogSwitchMode = 2; /* 2 = one file per day         */
static const int nParamLogSize = 5;       /* size mode: limit in MB       */

static char gsLogLine[JXLOG_LINE_SIZE];
/* A library line's message before it is escaped into gsLogLine. */
static char gsLogMessage[JXLOG_LINE_SIZE];
/* What the records of the running Ledro_Handle call share (log_call.h),
   and the pointer to it while a call runs (NULL outside a call). */
static LedroLogCall gstLogCall;
static LedroLogCall* gpLogCall = NULL;

/* ------------------------------------------------------------------ */
/* Environment references                                             */
/* ------------------------------------------------------------------ */

/*
 * Expands one reference "$NAME" or "$NAME<rest>" (rest starting at the first
 * '.' or '/') in place; str has room for JXLOG_DIR_SIZE bytes.  The first
 * character is skipped unseen.  Returns 0, -1 when the variable is unset,
 * JXLOG_EXPAND_TOO_LONG when name or result would not fit; str unchanged then.
 */
static int ExpandRef(char* str)
{
    char sName[JXLOG_DIR_SIZE];
    char sNew[JXLOG_DIR_SIZE];
    const char* pName = (str[0] != '\0') ? str + 1 : str;
    size_t nNameLen = strcspn(pName, "./");
    const char* pRest = pName + nNameLen;

    if (nNameLen >= sizeof(sName))
        return JXLOG_EXPAND_TOO_LONG;
    memcpy(sName, pName, nNameLen);
    sName[nNameLen] = '\0';

    const char* pValue = getenv(sName);
    if (pValue == NULL)
        return -1;

    int n = snprintf(sNew, sizeof(sNew), "%s%s", pValue, pRest);
    if (n < 0 || n >= (int)sizeof(sNew))
        return JXLOG_EXPAND_TOO_LONG;
    memcpy(str, sNew, (size_t)n + 1);
    return 0;
}

static int IsRemovedChar(char c)
{
    return c == ' ' || c == '\t' || c == '(' || c == ')';
}

/*
 * Cleans and expands a directory text in place (room for JXLOG_DIR_SIZE
 * bytes).  On a failed reference the text is left cleaned and cut before
 * the first '$' that follows another character than '$' (where the first
 * piece ends); the caller then still uses it.
 */
static int ExpandDir(char* str)
{
    char sOut[JXLOG_DIR_SIZE];
    char sRef[JXLOG_DIR_SIZE];
    size_t nOut = 0;

    /* Blanks, tabs and parentheses vanish wherever they stand. */
    char* pWrite = str;
    for (const char* pRead = str; *pRead != '\0'; pRead++) {
        if (!IsRemovedChar(*pRead))
            *pWrite++ = *pRead;
    }
    *pWrite = '\0';

    size_t nLen = (size_t)(pWrite - str);
    if (nLen >= sizeof(sOut))
        return JXLOG_EXPAND_TOO_LONG;

    /* End of the first piece: its terminating '$', if any. */
    size_t nFirstStart = strspn(str, "$");
    size_t nFirstEnd = nFirstStart + strcspn(str + nFirstStart, "$");

    const char* p = str;
    if (*p != '$') {
        size_t nPiece = strcspn(p, "$");
        memcpy(sOut, p, nPiece);
        nOut = nPiece;
        p += nPiece;
    }

    int nRet = 0;
    for (;;) {
        p += strspn(p, "$");
        if (*p == '\0')
            break;
        size_t nPiece = strcspn(p, "$");
        /* nPiece < nLen < JXLOG_DIR_SIZE, so "$" + piece always fits. */
        sRef[0] = '$';
        memcpy(sRef + 1, p, nPiece);
        sRef[nPiece + 1] = '\0';
        p += nPiece;

        nRet = ExpandRef(sRef);
        if (nRet != 0)
            break;
        size_t nRef = strlen(sRef);
        if (nOut + nRef >= sizeof(sOut)) {
            nRet = JXLOG_EXPAND_TOO_LONG;
            break;
        }
        memcpy(sOut + nOut, sRef, nRef);
        nOut += nRef;
    }

    if (nRet != 0) {
        str[nFirstEnd] = '\0';
        return nRet;
    }
    memcpy(str, sOut, nOut);
    str[nOut] = '\0';
    return 0;
}

int ReplaceEnvVar(char* str)
{
    if (str == NULL)
        return -1;
    LEDRO_LOCKED(-1, ExpandDir(str) == 0 ? 0 : -1);
}

int ConvertEnv(char* str)
{
    if (str == NULL)
        return -1;
    LEDRO_LOCKED(-1, ExpandRef(str) == 0 ? 0 : -1);
}

/* ------------------------------------------------------------------ */
/* Log file                                                           */
/* ------------------------------------------------------------------ */

/*
 * Size of an existing file for the size mode; a missing file counts as
 * empty.  Returns 0 or errno + 40000.
 */
static int ProbeFileSize(const char* sName, unsigned long long* pSize)
{
    *pSize = 0;
    int nFd = Sys_Open(sName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (nFd < 0)
        return errno == ENOENT ? 0 : errno + JXLOG_RESULT_BASE;
    struct stat st;
    int nRet = Sys_Fstat(nFd, &st) == 0 ? 0 : errno + JXLOG_RESULT_BASE;
    if (nRet == 0 && !S_ISREG(st.st_mode))
        nRet = JXLOG_NOT_REGULAR + JXLOG_RESULT_BASE;
    if (nRet == 0)
        *pSize = (unsigned long long)st.st_size;
    Sys_Close(nFd);
    return nRet;
}

/*
 * The directory text sLogFilePath copied into sExpFilePath (JXLOG_DIR_SIZE
 * bytes) and expanded, *pnExpand the expansion's result (a reference to an
 * unset variable leaves the text cut and -1 here).  Returns 0, or 40036 for
 * a text that does not fit.
 */
static int ExpandLogDir(const char* sLogFilePath, char* sExpFilePath, int* pnExpand)
{
    memset(sExpFilePath, 0, JXLOG_DIR_SIZE);
    if (sLogFilePath != NULL) {
        size_t nLen = strlen(sLogFilePath);
        if (nLen >= JXLOG_DIR_SIZE)
            return JXLOG_NAME_TOO_LONG;
        memcpy(sExpFilePath, sLogFilePath, nLen);
    }
    /* A plain directory (no reference, nothing to remove) stays as it is. */
    *pnExpand = 0;
    if (strpbrk(sExpFilePath, "$ \t()") != NULL)
        *pnExpand = ExpandDir(sExpFilePath);
    if (*pnExpand == JXLOG_EXPAND_TOO_LONG)
        return JXLOG_NAME_TOO_LONG;
    return 0;
}

/* The base name of a file: sLogName, or "jx.log" when absent or empty. */
static const char* LogBaseName(const char* sLogName)
{
    return (sLogName != NULL && sLogName[0] != '\0') ? sLogName : "jx.log";
}

/*
 * The daily file name "%s/%s%.8s" of directory, base name and the nDay
 * characters of the day, put together into sFullLogName (JXLOG_NAME_SIZE
 * bytes).  Returns 0, or 40036 for a name that does not fit.
 */
static int JoinDayName(const char* sDir, size_t nDir, const char* sBase, size_t nBase,
                       const char* sDay, size_t nDay, char* sFullLogName)
{
    if (nDir + 1 + nBase + nDay >= (size_t)JXLOG_NAME_SIZE)
        return JXLOG_NAME_TOO_LONG;
    memcpy(sFullLogName, sDir, nDir);
    sFullLogName[nDir] = '/';
    memcpy(sFullLogName + nDir + 1, sBase, nBase);
    memcpy(sFullLogName + nDir + 1 + nBase, sDay, nDay);
    sFullLogName[nDir + 1 + nBase + nDay] = '\0';
    return 0;
}

/*
 * Everything of OpenLogFile but the open: the expanded file name of a
 * record (JXLOG_NAME_SIZE bytes into sFullLogName) and, in size mode, the
 * full file moved aside.  Returns 0 or errno + 40000 (40036 for a name
 * that does not fit).
 */
static int LogFileName(char* sLogFilePath, char* sLogName, int nLogSwitchMode, int nLogSize,
                       char* sDateTime, char* sFullLogName)
{
    char sExpFilePath[JXLOG_DIR_SIZE];
    char sFullBakLogName[JXLOG_NAME_SIZE];
    const char* sDate = sDateTime != NULL ? sDateTime : "";

    int nReturnCode = 0;
    int nRet = ExpandLogDir(sLogFilePath, sExpFilePath, &nReturnCode);
    if (nRet != 0)
        return nRet;

    const char* sBase = LogBaseName(sLogName);
    int n;
    if (nLogSwitchMode == 2)
        return JoinDayName(sExpFilePath, strlen(sExpFilePath), sBase, strlen(sBase), sDate,
                           strnlen(sDate, JXLOG_DAY_LEN), sFullLogName);

    n = snprintf(sFullLogName, JXLOG_NAME_SIZE, "%s/%s", sExpFilePath, sBase);
    if (n < 0 || n >= JXLOG_NAME_SIZE)
        return JXLOG_NAME_TOO_LONG;

    unsigned long long nFileSize = 0;
    int nProbe = ProbeFileSize(sFullLogName, &nFileSize);
    if (nProbe != 0)
        return nProbe;

    /* A limit of 0 or less would move the file aside before every line. */
    if (nReturnCode == 0 && nLogSize > 0 &&
        nFileSize >= (unsigned long long)nLogSize * JXLOG_SIZE_UNIT) {
        n = snprintf(sFullBakLogName, sizeof(sFullBakLogName), "%s.%s", sFullLogName, sDate);
        if (n < 0 || n >= (int)sizeof(sFullBakLogName))
            return JXLOG_NAME_TOO_LONG;
        (void)Sys_Rename(sFullLogName, sFullBakLogName);
    }
    return 0;
}

/*
 * 0 when the open file nFd is a regular file, else JXLOG_NOT_REGULAR or the
 * errno of the status call.  Only the file's type is asked for (the same
 * statx call fstat makes, without the rest of the status to convert); a
 * system without statx is asked with fstat.
 */
static int LogFileKind(int nFd)
{
    struct statx stx;
    int nRet = Sys_Statx(nFd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_TYPE, &stx);
    if (nRet == 0 && (stx.stx_mask & STATX_TYPE) != 0)
        return S_ISREG(stx.stx_mode) ? 0 : JXLOG_NOT_REGULAR;
    if (nRet != 0 && errno != ENOSYS)
        return errno;
    struct stat st;
    if (Sys_Fstat(nFd, &st) != 0)
        return errno;
    return S_ISREG(st.st_mode) ? 0 : JXLOG_NOT_REGULAR;
}

/*
 * Opens a log file for appending ("a+", created when missing,
 * close-on-exec) without blocking on a FIFO or a device, and keeps it only
 * when it is a regular file.  Returns the descriptor, or -1 with *pnRet the
 * result code (errno + 40000).
 */
static int OpenRegularLog(const char* sFullLogName, int* pnRet)
{
    int nFd;
    do {
        nFd = Sys_Open(sFullLogName, O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC,
                       JXLOG_FILE_MODE);
    } while (nFd < 0 && errno == EINTR);
    if (nFd < 0) {
        *pnRet = errno + JXLOG_RESULT_BASE;
        return -1;
    }
    int nErr = LogFileKind(nFd);
    if (nErr != 0) {
        Sys_Close(nFd);
        *pnRet = nErr + JXLOG_RESULT_BASE;
        return -1;
    }
    return nFd;
}

static int OpenLogStream(char* sLogFilePath, char* sLogName, int nLogSwitchMode, int nLogSize,
                         char* sDateTime)
{
    char sFullLogName[JXLOG_NAME_SIZE];

    int nRet = LogFileName(sLogFilePath, sLogName, nLogSwitchMode, nLogSize, sDateTime,
                           sFullLogName);
    if (nRet != 0)
        return nRet;
    int nFd = OpenRegularLog(sFullLogName, &nRet);
    if (nFd < 0)
        return nRet;
    /* The stream writes as a blocking one would: the file is regular. */
    int nFlags = Sys_Fcntl(nFd, F_GETFL);
    if (nFlags != -1)
        (void)Sys_Fcntl(nFd, F_SETFL, nFlags & ~O_NONBLOCK);
    FILE* pStream = fdopen(nFd, "a+");
    if (pStream == NULL) {
        nRet = errno + JXLOG_RESULT_BASE;
        Sys_Close(nFd);
        return nRet;
    }
    fp = pStream;
    return 0;
}

int OpenLogFile(char* sLogFilePath, char* sLogName, int nLogSwitchMode, int nLogSize,
                char* sDateTime)
{
    LEDRO_LOCKED(JXLOG_REFUSED,
                 OpenLogStream(sLogFilePath, sLogName, nLogSwitchMode, nLogSize, sDateTime));
}

/* ------------------------------------------------------------------ */
/* Record writers                                                     */
/* ------------------------------------------------------------------ */

/* Two digits of n (0..99) at p. */
static char* PutTwo(char* p, int n)
{
    memcpy(p, gLedroDigitPairs + 2 * ((unsigned int)n % 100U), 2);
    return p + 2;
}

/*
 * sLogTime "%Y-%m-%d %H:%M:%S" and sDateTime "%Y%m%d%H%M" of one local
 * time, written digit by digit (strftime twice per record cost more than
 * the rest of the line).  A year outside 1000..9999 falls back to
 * strftime, whose %Y has no fixed width.
 */
static void FormatTimes(const struct tm* pTm, char* sLogTime, char* sDateTime)
{
    int nYear = pTm->tm_year + 1900;
    if (nYear < 1000 || nYear > 9999) {
        if (strftime(sLogTime, JXLOG_TIME_SIZE, "%Y-%m-%d %H:%M:%S", pTm) == 0)
            sLogTime[0] = '\0';
        if (strftime(sDateTime, JXLOG_DATETIME_SIZE, "%Y%m%d%H%M", pTm) == 0)
            sDateTime[0] = '\0';
        return;
    }
    char* p = sDateTime;
    p = PutTwo(p, nYear / 100);
    p = PutTwo(p, nYear % 100);
    p = PutTwo(p, pTm->tm_mon + 1);
    p = PutTwo(p, pTm->tm_mday);
    p = PutTwo(p, pTm->tm_hour);
    p = PutTwo(p, pTm->tm_min);
    *p = '\0';

    p = sLogTime;
    memcpy(p, sDateTime, 4);
    p += 4;
    *p++ = '-';
    p = PutTwo(p, pTm->tm_mon + 1);
    *p++ = '-';
    p = PutTwo(p, pTm->tm_mday);
    *p++ = ' ';
    p = PutTwo(p, pTm->tm_hour);
    *p++ = ':';
    p = PutTwo(p, pTm->tm_min);
    *p++ = ':';
    p = PutTwo(p, pTm->tm_sec);
    *p = '\0';
}

/* The directory text of a record: the value of LOG_FILE_PATH, or
   sDefaultDir when it is unset or empty. */
static const char* RecordDirText(const char* sDefaultDir)
{
    const char* sEnv = getenv("LOG_FILE_PATH");
    return (sEnv != NULL && sEnv[0] != '\0') ? sEnv : sDefaultDir;
}

/*
 * The directory of the directory text sText: copied into sDir
 * (JXLOG_DIR_SIZE bytes) and expanded, its length in *pnLen, *pbPlain 1
 * when the text had nothing to expand or remove (the directory is then the
 * text itself).  Returns 0, or 40036 for a text or expansion that does not
 * fit.
 */
static int RecordDir(const char* sText, char* sDir, size_t* pnLen, int* pbPlain)
{
    size_t nLen = strnlen(sText, JXLOG_DIR_SIZE);
    if (nLen >= JXLOG_DIR_SIZE)
        return JXLOG_NAME_TOO_LONG;
    memcpy(sDir, sText, nLen + 1);
    *pbPlain = strpbrk(sDir, "$ \t()") == NULL;
    if (!*pbPlain) {
        /* A failed reference leaves the text cut, and it is still used. */
        if (ExpandDir(sDir) == JXLOG_EXPAND_TOO_LONG)
            return JXLOG_NAME_TOO_LONG;
        nLen = strlen(sDir);
    }
    *pnLen = nLen;
    return 0;
}

/* The two time texts of the local time of tNow. */
static void RecordTimes(time_t tNow, char* sLogTime, char* sDateTime)
{
    struct tm tmNow;
    memset(&tmNow, 0, sizeof(tmNow));
    localtime_r(&tNow, &tmNow);
    FormatTimes(&tmNow, sLogTime, sDateTime);
}

/* sLogTime of a record written outside a call (under the lock). */
static char gsAloneLogTime[JXLOG_TIME_SIZE];

/* A record's file name and time texts, each worked out by the record
   itself (outside a call). */
static int RecordNameAlone(char* sLogName, const char* sDefaultDir, char* sFullLogName)
{
    char sParamLogFilePath[JXLOG_DIR_SIZE];
    char sDateTime[JXLOG_DATETIME_SIZE];

    const char* sText = RecordDirText(sDefaultDir);
    size_t nLen = strlen(sText);
    if (nLen >= JXLOG_DIR_SIZE)
        return JXLOG_NAME_TOO_LONG;
    memcpy(sParamLogFilePath, sText, nLen + 1);
    RecordTimes(Sys_LogTime(NULL), gsAloneLogTime, sDateTime);
    return LogFileName(sParamLogFilePath, sLogName, nParamLogSwitchMode, nParamLogSize,
                       sDateTime, sFullLogName);
}

/*
 * The same for a record of the running call: the directory read again for
 * every record (LOG_FILE_PATH and the variables it names may change
 * between two lines) and expanded again unless it is the same plain text
 * as before, the time texts converted again only in a new second, the name
 * made again only for another directory, base name or day.  *ppName points
 * into the call's state.
 */
static int RecordNameInCall(LedroLogCall* pLog, char* sLogName, const char* sDefaultDir,
                            const char** ppName)
{
    const char* sText = RecordDirText(sDefaultDir);
    /* A plain text is its own directory: the same text, the same directory. */
    if (!pLog->bDir || !pLog->bPlainDir || strcmp(sText, pLog->sDir) != 0) {
        char sDir[JXLOG_DIR_SIZE];
        size_t nDirLen = 0;
        int bPlain = 0;
        int nRet = RecordDir(sText, sDir, &nDirLen, &bPlain);
        if (nRet != 0)
            return nRet;
        pLog->bPlainDir = bPlain;
        if (!pLog->bDir || nDirLen != pLog->nDirLen ||
            memcmp(sDir, pLog->sDir, nDirLen) != 0) {
            memcpy(pLog->sDir, sDir, nDirLen + 1);
            pLog->nDirLen = nDirLen;
            pLog->bDir = 1;
            pLog->bName = 0;
        }
    }

    time_t tNow = Sys_LogTime(NULL);
    if (!pLog->bTime || tNow != pLog->tNow) {
        RecordTimes(tNow, pLog->sLogTime, pLog->sDateTime);
        pLog->tNow = tNow;
        pLog->bTime = 1;
        pLog->nLogTimeLen = strlen(pLog->sLogTime);
        size_t nDay = strnlen(pLog->sDateTime, JXLOG_DAY_LEN);
        if (nDay != pLog->nDayLen || memcmp(pLog->sDay, pLog->sDateTime, nDay) != 0) {
            memcpy(pLog->sDay, pLog->sDateTime, nDay);
            pLog->nDayLen = nDay;
            pLog->bName = 0;
        }
    }

    const char* sBase = LogBaseName(sLogName);
    if (!pLog->bName || strcmp(sBase, pLog->sBase) != 0) {
        size_t nBase = strlen(sBase);
        /* A base name of that length never fits the full name either. */
        if (nBase >= sizeof(pLog->sBase))
            return JXLOG_NAME_TOO_LONG;
        memcpy(pLog->sBase, sBase, nBase + 1);
        pLog->nNameRet = JoinDayName(pLog->sDir, pLog->nDirLen, sBase, nBase, pLog->sDay,
                                     pLog->nDayLen, pLog->sFullName);
        pLog->bName = 1;
    }
    *ppName = pLog->sFullName;
    return pLog->nNameRet;
}

void Ledro_LogCallBegin()
{
    /* Nothing taken yet; every other member is read only once set. */
    gstLogCall.bDir = 0;
    gstLogCall.bTime = 0;
    gstLogCall.bName = 0;
    gstLogCall.bTick = 0;
    gpLogCall = &gstLogCall;
}

void Ledro_LogCallEnd()
{
    gpLogCall = NULL;
}

int JxLog_Open(char* sLogName, const char* sDefaultDir, const char** ppLogTime,
               size_t* pnTimeLen, int* pnFd)
{
    char sFullLogName[JXLOG_NAME_SIZE];
    const char* sName = sFullLogName;

    int nRet = gpLogCall != NULL ? RecordNameInCall(gpLogCall, sLogName, sDefaultDir, &sName)
                                 : RecordNameAlone(sLogName, sDefaultDir, sFullLogName);
    if (nRet != 0)
        return nRet;
    if (gpLogCall != NULL) {
        *ppLogTime = gpLogCall->sLogTime;
        *pnTimeLen = gpLogCall->nLogTimeLen;
    } else {
        *ppLogTime = gsAloneLogTime;
        *pnTimeLen = strlen(gsAloneLogTime);
    }
    /* The same open as the stream mode "a+" (read and append, created
       when missing), without the stream: the record is written whole. */
    int nFd = OpenRegularLog(sName, &nRet);
    if (nFd < 0)
        return nRet;
    *pnFd = nFd;
    return 0;
}

void JxLog_Close(int nFd)
{
    Sys_Close(nFd);
}

/* The tick's text at p, as "%ld" writes it; inside a call the text of the
   tick before is used again for the same tick.  Returns the end. */
static char* PutTick(char* p, long lTimeTick)
{
    LedroLogCall* pLog = gpLogCall;
    if (pLog == NULL)
        return JxLog_PutNumber(p, lTimeTick);
    if (!pLog->bTick || pLog->lTick != lTimeTick) {
        pLog->nTickLen = (size_t)Ledro_DecimalText(pLog->sTick, lTimeTick);
        pLog->lTick = lTimeTick;
        pLog->bTick = 1;
    }
    memcpy(p, pLog->sTick, pLog->nTickLen);
    return p + pLog->nTickLen;
}

/* A unit name up to this long cannot make the line's head reach the end of
   the line buffer, so the head is joined without a check per piece. */
#define JXLOG_UNIT_FAST_MAX 1024

/*
 * Opens the day's file for a line and puts its head "[time][tick][unit]
 * [line]" into gsLogLine, cut where snprintf would cut it (a longer unit
 * name only).  Returns JxLog_Open's result, with *pnFd and the head's
 * length *pnLen on success.
 */
static int LineBegin(char* sLogName, const char* sFileName, int nLine, int* pnFd,
                     size_t* pnLen)
{
    const char* sLogTime = NULL;
    size_t nTime = 0;

    int nRet = JxLog_Open(sLogName, JXLOG_DEFAULT_DIR, &sLogTime, &nTime, pnFd);
    if (nRet != 0)
        return nRet;
    long lTimeTick = (long)Sys_Times(NULL);

    const char* sUnit = sFileName != NULL ? sFileName : "";
    size_t nUnit = strlen(sUnit);
    if (nUnit <= JXLOG_UNIT_FAST_MAX) {
        char* p = gsLogLine;
        p = JxLog_PutBracketed(p, sLogTime, nTime);
        *p++ = '[';
        p = PutTick(p, lTimeTick);
        *p++ = ']';
        p = JxLog_PutBracketed(p, sUnit, nUnit);
        p = JxLog_PutBracketedNumber(p, nLine);
        *pnLen = (size_t)(p - gsLogLine);
        return 0;
    }

    char sNumber[LEDRO_DECIMAL_TEXT_SIZE];
    const size_t nCap = sizeof(gsLogLine);
    size_t nLen = 0;
    Ledro_AppendText(gsLogLine, nCap, &nLen, "[", 1);
    Ledro_AppendText(gsLogLine, nCap, &nLen, sLogTime, nTime);
    Ledro_AppendText(gsLogLine, nCap, &nLen, "][", 2);
    Ledro_AppendText(gsLogLine, nCap, &nLen, sNumber,
                     (size_t)Ledro_DecimalText(sNumber, lTimeTick));
    Ledro_AppendText(gsLogLine, nCap, &nLen, "][", 2);
    Ledro_AppendText(gsLogLine, nCap, &nLen, sUnit, nUnit);
    Ledro_AppendText(gsLogLine, nCap, &nLen, "][", 2);
    Ledro_AppendText(gsLogLine, nCap, &nLen, sNumber,
                     (size_t)Ledro_DecimalText(sNumber, nLine));
    Ledro_AppendText(gsLogLine, nCap, &nLen, "]", 1);
    *pnLen = nLen;
    return 0;
}

/*
 * Appends a message of nMsg bytes to the line of nLen bytes and returns the
 * new length.  With bEscape it is cut to gsLogMessage's room and its bytes
 * outside 0x20..0x7E written as "\xNN" as far as they fit; without, it is
 * cut so that the line, with its line feed, fills the buffer.
 */
static size_t LineMessage(size_t nLen, int bEscape, const char* pMsg, size_t nMsg)
{
    const size_t nCap = sizeof(gsLogLine);
    if (bEscape) {
        if (nMsg >= sizeof(gsLogMessage))
            nMsg = sizeof(gsLogMessage) - 1;
        if (nMsg > 0)
            nLen += (size_t)Ledro_EscapeBytes(gsLogLine + nLen, (int)(nCap - nLen), pMsg,
                                              (int)nMsg, 1);
        return nLen;
    }
    if (nMsg == 0)
        return nLen;
    size_t nRoom = nCap - nLen - 1;
    memcpy(gsLogLine + nLen, pMsg, nMsg < nRoom ? nMsg : nRoom);
    return nMsg >= nCap - nLen ? nCap - 1 : nLen + nMsg;
}

/*
 * A format without a conversion escaped straight into the line of *pnLen
 * bytes, in one pass: 1 when done (*pnLen the new length), 0 with the line
 * unchanged when the format has a '%' or comes near the buffer's end (the
 * other ways then write it).
 */
static int LineLiteral(size_t* pnLen, const char* sFmt)
{
    char* p = gsLogLine + *pnLen;
    /* Room for one more escaped byte and the line feed. */
    const char* pLast = gsLogLine + sizeof(gsLogLine) - 6;
    const unsigned char* f = (const unsigned char*)sFmt;
    const unsigned char* pEnd = f + strlen(sFmt);
    for (;;) {
        /* Four plain bytes at once. */
        if (pEnd - f >= 4 && p + 4 <= pLast) {
            uint32_t w = JxLog_Word(f);
            if (JxLog_WordPlain(w, 0x20)) {
                if (JxLog_WordHas(w, '%'))
                    return 0;
                memcpy(p, &w, sizeof(w));
                p += 4;
                f += 4;
                continue;
            }
        }
        if (f == pEnd)
            break;
        unsigned int c = *f++;
        if (c == '%' || p >= pLast)
            return 0;
        if (c - 0x20U <= 0x7EU - 0x20U) {
            *p++ = (char)c;
        } else {
            p[0] = '\\';
            p[1] = 'x';
            p[2] = gLedroHexDigits[c >> 4];
            p[3] = gLedroHexDigits[c & 0x0F];
            p += 4;
        }
    }
    *pnLen = (size_t)(p - gsLogLine);
    return 1;
}

/* Ends the line with its line feed, writes it whole and closes the file. */
static void LineEnd(int nFd, size_t nLen)
{
    gsLogLine[nLen++] = '\n';
    (void)Ledro_WriteAll(nFd, gsLogLine, nLen);
    JxLog_Close(nFd);
}

/* One line written to today's file, under the lock: "[time][tick][unit][line]"
   and the message of sFmt and ap; with bEscape the message's bytes outside
   0x20..0x7E as "\xNN".  A format without a conversion is its own text. */
static int WriteLogLine(char* sLogName, const char* sFileName, int nLine, int bEscape,
                        const char* sFmt, va_list ap) __attribute__((format(printf, 5, 0)));
static int WriteLogLine(char* sLogName, const char* sFileName, int nLine, int bEscape,
                        const char* sFmt, va_list ap)
{
    int nFd = -1;
    size_t nLen = 0;

    int nRet = LineBegin(sLogName, sFileName, nLine, &nFd, &nLen);
    if (nRet != 0)
        return nRet;
    if (bEscape && sFmt != NULL && LineLiteral(&nLen, sFmt)) {
        LineEnd(nFd, nLen);
        return 0;
    }
    const char* pPercent = sFmt != NULL ? strchrnul(sFmt, '%') : NULL;
    if (pPercent != NULL && *pPercent == '\0') {
        nLen = LineMessage(nLen, bEscape, sFmt, (size_t)(pPercent - sFmt));
    } else if (sFmt != NULL && bEscape) {
        int m = vsnprintf(gsLogMessage, sizeof(gsLogMessage), sFmt, ap);
        if (m > 0)
            nLen = LineMessage(nLen, 1, gsLogMessage, (size_t)m);
    } else if (sFmt != NULL) {
        const size_t nCap = sizeof(gsLogLine);
        int m = vsnprintf(gsLogLine + nLen, nCap - nLen, sFmt, ap);
        if (m > 0)
            nLen = ((size_t)m >= nCap - nLen) ? nCap - 1 : nLen + (size_t)m;
    }
    LineEnd(nFd, nLen);
    return 0;
}

int Ledro_LogText(char* sLogName, int nLogMode, const char* sFileName, int nLine,
                  const char* pText, size_t nLen)
{
    if (nLogMode > JXLOG_MAX_LEVEL)
        return 0;
    int nFd = -1;
    size_t nLineLen = 0;
    int nRet = LineBegin(sLogName, sFileName, nLine, &nFd, &nLineLen);
    if (nRet != 0)
        return nRet;
    LineEnd(nFd, LineMessage(nLineLen, 1, pText, nLen));
    return 0;
}

/* One line of level nLogMode (nothing above the highest level is
   written); the caller holds the lock. */
static int LogLevelLine(char* sLogName, int nLogMode, const char* sFileName, int nLine,
                        int bEscape, const char* sFmt, va_list ap)
    __attribute__((format(printf, 6, 0)));
static int LogLevelLine(char* sLogName, int nLogMode, const char* sFileName, int nLine,
                        int bEscape, const char* sFmt, va_list ap)
{
    if (nLogMode > JXLOG_MAX_LEVEL)
        return 0;
    return WriteLogLine(sLogName, sFileName, nLine, bEscape, sFmt, ap);
}

int JxLog(char* sLogName, int nLogMode, const char* sFileName, const int nLine,
          const char* sFmt, ...)
{
    LEDRO_LOCK_OR_RETURN(JXLOG_REFUSED);
    va_list ap;
    va_start(ap, sFmt);
    int nRet = LogLevelLine(sLogName, nLogMode, sFileName, nLine, 0, sFmt, ap);
    va_end(ap);
    return nRet;
}

int Ledro_LogLine(char* sLogName, int nLogMode, const char* sFileName, int nLine,
                  const char* sFmt, ...)
{
    va_list ap;
    va_start(ap, sFmt);
    int nRet = LogLevelLine(sLogName, nLogMode, sFileName, nLine, 1, sFmt, ap);
    va_end(ap);
    return nRet;
}
