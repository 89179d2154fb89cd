/*
 * ledro_internal.h - what the library's units share and do not export.
 */
#ifndef LEDRO_INTERNAL_H
#define LEDRO_INTERNAL_H

#include "ledro_internals.h"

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
/* The same into the log named pszLogName, the call's own (LedroCall): the
   writer only reads the name. */
#define LEDRO_LOG_TO(pszLogName, unit, ...)                                                  \
    Ledro_LogLine(const_cast<char*>(pszLogName), LEDRO_LOG_LEVEL, unit, __LINE__, __VA_ARGS__)

/*
 * JxLog for the library's own lines (log/JxLog.cpp): the formatted message
 * is written with every byte outside 0x20..0x7E as "\xNN", so a line stays
 * one line whatever a conversion brought in.  The caller holds the
 * library's lock.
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
 * library's lock; Sock_SndRecv is this with the settings' time-out and no
 * mask.  Its lines go to the log of the settings' context (gsLogFile).
 */
LEDRO_HIDDEN int Sock_Exchange(const char* addr, int port, int nTimeOut, const char* src,
                               int srcLen, int nMaskOffset, int nMaskLen, BYTE* dest,
                               int* destLen, int* rtnError);

/* Room for why an exchange failed, in words. */
#define LEDRO_SOCK_REASON_SIZE 96

/*
 * Sock_Exchange with any number of masked ranges: nMasks ranges at pMasks
 * (each as nMaskOffset, nMaskLen above; pMasks may be null when nMasks is
 * 0) are shown as '*' in the logged dump, e.g. the PIN block and the card
 * number's digits but the last four.  Its lines and the dump go to the log
 * pszLogFile names (the call's); pszReason (LEDRO_SOCK_REASON_SIZE bytes)
 * receives why the exchange failed, in words ("" after a whole answer),
 * for the operations' own lines.  The caller holds the library's lock.
 */
typedef struct LedroMaskRange {
    int nOffset;
    int nLen;
} LedroMaskRange;
LEDRO_HIDDEN int Sock_ExchangeMasked(const char* pszLogFile, char* pszReason,
                                     const char* addr, int port, int nTimeOut,
                                     const char* src, int srcLen,
                                     const LedroMaskRange* pMasks, int nMasks, BYTE* dest,
                                     int* destLen, int* rtnError);

/*
 * The library's one decimal reader (common/convert.cpp): reads at most
 * nMaxLen bytes of pText and stops at a zero byte; skips leading white
 * space (blank, tab, line feed, vertical tab, form feed, carriage return),
 * takes an optional sign and the digits up to the first other character.
 * No digits (or a null pText) give 0; values beyond the range of long
 * saturate at LONG_MIN and LONG_MAX.
 */
LEDRO_HIDDEN long Ledro_Decimal(const char* pText, int nMaxLen);

/* The library's one table of upper-case hex digits, "0123456789ABCDEF":
   the digit of a nibble's value (usable in constant expressions). */
#define LEDRO_HEX_DIGITS_SIZE 17
LEDRO_HIDDEN inline constexpr char gLedroHexDigits[LEDRO_HEX_DIGITS_SIZE] =
    "0123456789ABCDEF";

/* The decimal digits of 0 to 99 in pairs, "000102...99": the two digits of
   n at 2 * n. */
#define LEDRO_DIGIT_PAIRS_SIZE 201
LEDRO_HIDDEN inline constexpr char gLedroDigitPairs[LEDRO_DIGIT_PAIRS_SIZE] =
    "00010203040506070809101112131415161718192021222324"
    "25262728293031323334353637383940414243444546474849"
    "50515253545556575859606162636465666768697071727374"
    "75767778798081828384858687888990919293949596979899";

/*
 * Appends nLen bytes of pText to the text sText (nCap bytes, its length at
 * *pnLen), as many of them as fit before the last byte, and ends the text
 * (common/convert.cpp).  *pnLen must be below nCap.
 */
LEDRO_HIDDEN void Ledro_AppendText(char* sText, size_t nCap, size_t* pnLen, const char* pText,
                                   size_t nLen);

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
 * The process-wide lock, taken once by each exported function for its
 * whole run with a LedroGuard on its stack (common/guard.cpp); the body of
 * an exported function is one of the LEDRO_LOCKED forms below:
 *
 *     int GetBatID(unsigned char* pBatID)
 *     {
 *         LEDRO_LOCKED(1, GetBatIDUnlocked(pBatID));
 *     }
 *
 * The library's own code calls only the Unlocked (internal) forms, so the
 * lock is not recursive.  A call made again on a thread that is already
 * inside one (a signal handler, a device callback) is refused: the guard
 * takes nothing, touches no device, file or socket, and the function
 * returns its refusal result at once; the running call logs one line for
 * it before it lets go of the lock.  Cancellation of the calling thread is
 * held off while the guard lives.  A child forked while a call runs starts
 * with a free lock.
 */
