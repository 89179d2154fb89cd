/*
 * convert - hex text, packed BCD, digit test, the library's one decimal
 * reader and sequence-number rule, local date and time, the running
 * program's path and a raw append of a text to a file.
 *
 * The converters do not validate their input: callers hand them well-formed
 * text and destinations of the documented sizes.
 */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "common/ledro_internal.h"
#include "common/syscall.h"

/* Date text YYYYMMDD and its terminator. */
#define CONV_DATE_TEXT_SIZE 9
/* Time text HHMMSS and its terminator. */
#define CONV_TIME_TEXT_SIZE 7
/* Seconds of one day, the step of add_date. */
#define CONV_SECONDS_PER_DAY 86400LL
/* Program path buffer of GetExeRunPath. */
#define CONV_PATH_SIZE 256

/* Program path of GetExeRunPath. */
char __path[CONV_PATH_SIZE];

static const char kCmdlineFile[] = "/proc/self/cmdline";

/* Value of one hex character in 8-bit arithmetic: '0'-'9' and 'A'-'F' give
   0-15; other characters give whatever the subtraction leaves. */
static constexpr BYTE HexCharToNibble(BYTE c)
{
    return (BYTE)(c <= 0x39 ? c - 0x30 : c - 0x37);
}

/* HexCharToNibble of every byte value, looked up once per character. */
struct HexNibbleTable {
    BYTE aValue[256];
    constexpr HexNibbleTable() : aValue()
    {
        for (int c = 0; c < 256; c++)
            aValue[c] = HexCharToNibble((BYTE)c);
    }
};
static constexpr HexNibbleTable kHexNibbles;

void HexStrToBytes(BYTE* SouStr, int Len, BYTE* DesByte)
{
    const BYTE* pValue = kHexNibbles.aValue;
    int nPairs = Len / 2;
    for (int i = 0; i < nPairs; i++)
        DesByte[i] = (BYTE)((pValue[SouStr[2 * i]] << 4) | pValue[SouStr[2 * i + 1]]);
    /* An odd count pairs the last character with the text's end; the end
       is taken as a zero byte rather than read past Len. */
    if (Len > 0 && Len % 2 != 0)
        DesByte[nPairs] = (BYTE)((pValue[SouStr[Len - 1]] << 4) | HexCharToNibble(0));
}

void BytesToHexStr(BYTE* SouByte, int Len, BYTE* DesStr)
{
    for (int i = 0; i < Len; i++) {
        DesStr[2 * i] = (BYTE)gLedroHexDigits[SouByte[i] >> 4];
        DesStr[2 * i + 1] = (BYTE)gLedroHexDigits[SouByte[i] & 0x0F];
    }
}

/* Nibble value of one character of a BCD digit text; characters below '0'
   (a blank, for example) give 0. */
static BYTE BcdCharToNibble(BYTE c)
{
    if (c >= 0x61)
        return (BYTE)(c - 0x57);
    if (c >= 0x41)
        return (BYTE)(c - 0x37);
    if (c >= 0x30)
        return (BYTE)(c - 0x30);
    return 0;
}

void Asc2Bcd(unsigned char* vspBcdStr, unsigned char* vspAscStr, int vnConLen,
             unsigned char* vspType)
{
    int bPending = 0;
    BYTE nPending = 0;
    int nOut = 0;

    /* Right-aligned odd text: the front filler nibble 0 comes first. */
    if ((vnConLen % 2) != 0 && vspType != NULL)
        bPending = 1;

    for (int i = 0; i < vnConLen; i++) {
        BYTE nValue = BcdCharToNibble(vspAscStr[i]);
        if (!bPending) {
            nPending = nValue;
            bPending = 1;
        } else {
            vspBcdStr[nOut++] = (BYTE)((nPending << 4) | nValue);
            bPending = 0;
            nPending = 0;
        }
    }
    /* Left-aligned odd text: the end filler nibble 0 closes the last byte. */
    if (bPending && vnConLen > 0)
        vspBcdStr[nOut] = (BYTE)(nPending << 4);
}

