/*
 * request - every request template of the transaction unit and the one
 * routine that fills a template, converts it to bytes, seals it with the
 * device MAC and exchanges it with the host.
 *
 * A template's literal characters are already the message in hex text:
 * TPDU "6000000000", six zero header bytes, message type, bitmap and the
 * constant field values.  Its conversions insert the variable fields, which
 * the operations prepare as hex text as well.
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "device/device.h"
#include "txn/txn_common.h"

/* Bytes in front of the message type: 5-byte TPDU and 6-byte header. */
#define TXN_MAC_START 11
/* No PIN block (field 52) in the request. */
#define TXN_NO_PIN (-1)
/* No trace number (field 11) in the request. */
#define TXN_NO_TRACE (-1)

typedef struct TxnRequestDef {
    TxnRequestId nId;
    const char* pszTemplate;
    int bMac;        /* the device MAC is appended after the message */
    int nPinOffset;  /* byte offset of field 52, or TXN_NO_PIN */
    int nTraceOffset; /* byte offset of field 11 (3 BCD bytes), or TXN_NO_TRACE */
    int bReversal;   /* sent only after the operation's own request */
} TxnRequestDef;

/*
 * The PIN offsets follow from the field widths: TPDU and header (11 bytes),
 * message type (2), bitmap (8), then the fields in rising order.  Balance
 * inquiry: 2 (6), 3 (3), 11 (3), 22-26 (5), 41 (8), 42 (12) -> 58.
 * Purchase adds field 4 (6) -> 64; void and refund add field 37 (12) -> 76.
 * The 1705 request has an odd literal of 19 digits in front of the amount,
 * so its PIN block starts half a byte into byte 64; it is never sent, so its
 * dump is never masked.
 * Field 11 follows fields 2 and 3 (balance, 30), and field 4 as well
 * (purchase, void, refund and their reversals, 36); it is the first field
 * of sign-in, sign-off and settlement (21).
 */
static const TxnRequestDef kRequests[] = {
    { TXN_REQ_BALANCE,
      "60000000000000000000000200602004C000C01011%012s500000%06s002100%04d%016s%024s%016s%s",
      1, 58, 30, 0 },
    { TXN_REQ_PURCHASE,
      "60000000000000000000000200702004C000C01013%012s000000%012d%06s002100%04d%016s%024s%s%s0000000000000000",
      1, 64, 36, 0 },
    { TXN_REQ_PURCHASE_REVERSAL,
      "60000000000000000000000400702004C002C00013%012s000000%012d%06s002100%04d3936%016s%024s%s0000000000000000",
      1, TXN_NO_PIN, 36, 1 },
    { TXN_REQ_VOID,
      "60000000000000000000000200702004C008C0101B%012s250000%012d%06s002100%04d%024s%016s%024s%s%s%s0000000000000000",
      1, 76, 36, 0 },
    { TXN_REQ_VOID_REVERSAL,
      "60000000000000000000000400702004C002C0001B%012s200000%012d%06s002100%04d3936%016s%024s%s%s0000000000000000",
      1, TXN_NO_PIN, 36, 1 },
    { TXN_REQ_REFUND,
      "60000000000000000000000200702004C008C0101B%012.12s230000%012d%06s002100%04d%024s%016s%024s%s%s%s0000000000000000",
      1, 76, 36, 0 },
    { TXN_REQ_REFUND_REVERSAL,
      "60000000000000000000000400702004C002C0001B%012.12s230000%012d%06s002100%04d3936%016s%024s%s%s0000000000000000",
      1, TXN_NO_PIN, 36, 1 },
    { TXN_REQ_SIGN_IN,
      "600000000000000000000008000020000000C00012%06s%016s%024s001100999999001000083030303030303030",
      0, TXN_NO_PIN, 21, 0 },
    { TXN_REQ_SIGN_OFF,
      "600000000000000000000008200020000000C00010%06s%016s%024s0011009999990020",
      0, TXN_NO_PIN, 21, 0 },
    /* Bit 64 is not set, yet the host expects the MAC behind the message. */
    { TXN_REQ_SETTLEMENT,
      "600000000000000000000005700020000000C18012%06s%016s%024s%s%06s%s%s",
      1, TXN_NO_PIN, 21, 0 },
    { TXN_REQ_1705,
      "60000000000000000000000200702004C000C010132808073921111400000%012d%06s002100%04d%016s%024s%s%s%s",
      1, 64, TXN_NO_TRACE, 0 },
};

static_assert(sizeof(kRequests) / sizeof(kRequests[0]) == TXN_REQ_COUNT,
              "one template per request id");

/* Fills the template; returns the length of the text, or -1 when it would
   not fit the hex-text buffer. */
static int FormatTemplate(char* szHex, const char* pszTemplate, va_list args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int nLen = vsnprintf(szHex, TXN_HEX_SIZE, pszTemplate, args);
#pragma GCC diagnostic pop
    if (nLen < 0 || nLen >= TXN_HEX_SIZE)
        return -1;
    return nLen;
}

/* Notes the trace number the request carried, for the line that ends the
   call: its 3 BCD bytes as 6 digits. */
static void NoteTrace(const TxnExchange* pEx, const TxnRequestDef* pDef)
{
    BYTE sTrace[LEDRO_OUTCOME_TRACE_LEN / 2];

    if (pDef->nTraceOffset + (int)sizeof(sTrace) > pEx->nRequestLen)
        return;
    memcpy(sTrace, pEx->sRequest + pDef->nTraceOffset, sizeof(sTrace));
    memset(gstOutcome.szTrace, 0, sizeof(gstOutcome.szTrace));
    BytesToHexStr(sTrace, (int)sizeof(sTrace), (BYTE*)gstOutcome.szTrace);
    gstOutcome.bTrace = 1;
}

