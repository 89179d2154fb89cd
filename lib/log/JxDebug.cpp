/*
 * JxDebug - multi-line log records: hex dumps of byte buffers and JSON texts
 * re-indented for reading.  Same files, level test and open-write-close
 * cycle as the line writer: a record is gathered in one buffer and written
 * with one write call (more only for a dump beyond the buffer).  A write
 * that could not be completed (a full disk) ends the record there: no
 * later piece of it follows the cut.  Every exported function holds the
 * library's lock for its whole run.
 */
#include <string.h>

#include "common/writer.h"
#include "log/jxlog_internal.h"

/* FormatJsonString's work area and output. */
#define JXLOG_JSON_WORK_SIZE 2048
/* Bytes per dump line. */
#define JXLOG_DUMP_PER_LINE 16
/* Columns 5-54 of a dump line: 16 x "XX " and two gaps. */
#define JXLOG_DUMP_HEX_COLS 50
/* Columns 55-71 of a dump line: 16 characters and one gap. */
#define JXLOG_DUMP_CHAR_COLS 17
/* One dump line; offsets of up to 11 digits. */
#define JXLOG_DUMP_LINE_SIZE 128
/* One decimal number of a record's first line. */
#define JXLOG_DUMP_NUMBER_SIZE 24
/* Bytes shown as themselves in the character columns, whatever the
   process's locale; any other byte is shown as '.'. */
#define JXLOG_DUMP_FIRST_CHAR 0x20
#define JXLOG_DUMP_LAST_CHAR 0x7E
/* A record is gathered here, written when the buffer is full and at its end. */
#define JXLOG_RECORD_BUF_SIZE 8192
/* Directory of JSON records when LOG_FILE_PATH is unset or empty. */
#define JXLOG_JSON_DEFAULT_DIR "."

/* 80 dashes and a line feed: the "%80.80s\n" separator line. */
static const char kSeparator[] =
    "--------------------------------------------------------------------------------\n";

/* The record being written: its writer (after a failed write nothing more
   of the record is written) over a buffer of its own. */
typedef struct RecordOut {
    LedroWriter stOut;
    char sBuf[JXLOG_RECORD_BUF_SIZE];
} RecordOut;

static RecordOut gRecord;

static void FormatJson(const char* psBuf, int nBufLen, char* psOutBuf);

static void RecordPut(RecordOut* pOut, const char* pData, size_t nLen)
{
    Ledro_WriterPut(&pOut->stOut, pData, nLen);
}

static void RecordText(RecordOut* pOut, const char* sText)
{
    Ledro_WriterText(&pOut->stOut, sText);
}

static void RecordNumber(RecordOut* pOut, int n)
{
    char sNumber[LEDRO_DECIMAL_TEXT_SIZE];
    RecordPut(pOut, sNumber, (size_t)Ledro_DecimalText(sNumber, n));
}

static void WriteSeparator(RecordOut* pOut)
{
    RecordPut(pOut, kSeparator, sizeof(kSeparator) - 1);
}

/* A unit name up to this long keeps a record's first line and separator
   within the empty record buffer, so they are put together in place. */
#define JXLOG_UNIT_FAST_MAX 1024

/*
 * Opens the record's file (directory sDefaultDir when LOG_FILE_PATH is unset
 * or empty) and writes its first line, "[time][unit][line]" sLenOpen nBufLen
 * sLenClose, and the opening separator.  Returns JxLog_Open's result; on
 * failure nothing is written.
 */
static int RecordBegin(RecordOut* pOut, char* sLogName, const char* sDefaultDir,
                       const char* sFileName, int nLine, const char* sLenOpen, int nBufLen,
                       const char* sLenClose)
{
    const char* sLogTime = NULL;
    size_t nTime = 0;
    int nFd = -1;
    int nRet = JxLog_Open(sLogName, sDefaultDir, &sLogTime, &nTime, &nFd);
    if (nRet != 0)
        return nRet;
    Ledro_WriterInit(&pOut->stOut, nFd, pOut->sBuf, sizeof(pOut->sBuf));

    const char* sUnit = sFileName != NULL ? sFileName : "";
    size_t nUnit = strlen(sUnit);
    if (nUnit <= JXLOG_UNIT_FAST_MAX) {
        size_t nOpen = strlen(sLenOpen);
        size_t nClose = strlen(sLenClose);
        char* pStart = pOut->sBuf;
        char* p = pStart;
        p = JxLog_PutBracketed(p, sLogTime, nTime);
        p = JxLog_PutBracketed(p, sUnit, nUnit);
        p = JxLog_PutBracketedNumber(p, nLine);
        memcpy(p, sLenOpen, nOpen);
        p += nOpen;
        p = JxLog_PutNumber(p, nBufLen);
        memcpy(p, sLenClose, nClose);
        p += nClose;
        memcpy(p, kSeparator, sizeof(kSeparator) - 1);
        p += sizeof(kSeparator) - 1;
        Ledro_WriterTake(&pOut->stOut, (size_t)(p - pStart));
        return 0;
    }

    RecordText(pOut, "[");
    RecordText(pOut, sLogTime);
    RecordText(pOut, "][");
    RecordText(pOut, sUnit);
    RecordText(pOut, "][");
    RecordNumber(pOut, nLine);
    RecordText(pOut, "]");
    RecordText(pOut, sLenOpen);
    RecordNumber(pOut, nBufLen);
    RecordText(pOut, sLenClose);
    WriteSeparator(pOut);
    return 0;
}

