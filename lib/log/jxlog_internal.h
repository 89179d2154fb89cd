/*
 * jxlog_internal.h - what the writers of the logging unit share.
 */
#ifndef JXLOG_INTERNAL_H
#define JXLOG_INTERNAL_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "common/ledro_internal.h"

/* Level threshold: a record whose level is greater writes nothing. */
#define JXLOG_MAX_LEVEL 99
/* Room for sLogTime, "%Y-%m-%d %H:%M:%S" (19 characters). */
#define JXLOG_TIME_SIZE 20
/* Directory used when LOG_FILE_PATH is unset or empty (line writer, dumps). */
#define JXLOG_DEFAULT_DIR "$HOME/log"

/* A writer's failure result: this plus the system error number. */
#define JXLOG_RESULT_BASE 40000
/* The result of a writer called from inside a running call of the same
   thread: 40000 + EDEADLK, nothing written. */
#define JXLOG_REFUSED (JXLOG_RESULT_BASE + EDEADLK)
/* The system error reported for a log file that is not a regular file. */
#define JXLOG_NOT_REGULAR EINVAL

/* Bytes c with c & 0x80 set, one in each byte of a word. */
#define JXLOG_HIGH_BITS 0x80808080U
/* The byte b in each byte of a word. */
#define JXLOG_EVERY_BYTE(b) (0x01010101U * (uint32_t)(b))

/*
 * Four bytes of a text at once (p need not be aligned; the four must be
 * inside the text).  JxLog_Word is their word; JxLog_WordPlain is nonzero
 * when each of them lies in nFirst..0x7E (nFirst 0x20 or 0x21): with no
 * high bit set no sum below carries into the next byte, b + (0x80 - nFirst)
 * reaches 0x80 exactly when b >= nFirst and b + 1 exactly when b is 0x7F.
 */
static inline uint32_t JxLog_Word(const void* p)
{
    uint32_t w;
    memcpy(&w, p, sizeof(w));
    return w;
}

static inline int JxLog_WordPlain(uint32_t w, unsigned int nFirst)
{
    return ((w | (w + JXLOG_EVERY_BYTE(1))) & JXLOG_HIGH_BITS) == 0 &&
           ((w + JXLOG_EVERY_BYTE(0x80 - nFirst)) & JXLOG_HIGH_BITS) == JXLOG_HIGH_BITS;
}

/* Nonzero when one of the four plain bytes of w (no high bit set) is b. */
static inline int JxLog_WordHas(uint32_t w, unsigned int b)
{
    uint32_t x = w ^ JXLOG_EVERY_BYTE(b);
    return ((x - JXLOG_EVERY_BYTE(1)) & ~x & JXLOG_HIGH_BITS) != 0;
}

/*
 * n's decimal text at p, as "%ld" writes it (up to LEDRO_DECIMAL_TEXT_SIZE
 * bytes); returns the end.  A source line or a length below 10,000, the
 * usual number of a record's head, is put together from digit pairs
 * without a division.
 */
static inline char* JxLog_PutNumber(char* p, long n)
{
    if (n < 0 || n >= 10000)
        return p + Ledro_DecimalText(p, n);
    unsigned int u = (unsigned int)n;
    if (u >= 1000) {
        memcpy(p, gLedroDigitPairs + 2 * (u / 100), 2);
        memcpy(p + 2, gLedroDigitPairs + 2 * (u % 100), 2);
        return p + 4;
    }
    if (u >= 100) {
        *p = (char)('0' + u / 100);
        memcpy(p + 1, gLedroDigitPairs + 2 * (u % 100), 2);
        return p + 3;
    }
    if (u >= 10) {
        memcpy(p, gLedroDigitPairs + 2 * u, 2);
        return p + 2;
    }
    *p = (char)('0' + u);
    return p + 1;
}

/* "[", the n bytes of s, "]" at p; returns the end. */
static inline char* JxLog_PutBracketed(char* p, const char* s, size_t n)
{
    *p++ = '[';
    memcpy(p, s, n);
    p += n;
    *p++ = ']';
    return p;
}

/* "[", n's decimal text, "]" at p; returns the end. */
static inline char* JxLog_PutBracketedNumber(char* p, long n)
{
    *p++ = '[';
    p = JxLog_PutNumber(p, n);
    *p++ = ']';
    return p;
}

/*
 * Opens today's log file for one record: reads the directory from
 * LOG_FILE_PATH (sDefaultDir when unset or empty), takes the local time once
 * into the text sLogTime (*ppLogTime, *pnTimeLen bytes, valid until the
 * next record) and the file date-time, builds the
 * name as OpenLogFile does in daily mode and opens it for appending (as
 * the stream mode "a+", close-on-exec, never blocking) into *pnFd.  Only a
 * regular file is written: a FIFO, device or socket gives 40000 +
 * JXLOG_NOT_REGULAR (a directory fails the open itself).  The caller
 * writes its record with Ledro_WriteAll (common/writer.h) and calls JxLog_Close; fp is not
 * touched.  Returns 0 or errno + 40000 (40036 when a name would not fit
 * its buffer).  The caller holds the library's lock.
 */
LEDRO_HIDDEN int JxLog_Open(char* sLogName, const char* sDefaultDir, const char** ppLogTime,
                            size_t* pnTimeLen, int* pnFd);

/* Closes the record's descriptor. */
LEDRO_HIDDEN void JxLog_Close(int nFd);

#endif /* JXLOG_INTERNAL_H */