class LEDRO_HIDDEN LedroGuard {
  public:
    explicit LedroGuard(const char* pszCall);
    ~LedroGuard();
    int Refused() const
    {
        return m_bRefused;
    }

  private:
    LedroGuard(const LedroGuard&) = delete;
    LedroGuard& operator=(const LedroGuard&) = delete;
    int m_bRefused;
    int m_nCancelState;
};

/* The result of a refused operation, Ledro_Handle and the Txn_ calls: the
   request did not get out, so nothing is booked and nothing is reversed. */
#define LEDRO_REENTERED_RESULT ERROR_NETWORK_ERROR

/*
 * The whole body of an exported function, written once for all of them:
 * the lock for the call's whole run under the function's own name (the
 * name a refusal is logged with), cancellation held off, and a call made
 * from inside a running one on the same thread refused at once.
 *   LEDRO_LOCKED(refused, expr)       returns refused when refused, else
 *                                     the value of expr;
 *   LEDRO_LOCKED_VOID(expr)           a function without a result;
 *   LEDRO_LOCKED_CALL(refused, fn, ...)  returns fn(pCall, ...) with a
 *                                     fresh context of the settings as
 *                                     they are now (Ledro_CallFromSettings);
 *   LEDRO_LOCKED_OP(fn, ...)          that for an operation, refused with
 *                                     LEDRO_REENTERED_RESULT.
 * The refusal result and the arguments are evaluated only on their own
 * path, after the guard decided.
 */
/* clang-format off */
#define LEDRO_LOCK_OR_RETURN(refused)                                          \
    LedroGuard stLedroGuard(__func__);                                         \
    if (stLedroGuard.Refused())                                                \
        return refused
#define LEDRO_LOCKED(refused, expr)                                            \
    LEDRO_LOCK_OR_RETURN(refused);                                             \
    return expr
#define LEDRO_LOCKED_VOID(expr)                                                \
    LEDRO_LOCK_OR_RETURN();                                                    \
    expr
#define LEDRO_LOCKED_CALL(refused, fn, ...)                                    \
    LEDRO_LOCK_OR_RETURN(refused);                                             \
    LedroCall stLedroCall;                                                     \
    Ledro_CallFromSettings(&stLedroCall);                                      \
    return fn(&stLedroCall __VA_OPT__(,) __VA_ARGS__)
#define LEDRO_LOCKED_OP(fn, ...)                                               \
    LEDRO_LOCKED_CALL(LEDRO_REENTERED_RESULT, fn, __VA_ARGS__)
/* clang-format on */

/* Logs the line for the calls refused on this thread since the last one
   (none: nothing), for calls that waited in vain for the lock, and for a
   call of this thread left by a longjmp.  Called with the lock held. */
LEDRO_HIDDEN void LedroGuard_LogRefused();

/* The longest a call can take with a time-out of nTimeOut seconds (its
   exchanges, replays included), at most a day: how long a call waits for
   another's lock. */
LEDRO_HIDDEN int Ledro_LongestCallSeconds(int nTimeOut);

/* Closes the socket of an exchange that a longjmp left open (exchange). */
LEDRO_HIDDEN void Sock_LetGoAbandoned();

/*
 * The write-ahead journal's file name, from the entry Journal of section
 * RECOVERY of the profile, read with the other settings at every call;
 * empty when the journal is off (the default).  Not exported; a call takes
 * it from its context.
 */
#define LEDRO_JOURNAL_NAME_SIZE 256
LEDRO_HIDDEN extern char gszJournal[LEDRO_JOURNAL_NAME_SIZE];

/*
 * What one call did on the wire, for the line that ends a Ledro_Handle
 * call (the exchange and the operations record it in the call's context,
 * entry/LedroDll.cpp writes it).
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

/* Room for a log base name (gsLogFile). */
#define LEDRO_LOG_NAME_SIZE 32

/*
 * The journal's part of a call: room for txn/recovery.cpp's own record of
 * it (the lane the call holds, as read and written, and what the call
 * counted).  All zero bytes: a call that holds nothing.
 */
