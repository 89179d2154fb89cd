/*
 * ledro.h - the exported surface of libLedroDll.so.
 *
 * A cash-register application loads the card device library first
 * (dlopen with RTLD_NOW | RTLD_GLOBAL), then libLedroDll.so, and calls
 * Ledro_Handle once per operation.  Every name below is exported under its
 * ordinary C++ (mangled, typed) symbol name, so the parameter types are part
 * of the interface: include this header from C++ only.  C programs use
 * ledro_c.h (the same calls through the C shim libLedroC.a, or looked up by
 * their symbol names); libledro(3) describes the calls.
 *
 * Part 1, first, is all a register needs: the calls, the operation codes,
 * the result numbers and the layouts of dest.  Part 2 is the rest of the
 * exported surface (the library's units: transactions, device record, host
 * link, profile file, settings, logging, the error tables), which a register
 * does not call.
 *
 * Built for 32-bit x86 Linux: long is 32 bits.
 */
#ifndef LEDRO_H
#define LEDRO_H

#if !defined(__i386__)
#error                                                                                       \
    "ledro.h declares the 32-bit library's C++ calls (gcc -m32); a 64-bit program includes ledro_c.h and links libLedroBridge, which runs the library in ledro-bridge (doc/64-bit-registers.md)"
#endif

#include <stdio.h>

typedef unsigned char BYTE;
typedef char TCHAR;
typedef int SOCKET;

/* ================================================================== */
/* Part 1: the register's calls (units LedroDll and Errorlist)        */
/* ================================================================== */

/* Operation codes accepted by Ledro_Handle. */
enum {
    LEDRO_OP_BALANCE = 1025,            /* balance inquiry with PIN        */
    LEDRO_OP_BALANCE_NOPIN = 71025,     /* balance inquiry without PIN     */
    LEDRO_OP_PURCHASE = 1105,           /* purchase with PIN               */
    LEDRO_OP_PURCHASE_NOPIN = 71105,    /* purchase without PIN            */
    LEDRO_OP_VOID_REFUND = 6105,        /* void or refund with PIN         */
    LEDRO_OP_VOID_REFUND_NOPIN = 76105, /* void or refund without PIN      */
    LEDRO_OP_SIGN_IN = 6215,            /* sign-in and working-key loading */
    LEDRO_OP_SIGN_OFF = 6225,           /* sign-off                        */
    LEDRO_OP_SETTLE = 6231,             /* settlement                      */
    LEDRO_OP_1705 = 1705,               /* request built, never sent       */
    LEDRO_OP_CARD_SN = 3000             /* card serial number              */
};

/*
 * Runs one operation: names the log file, logs a banner, opens the device,
 * reloads ./Ledro.ini, dispatches on loprType, closes the device.
 *   dest  receives the operation's result text (512 bytes cover all of them;
 *         many texts carry no terminating zero, bytes not written keep their
 *         value).
 *   amt   amount in fen, read by purchase, void/refund and 1705 only.
 *   src   input text, read by void/refund and settlement only.
 * Returns the operation's result number (ledro_error_codes), 5 when the
 * device cannot be opened, 0 for an unknown code; operation 3000 returns the
 * device library's own status unchanged.
 */
int Ledro_Handle(long loprType, char* dest, long amt, char* src);

/*
 * Result numbers.  Ledro_Handle returns 0 to 7 (and the device's status
 * for 3000); the numbers above 7 name the catalogue's texts, which
 * ledro_error_set_code selects by response code.
 */
