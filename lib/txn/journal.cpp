/*
 * journal - the write-ahead journal's file: its records, its lock, reading
 * it into the open entries, and the synced writes that change it (see
 * journal.h for the format).
 *
 * The library's calls are serialised by its lock, so the one view and the
 * line buffers below are shared by every call without copies on the stack.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "profile/profile_internal.h"
#include "common/syscall.h"
#include "common/writer.h"
#include "txn/journal.h"

#define JOURNAL_LINE_SIZE 1024 /* one record, its line feed and the end */
#define JOURNAL_READ_SIZE 4096 /* bytes read at a time */
#define JOURNAL_CRC_TEXT_LEN 8 /* "#" and 8 hex digits end a record */
#define JOURNAL_LOCK_TRIES 8   /* the file replaced under a waiting writer */
#define JOURNAL_MODE 0600      /* it holds card numbers: the register's user only */
#define JOURNAL_MAX_TOKENS 24
#define JOURNAL_HOW_SIZE 16
#define JOURNAL_TEXT_HEX_SIZE 65 /* hex of a text of at most 32 bytes */
#define JOURNAL_ASIDE_SUFFIX_SIZE 48

static const char kMagic[] = "J1";

static JournalView gstView;

/* ------------------------------------------------------------------ */
/* Names and checks                                                   */
/* ------------------------------------------------------------------ */

/* The call's journal name (LedroCall.szJournal).  Returns its length, 0
   when off. */
static int JournalName(const char* pszJournal, const char** ppszName)
{
    *ppszName = pszJournal;
    return (int)strnlen(pszJournal, LEDRO_JOURNAL_NAME_SIZE - 1);
}

int Journal_On(const char* pszJournal)
{
    const char* pszName;
    return JournalName(pszJournal, &pszName) > 0;
}

/* A name the journal can be used under: printable, not cut by the
   settings' buffer.  Logs why not. */
static int UsableName(const char* pszName, int nLen)
{
    if (nLen >= LEDRO_JOURNAL_NAME_SIZE - 2) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal name too long (%d characters)", nLen);
        return 0;
    }
    for (int i = 0; i < nLen; i++) {
        unsigned char c = (unsigned char)pszName[i];
        if (c < 0x20 || c == 0x7F) {
            LEDRO_LOG(LEDRO_UNIT_TXN, "Journal name holds control byte 0x%02X", c);
            return 0;
        }
    }
    return 1;
}

