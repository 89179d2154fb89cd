/*
 * txn_common.h - what the operations of the transaction unit share: the
 * request table and the one routine that builds, seals and exchanges a
 * request, the common outcome of an exchange, the card and PIN steps, and
 * the record copy-out.  Nothing here is exported.
 */
#ifndef LEDRO_TXN_COMMON_H
#define LEDRO_TXN_COMMON_H

#include "common/ledro_internal.h"

/* A line of the transaction unit into the log of the call pCall. */
#define TXN_LOG(pCall, ...) LEDRO_LOG_TO((pCall)->szLogFile, LEDRO_UNIT_TXN, __VA_ARGS__)

/* Buffers of one request. */
#define TXN_HEX_SIZE 1025       /* formatted template, at most 1024 characters */
#define TXN_REQUEST_SIZE 513    /* converted message and appended MAC */
#define TXN_MAC_INPUT_SIZE 512  /* request bytes from byte 11 on */
#define TXN_ANSWER_SIZE 513     /* host answer */
#define TXN_ANSWER_CAPACITY 512 /* capacity announced to the exchange */
/* Device MAC: the bytes the device gives and their hex text as sent. */
#define TXN_MAC_BYTES_SIZE 5
#define TXN_MAC_LEN 4
#define TXN_MAC_TEXT_SIZE 9
#define TXN_MAC_TEXT_LEN 8

/* Fixed-width values handed between steps, with room for a terminator. */
#define TXN_POSID_SIZE 9        /* terminal id, 8 characters */
#define TXN_SEQ_SIZE 7          /* trace or batch number, 6 digits */
#define TXN_POSID_HEX_SIZE 17   /* terminal id, 8 characters as hex text */
#define TXN_MCHNT_LEN 12        /* merchant id characters sent */
#define TXN_MCHNT_HEX_SIZE 25   /* merchant id, 12 characters as hex text */
#define TXN_CARD_DATA_SIZE 27   /* card read: bytes 8-17 number, 18-25 face */
#define TXN_CARD_NO_SIZE 11     /* 10-digit card number */
#define TXN_CARD_FACE_SIZE 9    /* 8-character card face number */
#define TXN_FIELD2_SIZE 13      /* "10" and the card number */
#define TXN_FIELD2_LEN 12       /* field 2 characters sent */
#define TXN_TRACE_LEN 6         /* trace number characters sent */
#define TXN_F37_LEN 12          /* field 37 characters */
#define TXN_F37_HEX_SIZE 25     /* field 37, 12 characters as hex text */
#define TXN_FIELD48_SIZE 37     /* "0031" and 32 digits */
#define TXN_FIELD49_SIZE 7      /* a 3-character currency code as hex text */
#define TXN_FIELD60_SIZE 17     /* 4-digit length and 12 characters */
#define TXN_FIELD61_SIZE 17     /* 4-digit length and 12 characters */
#define TXN_FIELD63_SIZE 81     /* the longest field 63: 4-digit length, 76 characters */
#define TXN_PIN_SIZE 9          /* 8-byte PIN block */
#define TXN_PIN_BLOCK_LEN 8     /* PIN block bytes */
#define TXN_PIN_HEX_SIZE 17     /* hex text of the 8 PIN bytes */
#define TXN_AMOUNT_TEXT_SIZE 9  /* "%.2f" of the amount, at most 8 characters */
#define TXN_MAX_AMOUNT 9999999L /* largest amount whose text fits 8 characters */
#define TXN_RESP_LEN 2          /* host response code, "00" when approved */
#define TXN_ACCOUNT_PIN 1       /* account-type code sent with a PIN entry */
#define TXN_ACCOUNT_NO_PIN 3    /* and without one */
#define TXN_DATE_SIZE 9         /* today as YYYYMMDD */
#define TXN_DATE_MMDD 4         /* offset of MMDD in it */
#define TXN_TIME_SIZE 7         /* now as HHMMSS */

/* Error classes of a failed exchange (TxnExchange.nErrClass). */
#define TXN_CLASS_NOT_SENT 1  /* the request did not get out */
#define TXN_CLASS_NO_ANSWER 2 /* the request left, the answer did not come */

/* Every request the library can build, one per row of txn/requests.def
   (which holds each one's template and what it carries). */
typedef enum TxnRequestId {
#define TXN_REQUEST(id, ...) TXN_REQ_##id,
#include "txn/requests.def"
    TXN_REQ_COUNT
} TxnRequestId;