typedef enum ledro_error_codes {
    ERROR_NONE = 0,          /* success */
    ERROR_TXN_FRRESH = 1,    /* reversed: answer lost, reversal confirmed */
    ERROR_DOUBT_TXN = 2,     /* outcome unknown: dest holds the doubtful text */
    ERROR_TXN_ERROR = 3,     /* refused (the response code is in dest) */
    ERROR_NETWORK_ERROR = 4, /* the request did not get out */
    ERROR_PINPAND_ERROR = 5, /* device, card or PIN failure */
    ERROR_PARAM_ERROR = 6,   /* bad parameter (src) */
    ERROR_REPS_REVERROR = 7, /* no answer */
    ERROR_INVALID_MCHNT = 8,
    ERROR_INVALID_TERM = 9,
    ERROR_TERM_NOLOGIN = 10,
    ERROR_INVALID_TXNTYPE = 11,
    ERROR_INVALID_TXNAMT = 12,
    ERROR_INVALID_TXNCRD = 13,
    ERROR_CRD_INACTIVE = 14,
    ERROR_CRD_NOOPEN = 15,
    ERROR_CRD_STATUS_EXP = 16,
    ERROR_CRD_UNSET = 17,
    ERROR_INVALID_RESP = 18,
    ERROR_TXN_CLUSH = 19,
    ERROR_NONE_RECORD = 20,
    ERROR_INVALID_FORMAT = 21,
    ERROR_DAYOVERMAX_TXN = 22,
    ERROR_PREOVERMAX_TXN = 23,
    ERROR_NONE_ACCOUNTTYPE = 24,
    ERROR_PIN_ACCOUNT = 25,
    ERROR_PINOVERCOUNT = 26,
    ERROR_INVAILD_RT = 27,
    ERROR_INVAILD_PARAM = 28,
    ERROR_SAM_MCHNT_NOMATCH = 29,
    ERROR_BALANCE_NOENOUGH = 30,
    ERROR_INVALID_PREAUTHOR = 31,
    ERROR_INVALID_VALIDDATE = 32,
    ERROR_PIN_INVALID = 33,
    ERROR_TXNAMT_INVALID = 34,
    ERROR_TXNAMT_INVALID2 = 35,
    ERROR_TXNAMT_INVALID3 = 36,
    ERROR_RESP_TIMEOUT = 37,
    ERROR_PIN_INOVER = 38,
    ERROR_INVALID_SAVECRD = 39,
    ERROR_INVALID_SAVECRD_STATUS = 40,
    ERROR_PINERROR_SAVECRD = 41,
    ERROR_ACCOUNT_SET_OK = 42,
    ERROR_INVALID_RTCARD = 43,
    ERROR_SYSTEM_EXCP = 44,
    ERROR_POSTERM_NOEXIST = 45,
    ERROR_INVALIDPIN_FORMAT = 46,
    ERROR_NODEFINED = 47
} LEDRO_ERROR_CODES_T;

/* The message text of the current error number (getLast_ErrorMsg), GBK: a
   null pointer before ledro_errorlist_init.  The register sets the number
   with the calls below; no operation of the library changes it. */
const char* Ledro_GetLastErrString();

/* Fills the message table; the error number becomes ERROR_NONE. */
void ledro_errorlist_init();
/* Sets the error number from a host's two-character response code ("51");
   a code not in the table gives ERROR_NODEFINED. */
void ledro_error_set_code(char* pCode);
/* Sets the error number itself. */
void ledro_error_set_status(LEDRO_ERROR_CODES_T err_number);

/*
 * The layouts of dest (no terminator unless said; bytes not written keep
 * their value):
 *   purchase, void, refund (0)   the 149-byte record Txn_Bill_def below;
 *   any of them with result 2    80 characters, the doubtful text
 *                                "merchant#terminal#account#type#card#MMDD#
 *                                HHMMSS#trace#amount";
 *   result 3                     the host's 2-character response code
 *                                (an amount the library refuses itself
 *                                leaves dest as it was);
 *   balance (0)                  25 characters "00#<balance 12>#<card 9>";
 *   sign-in (0)                  "00" and two zero bytes;
 *   sign-off (0)                 "00";
 *   settlement (0)               43 characters "CC#<purchases amount 12>#
 *                                <count 3>#<credits amount 12>#<count 3>#
 *                                <batch 6>", CC the host's response code:
 *                                a refused settlement gives 0 too, and the
 *                                device starts the next batch either way
 *                                (src: 32 digits, the register's totals:
 *                                amount 12, count 4, amount 12, count 4);
 *   1705                         nothing; 3000: the device's text.
 *
 * The 149-byte transaction record: 16 fields, each one byte wider than its
 * content.  Callers fill it with '#' first, so every spare byte reads as a
 * separator; it is copied out as exactly 149 bytes with no terminator.
 */
