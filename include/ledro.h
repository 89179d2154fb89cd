/*
 * ledro.h - what a cash register uses of libLedroDll.so.
 *
 * A cash-register application loads the card device library first
 * (dlopen with RTLD_NOW | RTLD_GLOBAL), then libLedroDll.so, and calls
 * Ledro_Handle once per operation.  Every name below is exported under its
 * ordinary C++ (mangled, typed) symbol name, so the parameter types are part
 * of the interface: include this header from C++ only.  C programs use
 * ledro_c.h (the same calls through the C shim libLedroC.a, or looked up by
 * their symbol names); libledro(3) describes the calls.
 *
 * This header is all a register needs: the calls, the operation codes, the
 * result numbers, the layouts of dest and the library's version.  The rest
 * of the exported surface (the library's units: transactions, device
 * record, host link, profile file, settings, logging, the error tables),
 * which a register does not call, is declared in ledro_internals.h, which
 * this header does not include.
 *
 * Built for 32-bit x86 Linux: long is 32 bits.
 */
#ifndef LEDRO_H
#define LEDRO_H

#if !defined(__i386__)
#error                                                                                       \
    "ledro.h declares the 32-bit library's C++ calls (gcc -m32); a 64-bit program includes ledro_c.h and links libLedroBridge, which runs the library in ledro-bridge (doc/64-bit-registers.md)"
#endif

typedef unsigned char BYTE;
typedef char TCHAR;
typedef int SOCKET;

/* ------------------------------------------------------------------ */
/* The register's calls (units LedroDll and Errorlist)                */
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

/* The library's version, "1.0.0" (read it with dlsym, or print it; it
   changes with every release, the soname libLedroDll.so does not). */
extern "C" const char ledro_version[];

#endif /* LEDRO_H */