/* Writes the closing separator and what is left, and closes the file. */
static void RecordEnd(RecordOut* pOut)
{
    WriteSeparator(pOut);
    Ledro_WriterFlush(&pOut->stOut);
    JxLog_Close(pOut->stOut.nFd);
}

/* n as "%u" (n of 10,000 or more), a division per digit in the width of
   int (a wider type divides by a library call for every digit). */
static char* PutLongOffset(char* p, unsigned int n)
{
    char sDigits[JXLOG_DUMP_NUMBER_SIZE];
    int nDigits = 0;
    do {
        sDigits[nDigits++] = (char)('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (nDigits > 0)
        *p++ = sDigits[--nDigits];
    return p;
}

/* n as "%04u": at least four digits, all of them when more. */
static inline char* PutOffset(char* p, unsigned int n)
{
    if (n >= 10000)
        return PutLongOffset(p, n);
    memcpy(p, gLedroDigitPairs + 2 * (n / 100), 2);
    memcpy(p + 2, gLedroDigitPairs + 2 * (n % 100), 2);
    return p + 4;
}

/* What a dump line shows of each byte value: its two hex digits and the
   blank after them (and one more, overwritten by the next column or the
   gap after the last), and its character column. */
typedef struct DumpByteTable {
    char aHex[256][4];
    char aChar[256];
} DumpByteTable;

static constexpr DumpByteTable MakeDumpByteTable()
{
    DumpByteTable t = {};
    for (int c = 0; c < 256; c++) {
        t.aHex[c][0] = gLedroHexDigits[c >> 4];
        t.aHex[c][1] = gLedroHexDigits[c & 0x0F];
        t.aHex[c][2] = ' ';
        t.aHex[c][3] = ' ';
        t.aChar[c] =
            (c >= JXLOG_DUMP_FIRST_CHAR && c <= JXLOG_DUMP_LAST_CHAR) ? (char)c : '.';
    }
    return t;
}

static constexpr DumpByteTable kDumpBytes = MakeDumpByteTable();

/* nCount bytes as "XX " hex columns at pHex and characters at pChars.  The
   hex columns are written four bytes at a time: the fourth, a blank, is the
   next column's first digit (written next) or the blank after the half. */
static inline void DumpHalf(char* pHex, char* pChars, const unsigned char* pBytes, int nCount)
{
    const unsigned char* pEnd = pBytes + nCount;
    while (pBytes < pEnd) {
        unsigned int c = *pBytes++;
        memcpy(pHex, kDumpBytes.aHex[c], 4);
        pHex += 3;
        *pChars++ = kDumpBytes.aChar[c];
    }
}

/* The columns between the offsets, blanks where no digit or character
   goes. */
static const char kDumpBlankColumns[] =
    "                                                                   ";
static_assert(sizeof(kDumpBlankColumns) - 1 == JXLOG_DUMP_HEX_COLS + JXLOG_DUMP_CHAR_COLS,
              "one blank per column");

/*
 * One dump line for the nCount (1-16) bytes at pBytes, offset nOffset,
 * into sLine (JXLOG_DUMP_LINE_SIZE bytes): "%04d:" hex columns, character
 * columns, ":%04d" of nOffset + 15 and the line feed.  An offset of 10,000
 * or more is printed in full and shifts the rest of its line to the right;
 * the line has room for the widest int.  Returns the line's length.
 */
static size_t DumpLine(char* sLine, const unsigned char* pBytes, int nCount, int nOffset)
{
    const int nHalf = JXLOG_DUMP_PER_LINE / 2;
    char* p = PutOffset(sLine, (unsigned int)nOffset);
    *p++ = ':';
    char* pHex = p;
    char* pChars = p + JXLOG_DUMP_HEX_COLS;
    if (nCount == JXLOG_DUMP_PER_LINE) {
        /* A whole line fills every column but the characters' gap: the
           hex columns' stores write their blanks and the blank after each
           half. */
        DumpHalf(pHex, pChars, pBytes, nHalf);
        DumpHalf(pHex + 3 * nHalf + 1, pChars + nHalf + 1, pBytes + nHalf, nHalf);
        pChars[nHalf] = ' ';
    } else {
        /* Blanks between the columns and where missing bytes would be. */
        memcpy(pHex, kDumpBlankColumns, JXLOG_DUMP_HEX_COLS + JXLOG_DUMP_CHAR_COLS);
        DumpHalf(pHex, pChars, pBytes, nCount < nHalf ? nCount : nHalf);
        if (nCount > nHalf)
            DumpHalf(pHex + 3 * nHalf + 1, pChars + nHalf + 1, pBytes + nHalf,
                     nCount - nHalf);
    }
    p += JXLOG_DUMP_HEX_COLS + JXLOG_DUMP_CHAR_COLS;
    *p++ = ':';
    p = PutOffset(p, (unsigned int)nOffset + (JXLOG_DUMP_PER_LINE - 1));
    *p++ = '\n';
    return (size_t)(p - sLine);
}

/* One dump line written to the record: in place when the buffer has room,
   else through a line buffer of its own. */
static void WriteDumpLine(RecordOut* pOut, const unsigned char* pBytes, int nCount,
                          int nOffset)
{
    char* pSpace = Ledro_WriterSpace(&pOut->stOut, JXLOG_DUMP_LINE_SIZE);
    if (pSpace != NULL) {
        Ledro_WriterTake(&pOut->stOut, DumpLine(pSpace, pBytes, nCount, nOffset));
        return;
    }
    char sLine[JXLOG_DUMP_LINE_SIZE];
    RecordPut(pOut, sLine, DumpLine(sLine, pBytes, nCount, nOffset));
}

/* A dump record's body: the bytes in lines of 16. */
static void WriteDumpBody(RecordOut* pOut, const char* psBuf, int nBufLen)
{
    if (psBuf == NULL)
        return;
    const unsigned char* pBytes = (const unsigned char*)psBuf;
    for (int i = 0; i < nBufLen; i += JXLOG_DUMP_PER_LINE) {
        int nCount = nBufLen - i < JXLOG_DUMP_PER_LINE ? nBufLen - i : JXLOG_DUMP_PER_LINE;
        WriteDumpLine(pOut, pBytes + i, nCount, i);
        if (nCount < JXLOG_DUMP_PER_LINE)
            break; /* also keeps i from overflowing */
    }
}

/* A JSON record's body: the text as FormatJsonString re-indents it. */
static void WriteJsonBody(RecordOut* pOut, const char* psBuf, int nBufLen)
{
    char sOutBuf[JXLOG_JSON_WORK_SIZE];

    memset(sOutBuf, 0, sizeof(sOutBuf));
    FormatJson(psBuf, nBufLen, sOutBuf);
    RecordText(pOut, sOutBuf);
}

/* What tells the two kinds of record apart: the directory used when
   LOG_FILE_PATH is unset or empty, the texts around the length in the first
   line, and the body between the separators. */
typedef struct RecordKind {
    const char* sDefaultDir;
    const char* sLenOpen;
    const char* sLenClose;
    void (*pfBody)(RecordOut* pOut, const char* psBuf, int nBufLen);
} RecordKind;

static const RecordKind kDumpRecord = { JXLOG_DEFAULT_DIR, "len=", "\n", WriteDumpBody };
static const RecordKind kJsonRecord = { JXLOG_JSON_DEFAULT_DIR, "JsonStringlen[", "]\n",
                                        WriteJsonBody };

/* One whole record of pKind for nBufLen bytes of psBuf, under the lock.
   Returns 0, or RecordBegin's result when the file could not be opened
   (nothing written then). */
static int WriteRecord(const RecordKind* pKind, char* sLogName, const char* sFileName,
                       int nLine, const char* psBuf, int nBufLen)
{
    RecordOut* pOut = &gRecord;

    int nRet = RecordBegin(pOut, sLogName, pKind->sDefaultDir, sFileName, nLine,
                           pKind->sLenOpen, nBufLen, pKind->sLenClose);
    if (nRet != 0)
        return nRet;
    pKind->pfBody(pOut, psBuf, nBufLen);
    RecordEnd(pOut);
    return 0;
}

int JxDebugStringUnlocked(char* sLogName, int nLogMode, const char* sFileName, int nLine,
                          const char* psBuf, int nBufLen)
{
    if (nLogMode > JXLOG_MAX_LEVEL)
        return 0;
    return WriteRecord(&kDumpRecord, sLogName, sFileName, nLine, psBuf, nBufLen);
}

int JxDebugString(char* sLogName, int nLogMode, const char* sFileName, const int nLine,
                  const char* psBuf, int nBufLen)
{
    if (nLogMode > JXLOG_MAX_LEVEL)
        return 0;
    LEDRO_LOCKED(JXLOG_REFUSED,
                 JxDebugStringUnlocked(sLogName, nLogMode, sFileName, nLine, psBuf, nBufLen));
}

int JxDebugJsonString(char* sLogName, int nLogMode, char* sFileName, int nLine, char* psBuf,
                      int nBufLen)
{
    if (nLogMode > JXLOG_MAX_LEVEL)
        return 0;
    LEDRO_LOCKED(JXLOG_REFUSED,
                 WriteRecord(&kJsonRecord, sLogName, sFileName, nLine, psBuf, nBufLen));
}

/* ------------------------------------------------------------------ */
/* JSON re-indentation                                                */
/* ------------------------------------------------------------------ */

/* Output under construction; text that does not fit is cut. */
typedef struct JsonOut {
    char sBuf[JXLOG_JSON_WORK_SIZE];
    int nLen;
} JsonOut;

static int JsonFull(const JsonOut* pOut)
{
    return pOut->nLen >= (int)sizeof(pOut->sBuf) - 1;
}

static void JsonAppend(JsonOut* pOut, const char* pText, int nText)
{
    int nRoom = (int)sizeof(pOut->sBuf) - 1 - pOut->nLen;
    if (nText > nRoom)
        nText = nRoom;
    if (nText <= 0)
        return;
    memcpy(pOut->sBuf + pOut->nLen, pText, (size_t)nText);
    pOut->nLen += nText;
}

static void JsonText(JsonOut* pOut, const char* sText)
{
    JsonAppend(pOut, sText, (int)strlen(sText));
}

/* Three blanks per level; nothing for a depth of 0 or less. */
static void JsonIndent(JsonOut* pOut, int nDepth)
{
    for (int d = 0; d < nDepth && !JsonFull(pOut); d++)
        JsonAppend(pOut, "   ", 3);
}

static void FormatJson(const char* psBuf, int nBufLen, char* psOutBuf)
{
    if (psBuf == NULL || psOutBuf == NULL)
        return;
    if (nBufLen > JXLOG_JSON_WORK_SIZE - 1 || nBufLen <= 1 || psBuf[0] != '{')
        return;

    JsonOut out;
    memset(&out, 0, sizeof(out));
    int ndepth = 0;
    int nRunStart = 0; /* first character of the pending text run */

    for (int i = 0; i < nBufLen && !JsonFull(&out); i++) {
        char c = psBuf[i];
        if (c != '{' && c != ',' && c != '}' && c != ']')
            continue;
        JsonAppend(&out, psBuf + nRunStart, i - nRunStart);
        nRunStart = i + 1;
        switch (c) {
        case '{':
            JsonText(&out, "\n");
            JsonIndent(&out, ndepth);
            JsonText(&out, "{\n");
            ndepth++;
            JsonIndent(&out, ndepth);
            break;
        case ',':
            JsonText(&out, ",\n");
            JsonIndent(&out, ndepth);
            break;
        case '}':
            ndepth--;
            if (ndepth <= 0) {
                JsonText(&out, "\n}\n");
            } else {
                JsonText(&out, "\n");
                JsonIndent(&out, ndepth);
                JsonText(&out, "}");
            }
            break;
        default: /* ']' */
            JsonText(&out, "\n");
            JsonIndent(&out, ndepth);
            JsonText(&out, "]");
            break;
        }
    }
    /* A text run after the last structural character is dropped. */
    out.sBuf[out.nLen] = '\0';
    memcpy(psOutBuf, out.sBuf, (size_t)out.nLen + 1);
}

/* Touches only the caller's buffers: no lock. */
int FormatJsonString(char* psBuf, int nBufLen, char* psOutBuf)
{
    FormatJson(psBuf, nBufLen, psOutBuf);
    return 0;
}