void Bcd2Asc(unsigned char* vspAscStr, unsigned char* vspBcdStr, int vnConLen,
             unsigned char* vspType)
{
    /* Right-aligned odd count: skip the front filler nibble. */
    int nSkip = ((vnConLen % 2) != 0 && vspType != NULL) ? 1 : 0;

    for (int i = 0; i < vnConLen; i++) {
        int nNibble = nSkip + i;
        BYTE cByte = vspBcdStr[nNibble / 2];
        BYTE nValue = (nNibble % 2 == 0) ? (BYTE)(cByte >> 4) : (BYTE)(cByte & 0x0F);
        vspAscStr[i] = (unsigned char)gLedroHexDigits[nValue];
    }
}

int isDigitl(char* sca, int len)
{
    int i = len - 1;

    while (i >= 0 && sca[i] == ' ')
        i--;
    while (i >= 0 && (unsigned char)sca[i] >= '0' && (unsigned char)sca[i] <= '9')
        i--;
    return (i < 0) ? 1 : 0;
}

/* White space in front of a decimal number, as the C library's number
   readers skip it. */
static int IsLeadingSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

long Ledro_Decimal(const char* pText, int nMaxLen)
{
    /* Values beyond the range of long saturate at its limits; the digits
       are gathered in the width of long (a wider type would divide by a
       library call for every digit). */
    const unsigned long ulLimit = (unsigned long)LONG_MAX + 1;
    unsigned long ulValue = 0;
    int bNegative = 0;
    int i = 0;

    if (pText == NULL)
        return 0;
    while (i < nMaxLen && IsLeadingSpace(pText[i]))
        i++;
    if (i < nMaxLen && (pText[i] == '+' || pText[i] == '-')) {
        bNegative = (pText[i] == '-');
        i++;
    }
    for (; i < nMaxLen && pText[i] >= '0' && pText[i] <= '9'; i++) {
        unsigned long ulDigit = (unsigned long)(pText[i] - '0');
        if (ulValue > (ulLimit - ulDigit) / 10)
            ulValue = ulLimit;
        else
            ulValue = ulValue * 10 + ulDigit;
    }
    if (bNegative)
        return ulValue >= ulLimit ? LONG_MIN : -(long)ulValue;
    return ulValue > (unsigned long)LONG_MAX ? LONG_MAX : (long)ulValue;
}

void Ledro_AppendText(char* sText, size_t nCap, size_t* pnLen, const char* pText, size_t nLen)
{
    size_t nRoom = nCap - 1 - *pnLen;
    if (nLen > nRoom)
        nLen = nRoom;
    memcpy(sText + *pnLen, pText, nLen);
    *pnLen += nLen;
    sText[*pnLen] = '\0';
}

int Ledro_DecimalText(char* sOut, long n)
{
    char sDigits[LEDRO_DECIMAL_TEXT_SIZE];
    unsigned long ulValue = n < 0 ? 0UL - (unsigned long)n : (unsigned long)n;
    char* pEnd = sDigits + sizeof(sDigits);
    char* p = pEnd;
    /* Two digits at a time, from the right. */
    while (ulValue >= 100) {
        unsigned long ulRest = ulValue % 100;
        ulValue /= 100;
        p -= 2;
        p[0] = gLedroDigitPairs[2 * ulRest];
        p[1] = gLedroDigitPairs[2 * ulRest + 1];
    }
    if (ulValue >= 10) {
        p -= 2;
        p[0] = gLedroDigitPairs[2 * ulValue];
        p[1] = gLedroDigitPairs[2 * ulValue + 1];
    } else {
        *--p = (char)('0' + ulValue);
    }
    int nLen = 0;
    if (n < 0)
        sOut[nLen++] = '-';
    while (p < pEnd)
        sOut[nLen++] = *p++;
    return nLen;
}

long Ledro_NextSeq(long l)
{
    return (l >= 0 && l < LEDRO_SEQ_MAX) ? l + 1 : 1;
}