typedef struct Txn_Bill_def {
    char sResponse[3];       /* response code (field 39)                 */
    char sMchID[13];         /* merchant id                              */
    char sPosID[9];          /* terminal id                              */
    char sAccountType[11];   /* account-type name, GBK                   */
    char sTxnType[5];        /* transaction-type name, GBK               */
    char sCardNo[11];        /* card number, 10 digits                   */
    char sData[5];           /* date MMDD                                */
    char sTime[7];           /* time HHMMSS                              */
    char sTxnSeqNo[13];      /* reference number (field 37)              */
    char sBatId[7];          /* batch number                             */
    char sPosSeq[7];         /* trace number                             */
    char sAmt[13];           /* amount in fen, 12 digits                 */
    char sCardFace[9];       /* card face number of the card read        */
    char sCardNoON[10];      /* card face number reported by the host    */
    char sAccountBal[13];    /* account balance text                     */
    char sMaxAccountBal[13]; /* maximum account balance text             */
} Txn_Bill_def;

/* ================================================================== */
/* Part 2: the rest of the exported surface (the library's units;     */
/* not called by a register)                                          */
/* ================================================================== */

/* ------------------------------------------------------------------ */
/* Entry point (unit LedroDll)                                        */
/* ------------------------------------------------------------------ */

/* Device wrappers (unit postxn): 0 on success, 5 when the device fails;
   LedroGetCardSn returns GetCardNo's status unchanged. */
int LedroInit();
int LedroExit();
int LedroGetCardSn(char* pszCardSn);

/* Log base name of the current operation, "LedroDll.log.". */
extern char gsLogFile[32];

/* ------------------------------------------------------------------ */
/* Transactions (unit postxn)                                         */
/* ------------------------------------------------------------------ */

/*
 * The operations Ledro_Handle dispatches to, with the settings the
 * globals below hold.  bNoPin 1: no PIN is entered and the fixed PIN block
 * "00000000" is sent (the 7xxxx codes); 0: the PIN pad is asked.  The void
 * (Txn_3105) and refund (Txn_5105) steps take the card's field 2 text
 * pszField2 ("10" and the 10 card digits), the 8-byte PIN block pPinBlock
 * and pszResp, which receives the 2-character response code of a refusal.
 */
int Txn_1025(char* dest, int bNoPin);
int Txn_1105(long amt, char* dest, int bNoPin);
int Txn_6105(long amt, char* src, char* dest, int bNoPin);
int Txn_3105(long amt, char* src, Txn_Bill_def* dest, char* pszField2, char* pPinBlock,
             char* pszResp, int bNoPin);
int Txn_5105(long amt, char* src, Txn_Bill_def* dest, char* pszField2, char* pPinBlock,
             char* pszResp, int bNoPin);
int Txn_6215(char* dest);
int Txn_6225(char* dest);
int Txn_6231(char* src, char* dest);
int Txn_1705(long amt, char* src, char* dest);

/* Answer parsing: 0 filled / 1 null answer or MAC mismatch (record untouched). */
int Parser_BillInfo(BYTE* pBuf, int nLen, Txn_Bill_def* pData, int txntype);
/* Writes the 80-byte doubtful-transaction text, no terminator; returns 0. */
int Parser_CrashTxn(Txn_Bill_def* pData, char* dest);

/* Device identity record (28 bytes kept by the device): 0 success, 1 failure. */
int GetDevInfo(unsigned char* pPosID, unsigned char* pPosSeq, unsigned char* pBatID,
               int bCheck);
int SetDevInfo(unsigned char* pPosID, unsigned char* pPosSeq, unsigned char* pBatID);
int CheckValue(int nLen, char* pCheckBuf, char* pCheckValue);
int GetBatID(unsigned char* pBatID);
int GetPosID(unsigned char* pPosID);
int SetPosID(unsigned char* pPosID);
int GetPosSeq(unsigned char* pPosSeq);
int SetPosSeq(unsigned char* pPosSeq);
int SetBatID(unsigned char* pBatID);

/* ------------------------------------------------------------------ */
/* Host link, profile file, settings, conversions (unit commonfunc)   */
/* ------------------------------------------------------------------ */