static unsigned int Crc32(const char* pData, size_t nLen)
{
    unsigned int nCrc = 0xFFFFFFFFu;
    for (size_t i = 0; i < nLen; i++) {
        nCrc ^= (unsigned char)pData[i];
        for (int b = 0; b < 8; b++)
            nCrc = (nCrc >> 1) ^ (0xEDB88320u & (0u - (nCrc & 1u)));
    }
    return ~nCrc;
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The hex text of a text in a buffer of nSize bytes (at most 32 of them),
   "-" for an empty one. */
static void TextToHex(const char* pszText, size_t nSize,
                      char* szHex /* JOURNAL_TEXT_HEX_SIZE */)
{
    if (nSize > (JOURNAL_TEXT_HEX_SIZE - 1) / 2)
        nSize = (JOURNAL_TEXT_HEX_SIZE - 1) / 2;
    size_t n = strnlen(pszText, nSize);
    memset(szHex, 0, JOURNAL_TEXT_HEX_SIZE);
    if (n == 0) {
        szHex[0] = '-';
        return;
    }
    BytesToHexStr((BYTE*)pszText, (int)n, (BYTE*)szHex);
}

/* A hex text back into a text of at most nMax bytes (dest nMax + 1 bytes).
   Returns 0, or -1 when it is not such a text. */
static int HexToText(const char* pszHex, char* dest, int nMax)
{
    memset(dest, 0, (size_t)nMax + 1);
    if (strcmp(pszHex, "-") == 0)
        return 0;
    size_t n = strlen(pszHex);
    if (n == 0 || n % 2 != 0 || n / 2 > (size_t)nMax)
        return -1;
    for (size_t i = 0; i < n; i += 2) {
        int nHi = HexValue(pszHex[i]);
        int nLo = HexValue(pszHex[i + 1]);
        if (nHi < 0 || nLo < 0 || (nHi == 0 && nLo == 0))
            return -1;
        dest[i / 2] = (char)(nHi * 16 + nLo);
    }
    return 0;
}

/* 1 when pszText is exactly nLen characters, all digits (nLen 0: any
   number of digits, at least one). */
static int IsDigits(const char* pszText, size_t nLen)
{
    size_t n = strlen(pszText);
    if (n == 0 || (nLen != 0 && n != nLen))
        return 0;
    for (size_t i = 0; i < n; i++) {
        if (pszText[i] < '0' || pszText[i] > '9')
            return 0;
    }
    return 1;
}

/* 1 when pszText is a hex text (upper case) of exactly nLen digits. */
static int IsHexText(const char* pszText, size_t nLen)
{
    if (strlen(pszText) != nLen)
        return 0;
    for (size_t i = 0; i < nLen; i++) {
        if (HexValue(pszText[i]) < 0)
            return 0;
    }
    return 1;
}

static int IsLastText(const char* pszLast)
{
    return strcmp(pszLast, JOURNAL_LAST_NONE) == 0 ||
           strcmp(pszLast, JOURNAL_LAST_NO_ANSWER) == 0 ||
           strcmp(pszLast, JOURNAL_LAST_UNREADABLE) == 0 || IsHexText(pszLast, 4);
}

void Journal_LastOf(const TxnExchange* pEx, char* szLast)
{
    memset(szLast, 0, JOURNAL_LAST_SIZE);
    if (pEx->nSockRet != 0 || pEx->nAnswerLen < TXN_RESP_LEN) {
        memcpy(szLast, JOURNAL_LAST_NO_ANSWER, sizeof(JOURNAL_LAST_NO_ANSWER));
        return;
    }
    for (int i = 0; i < TXN_RESP_LEN; i++) {
        BYTE c = pEx->sAnswer[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) {
            memcpy(szLast, JOURNAL_LAST_UNREADABLE, sizeof(JOURNAL_LAST_UNREADABLE));
            return;
        }
    }
    BytesToHexStr((BYTE*)pEx->sAnswer, TXN_RESP_LEN, (BYTE*)szLast);
}

/* ------------------------------------------------------------------ */
/* Records                                                            */
/* ------------------------------------------------------------------ */

static const char* const kKindNames[] = { "rev", "signin", "settle" };

/* Ends the record in szLine (nLen characters) with its check value and a
   line feed.  Returns the record's length, or -1 when it does not fit. */
static int SealRecord(char* szLine, int nLen)
{
    if (nLen < 0 || nLen >= JOURNAL_LINE_SIZE)
        return -1;
    unsigned int nCrc = Crc32(szLine, (size_t)nLen);
    int n = snprintf(szLine + nLen, (size_t)(JOURNAL_LINE_SIZE - nLen), "#%08X\n", nCrc);
    if (n < 0 || nLen + n >= JOURNAL_LINE_SIZE)
        return -1;
    return nLen + n;
}

static int FormatOpen(const JournalEntry* e, char* szLine)
{
    char szF2[JOURNAL_TEXT_HEX_SIZE];
    char szF60[JOURNAL_TEXT_HEX_SIZE];
    char szF61[JOURNAL_TEXT_HEX_SIZE];
    char szOrig[JOURNAL_TEXT_HEX_SIZE];
    const JournalFields* f = &e->stFields;

    TextToHex(f->szField2, sizeof(f->szField2), szF2);
    TextToHex(f->szField60, sizeof(f->szField60), szF60);
    TextToHex(f->szField61, sizeof(f->szField61), szF61);
    TextToHex(e->szOrig, sizeof(e->szOrig), szOrig);
    int n = snprintf(szLine, JOURNAL_LINE_SIZE,
                     "%s open id=%u kind=%s op=%ld req=%d term=%s trace=%s batch=%s amt=%ld "
                     "acct=%d time=%lld tries=%d last=%s f2=%s f41=%s f42=%s f60=%s f61=%s "
                     "orig=%s ",
                     kMagic, e->nId, kKindNames[e->nKind], e->lOp, e->nRequest, e->szTerm,
                     e->szTrace, e->szBatch, e->lAmount, f->nAccount, e->llTime, e->nTries,
                     e->szLast, szF2, f->szPosIDHex[0] ? f->szPosIDHex : "-",
                     f->szMchntHex[0] ? f->szMchntHex : "-", szF60, szF61, szOrig);
    return SealRecord(szLine, n);
}

static int FormatTry(unsigned int nId, const char* pszLast, char* szLine)
{
    int n = snprintf(szLine, JOURNAL_LINE_SIZE, "%s try id=%u time=%lld last=%s ", kMagic,
                     nId, (long long)time(NULL), pszLast);
    return SealRecord(szLine, n);
}

static int FormatDone(unsigned int nId, const char* pszHow, char* szLine)
{
    int n = snprintf(szLine, JOURNAL_LINE_SIZE, "%s done id=%u how=%s ", kMagic, nId, pszHow);
    return SealRecord(szLine, n);
}

/* The record's tokens "key=value" after its magic and kind, split in
   place; *pnTokens their number.  Returns the kind word, or NULL when the
   line is not a whole record with the right check value. */
typedef struct JournalToken {
    const char* pszKey;
    const char* pszValue;
} JournalToken;

static const char* SplitRecord(char* szLine, int nLen, JournalToken* aTokens, int* pnTokens)
{
    /* "... #XXXXXXXX\n" */
    if (nLen < JOURNAL_CRC_TEXT_LEN + 3 || szLine[nLen - 1] != '\n')
        return NULL;
    char* pHash = szLine + nLen - 1 - JOURNAL_CRC_TEXT_LEN - 1;
    if (*pHash != '#' || pHash[-1] != ' ')
        return NULL;
    unsigned int nCrc = 0;
    for (int i = 1; i <= JOURNAL_CRC_TEXT_LEN; i++) {
        int v = HexValue(pHash[i]);
        if (v < 0)
            return NULL;
        nCrc = nCrc * 16u + (unsigned int)v;
    }
    if (Crc32(szLine, (size_t)(pHash - szLine)) != nCrc)
        return NULL;
    pHash[-1] = '\0';

    char* pWords[JOURNAL_MAX_TOKENS + 2];
    int nWords = 0;
    for (char* p = szLine; *p != '\0';) {
        if (nWords == JOURNAL_MAX_TOKENS + 2)
            return NULL;
        pWords[nWords++] = p;
        char* pSpace = strchr(p, ' ');
        if (pSpace == NULL)
            break;
        *pSpace = '\0';
        p = pSpace + 1;
    }
    if (nWords < 2 || strcmp(pWords[0], kMagic) != 0)
        return NULL;
    for (int i = 2; i < nWords; i++) {
        char* pEq = strchr(pWords[i], '=');
        if (pEq == NULL)
            return NULL;
        *pEq = '\0';
        aTokens[i - 2].pszKey = pWords[i];
        aTokens[i - 2].pszValue = pEq + 1;
    }
    *pnTokens = nWords - 2;
    return pWords[1];
}

/* The value of the token at nAt if its key is pszKey, else NULL. */
static const char* TokenValue(const JournalToken* aTokens, int nTokens, int nAt,
                              const char* pszKey)
{
    if (nAt >= nTokens || strcmp(aTokens[nAt].pszKey, pszKey) != 0)
        return NULL;
    return aTokens[nAt].pszValue;
}

/* A number token into *pValue; 0 when it is one. */
static int NumberToken(const JournalToken* aTokens, int nTokens, int nAt, const char* pszKey,
                       long long* pValue)
{
    const char* v = TokenValue(aTokens, nTokens, nAt, pszKey);
    if (v == NULL || !IsDigits(v, 0) || strlen(v) > 18)
        return -1;
    *pValue = strtoll(v, NULL, 10);
    return 0;
}

static int CopyDigits(const char* v, char* dest, size_t nLen)
{
    if (v == NULL || !IsDigits(v, nLen))
        return -1;
    memcpy(dest, v, nLen + 1);
    return 0;
}

/* Hex text fields: exactly nLen hex digits, or "-" for none. */
static int CopyHexField(const char* v, char* dest, size_t nLen)
{
    memset(dest, 0, nLen + 1);
    if (v == NULL)
        return -1;
    if (strcmp(v, "-") == 0)
        return 0;
    if (!IsHexText(v, nLen))
        return -1;
    memcpy(dest, v, nLen + 1);
    return 0;
}

/* A hex text token into a text of at most nMax bytes. */
static int HexToken(const JournalToken* aTokens, int nTokens, int nAt, const char* pszKey,
                    char* dest, int nMax)
{
    const char* v = TokenValue(aTokens, nTokens, nAt, pszKey);
    if (v == NULL)
        return -1;
    return HexToText(v, dest, nMax);
}

static int ParseOpen(const JournalToken* t, int n, JournalEntry* e)
{
    long long v;
    int i = 0;

    memset(e, 0, sizeof(*e));
    if (NumberToken(t, n, i++, "id", &v) != 0 || v == 0 || v > UINT_MAX)
        return -1;
    e->nId = (unsigned int)v;
    const char* pszKind = TokenValue(t, n, i++, "kind");
    e->nKind = -1;
    for (int k = 0; pszKind != NULL && k < (int)(sizeof(kKindNames) / sizeof(kKindNames[0]));
         k++) {
        if (strcmp(pszKind, kKindNames[k]) == 0)
            e->nKind = k;
    }
    if (e->nKind < 0)
        return -1;
    if (NumberToken(t, n, i++, "op", &v) != 0 || v > LONG_MAX)
        return -1;
    e->lOp = (long)v;
    if (NumberToken(t, n, i++, "req", &v) != 0 || v >= TXN_REQ_COUNT)
        return -1;
    e->nRequest = (int)v;
    if (CopyDigits(TokenValue(t, n, i++, "term"), e->szTerm, TXN_POSID_SIZE - 1) != 0 ||
        CopyDigits(TokenValue(t, n, i++, "trace"), e->szTrace, TXN_SEQ_SIZE - 1) != 0 ||
        CopyDigits(TokenValue(t, n, i++, "batch"), e->szBatch, TXN_SEQ_SIZE - 1) != 0)
        return -1;
    if (NumberToken(t, n, i++, "amt", &v) != 0 || v > TXN_MAX_AMOUNT)
        return -1;
    e->lAmount = (long)v;
    e->stFields.nAmount = (int)v;
    if (NumberToken(t, n, i++, "acct", &v) != 0 || v > 9999)
        return -1;
    e->stFields.nAccount = (int)v;
    if (NumberToken(t, n, i++, "time", &e->llTime) != 0)
        return -1;
    if (NumberToken(t, n, i++, "tries", &v) != 0 || v > INT_MAX)
        return -1;
    e->nTries = (int)v;
    const char* pszLast = TokenValue(t, n, i++, "last");
    if (pszLast == NULL || !IsLastText(pszLast))
        return -1;
    memcpy(e->szLast, pszLast, strlen(pszLast) + 1);
    JournalFields* f = &e->stFields;
    memcpy(f->szTrace, e->szTrace, sizeof(f->szTrace));
    if (HexToken(t, n, i++, "f2", f->szField2, TXN_FIELD2_SIZE - 1) != 0 ||
        CopyHexField(TokenValue(t, n, i++, "f41"), f->szPosIDHex, TXN_POSID_HEX_SIZE - 1) !=
            0 ||
        CopyHexField(TokenValue(t, n, i++, "f42"), f->szMchntHex, TXN_MCHNT_HEX_SIZE - 1) !=
            0 ||
        HexToken(t, n, i++, "f60", f->szField60, TXN_FIELD60_SIZE - 1) != 0 ||
        HexToken(t, n, i++, "f61", f->szField61, TXN_FIELD61_SIZE - 1) != 0 ||
        HexToken(t, n, i++, "orig", e->szOrig, JOURNAL_ORIG_SIZE - 1) != 0)
        return -1;
    return i == n ? 0 : -1;
}

static JournalEntry* FindEntry(JournalView* pView, unsigned int nId)
{
    for (int i = 0; i < pView->nEntries; i++) {
        if (pView->aEntries[i].nId == nId)
            return &pView->aEntries[i];
    }
    return NULL;
}

static void RemoveEntry(JournalView* pView, JournalEntry* pEntry)
{
    int nAt = (int)(pEntry - pView->aEntries);
    memmove(pEntry, pEntry + 1, (size_t)(pView->nEntries - nAt - 1) * sizeof(*pEntry));
    pView->nEntries--;
}

/* Applies one whole line to the view.  Returns 0, or -1 when it is not a
   valid record. */
static int ApplyLine(JournalView* pView, char* szLine, int nLen)
{
    JournalToken aTokens[JOURNAL_MAX_TOKENS];
    int nTokens = 0;
    const char* pszKind = SplitRecord(szLine, nLen, aTokens, &nTokens);
    if (pszKind == NULL)
        return -1;
    long long v;
    if (strcmp(pszKind, "open") == 0) {
        if (pView->nEntries >= JOURNAL_MAX_ENTRIES)
            return -1;
        JournalEntry* e = &pView->aEntries[pView->nEntries];
        if (ParseOpen(aTokens, nTokens, e) != 0 || FindEntry(pView, e->nId) != NULL)
            return -1;
        pView->nEntries++;
        if (e->nId >= pView->nNextId)
            pView->nNextId = e->nId + 1;
        return 0;
    }
    if (NumberToken(aTokens, nTokens, 0, "id", &v) != 0 || v == 0 || v > UINT_MAX)
        return -1;
    JournalEntry* e = FindEntry(pView, (unsigned int)v);
    if (strcmp(pszKind, "try") == 0) {
        long long llTime;
        const char* pszLast = TokenValue(aTokens, nTokens, 2, "last");
        if (nTokens != 3 || NumberToken(aTokens, nTokens, 1, "time", &llTime) != 0 ||
            pszLast == NULL || !IsLastText(pszLast))
            return -1;
        if (e != NULL) {
            e->nTries++;
            memcpy(e->szLast, pszLast, strlen(pszLast) + 1);
        }
        return 0;
    }
    if (strcmp(pszKind, "done") == 0) {
        if (nTokens != 2 || TokenValue(aTokens, nTokens, 1, "how") == NULL)
            return -1;
        if (e != NULL)
            RemoveEntry(pView, e);
        return 0;
    }
    return -1;
}

/* ------------------------------------------------------------------ */
/* The file                                                           */
/* ------------------------------------------------------------------ */

/* The open, locked journal and what reading it found. */
typedef struct JournalFile {
    const char* pszName; /* the journal's name */
    int fd;
    off_t nSize;    /* the file's size */
    off_t nGoodEnd; /* the end of its last whole record */
} JournalFile;

/* What Fold found. */
#define JOURNAL_FOLD_OK 0
#define JOURNAL_FOLD_DAMAGED 1
#define JOURNAL_FOLD_UNREADABLE 2

/*
 * Reads the file into the view.  Lines that are not valid records at the
 * end of the file are a write cut by a crash: they are left out (nGoodEnd
 * is the end of the last valid one).  An invalid line followed by a valid
 * one is damage.
 */
static int Fold(JournalFile* pFile, JournalView* pView)
{
    static char sBuf[JOURNAL_READ_SIZE];
    static char szLine[JOURNAL_LINE_SIZE];
    int nLine = 0;
    int bLineTooLong = 0;
    int bBadSeen = 0;
    off_t nAt = 0;

    memset(pView, 0, sizeof(*pView));
    pView->nNextId = 1;
    pFile->nGoodEnd = 0;
    if (pFile->nSize > JOURNAL_MAX_FILE_SIZE)
        return JOURNAL_FOLD_DAMAGED;
    while (nAt < pFile->nSize) {
        ssize_t n = read(pFile->fd, sBuf, sizeof(sBuf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return JOURNAL_FOLD_UNREADABLE;
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            if (nLine < JOURNAL_LINE_SIZE - 1)
                szLine[nLine++] = sBuf[i];
            else
                bLineTooLong = 1;
            nAt++;
            if (sBuf[i] != '\n')
                continue;
            szLine[nLine] = '\0';
            if (!bLineTooLong && ApplyLine(pView, szLine, nLine) == 0) {
                if (bBadSeen)
                    return JOURNAL_FOLD_DAMAGED;
                pFile->nGoodEnd = nAt;
            } else {
                bBadSeen = 1;
            }
            nLine = 0;
            bLineTooLong = 0;
        }
    }
    return JOURNAL_FOLD_OK;
}

/* Makes a new file's name in its directory durable. */
static void SyncParent(const char* pszName)
{
    char szDir[PATH_MAX];
    const char* pSlash = strrchr(pszName, '/');
    int n = pSlash != NULL
                ? snprintf(szDir, sizeof(szDir), "%.*s", (int)(pSlash - pszName) + 1, pszName)
                : snprintf(szDir, sizeof(szDir), ".");
    if (n < 0 || (size_t)n >= sizeof(szDir))
        return;
    int fd = Sys_Open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    while (Sys_Fsync(fd) != 0 && errno == EINTR) {
    }
    close(fd);
}

/* Moves a damaged or unreadable journal aside, so that it is kept for a
   person and the register can go on with a new one. */
static int MoveAside(const char* pszName, const char* pszWhy)
{
    char szAside[LEDRO_JOURNAL_NAME_SIZE + JOURNAL_ASIDE_SUFFIX_SIZE];
    char szStamp[TXN_DATE_SIZE + TXN_TIME_SIZE];
    char szDate[TXN_DATE_SIZE];
    char szTime[TXN_TIME_SIZE];

    Txn_Now(szDate, szTime);
    snprintf(szStamp, sizeof(szStamp), "%s%s", szDate, szTime);
    int n = snprintf(szAside, sizeof(szAside), "%s.damaged-%s-%d", pszName, szStamp,
                     (int)getpid());
    if (n < 0 || (size_t)n >= sizeof(szAside) || Sys_Rename(pszName, szAside) != 0) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal %s %s and cannot be moved aside Error:%d", pszName,
                  pszWhy, errno);
        return -1;
    }
    SyncParent(pszName);
    LEDRO_LOG(LEDRO_UNIT_TXN, "Journal %s %s: moved aside to %s, a new journal is started",
              pszName, pszWhy, szAside);
    return 0;
}

