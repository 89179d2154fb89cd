/*
 * ledro_internal.h - what the library's units share and do not export.
 */
#ifndef LEDRO_INTERNAL_H
#define LEDRO_INTERNAL_H

#include "ledro.h"

/* Functions shared between source files of one unit but not part of the
   exported surface: kept out of the dynamic symbol table. */
#define LEDRO_HIDDEN __attribute__((visibility("hidden")))

/* Source unit names written into every log line. */
#define LEDRO_UNIT_ENTRY "LedroDll"
#define LEDRO_UNIT_TXN "postxn"
#define LEDRO_UNIT_COMMON "commonfunc"

/* Level of every log line the library writes. */
#define LEDRO_LOG_LEVEL 2

/* One log line of a unit, with the caller's source line. */
#define LEDRO_LOG(unit, ...)                                                                 \
    Ledro_LogLine(gsLogFile, LEDRO_LOG_LEVEL, unit, __LINE__, __VA_ARGS__)

/*
 * JxLog for the library's own lines (log/JxLog.cpp): the formatted message
 * is written with every byte outside 0x20..0x7E as "\xNN", so a line stays
 * one line whatever a conversion brought in.
 */
LEDRO_HIDDEN int Ledro_LogLine(char* sLogName, int nLogMode, const char* sFileName, int nLine,
                               const char* sFmt, ...) __attribute__((format(printf, 5, 6)));

/*
 * The escaping of bytes from outside the library in a log line
 * (log/escape.cpp): writes nLen bytes of pText into dest (nDestSize bytes,
 * always terminated), bytes outside 0x21..0x7E as "\xNN" (0x20 kept as
 * well when bKeepBlank); stops before a byte whose text would not fit.
 * Returns the characters written.  Ledro_EscapeText is it without
 * bKeepBlank: a host's or the profile's bytes, blanks included.
 */
LEDRO_HIDDEN int Ledro_EscapeBytes(char* dest, int nDestSize, const char* pText, int nLen,
                                   int bKeepBlank);
LEDRO_HIDDEN int Ledro_EscapeText(char* dest, int nDestSize, const char* pText, int nLen);

/*
 * One exchange with the card host, as Sock_SndRecv describes it, with what
 * it needs given by the caller: the host's addr and port, the time-out
 * nTimeOut in seconds (0: none) for the connection, each send and each of
 * the two reads, and the bytes [nMaskOffset, nMaskOffset + nMaskLen) of the
 * request to show as '*' in its logged hex dump (the PIN block must never
 * reach a log; a length of 0 masks nothing, a range beyond the request is
 * cut to it).  The request sent is unchanged.  The caller holds the
 * library's lock; Sock_SndRecv is this with gnTimeOut and no mask.
 */
LEDRO_HIDDEN int Sock_Exchange(const char* addr, int port, int nTimeOut, const char* src,
                               int srcLen, int nMaskOffset, int nMaskLen, BYTE* dest,
                               int* destLen, int* rtnError);

/*
 * Sock_Exchange with any number of masked ranges: nMasks ranges at pMasks
 * (each as nMaskOffset, nMaskLen above; pMasks may be null when nMasks is
 * 0) are shown as '*' in the logged dump, e.g. the PIN block and the card
 * number's digits but the last four.  The caller holds the library's lock.
 */
typedef struct LedroMaskRange {
    int nOffset;
    int nLen;
} LedroMaskRange;
LEDRO_HIDDEN int Sock_ExchangeMasked(const char* addr, int port, int nTimeOut,
                                     const char* src, int srcLen,
                                     const LedroMaskRange* pMasks, int nMasks, BYTE* dest,
                                     int* destLen, int* rtnError);

/* Why the last exchange failed, in words ("" after a whole answer), for
   the operations' own log lines.  The caller holds the library's lock. */
LEDRO_HIDDEN const char* Sock_LastReason();

/*
 * The library's one decimal reader (common/convert.cpp): reads at most
 * nMaxLen bytes of pText and stops at a zero byte; skips leading white
 * space (blank, tab, line feed, vertical tab, form feed, carriage return),
 * takes an optional sign and the digits up to the first other character.
 * No digits (or a null pText) give 0; values beyond the range of long
 * saturate at LONG_MIN and LONG_MAX.
 */