/*
 * One request/answer exchange over its own TCP connection.  Returns 0, or
 * non-zero with *rtnError = 1 (request did not get out) or 2 (answer did
 * not come).  *destLen: in the capacity of dest, out the announced length
 * (never more than the capacity).
 */
int Sock_SndRecv(const char* addr, int port, const char* src, int srcLen, BYTE* dest,
                 int* destLen, int* rtnError);
/* Logs the text of the current errno and returns it. */
int WSAGetLastError();

/*
 * Profile file (INI-style text, the library's Ledro.ini).
 *
 * Lines end with a line feed; a carriage return is an ordinary character
 * (so it ends every value of a CR LF file).  Lines are read in pieces of at
 * most 255 characters, and each piece counts as a line of its own for the
 * readers and for the writer's decisions.  A section header is a line (or
 * piece) whose first character is '['; the section name is matched as a
 * prefix of the text after it.  An entry is name=value after clearBlank;
 * ';' starts a comment.  All comparisons are exact and case-sensitive.
 *
 * The file must be a regular file (a symbolic link to one is followed).  It
 * is opened without blocking: a FIFO, device, directory or dangling link
 * counts as a file that cannot be opened and never holds a call.
 *
 * Failures print a short message on the standard output (never on the
 * log).  The message is written with SIGPIPE blocked in the calling thread
 * and flushed at once; a SIGPIPE the write raised (standard output on a
 * pipe whose reader has gone) is discarded, one pending before is left, and
 * the process's disposition is never changed.  No profile function sets
 * the error number of Ledro_GetLastErrString.
 *
 * Every function below (profile and settings) takes the library's
 * process-wide lock for its whole run, so it is safe to call from several
 * threads; GetPosSeq and the line helpers clearBlank, isSection,
 * isThisSection, isThisEntry and cutContent, which touch only the caller's
 * texts, take none.  None is async-signal-safe: one called while its thread
 * is inside the library (from a signal handler) does nothing and gives its
 * failure result (-1; GetPrivateProfileInt default_value, GetBatSeq 0).
 */

/*
 * Reads the value of pszEntry in section pszSection of pszFileName.
 *   default_value   copied (cut to cbReturnBuf - 1 characters and ended)
 *                   when the entry is not found; may be null.
 *   pszDestination  receives the value, at most cbReturnBuf - 1
 *                   characters and an end of text; untouched when the entry
 *                   is not found and no default is given.
 *   cbReturnBuf     size of pszDestination in bytes (at least 1).
 * Returns 0 when the entry was found (the first match wins), -1 when it or
 * its section is not in the file, or when the file cannot be opened or is
 * not a regular file; then "Open INI fail!File name :<name>" and
 * "section<section>   entry<entry>" are printed, each with a line feed.
 */
int GetPrivateProfileString(const char* pszSection, const char* pszEntry, char* default_value,
                            char* pszDestination, int cbReturnBuf, char* pszFileName);

/*
 * Reads the entry as a signed decimal number: an optional sign and the
 * leading digits (an empty value or no digits give 0; values beyond the
 * range of int saturate).  Returns default_value when the string reader
 * gives -1 (with its messages); reports no failure of its own.
 */
int GetPrivateProfileInt(const char* pszSection, const char* pszEntry, int default_value,
                         char* pszFileName);

/*
 * Replaces every occurrence of pszEntry in every occurrence of section
 * pszSection by "<entry>=<pszDestination>\n"; never adds an entry.
 *   pszFileName is followed through every level of symbolic links to the
 *   file itself; a new copy is written into a fresh temporary file
 *   ".<name>.XXXXXX" in that file's own directory, with its owner and
 *   group (where the process may set them) and its mode bits, synced and
 *   renamed over it, so the file is at every moment the whole old or the
 *   whole new one and the links stay links.  Every other line is copied
 *   byte for byte, of any length; a rewritten entry loses its old value,
 *   comment and line end, with the rest of its line.  Writes, fsync and
 *   rename are resumed after EINTR.
 * Returns 0 when the entry was rewritten and the file replaced; -1, with
 * the file unchanged and no temporary file left, when:
 *   - the file is missing (a dangling link too), not a regular file, or
 *     not writable by the process itself (what an in-place writer would
 *     meet: permissions, a read-only file system): "Open INI fail!";
 *   - the temporary file cannot be created in the file's directory, or its
 *     mode bits cannot be set: "Open INI tmp fail!";
 *   - the entry or its section is not in the file, or writing, syncing or
 *     renaming the copy failed (a full disk): no message.
 */