/*
 * The variable field texts of a request, each in the form its template
 * takes.  A text that a template converts with "%N.Ns" is made exactly N
 * characters wide where it is made (Txn_FieldsInit, Txn_FixedText), so the
 * width is never left to the format.  Members a request does not use stay
 * cleared.
 */
typedef struct TxnFields {
    char szField2[TXN_FIELD2_SIZE];      /* 2: "10" and the card number, 12 characters */
    int nAmount;                         /* 4: the amount in fen, "%012d" */
    char szTrace[TXN_SEQ_SIZE];          /* 11: the trace number, 6 characters */
    int nAccount;                        /* 22-26: the account-type code, "%04d" */
    char szField37Hex[TXN_F37_HEX_SIZE]; /* 37: 12 characters as hex text */
    char szPosIDHex[TXN_POSID_HEX_SIZE]; /* 41: the terminal id as hex text */
    char szMchntHex[TXN_MCHNT_HEX_SIZE]; /* 42: the merchant id as hex text */
    char szPinHex[TXN_PIN_HEX_SIZE];     /* 52: the PIN block as hex text */
    char szField48[TXN_FIELD48_SIZE];    /* 48: settlement totals */
    char szField49[TXN_FIELD49_SIZE];    /* 49: the currency code as hex text */
    char szField60[TXN_FIELD60_SIZE];    /* 60: length and batch number */
    char szField61[TXN_FIELD61_SIZE];    /* 61: length, batch and trace number */
    char szField63[TXN_FIELD63_SIZE];    /* 63 */
} TxnFields;

/* One exchange with the host: the answer and how the exchange ended. */
typedef struct TxnExchange {
    BYTE sAnswer[TXN_ANSWER_SIZE];   /* zeroed before the exchange */
    int nAnswerLen;                  /* announced length after success (<= 512) */
    int nErrClass;                   /* a TXN_CLASS_ after a failed exchange, else 0 */
    int nSockRet;                    /* Sock_SndRecv's result */
    BYTE sRequest[TXN_REQUEST_SIZE]; /* the request bytes, MAC included */
    int nRequestLen;
    char szSockReason[LEDRO_SOCK_REASON_SIZE]; /* why the exchange failed, in words */
    const char*
        pszLogFile; /* the call's log (LedroCall::szLogFile), for the outcome's lines */
} TxnExchange;

/*
 * Formats the template of nRequest once with the field texts of pFields
 * that it converts (request.cpp), converts the hex text to bytes (an odd
 * length drops its last digit), appends the device MAC where the request
 * has one, and exchanges it with the host at the call's address and port
 * within its time-out, noting the trace number sent and the response code
 * received in its outcome.
 * pszPinBlockHex, when not null, is the PIN block's hex text: its bytes are
 * masked in the logged dump of the request.  Returns Sock_SndRecv's result:
 * 0 when an answer arrived.  TXN_REQ_1705 is built and sealed but never
 * sent (returns 0).  A formatted text that would not fit the request
 * buffers is refused: nothing is sent, nErrClass is TXN_CLASS_NOT_SENT
 * and the result 1.
 */
LEDRO_HIDDEN int Txn_Exchange(LedroCall* pCall, TxnExchange* pEx, TxnRequestId nRequest,
                              const char* pszPinBlockHex, const TxnFields* pFields);

/* Options of Txn_Outcome, combined with '|'. */
typedef enum TxnOutcomeOption {
    TXN_OUTCOME_PLAIN = 0,      /* no reversal; an answer under 2 bytes fails */
    TXN_OUTCOME_REVERSES = 1,   /* a money operation: a lost answer is reversed */
    TXN_OUTCOME_ANY_LENGTH = 2, /* the answer length is not looked at */
} TxnOutcomeOption;

/* How an exchange ended, as every operation that sends reads it first. */
typedef enum TxnOutcome {
    TXN_ANSWERED,  /* an answer to read (at least 2 bytes unless ANY_LENGTH) */
    TXN_NOT_SENT,  /* class 1: the request did not get out (result 4) */
    TXN_NO_ANSWER, /* class 2 without REVERSES (result 7) */
    TXN_TOO_SHORT, /* under 2 bytes without REVERSES, logged (result 3) */
    TXN_UNKNOWN,   /* with REVERSES: class 2 or too short; reverse it */
    TXN_DECLINED,  /* Txn_MoneyOutcome: a readable refusal (result 3) */
    TXN_APPROVED,  /* Txn_MoneyOutcome: an authenticated approval (result 0) */
} TxnOutcome;

