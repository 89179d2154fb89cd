/*
 * ledro_internals.h - the rest of the exported surface of libLedroDll.so:
 * the library's units (device wrappers, transactions, answer parsing, the
 * device identity record, host link, profile file, settings, conversions,
 * logging, the error tables) and their globals.  A cash register does not
 * call them: it includes ledro.h only.  Tools and tests that reach into the
 * units include this header, which includes ledro.h.
 *
 * Every name below is exported under its ordinary C++ (mangled, typed)
 * symbol name: include this header from C++ only.  Built for 32-bit x86
 * Linux: long is 32 bits.
 */
#ifndef LEDRO_INTERNALS_H
#define LEDRO_INTERNALS_H

#include <stdio.h>

#include "ledro.h"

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

#endif /* LEDRO_INTERNALS_H */