#define LEDRO_CALL_JOURNAL_SIZE 800
typedef union LedroCallJournal {
    long long llAlign;
    unsigned char a[LEDRO_CALL_JOURNAL_SIZE];
} LedroCallJournal;

/*
 * One call's context: the settings it runs with, copied once from the
 * exported globals after they were loaded, the base name of its log, and
 * what it did.  The operations and the exchange read their settings and
 * their log's name only from here.
 */
typedef struct LedroCall {
    char szLogFile[LEDRO_LOG_NAME_SIZE]; /* gsLogFile: the log's base name */
    char szSvrAddr[16];                  /* gSvrAddr: the card host's dotted IPv4 address */
    int nSvrPort;                        /* gnSvrPort */
    int nTimeOut;                        /* gnTimeOut: seconds, 0 none */
    char szMchntId[13];                  /* gMchntId: 12 characters sent as the merchant id */
    int nGRTuihuo;                       /* gnGRTuihuo: 0 refuses refunds */
    /* gszJournal, a carriage return ending it (a CR LF profile) taken off */
    char szJournal[LEDRO_JOURNAL_NAME_SIZE];
    char szBatchId[7]; /* the batch number an approved sign-in gave (gnBatchId) */
    LedroOutcome stOutcome;
    LedroCallJournal stJournal;
} LedroCall;

/* Fills *pCall from the settings globals and gsLogFile as they are now,
   its outcome cleared (txn/txn_common.cpp): the one place the library reads
   them. */
LEDRO_HIDDEN void Ledro_CallFromSettings(LedroCall* pCall);

/*
 * The exported functions the library itself calls, in the forms that run
 * under the lock their caller holds.  Each behaves exactly as the exported
 * function of the same name (ledro.h); an operation takes its settings
 * from, and notes what it did in, the call's context pCall.
 */
LEDRO_HIDDEN int LedroInitUnlocked();
LEDRO_HIDDEN int LedroExitUnlocked();
LEDRO_HIDDEN int LedroGetCardSnUnlocked(char* pszCardSn);
LEDRO_HIDDEN int Txn_1025Unlocked(LedroCall* pCall, char* dest, int bNoPin);
LEDRO_HIDDEN int Txn_1105Unlocked(LedroCall* pCall, long amt, char* dest, int bNoPin);
LEDRO_HIDDEN int Txn_6105Unlocked(LedroCall* pCall, long amt, char* src, char* dest,
                                  int bNoPin);
LEDRO_HIDDEN int Txn_6215Unlocked(LedroCall* pCall, char* dest);
LEDRO_HIDDEN int Txn_6225Unlocked(LedroCall* pCall, char* dest);
LEDRO_HIDDEN int Txn_6231Unlocked(LedroCall* pCall, char* src, char* dest);
LEDRO_HIDDEN int Txn_1705Unlocked(LedroCall* pCall, long amt, char* src, char* dest);
LEDRO_HIDDEN int Parser_BillInfoUnlocked(BYTE* pBuf, int nLen, Txn_Bill_def* pData,
                                         int txntype);
LEDRO_HIDDEN int GetDevInfoUnlocked(unsigned char* pPosID, unsigned char* pPosSeq,
                                    unsigned char* pBatID, int bCheck);
LEDRO_HIDDEN int SetDevInfoUnlocked(unsigned char* pPosID, unsigned char* pPosSeq,
                                    unsigned char* pBatID);
LEDRO_HIDDEN int GetBatIDUnlocked(unsigned char* pBatID);
LEDRO_HIDDEN int WritePrivateProfileStringUnlocked(const char* pszSection,
                                                   const char* pszEntry, char* pszDestination,
                                                   char* pszFileName);
LEDRO_HIDDEN void ReadInitUnlocked();
LEDRO_HIDDEN void SetBatSeqUnlocked(long lBatSeq);
LEDRO_HIDDEN const char* getLast_ErrorMsgUnlocked();
/* JxDebugString's hex dump of a buffer. */
LEDRO_HIDDEN int JxDebugStringUnlocked(char* sLogName, int nLogMode, const char* sFileName,
                                       int nLine, const char* psBuf, int nBufLen);

/* Clears nLen bytes of a secret with a write the optimiser may not drop
   (a plain memset of a buffer about to die is removed).  Null or 0: none. */
LEDRO_HIDDEN void Ledro_Wipe(void* p, size_t nLen);

#endif /* LEDRO_INTERNAL_H */