int WritePrivateProfileString(const char* pszSection, const char* pszEntry,
                              char* pszDestination, char* pszFileName);

/*
 * Normalises a line in place: cuts it at the first ';' or line feed together
 * with the blanks (space, tab) before it; in a line holding '=' also
 * removes the blanks around the first '=' and at the start.  The result is
 * never longer than the line.
 */
void clearBlank(char* line);
/* 1 when the first character of line is '[', else 0. */
int isSection(char* line);
/* 1 when the text after the '[' of a header line begins with the whole of
   pszSection, else 0 (0 for an empty line). */
int isThisSection(char* line, const char* pszSection);
/* 1 when a normalised line begins with the whole of pszEntry followed by
   '=', else 0. */
int isThisEntry(char* line, const char* pszEntry);
/* Copies the value after the first '=' of a normalised line (empty when
   there is none), at most cbReturnBufSize characters and an end of text,
   into pszDestination (nothing for a negative size).  Returns 0. */
int cutContent(char* line, char* pszDestination, int cbReturnBufSize);

/*
 * Loads the eight settings from ./Ledro.ini (relative to the working
 * directory) into the globals below: texts that cannot be read keep their
 * value, numbers become 0.  Reports nothing itself (the readers print
 * their messages for a missing or unusable file).
 */
void ReadInit();
/* Always 0 (reads neither the device nor the profile). */
long GetPosSeq();
/*
 * Writes lBatSeq ("%ld", at most six characters; a longer number is not
 * stored) as BatSeq of [LEDRO] in gIniFile, when the entry exists.  No
 * result: a rewrite the system refused (no space, no permission, not a
 * regular file ...) writes one log line "SetBatSeq BatSeq=<n> not written
 * to <file> Error:<errno> <text>"; a missing entry is silent.
 */
void SetBatSeq(long lBatSeq);
/* BatSeq of [LEDRO] (its first six characters) as a decimal number; 0 when
   it cannot be read. */
long GetBatSeq();
/* Adds 1 to BatSeq (999999 goes on at 1) and writes it as SetBatSeq does. */
void BatAddSeq();

/* The library's version, "1.0.0": the one export beside the operations
   above (read it with dlsym, or print it; it changes with every release,
   the soname libLedroDll.so does not). */
extern "C" const char ledro_version[];

extern char gIniFile[13];
extern char gSvrAddr[16];
extern int gnSvrPort;
extern int gnTimeOut;
extern char gPosId[9];
extern char gMchntId[13];
extern char gnBatchId[7];
extern long gnBatSeq;
extern long gnPosSeq;
extern int gIniFlag;
extern int gnAutoCheckTime;
extern long gnUpdateCyc;
extern long gnLastUpdateDay;
extern int gnGRTuihuo;

void get_today_str(char* today);
void get_time_str(char* today);
long get_today_long();
long get_today_time();
long add_date(long origidate, int add);
void HexStrToBytes(BYTE* SouStr, int Len, BYTE* DesByte);
void BytesToHexStr(BYTE* SouByte, int Len, BYTE* DesStr);
int isDigitl(char* sca, int len);
void Asc2Bcd(unsigned char* vspBcdStr, unsigned char* vspAscStr, int vnConLen,
             unsigned char* vspType);
void Bcd2Asc(unsigned char* vspAscStr, unsigned char* vspBcdStr, int vnConLen,
             unsigned char* vspType);
int GetModuleFileName(void* hModule, char* name, int size);
char* GetExeRunPath();
bool LogStr(TCHAR* szLogFileName, TCHAR* szLog);

extern char __path[256];

/* ------------------------------------------------------------------ */
/* Logging (unit JxLog)                                               */
/* ------------------------------------------------------------------ */