/*
 * The outcome of an exchange under nOptions (TxnOutcomeOption values).  An
 * answer shorter than 2 bytes logs "Error respMsgLen < 2" unless
 * TXN_OUTCOME_ANY_LENGTH is given.
 */
LEDRO_HIDDEN TxnOutcome Txn_Outcome(const TxnExchange* pEx, int nOptions);

/* The result number of an outcome that ends the operation: 4 for
   TXN_NOT_SENT, 7 for TXN_NO_ANSWER, 3 for TXN_TOO_SHORT, else 3. */
LEDRO_HIDDEN int Txn_OutcomeResult(TxnOutcome nOutcome);

/* 1 when the response code (the first answer bytes) is "00", else 0. */
LEDRO_HIDDEN int Txn_Approved(const TxnExchange* pEx);

/*
 * 1 when the response code is two digits or upper-case letters, as every
 * code a host sends is.  Any other pair of bytes (a damaged or garbled
 * answer) logs "Error respCode[XXXX] unreadable" and gives 0: such an
 * answer proves no outcome.
 */
LEDRO_HIDDEN int Txn_ReadableCode(const TxnExchange* pEx);

/*
 * The result of the reversal sent after a lost answer: ERROR_TXN_FRRESH when
 * it was answered and approved, else ERROR_DOUBT_TXN (the log line of a
 * short answer as Txn_Outcome writes it).
 */
LEDRO_HIDDEN int Txn_ReversalOutcome(const TxnExchange* pEx);

/* The account-type code of a request: TXN_ACCOUNT_NO_PIN when bNoPin is 1
   (no PIN entered), else TXN_ACCOUNT_PIN. */
LEDRO_HIDDEN int Txn_AccountType(int bNoPin);

/*
 * The device MAC over nLen bytes of pData (at most TXN_MAC_INPUT_SIZE), as
 * the upper-case hex text of its first 4 bytes.  The device's status is not
 * looked at: bytes it did not write stay 0.
 */
LEDRO_HIDDEN void Txn_MacText(const BYTE* pData, int nLen,
                              char* szMac /* TXN_MAC_TEXT_SIZE */);

/* Today's date and the time into cleared buffers. */
LEDRO_HIDDEN void Txn_Now(char* szDate /* TXN_DATE_SIZE */, char* szTime /* TXN_TIME_SIZE */);

/* Clears dest (nDestSize bytes) and copies n bytes of pSrc into it, at most
   nDestSize and none when n is negative.  Returns the bytes copied. */
LEDRO_HIDDEN int Txn_FillBytes(void* dest, int nDestSize, const void* pSrc, int n);

/* Copies at most nMax characters of src (none when src is null) into dest,
   cleared for nMax + 1 bytes: missing characters stay zero bytes. */
LEDRO_HIDDEN void Txn_CopyText(char* dest, const char* src, int nMax);

/* The "%06ld" text of the trace or batch number that follows l
   (Ledro_NextSeq) into a cleared szOut. */
LEDRO_HIDDEN void Txn_NextNumberText(long l, char* szOut /* TXN_SEQ_SIZE */);

/*
 * Makes dest (nDestSize bytes, more than nWidth) exactly nWidth characters:
 * at most nWidth characters of src, right-aligned, blanks in front of a
 * shorter text ("%N.Ns").
 */
LEDRO_HIDDEN void Txn_FixedText(char* dest, int nDestSize, const char* src, int nWidth);

/* Clears dest (nDestSize bytes) and writes the hex text of n bytes of pSrc. */
LEDRO_HIDDEN void Txn_HexField(char* dest, int nDestSize, const void* pSrc, int n);

/*
 * The amount text "%.2f" of amt fen.  Returns 0, or -1 (nothing written)
 * when amt is 0 or less or above TXN_MAX_AMOUNT.
 */
LEDRO_HIDDEN int Txn_AmountText(long amt, char* szAmount /* TXN_AMOUNT_TEXT_SIZE */);

/* The device identity record as an operation uses it. */
typedef struct TxnIdentity {
    char szPosID[TXN_POSID_SIZE];        /* terminal id */
    char szSeq[TXN_SEQ_SIZE];            /* trace number as read */
    char szBatch[TXN_SEQ_SIZE];          /* batch number */
    char szPosIDHex[TXN_POSID_HEX_SIZE]; /* hex text of the terminal id */
    char szMchntHex[TXN_MCHNT_HEX_SIZE]; /* hex text of the merchant id */
} TxnIdentity;