/* The current local time; 0 when the clock can be read and converted. */
static int ReadLocalNow(struct tm* pTm)
{
    time_t tNow = Sys_Time(NULL);

    if (tNow == (time_t)-1 || localtime_r(&tNow, pTm) == NULL)
        return -1;
    return 0;
}

/* Today as YYYYMMDD (bDate) or now as HHMMSS; an empty text when the clock
   cannot be read. */
static void FormatLocalNow(char* szOut, int bDate)
{
    struct tm tmNow;

    szOut[0] = '\0';
    if (ReadLocalNow(&tmNow) != 0 ||
        strftime(szOut, bDate ? CONV_DATE_TEXT_SIZE : CONV_TIME_TEXT_SIZE,
                 bDate ? "%Y%m%d" : "%H%M%S", &tmNow) == 0)
        szOut[0] = '\0';
}

void get_today_str(char* today)
{
    FormatLocalNow(today, 1);
}

void get_time_str(char* today)
{
    FormatLocalNow(today, 0);
}

long get_today_long()
{
    char sToday[CONV_DATE_TEXT_SIZE];

    memset(sToday, 0, sizeof(sToday));
    get_today_str(sToday);
    return Ledro_Decimal(sToday, CONV_DATE_TEXT_SIZE - 1);
}

long get_today_time()
{
    char sTime[CONV_TIME_TEXT_SIZE];

    memset(sTime, 0, sizeof(sTime));
    get_time_str(sTime);
    return Ledro_Decimal(sTime, CONV_TIME_TEXT_SIZE - 1);
}

long add_date(long origidate, int add)
{
    struct tm tmDay;

    memset(&tmDay, 0, sizeof(tmDay));
    tmDay.tm_year = (int)(origidate / 10000) - 1900;
    tmDay.tm_mon = (int)((origidate % 10000) / 100) - 1;
    tmDay.tm_mday = (int)(origidate % 100);
    tmDay.tm_isdst = 0;

    time_t tDay = mktime(&tmDay);
    if (tDay == (time_t)-1)
        return 0;

    /* Day arithmetic in 64 bits; a result the clock cannot represent has no
       date. */
    long long llSum = (long long)tDay + (long long)add * CONV_SECONDS_PER_DAY;
    time_t tSum = (time_t)llSum;
    if ((long long)tSum != llSum)
        return 0;

    struct tm tmSum;
    if (localtime_r(&tSum, &tmSum) == NULL)
        return 0;
    /* A 64-bit clock reaches years whose YYYYMMDD number no longer fits a
       long: such a result has no date either. */
    long long llDate =
        ((long long)tmSum.tm_year + 1900) * 10000 + (tmSum.tm_mon + 1) * 100 + tmSum.tm_mday;
    if (llDate > LONG_MAX || llDate < LONG_MIN)
        return 0;
    return (long)llDate;
}

int GetModuleFileName(void* hModule, char* name, int size)
{
    if (name == NULL || size <= 0)
        return 0;
    name[0] = '\0';

    FILE* pFile = fopen(kCmdlineFile, "r");
    if (pFile == NULL)
        return 0;
    /* At most size - 1 bytes, up to a line feed; the arguments are separated
       by zero bytes, so the text is the first argument. */
    if (fgets(name, size, pFile) == NULL)
        name[0] = '\0';
    fclose(pFile);
    return (int)strlen(name);
}

char* GetExeRunPath()
{
    __path[0] = '\0';
    GetModuleFileName(NULL, __path, (int)sizeof(__path));
    printf("__path:%s\n", __path);

    char* pSlash = strrchr(__path, '\\');
    if (pSlash != NULL)
        *pSlash = '\0';
    return __path;
}

bool LogStr(TCHAR* szLogFileName, TCHAR* szLog)
{
    if (szLogFileName == NULL || szLog == NULL)
        return false;

    FILE* pFile = fopen(szLogFileName, "a+");
    if (pFile == NULL)
        return false;

    /* The whole text, without its terminator; success when every byte got
       into the file. */
    size_t nLen = strlen(szLog);
    size_t nWritten = fwrite(szLog, 1, nLen, pFile);
    int nClose = fclose(pFile);
    return nWritten == nLen && nClose == 0;
}