/*
 * Log files: <dir>/<base>YYYYMMDD, one per local day, where <dir> is
 * LOG_FILE_PATH ("$HOME/log" when unset or empty; "." for JSON records)
 * with its "$NAME" references expanded, and <base> the caller's sLogName
 * ("jx.log" when null or empty).  Directories are never created.  Every
 * record opens the file (appending, created when missing, close-on-exec),
 * writes and closes it, so it is in the file when the writer returns.
 *
 * Only a regular file is written (a symbolic link to one is followed): the
 * file is opened without blocking, and a FIFO, device or socket of that
 * name gives 40000 + EINVAL, a directory 40000 + EISDIR; nothing is
 * written and the caller goes on.  A record whose write could not be
 * completed (a full disk) is not followed by more pieces of itself; write
 * failures are not reported.  Names that would not fit (directory over 127
 * characters before or after expansion, file name over 159) give 40036.
 *
 * Results of the writers: 0 when written or filtered out (a level above
 * 99), otherwise errno + 40000 of the failed open.  Every function below
 * but FormatJsonString takes the library's process-wide lock for its whole
 * run; one called while its thread is inside the library (from a signal
 * handler) writes nothing and gives 40000 + EDEADLK (ReplaceEnvVar and
 * ConvertEnv -1).
 */

/* One line "[time][ticks][sFileName][nLine]<message>\n"; the message is
   formatted from sFmt and cut so that the line fits 8192 bytes. */
int JxLog(char* sLogName, int nLogMode, const char* sFileName, const int nLine,
          const char* sFmt, ...) __attribute__((format(printf, 5, 6)));
/*
 * Opens the log file for the caller's own writes into fp (stream mode
 * "a+").  nLogSwitchMode 2: daily file, the first 8 characters of
 * sDateTime appended to the name; any other: the file sLogFilePath/sLogName,
 * first moved to "<name>.<sDateTime>" when it holds at least nLogSize
 * million bytes (a missing file counts as empty; no rotation for a size of
 * 0 or less or when a reference is unset).  sLogFilePath is not modified.
 * Returns 0 with fp open (the caller closes it), or the codes above.
 */
int OpenLogFile(char* sLogFilePath, char* sLogName, int nLogSwitchMode, int nLogSize,
                char* sDateTime);
/* Expands the "$NAME" references of a directory text in place (at most 127
   characters; blanks, tabs and parentheses are removed).  0, or -1 when a
   variable is unset (the text is then cut before that reference) or the
   result would not fit. */
int ReplaceEnvVar(char* str);
/* Expands one reference "$NAME<rest>" (NAME ends at '.' or '/') in place.
   0, or -1 when the variable is unset or the result would not fit (text
   unchanged). */
int ConvertEnv(char* str);
/* A hex-dump record of nBufLen bytes of psBuf: "[time][unit][line]len=N",
   a separator of 80 '-', one 77-character line per 16 bytes, a separator. */
int JxDebugString(char* sLogName, int nLogMode, const char* sFileName, const int nLine,
                  const char* psBuf, int nBufLen);
/* A JSON record: "[time][unit][line]JsonStringlen[N]", a separator, the text
   as FormatJsonString re-indents it (empty when rejected), a separator. */
int JxDebugJsonString(char* sLogName, int nLogMode, char* sFileName, int nLine, char* psBuf,
                      int nBufLen);
/* Re-indents a JSON text by its braces and commas into psOutBuf (at least
   2048 bytes; output cut at 2047 characters).  Input of 2 to 2047
   characters starting with '{'; other input leaves psOutBuf untouched.
   Returns 0. */
int FormatJsonString(char* psBuf, int nBufLen, char* psOutBuf);

/* The stream OpenLogFile opened; valid until its caller closes it. */
extern FILE* fp;

/* ------------------------------------------------------------------ */
/* Error catalogue (unit Errorlist)                                   */
/* ------------------------------------------------------------------ */

/* One row of the response-code table: code text and its error number. */
typedef struct sLedro_RespCode_Index {
    char caTxnNum[3];
    int err_number;
} LEDRO_RESP_INDEX;

const char* getLast_ErrorMsg();

extern int error_number;
extern const char* ledro_error_msgs[100];
extern LEDRO_RESP_INDEX resp_index[100];

#endif /* LEDRO_H */