/* Clears *pFields and fills the fields every request takes from the
   identity record: trace number (11), terminal id (41), merchant id (42). */
LEDRO_HIDDEN void Txn_FieldsInit(TxnFields* pFields, const TxnIdentity* pId);

/* What the card and PIN steps hand to an operation. */
typedef struct TxnCard {
    char szCardNo[TXN_CARD_NO_SIZE];     /* 10-digit card number */
    char szCardFace[TXN_CARD_FACE_SIZE]; /* 8-character card face number */
    char szField2[TXN_FIELD2_SIZE];      /* "10" and the card number */
    char szPin[TXN_PIN_SIZE];            /* PIN block, or "00000000" */
    char szPinHex[TXN_PIN_HEX_SIZE];     /* hex text of the 8 PIN bytes */
} TxnCard;

/*
 * Reads the card with GetCard_CsnCarId(pszShown) and, unless bNoPin is 1,
 * the PIN with GetPin_MiWen("1"); logs "GetCard_CsnCarId error res:%d" or
 * "GetPin_MiWen error res:%d" and returns 5 on a device failure, else 0.
 */
LEDRO_HIDDEN int Txn_ReadCard(const LedroCall* pCall, TxnCard* pCard, const char* pszShown,
                              int bNoPin);

/* One piece of a '#'-joined text: its offset in the source and its length. */
typedef struct TxnPiece {
    int nOffset;
    int nLen;
} TxnPiece;

/* Copies the nPieces pieces of pSrc into dest in order, byte for byte, with
   a '#' between two; no terminator.  Returns the length written. */
LEDRO_HIDDEN int Txn_JoinPieces(char* dest, const void* pSrc, const TxnPiece* pPieces,
                                int nPieces);

/* Notes the reference number (12 characters) of an approved record in the
   call's outcome. */
LEDRO_HIDDEN void Txn_NoteRef(LedroCall* pCall, const char* pRef);

/* How Txn_DoubtfulFill writes a field. */
typedef enum TxnDoubtStyle {
    TXN_DOUBT_AS_RECORD,    /* void, refund: the field's bytes as they are */
    TXN_DOUBT_BLANK_PADDED, /* purchase: the text right-aligned, blanks in front */
} TxnDoubtStyle;

/*
 * The fields of a doubtful transaction in a record (the others are left as
 * they are): date as MMDD and time as HHMMSS of now, the amount as
 * "%012ld", the public-card account name, pszTxnName (TXN_TYPE_NAME_LEN
 * bytes), the card number (10 characters at pCardNo), the first 12 bytes
 * of the call's merchant id, the terminal id (8 at pPosID) and the trace number (6 at
 * pPosSeq).  Parser_CrashTxn joins them into the doubtful-transaction text.
 */
LEDRO_HIDDEN void Txn_DoubtfulFill(const LedroCall* pCall, Txn_Bill_def* pBill,
                                   TxnDoubtStyle nStyle, const char* pszTxnName, long amt,
                                   const char* pCardNo, const char* pPosID,
                                   const char* pPosSeq);

/*
 * The outcome of a purchase, void or refund request (nTxnType): TXN_NOT_SENT;
 * TXN_DECLINED for an answer whose code is readable (Txn_ReadableCode) and
 * not "00"; TXN_APPROVED when the
 * approval authenticates, parsed into *pBill by Parser_BillInfo; otherwise
 * TXN_UNKNOWN (no answer, too short, an unreadable code, or an approval
 * that proves nothing),
 * *pBill unchanged.  Only an approval or a refusal ends without a reversal.
 */
LEDRO_HIDDEN TxnOutcome Txn_MoneyOutcome(const TxnExchange* pEx, Txn_Bill_def* pBill,
                                         int nTxnType);

/* Fills a record with '#'. */
LEDRO_HIDDEN void Txn_BillClear(Txn_Bill_def* pBill);

/* Overlays sCardFace with the card face number read and copies the 149
   record bytes into dest (no terminator). */
LEDRO_HIDDEN void Txn_BillCopyOut(Txn_Bill_def* pBill, const char* szCardFace, char* dest);

#endif /* LEDRO_TXN_COMMON_H */