LEDRO_HIDDEN long Ledro_Decimal(const char* pText, int nMaxLen);

/* The library's one table of upper-case hex digits, "0123456789ABCDEF"
   (common/convert.cpp): the digit of a nibble's value. */
#define LEDRO_HEX_DIGITS_SIZE 17
LEDRO_HIDDEN extern const char gLedroHexDigits[LEDRO_HEX_DIGITS_SIZE];

/* Room for Ledro_DecimalText's text of any long: a sign and 19 digits. */
#define LEDRO_DECIMAL_TEXT_SIZE 24

/*
 * The text "%ld" makes of n (common/convert.cpp): a '-' for a negative
 * value, then the digits, into sOut (LEDRO_DECIMAL_TEXT_SIZE bytes), not
 * ended.  Returns its length.
 */
LEDRO_HIDDEN int Ledro_DecimalText(char* sOut, long n);

/* The largest trace or batch number. */
#define LEDRO_SEQ_MAX 999999L

/*
 * The trace or batch number that follows l: l + 1 for 0 to 999998, and 1
 * after LEDRO_SEQ_MAX and after anything below 0 (common/convert.cpp).
 */
LEDRO_HIDDEN long Ledro_NextSeq(long l);

/*
 * The process-wide lock of the exported entry points (common/guard.cpp).
 * Recursive, so an entry point may call another; a child forked while a
 * call runs gets a free lock.  Every Ledro_Lock is paired with one
 * Ledro_Unlock on every path out.
 */
LEDRO_HIDDEN void Ledro_Lock();
LEDRO_HIDDEN void Ledro_Unlock();

/*
 * The locked part of an exported function, written in its body:
 * LEDRO_RETURN_LOCKED takes the lock, evaluates expr, releases the lock and
 * returns expr's value (of the given type) from the function;
 * LEDRO_RUN_LOCKED does the same for a statement with no result, and the
 * function goes on after it.  What stands before them runs unlocked.
 * expr and statement must not return or jump out: the lock would stay held.
 */
#define LEDRO_RETURN_LOCKED(type, expr)                                                      \
    do {                                                                                     \
        Ledro_Lock();                                                                        \
        type ledroLockedResult = (expr);                                                     \
        Ledro_Unlock();                                                                      \
        return ledroLockedResult;                                                            \
    } while (0)
#define LEDRO_RUN_LOCKED(statement)                                                          \
    do {                                                                                     \
        Ledro_Lock();                                                                        \
        statement;                                                                           \
        Ledro_Unlock();                                                                      \
    } while (0)

/* Clears nLen bytes of a secret with a write the optimiser may not drop
   (a plain memset of a buffer about to die is removed).  Null or 0: none. */
LEDRO_HIDDEN void Ledro_Wipe(void* p, size_t nLen);

/*
 * What one call of Ledro_Handle did on the wire, for the line that ends the
 * call (txn/txn_common.cpp records it, entry/LedroDll.cpp writes it):
 * cleared at the start of every call.
 */
#define LEDRO_OUTCOME_RESP_LEN 2
#define LEDRO_OUTCOME_TRACE_LEN 6
#define LEDRO_OUTCOME_REF_LEN 12
typedef struct LedroOutcome {
    int bResp; /* an answer of at least 2 bytes came to the main request */
    char sResp[LEDRO_OUTCOME_RESP_LEN];
    int bTrace; /* a request carrying a trace number left */
    char szTrace[LEDRO_OUTCOME_TRACE_LEN + 1];
    int bRef; /* an approved purchase, void or refund record was made */
    char sRef[LEDRO_OUTCOME_REF_LEN];
} LedroOutcome;
LEDRO_HIDDEN extern LedroOutcome gstOutcome;
LEDRO_HIDDEN void Ledro_OutcomeClear();

/*
 * The write-ahead journal's file name, from the entry Journal of section
 * RECOVERY of the profile, read with the other settings at every call;
 * empty when the journal is off (the default).  Not exported.
 */
#define LEDRO_JOURNAL_NAME_SIZE 256
LEDRO_HIDDEN extern char gszJournal[LEDRO_JOURNAL_NAME_SIZE];

#endif /* LEDRO_INTERNAL_H */