/* Closes the file, which lets its lock go. */
static void CloseFile(JournalFile* pFile)
{
    if (pFile->fd >= 0)
        close(pFile->fd);
    pFile->fd = -1;
}

/*
 * Opens the journal (created, mode 0600, when bCreate), takes its lock and
 * reads it into the view.  A damaged journal is moved aside and a new one
 * taken.  Returns JOURNAL_OK (pFile->fd is -1 when there is no file and
 * bCreate is 0), or JOURNAL_FAILED (logged).
 */
static int OpenLocked(const char* pszJournal, JournalFile* pFile, JournalView* pView,
                      int bCreate)
{
    const char* pszName;
    int nNameLen = JournalName(pszJournal, &pszName);

    memset(pFile, 0, sizeof(*pFile));
    pFile->pszName = pszName;
    pFile->fd = -1;
    memset(pView, 0, sizeof(*pView));
    pView->nNextId = 1;
    if (nNameLen == 0 || !UsableName(pszName, nNameLen))
        return JOURNAL_FAILED;

    for (int nTry = 0; nTry < JOURNAL_LOCK_TRIES; nTry++) {
        int bCreated = 0;
        int fd = Sys_Open(pszName, O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (!bCreate)
                return JOURNAL_OK;
            fd = Sys_Open(pszName,
                          O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_CREAT | O_EXCL,
                          JOURNAL_MODE);
            if (fd < 0 && errno == EEXIST)
                continue;
            bCreated = 1;
        }
        if (fd < 0) {
            int nErr = errno;
            LEDRO_LOG(LEDRO_UNIT_TXN, "Journal %s cannot be opened Error:%d", pszName, nErr);
            if (nErr == EACCES && MoveAside(pszName, "cannot be read") == 0)
                continue;
            return JOURNAL_FAILED;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            LEDRO_LOG(LEDRO_UNIT_TXN, "Journal %s is not a regular file", pszName);
            close(fd);
            return JOURNAL_FAILED;
        }
        int nRet;
        while ((nRet = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat stNow;
        if (nRet == 0 && (stat(pszName, &stNow) != 0 || stNow.st_dev != st.st_dev ||
                          stNow.st_ino != st.st_ino)) {
            /* Replaced or moved while this writer waited: take the new one. */
            close(fd);
            continue;
        }
        if (fstat(fd, &st) != 0) {
            close(fd);
            return JOURNAL_FAILED;
        }
        if (bCreated)
            SyncParent(pszName);
        pFile->fd = fd;
        pFile->nSize = st.st_size;
        pFile->nGoodEnd = 0;
        /* Copies of a compaction that a killed writer left: only a journal
           with entries is ever compacted. */
        if (st.st_size > 0)
            Ledro_RemoveStaleCopies(pszName);
        int nFold = st.st_size > 0 ? Fold(pFile, pView) : JOURNAL_FOLD_OK;
        if (nFold == JOURNAL_FOLD_OK) {
            if (pFile->nGoodEnd < pFile->nSize)
                LEDRO_LOG(LEDRO_UNIT_TXN,
                          "Journal %s: %ld bytes of a record cut by a crash left out",
                          pszName, (long)(pFile->nSize - pFile->nGoodEnd));
            return JOURNAL_OK;
        }
        int nMoved = MoveAside(pszName, nFold == JOURNAL_FOLD_DAMAGED ? "is damaged"
                                                                      : "cannot be read");
        CloseFile(pFile);
        if (nMoved != 0)
            return JOURNAL_FAILED;
        memset(pView, 0, sizeof(*pView));
        pView->nNextId = 1;
    }
    LEDRO_LOG(LEDRO_UNIT_TXN, "Journal %s keeps changing: not used", pszName);
    return JOURNAL_FAILED;
}

/* Syncs the file; 0 or -1. */
static int SyncFile(int fd)
{
    while (Sys_Fsync(fd) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

/* Appends one record (a crash's cut tail cut off first) and syncs it. */
static int AppendRecord(JournalFile* pFile, const char* szLine, int nLen)
{
    if (pFile->nGoodEnd < pFile->nSize && ftruncate(pFile->fd, pFile->nGoodEnd) != 0)
        return -1;
    if (Ledro_WriteAll(pFile->fd, szLine, (size_t)nLen) != 0) {
        /* A part of the record may be there: cut it off again. */
        (void)ftruncate(pFile->fd, pFile->nGoodEnd);
        return -1;
    }
    return SyncFile(pFile->fd);
}

/* Writes the view's open entries as a new file and renames it over the
   journal (the file a link names, when it is one). */
static int Rewrite(const char* pszName, const JournalView* pView)
{
    static char szLine[JOURNAL_LINE_SIZE];
    char szPath[PATH_MAX];
    char szTmp[PATH_MAX + 16];

    if (realpath(pszName, szPath) == NULL)
        return -1;
    int n = snprintf(szTmp, sizeof(szTmp), "%s", szPath);
    char* pSlash = strrchr(szTmp, '/');
    if (n < 0 || (size_t)n >= sizeof(szTmp) || pSlash == NULL)
        return -1;
    n = snprintf(pSlash + 1, sizeof(szTmp) - (size_t)(pSlash + 1 - szTmp), ".%s.XXXXXX",
                 strrchr(szPath, '/') + 1);
    if (n < 0 || (size_t)n >= sizeof(szTmp) - (size_t)(pSlash + 1 - szTmp))
        return -1;
    Ledro_RemoveStaleCopies(szPath);
    int fd = mkostemp(szTmp, O_CLOEXEC);
    if (fd < 0)
        return -1;
    int nErr = fchmod(fd, JOURNAL_MODE);
    for (int i = 0; nErr == 0 && i < pView->nEntries; i++) {
        int nLen = FormatOpen(&pView->aEntries[i], szLine);
        if (nLen < 0 || Ledro_WriteAll(fd, szLine, (size_t)nLen) != 0)
            nErr = -1;
    }
    if (nErr == 0)
        nErr = SyncFile(fd);
    close(fd);
    if (nErr == 0)
        nErr = Sys_Rename(szTmp, szPath);
    if (nErr != 0) {
        unlink(szTmp);
        return -1;
    }
    SyncParent(szPath);
    return 0;
}

/*
 * Makes the file what the view says, after one record (szLine) changed it:
 * nothing open cuts the file to nothing; a file grown past
 * JOURNAL_COMPACT_SIZE is rewritten with the open entries; else the record
 * is appended.  Logs a failure.
 */
static int Store(JournalFile* pFile, const JournalView* pView, const char* szLine, int nLen)
{
    const char* pszName = pFile->pszName;
    int nRet;

    if (nLen < 0) {
        nRet = -1;
    } else if (pView->nEntries == 0) {
        nRet = ftruncate(pFile->fd, 0) == 0 ? SyncFile(pFile->fd) : -1;
    } else if (pFile->nGoodEnd + nLen > JOURNAL_COMPACT_SIZE) {
        nRet = Rewrite(pszName, pView);
    } else {
        nRet = AppendRecord(pFile, szLine, nLen);
    }
    if (nRet != 0)
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal %s not written Error:%d", pszName, errno);
    return nRet == 0 ? JOURNAL_OK : JOURNAL_FAILED;
}

/* ------------------------------------------------------------------ */
/* What the operations call                                           */
/* ------------------------------------------------------------------ */

int Journal_HasRecords(const char* pszJournal)
{
    const char* pszName;
    int nNameLen = JournalName(pszJournal, &pszName);
    if (nNameLen == 0 || !UsableName(pszName, nNameLen))
        return 0;
    int fd = Sys_Open(pszName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    int bAny = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    close(fd);
    return bAny;
}

int Journal_Read(const char* pszJournal, JournalView* pView)
{
    JournalFile file;
    int nRet = OpenLocked(pszJournal, &file, pView, 0);
    CloseFile(&file);
    return nRet;
}

int Journal_Open(const char* pszJournal, JournalEntry* pEntry, int* pnOpen)
{
    static char szLine[JOURNAL_LINE_SIZE];
    JournalFile file;

    *pnOpen = 0;
    if (OpenLocked(pszJournal, &file, &gstView, 1) != JOURNAL_OK)
        return JOURNAL_FAILED;
    if (gstView.nEntries >= JOURNAL_MAX_ENTRIES) {
        CloseFile(&file);
        *pnOpen = gstView.nEntries;
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal full: %d entries wait to be finished",
                  gstView.nEntries);
        return JOURNAL_FULL;
    }
    pEntry->nId = gstView.nNextId;
    gstView.aEntries[gstView.nEntries++] = *pEntry;
    int nRet = Store(&file, &gstView, szLine, FormatOpen(pEntry, szLine));
    CloseFile(&file);
    *pnOpen = gstView.nEntries;
    return nRet;
}

/* The journal locked and read, and its open entry nId (NULL when there is
   none).  Returns JOURNAL_OK, or JOURNAL_FAILED with nothing held. */
static int OpenWithEntry(const char* pszJournal, JournalFile* pFile, unsigned int nId,
                         JournalEntry** ppEntry)
{
    *ppEntry = NULL;
    if (OpenLocked(pszJournal, pFile, &gstView, 0) != JOURNAL_OK || pFile->fd < 0) {
        CloseFile(pFile);
        return JOURNAL_FAILED;
    }
    *ppEntry = FindEntry(&gstView, nId);
    return JOURNAL_OK;
}

int Journal_Try(const char* pszJournal, unsigned int nId, const char* pszLast)
{
    static char szLine[JOURNAL_LINE_SIZE];
    JournalFile file;
    JournalEntry* e;

    if (OpenWithEntry(pszJournal, &file, nId, &e) != JOURNAL_OK)
        return JOURNAL_FAILED;
    int nRet = JOURNAL_OK;
    if (e != NULL) {
        e->nTries++;
        memcpy(e->szLast, pszLast, strnlen(pszLast, JOURNAL_LAST_SIZE - 1) + 1);
        nRet = Store(&file, &gstView, szLine, FormatTry(nId, pszLast, szLine));
    }
    CloseFile(&file);
    return nRet;
}

int Journal_Done(const char* pszJournal, unsigned int nId, const char* pszHow, int* pnOpen)
{
    static char szLine[JOURNAL_LINE_SIZE];
    JournalFile file;
    JournalEntry* e;

    if (pnOpen != NULL)
        *pnOpen = 0;
    if (OpenWithEntry(pszJournal, &file, nId, &e) != JOURNAL_OK)
        return JOURNAL_FAILED;
    int nRet = JOURNAL_OK;
    if (e != NULL) {
        RemoveEntry(&gstView, e);
        nRet = Store(&file, &gstView, szLine, FormatDone(nId, pszHow, szLine));
    }
    if (pnOpen != NULL)
        *pnOpen = gstView.nEntries;
    CloseFile(&file);
    return nRet;
}
