/*
 * ledro.h - the exported surface of libLedroDll.so.
 *
 * A cash-register application loads the card device library first
 * (dlopen with RTLD_NOW | RTLD_GLOBAL), then libLedroDll.so, and calls
 * Ledro_Handle once per operation.  Every name below is exported under its
 * ordinary C++ (mangled, typed) symbol name, so the parameter types are part
 * of the interface: include this header from C++ only.
 *
 * Built for 32-bit x86 Linux: long is 32 bits.
 */
#ifndef LEDRO_H
#define LEDRO_H

#include <stdio.h>

typedef unsigned char BYTE;
typedef char TCHAR;
typedef int SOCKET;

/* ------------------------------------------------------------------ */
/* Entry point (unit LedroDll)                                        */
/* ------------------------------------------------------------------ */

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

/* The message text of the current error number (getLast_ErrorMsg). */
const char* Ledro_GetLastErrString();

/* Device wrappers (unit postxn): 0 on success, 5 when the device fails;
   LedroGetCardSn returns GetCardNo's status unchanged. */
int LedroInit();
int LedroExit();
int LedroGetCardSn(char* CardNo);

/* Log base name of the current operation, "LedroDll.log.". */
extern char gsLogFile[32];

/* ------------------------------------------------------------------ */
/* Transactions (unit postxn)                                         */
/* ------------------------------------------------------------------ */

/*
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

int Txn_1025(char* dest, int PwdFag);
int Txn_1105(long amt, char* dest, int PwdFag);
int Txn_6105(long amt, char* src, char* dest, int PwdFag);
int Txn_3105(long amt, char* src, Txn_Bill_def* dest, char* szCardNo,
             char* strPIN, char* resp, int PwdFag);
int Txn_5105(long amt, char* src, Txn_Bill_def* dest, char* szCardNo,
             char* strPIN, char* resp, int PwdFag);
int Txn_6215(char* dest);
int Txn_6225(char* dest);
int Txn_6231(char* src, char* dest);
int Txn_1705(long amt, char* src, char* dest);

/* Answer parsing: 0 filled / 1 null answer or MAC mismatch (record untouched). */
int Parser_BillInfo(BYTE* pBuf, int nLen, Txn_Bill_def* pData, int txntype);
/* Writes the 80-byte doubtful-transaction text, no terminator; returns 0. */
int Parser_CrashTxn(Txn_Bill_def* pData, char* dest);

/* Device identity record (28 bytes kept by the device): 0 success, 1 failure. */
int GetDevInfo(unsigned char* pPosID, unsigned char* pPosSeq,
               unsigned char* pBatID, int bCheck);
int SetDevInfo(unsigned char* pPosID, unsigned char* pPosSeq,
               unsigned char* pBatID);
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
int Sock_SndRecv(const char* addr, int port, const char* src, int srcLen,
                 BYTE* dest, int* destLen, int* rtnError);
/* Logs the text of the current errno and returns it. */
int WSAGetLastError();

int GetPrivateProfileString(const char* pszSection, const char* pszEntry,
                            char* default_value, char* pszDestination,
                            int cbReturnBuf, char* pszFileName);
int GetPrivateProfileInt(const char* pszSection, const char* pszEntry,
                         int default_value, char* pszFileName);
int WritePrivateProfileString(const char* pszSection, const char* pszEntry,
                              char* pszDestination, char* pszFileName);
void clearBlank(char* line);
int isSection(char* line);
int isThisSection(char* line, const char* pszSection);
int isThisEntry(char* line, const char* pszEntry);
int cutContent(char* line, char* pszDestination, int cbReturnBufSize);

void ReadInit();
long GetPosSeq();
void SetBatSeq(long lBatSeq);
long GetBatSeq();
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

/* Results: 0, or errno + 40000 when the log file cannot be opened. */
int JxLog(char* sLogName, int nLogMode, const char* sFileName, const int nLine,
          const char* sFmt, ...) __attribute__((format(printf, 5, 6)));
int OpenLogFile(char* sLogFilePath, char* sLogName, int nLogSwitchMode,
                int nLogSize, char* sDateTime);
int ReplaceEnvVar(char* str);
int ConvertEnv(char* str);
int JxDebugString(char* sLogName, int nLogMode, const char* sFileName,
                  const int nLine, const char* psBuf, int nBufLen);
int JxDebugJsonString(char* sLogName, int nLogMode, char* sFileName, int nLine,
                      char* psBuf, int nBufLen);
int FormatJsonString(char* psBuf, int nBufLen, char* psOutBuf);

extern FILE* fp;

/* ------------------------------------------------------------------ */
/* Error catalogue (unit Errorlist)                                   */
/* ------------------------------------------------------------------ */

typedef enum ledro_error_codes {
    ERROR_NONE = 0,
    ERROR_TXN_FRRESH = 1,
    ERROR_DOUBT_TXN = 2,
    ERROR_TXN_ERROR = 3,
    ERROR_NETWORK_ERROR = 4,
    ERROR_PINPAND_ERROR = 5,
    ERROR_PARAM_ERROR = 6,
    ERROR_REPS_REVERROR = 7,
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

/* One row of the response-code table: code text and its error number. */
typedef struct sLedro_RespCode_Index {
    char caTxnNum[3];
    int err_number;
} LEDRO_RESP_INDEX;

void ledro_errorlist_init();
const char* getLast_ErrorMsg();
void ledro_error_set_status(LEDRO_ERROR_CODES_T err_number);
void ledro_error_set_code(char* pCode);

extern int error_number;
extern const char* ledro_error_msgs[100];
extern LEDRO_RESP_INDEX resp_index[100];

#endif /* LEDRO_H */