/* Appends the device MAC over bytes 11 to n-1 as 8 hex characters at n. */
static void SealWithMac(BYTE* sRequest, int n)
{
    char szMacText[TXN_MAC_TEXT_SIZE];

    Txn_MacText(sRequest + TXN_MAC_START, n - TXN_MAC_START, szMacText);
    memcpy(sRequest + n, szMacText, TXN_MAC_TEXT_LEN);
}

int Txn_Exchange(TxnExchange* pEx, TxnRequestId nRequest,
                 const char* pszPinBlockHex, ...)
{
    char szHex[TXN_HEX_SIZE];
    va_list args;

    memset(pEx, 0, sizeof(*pEx));
    memset(szHex, 0, sizeof(szHex));

    if ((int)nRequest < 0 || nRequest >= TXN_REQ_COUNT ||
        kRequests[nRequest].nId != nRequest) {
        pEx->nErrClass = 1;
        pEx->nSockRet = 1;
        return pEx->nSockRet;
    }
    const TxnRequestDef* pDef = &kRequests[nRequest];

    va_start(args, pszPinBlockHex);
    int nHexLen = FormatTemplate(szHex, pDef->pszTemplate, args);
    va_end(args);

    /* An odd final digit is not part of the message. */
    int n = nHexLen / 2;
    int nTotal = n + (pDef->bMac ? TXN_MAC_TEXT_LEN : 0);
    /* The longest request is far below the limits; a text that would not
       fit is refused, never sent. */
    if (nHexLen < 0 || n <= TXN_MAC_START || nTotal > TXN_REQUEST_SIZE) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "request too long len[%d]", nHexLen);
        Ledro_Wipe(szHex, sizeof(szHex));
        pEx->nErrClass = 1;
        pEx->nSockRet = 1;
        return pEx->nSockRet;
    }

    HexStrToBytes((BYTE*)szHex, nHexLen, pEx->sRequest);
    if (nHexLen % 2 != 0)
        pEx->sRequest[n] = 0; /* the half byte of the dropped digit */

    if (pDef->bMac)
        SealWithMac(pEx->sRequest, n);
    pEx->nRequestLen = nTotal;

    /* The hex text may hold a PIN block's hex text. */
    Ledro_Wipe(szHex, sizeof(szHex));

    /* The 1705 request is built and sealed, and then discarded. */
    if (nRequest == TXN_REQ_1705)
        return 0;

    /* A PIN block in the request is masked in the logged dump. */
    int nMaskLen = (pszPinBlockHex != NULL && pDef->nPinOffset != TXN_NO_PIN) ? TXN_PIN_BLOCK_LEN : 0;

    memset(pEx->sAnswer, 0, sizeof(pEx->sAnswer));
    pEx->nAnswerLen = TXN_ANSWER_CAPACITY;
    pEx->nSockRet = Sock_Exchange(gSvrAddr, gnSvrPort, gnTimeOut, (const char*)pEx->sRequest,
                                  pEx->nRequestLen, pDef->nPinOffset, nMaskLen, pEx->sAnswer,
                                  &pEx->nAnswerLen, &pEx->nErrClass);
    /* The trace number went out unless the request never left. */
    if (pDef->nTraceOffset != TXN_NO_TRACE && (pEx->nSockRet == 0 || pEx->nErrClass == 2))
        NoteTrace(pEx, pDef);
    /* The request may hold a PIN block; nothing reads it once sent. */
    Ledro_Wipe(pEx->sRequest, sizeof(pEx->sRequest));
    if (pEx->nSockRet != 0) {
        /* A failed exchange always reports a class; one without is taken as
           a request that did not get out. */
        if (pEx->nErrClass != 1 && pEx->nErrClass != 2)
            pEx->nErrClass = 1;
        pEx->nAnswerLen = 0;
    } else {
        pEx->nErrClass = 0;
        /* Never hand the operations a length beyond their capacity. */
        if (pEx->nAnswerLen > TXN_ANSWER_CAPACITY)
            pEx->nAnswerLen = TXN_ANSWER_CAPACITY;
        /* The response code of the operation's own request. */
        if (!pDef->bReversal && pEx->nAnswerLen >= TXN_RESP_LEN) {
            memcpy(gstOutcome.sResp, pEx->sAnswer, TXN_RESP_LEN);
            gstOutcome.bResp = 1;
        }
    }
    return pEx->nSockRet;
}

int Txn_Outcome(const TxnExchange* pEx, int bReverses, int bCheckLen)
{
    if (pEx->nSockRet != 0) {
        if (pEx->nErrClass == 2)
            return bReverses ? TXN_ANSWER_LOST : ERROR_REPS_REVERROR;
        return ERROR_NETWORK_ERROR;
    }
    if (bCheckLen && pEx->nAnswerLen < 2) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "Error respMsgLen < 2");
        /* Too short to hold a response code: for a money operation the
           outcome is unknown. */
        return bReverses ? TXN_ANSWER_LOST : ERROR_TXN_ERROR;
    }
    return TXN_GO_ON;
}

int Txn_Approved(const TxnExchange* pEx)
{
    return memcmp(pEx->sAnswer, "00", TXN_RESP_LEN) == 0 ? 1 : 0;
}

int Txn_ReversalOutcome(const TxnExchange* pEx)
{
    if (Txn_Outcome(pEx, 1, 1) == TXN_GO_ON && Txn_Approved(pEx))
        return ERROR_TXN_FRRESH;
    return ERROR_DOUBT_TXN;
}
