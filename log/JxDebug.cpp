/*
 * JxDebug - multi-line log records: hex dumps of byte buffers and JSON texts
 * re-indented for reading.  Same files, level test and open-write-close
 * cycle as the line writer.
 */
#include <ctype.h>
#include <string.h>

#include "log/jxlog_internal.h"

enum {
    JSON_WORK_SIZE = 2048,   /* FormatJsonString work area and output      */
    DUMP_PER_LINE = 16,      /* bytes per dump line                        */
    DUMP_HEX_COLS = 50,      /* columns 5-54: 16 x "XX " and two gaps      */
    DUMP_CHAR_COLS = 17,     /* columns 55-71: 16 characters and one gap   */
    DUMP_LINE_SIZE = 128     /* one dump line; offsets of up to 11 digits  */
};

/* Directory of JSON records when LOG_FILE_PATH is unset or empty. */
static const char kJsonDefaultDir[] = ".";

/* Printed with "%80.80s\n": the precision keeps the 80 dashes only. */
static const char kSeparator[] =
    "--------------------------------------------------------------------------------\n";

static const char kHexDigits[] = "0123456789ABCDEF";

static void WriteSeparator()
{
    fprintf(fp, "%80.80s\n", kSeparator);
}

/*
 * One dump line for the nCount (1-16) bytes at pBytes, offset nOffset:
 * "%04d:" hex columns, character columns, ":%04d" of nOffset + 15.  An
 * offset of 10,000 or more is printed in full and shifts the rest of its
 * line to the right; the line buffer has room for the widest int.
 */
static void WriteDumpLine(const unsigned char* pBytes, int nCount, int nOffset)
{
    char sHex[DUMP_HEX_COLS];
    char sChars[DUMP_CHAR_COLS];
    char sLine[DUMP_LINE_SIZE];

    memset(sHex, ' ', sizeof(sHex));
    memset(sChars, ' ', sizeof(sChars));
    for (int j = 0; j < nCount; j++) {
        int nGap = j >= 8 ? 1 : 0;
        unsigned char c = pBytes[j];
        sHex[3 * j + nGap] = kHexDigits[c >> 4];
        sHex[3 * j + nGap + 1] = kHexDigits[c & 0x0F];
        sChars[j + nGap] = isprint(c) ? (char)c : '.';
    }
    int n = snprintf(sLine, sizeof(sLine), "%04d:%.*s%.*s:%04lld\n", nOffset,
                     (int)sizeof(sHex), sHex, (int)sizeof(sChars), sChars,
                     (long long)nOffset + (DUMP_PER_LINE - 1));
    if (n > 0) fwrite(sLine, 1, (size_t)n < sizeof(sLine) ? (size_t)n : sizeof(sLine) - 1, fp);
}

int JxDebugString(char* sLogName, int nLogMode, const char* sFileName,
                  const int nLine, const char* psBuf, int nBufLen)
{
    char sLogTime[JXLOG_TIME_SIZE];

    if (nLogMode > JXLOG_MAX_LEVEL) return 0;
    int nRet = JxLog_Open(sLogName, JXLOG_DEFAULT_DIR, sLogTime);
    if (nRet != 0) return nRet;

    fprintf(fp, "[%s][%s][%d]len=%d\n", sLogTime, sFileName != NULL ? sFileName : "",
            nLine, nBufLen);
    WriteSeparator();
    if (psBuf != NULL) {
        const unsigned char* pBytes = (const unsigned char*)psBuf;
        for (int i = 0; i < nBufLen; i += DUMP_PER_LINE) {
            int nCount = nBufLen - i < DUMP_PER_LINE ? nBufLen - i : DUMP_PER_LINE;
            WriteDumpLine(pBytes + i, nCount, i);
            if (nCount < DUMP_PER_LINE) break; /* also keeps i from overflowing */
        }
    }
    WriteSeparator();
    JxLog_Close();
    return 0;
}

int JxDebugJsonString(char* sLogName, int nLogMode, char* sFileName, int nLine,
                      char* psBuf, int nBufLen)
{
    char sLogTime[JXLOG_TIME_SIZE];
    char sOutBuf[JSON_WORK_SIZE];

    if (nLogMode > JXLOG_MAX_LEVEL) return 0;
    int nRet = JxLog_Open(sLogName, kJsonDefaultDir, sLogTime);
    if (nRet != 0) return nRet;

    fprintf(fp, "[%s][%s][%d]JsonStringlen[%d]\n", sLogTime,
            sFileName != NULL ? sFileName : "", nLine, nBufLen);
    WriteSeparator();
    memset(sOutBuf, 0, sizeof(sOutBuf));
    FormatJsonString(psBuf, nBufLen, sOutBuf);
    fputs(sOutBuf, fp);
    WriteSeparator();
    JxLog_Close();
    return 0;
}

/* ------------------------------------------------------------------ */
/* JSON re-indentation                                                */
/* ------------------------------------------------------------------ */

/* Output under construction; text that does not fit is cut. */
typedef struct JsonOut {
    char sBuf[JSON_WORK_SIZE];
    int nLen;
} JsonOut;

static int JsonFull(const JsonOut* pOut)
{
    return pOut->nLen >= (int)sizeof(pOut->sBuf) - 1;
}

static void JsonAppend(JsonOut* pOut, const char* pText, int nText)
{
    int nRoom = (int)sizeof(pOut->sBuf) - 1 - pOut->nLen;
    if (nText > nRoom) nText = nRoom;
    if (nText <= 0) return;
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
    for (int d = 0; d < nDepth && !JsonFull(pOut); d++) JsonAppend(pOut, "   ", 3);
}

int FormatJsonString(char* psBuf, int nBufLen, char* psOutBuf)
{
    if (psBuf == NULL || psOutBuf == NULL) return 0;
    if (nBufLen > JSON_WORK_SIZE - 1 || nBufLen <= 1 || psBuf[0] != '{') return 0;

    JsonOut out;
    memset(&out, 0, sizeof(out));
    int ndepth = 0;
    int nRunStart = 0; /* first character of the pending text run */

    for (int i = 0; i < nBufLen && !JsonFull(&out); i++) {
        char c = psBuf[i];
        if (c != '{' && c != ',' && c != '}' && c != ']') continue;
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
    return 0;
}
