/*
 * ledro_c.h - the register's calls of libLedroDll.so for C programs.
 *
 * libLedroDll.so exports its functions under their C++ (mangled, typed)
 * names, which a C compiler cannot call.  Two ways from C:
 *
 *  - link the C shim libLedroC.a (libledrodll-dev), whose functions below
 *    forward to the library's:
 *        gcc -m32 register.c -lLedroC -lLedroDll -lYourDevice
 *    (pkg-config: "ledro-c"; CMake: the target Ledro::LedroC);
 *  - or load the library as a register does and look the calls up by their
 *    symbol names, LEDRO_HANDLE_SYMBOL and LEDRO_GET_LAST_ERR_STRING_SYMBOL,
 *    with the function types ledro_handle_fn and ledro_get_last_err_string_fn;
 *    no shim is needed then.
 *
 * Either way the device library that provides the twelve device functions
 * is loaded first (dlopen with RTLD_NOW | RTLD_GLOBAL, or linked before
 * libLedroDll.so).  The constants and the record layout below are those of
 * ledro.h (its C++ names in the comments); the shim checks at build time
 * that they agree.  libLedroDll.so is built for 32-bit x86 Linux (gcc -m32):
 * long is 32 bits.  This header also compiles as C++, beside ledro.h.
 *
 * A 64-bit program (plain gcc) uses the same calls through the bridge
 * client libLedroBridge (libledrobridge-dev):
 *        gcc register.c $(pkg-config --cflags --libs ledro-bridge)
 *    (installed as include/ledro-bridge/ledro_c.h and libLedroBridge.so;
 *    CMake: find_package(LedroBridge), the target LedroBridge::LedroBridge).
 * Its first call starts ledro-bridge, a 32-bit program that loads the
 * device library named by LEDRO_DEVICE_LIBRARY (or
 * ledro_bridge_set_device_library) and libLedroDll.so in the caller's
 * working directory and environment; each call is forwarded to it and gets
 * the result and dest bytes a 32-bit caller gets.  Bridged, ledro_handle
 * reads and writes all LEDRO_DEST_SIZE bytes of dest.  Two results come
 * from the client itself, with its text in ledro_bridge_last_error():
 *   2  the bridge died or stopped answering during the call (it is ended;
 *      the outcome is unknown; dest is unchanged; the next call starts a
 *      new bridge, and with the journal on its replay finishes the call);
 *   4  the bridge could not start or load a library (nothing was sent).
 * See doc/64-bit-registers.md.
 */
#ifndef LEDRO_C_H
#define LEDRO_C_H

#ifdef __cplusplus
extern "C" {
#endif

/* Symbol names of Ledro_Handle and Ledro_GetLastErrString, for dlsym. */
#define LEDRO_HANDLE_SYMBOL "_Z12Ledro_HandlelPclS_"
#define LEDRO_GET_LAST_ERR_STRING_SYMBOL "_Z22Ledro_GetLastErrStringv"
typedef int (*ledro_handle_fn)(long opr_type, char* dest, long amt, char* src);
typedef const char* (*ledro_get_last_err_string_fn)(void);

/* Operation codes (LEDRO_OP_* of ledro.h). */
enum ledro_operation {
    LEDRO_BALANCE = 1025,            /* balance inquiry with PIN        */
    LEDRO_BALANCE_NOPIN = 71025,     /* balance inquiry without PIN     */
    LEDRO_PURCHASE = 1105,           /* purchase with PIN               */
    LEDRO_PURCHASE_NOPIN = 71105,    /* purchase without PIN            */
    LEDRO_VOID_REFUND = 6105,        /* void or refund with PIN         */
    LEDRO_VOID_REFUND_NOPIN = 76105, /* void or refund without PIN      */
    LEDRO_SIGN_IN = 6215,            /* sign-in and working-key loading */
    LEDRO_SIGN_OFF = 6225,           /* sign-off                        */
    LEDRO_SETTLE = 6231,             /* settlement                      */
    LEDRO_BUILD_ONLY = 1705,         /* request built, never sent       */
    LEDRO_CARD_SN = 3000             /* card serial number              */
};

/* Result numbers of the operations (ERROR_NONE ... ERROR_REPS_REVERROR). */
enum ledro_result {
    LEDRO_RESULT_OK = 0,        /* success                                 */
    LEDRO_RESULT_REVERSED = 1,  /* answer lost, reversal confirmed         */
    LEDRO_RESULT_DOUBTFUL = 2,  /* outcome unknown: the doubtful text      */
    LEDRO_RESULT_REFUSED = 3,   /* refused; the response code is in dest   */
    LEDRO_RESULT_NOT_SENT = 4,  /* the request did not get out             */
    LEDRO_RESULT_DEVICE = 5,    /* device, card or PIN failure             */
    LEDRO_RESULT_PARAMETER = 6, /* bad parameter                           */
    LEDRO_RESULT_NO_ANSWER = 7  /* no answer                               */
};

/* Sizes of the texts an operation writes into dest (no terminator). */
enum ledro_dest_size {
    LEDRO_DEST_SIZE = 512,      /* what dest should hold: covers every text */
    LEDRO_BILL_SIZE = 149,      /* purchase, void, refund: struct ledro_bill */
    LEDRO_DOUBT_TEXT_SIZE = 80, /* result 2: the doubtful-transaction text  */
    LEDRO_BALANCE_TEXT_SIZE = 25,
    LEDRO_SETTLE_TEXT_SIZE = 43,
    LEDRO_SETTLE_SRC_SIZE = 32 /* the settlement's src: the register's totals */
};

/*
 * The 149-byte transaction record (Txn_Bill_def): 16 fields, each one byte
 * wider than its content, the spare byte '#'.  Copied out as exactly 149
 * bytes with no terminator: print fields with "%.*s".
 */
struct ledro_bill {
    char response[3];        /* response code (field 39)               */
    char merchant_id[13];    /* merchant id                            */
    char terminal_id[9];     /* terminal id                            */
    char account_type[11];   /* account-type name, GBK                 */
    char txn_type[5];        /* transaction-type name, GBK             */
    char card_no[11];        /* card number, 10 digits                 */
    char date[5];            /* date MMDD                              */
    char time[7];            /* time HHMMSS                            */
    char reference_no[13];   /* reference number (field 37)            */
    char batch_no[7];        /* batch number                           */
    char trace_no[7];        /* trace number                           */
    char amount[13];         /* amount in fen, 12 digits               */
    char card_face[9];       /* card face number of the card read      */
    char card_face_host[10]; /* card face number reported by the host  */
    char balance[13];        /* account balance text                   */
    char max_balance[13];    /* maximum account balance text           */
};

/*
 * ledro_handle: runs one operation (the library's Ledro_Handle; see
 * libledro(3)).
 *   dest  receives the operation's text: give it LEDRO_DEST_SIZE bytes.
 *   amt   amount in fen: purchase, void/refund and 1705 only.
 *   src   void/refund: the trace (6) or reference (12) number; settlement:
 *         the register's totals (32); otherwise unused (may be null).
 * Returns the result number (enum ledro_result), 5 when the device cannot
 * be opened, 0 for an unknown code; LEDRO_CARD_SN returns the device
 * library's own status unchanged.
 */
int ledro_handle(long opr_type, char* dest, long amt, char* src);

/* ledro_get_last_err_string: the GBK text of the error number the register
   set with ledro_error_set_response_code (the library's
   Ledro_GetLastErrString); a null pointer before ledro_error_init. */
const char* ledro_get_last_err_string(void);
/* ledro_error_init: fills the message table and sets the error number to 0
   (the library's ledro_errorlist_init); call it once before the others. */
void ledro_error_init(void);
/* ledro_error_set_response_code: sets the error number from a host's
   two-character response code ("51"; the library's ledro_error_set_code);
   a code not in the catalogue, or a null pointer, gives error number 47,
   whose text is the default "unknown error" one. */
void ledro_error_set_response_code(const char* code);

/* The library's version, "1.0.0", exported by libLedroDll.so itself (in a
   64-bit build by libLedroBridge: the kit's version, its bridge's and
   library's too). */
extern const char ledro_version[];

#if !defined(__i386__) || defined(LEDRO_BRIDGE_CLIENT)
/* The bridge client's own calls (64-bit builds, libLedroBridge). */
#define LEDRO_BRIDGED 1
/* The device library the bridge loads (a path, or a name the loader
   searches): this one instead of LEDRO_DEVICE_LIBRARY; null goes back to
   the variable.  A running bridge with another device library is ended, the
   next call starts one with this.  0, or -1 (errno ENAMETOOLONG). */
int ledro_bridge_set_device_library(const char* path);
/* Why the calling thread's last call got result 2 or 4 from the client
   itself (English, naming the file and the reason); "" when the bridge
   served that call.  Valid until the thread's next call. */
const char* ledro_bridge_last_error(void);
/* Ends the bridge (as the program's exit would): the next call starts a
   new one. */
void ledro_bridge_close(void);
/* The running bridge's process id, 0 when none runs. */
long ledro_bridge_pid(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* LEDRO_C_H */
