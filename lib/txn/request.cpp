/*
 * request - the table of the transaction unit's requests and the one
 * routine that fills a template, converts it to bytes, seals it with the
 * device MAC and exchanges it with the host.  Each request is one row of
 * txn/requests.def: its id, what it carries and its template.
 *
 * A template's literal characters are already the message in hex text:
 * TPDU "6000000000", six zero header bytes, message type, bitmap and the
 * constant field values.  Its conversions insert the variable fields, which
 * the operations prepare as hex text as well (TxnFields).
 */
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
/* Byte offsets of field 52 (PIN block) and field 11 (trace number); see the
   table below for how they follow from the field widths. */
#define TXN_PIN_AT_BALANCE 58
#define TXN_PIN_AT_PURCHASE 64
#define TXN_PIN_AT_CANCEL 76
#define TXN_PIN_AT_1705 64
#define TXN_TRACE_AT_BALANCE 30
#define TXN_TRACE_AT_CARD 36
#define TXN_TRACE_AT_ADMIN 21
/* Field 2 follows the bitmap (byte 21): its length byte "10", then the 10
   card digits in 5 BCD bytes.  The first 6 digits (3 bytes) are masked in
   the logged dump, the last four stay readable. */
#define TXN_NO_CARD (-1)
#define TXN_CARD_AT 22
#define TXN_CARD_HIDDEN_LEN 3
/* Ranges masked in a dump: the card digits and the PIN block. */
#define TXN_MASK_RANGES 2
/* Result of a request refused before it is sent. */
#define TXN_REFUSED 1

typedef struct TxnRequestDef {
    TxnRequestId nId;
    int bMac;         /* the device MAC is appended after the message */
    int nPinOffset;   /* byte offset of field 52, or TXN_NO_PIN */
    int nTraceOffset; /* byte offset of field 11 (3 BCD bytes), or TXN_NO_TRACE */
    int bReversal;    /* sent only after the operation's own request */
    int nCardOffset;  /* byte offset of field 2's card digits, or TXN_NO_CARD */
} TxnRequestDef;

/* The widths the templates state are the widths the field texts have. */
#define TXN_FIELD_WIDTH(member, width)                                                       \
    static_assert(sizeof(TxnFields::member) == (width) + 1, #member " is " #width " wide")
TXN_FIELD_WIDTH(szField2, 12);
TXN_FIELD_WIDTH(szTrace, 6);
TXN_FIELD_WIDTH(szField37Hex, 24);
TXN_FIELD_WIDTH(szPosIDHex, 16);
TXN_FIELD_WIDTH(szMchntHex, 24);
TXN_FIELD_WIDTH(szPinHex, 16);
TXN_FIELD_WIDTH(szField49, 6);

/*
 * The PIN offsets follow from the field widths: TPDU and header (11 bytes),
 * message type (2), bitmap (8), then the fields in rising order.  Balance
 * inquiry: 2 (6), 3 (3), 11 (3), 22-26 (5), 41 (8), 42 (12) -> 58.
 * Purchase adds field 4 (6) -> 64; void and refund add field 37 (12) -> 76.
 * The 1705 request has an odd literal of 19 digits in front of the amount,
 * so its PIN block starts half a byte into byte 64; it is never sent, so its
 * dump is never masked.
 * Field 2 is the first field of every request that carries a card: TPDU
 * and header (11), message type (2), bitmap (8) -> 21, its length byte
 * there and the digits from 22.
 * Field 11 follows fields 2 and 3 (balance, 30), and field 4 as well
 * (purchase, void, refund and their reversals, 36); it is the first field
 * of sign-in, sign-off and settlement (21).
 */
static const TxnRequestDef kRequests[] = {
#define TXN_REQUEST(id, mac, pin, trace, reversal, card, tpl, ...)                           \
    { TXN_REQ_##id, mac, pin, trace, reversal, card },
#include "txn/requests.def"
};

static_assert(sizeof(kRequests) / sizeof(kRequests[0]) == TXN_REQ_COUNT,
              "one template per request id");

/*
 * Formats the template of nRequest with the fields it converts, in its
 * order: each case is its row's literal template, so the compiler checks
 * every argument against its conversion.  Returns what snprintf returns.
 */
static int FormatRequest(char* szHex, TxnRequestId nRequest, const TxnFields* f)
{
    switch (nRequest) {
#define TXN_REQUEST(id, mac, pin, trace, reversal, card, tpl, ...)                           \
    case TXN_REQ_##id:                                                                       \
        return snprintf(szHex, TXN_HEX_SIZE, tpl, __VA_ARGS__);
#include "txn/requests.def"
    default:
        return -1;
    }
}

/* Notes the trace number the request carried, for the line that ends the
   call: its 3 BCD bytes as 6 digits. */
static void NoteTrace(LedroOutcome* pOutcome, const TxnExchange* pEx,
                      const TxnRequestDef* pDef)
{
    BYTE sTrace[LEDRO_OUTCOME_TRACE_LEN / 2];

    if (pDef->nTraceOffset + (int)sizeof(sTrace) > pEx->nRequestLen)
        return;
    memcpy(sTrace, pEx->sRequest + pDef->nTraceOffset, sizeof(sTrace));
    memset(pOutcome->szTrace, 0, sizeof(pOutcome->szTrace));
    BytesToHexStr(sTrace, (int)sizeof(sTrace), (BYTE*)pOutcome->szTrace);
    pOutcome->bTrace = 1;
}

/* Appends the device MAC over bytes 11 to n-1 as 8 hex characters at n. */
static void SealWithMac(BYTE* sRequest, int n)
{
    char szMacText[TXN_MAC_TEXT_SIZE];

    Txn_MacText(sRequest + TXN_MAC_START, n - TXN_MAC_START, szMacText);
    memcpy(sRequest + n, szMacText, TXN_MAC_TEXT_LEN);
}

/* A request that is not sent: class "not sent", result TXN_REFUSED. */
static int RefuseRequest(TxnExchange* pEx)
{
    pEx->nErrClass = TXN_CLASS_NOT_SENT;
    pEx->nSockRet = TXN_REFUSED;
    return pEx->nSockRet;
}

int Txn_Exchange(LedroCall* pCall, TxnExchange* pEx, TxnRequestId nRequest,
                 const char* pszPinBlockHex, const TxnFields* pFields)
{
    char szHex[TXN_HEX_SIZE];

    memset(pEx, 0, sizeof(*pEx));
    pEx->pszLogFile = pCall->szLogFile;
    memset(szHex, 0, sizeof(szHex));

    if ((int)nRequest < 0 || nRequest >= TXN_REQ_COUNT || kRequests[nRequest].nId != nRequest)
        return RefuseRequest(pEx);
    const TxnRequestDef* pDef = &kRequests[nRequest];

    int nHexLen = FormatRequest(szHex, nRequest, pFields);
    /* A text that would not fit the hex-text buffer is refused below. */
    if (nHexLen >= TXN_HEX_SIZE)
        nHexLen = -1;

    /* An odd final digit is not part of the message. */
    int n = nHexLen / 2;
    int nTotal = n + (pDef->bMac ? TXN_MAC_TEXT_LEN : 0);
    /* The longest request is far below the limits; a text that would not
       fit is refused, never sent. */
    if (nHexLen < 0 || n <= TXN_MAC_START || nTotal > TXN_REQUEST_SIZE) {
        TXN_LOG(pCall, "request too long len[%d]", nHexLen);
        Ledro_Wipe(szHex, sizeof(szHex));
        return RefuseRequest(pEx);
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

    /* The card number's digits but the last four, and a PIN block, are
       masked in the logged dump. */
    LedroMaskRange stMasks[TXN_MASK_RANGES];
    int nMasks = 0;
    if (pDef->nCardOffset != TXN_NO_CARD) {
        stMasks[nMasks].nOffset = pDef->nCardOffset;
        stMasks[nMasks].nLen = TXN_CARD_HIDDEN_LEN;
        nMasks++;
    }
    if (pszPinBlockHex != NULL && pDef->nPinOffset != TXN_NO_PIN) {
        stMasks[nMasks].nOffset = pDef->nPinOffset;
        stMasks[nMasks].nLen = TXN_PIN_BLOCK_LEN;
        nMasks++;
    }

    memset(pEx->sAnswer, 0, sizeof(pEx->sAnswer));
    pEx->nAnswerLen = TXN_ANSWER_CAPACITY;
    pEx->nSockRet = Sock_ExchangeMasked(
        pCall->szLogFile, pEx->szSockReason, pCall->szSvrAddr, pCall->nSvrPort,
        pCall->nTimeOut, (const char*)pEx->sRequest, pEx->nRequestLen, stMasks, nMasks,
        pEx->sAnswer, &pEx->nAnswerLen, &pEx->nErrClass);
    /* The trace number went out unless the request never left. */
    if (pDef->nTraceOffset != TXN_NO_TRACE &&
        (pEx->nSockRet == 0 || pEx->nErrClass == TXN_CLASS_NO_ANSWER))
        NoteTrace(&pCall->stOutcome, pEx, pDef);
    /* The request may hold a PIN block; nothing reads it once sent. */
    Ledro_Wipe(pEx->sRequest, sizeof(pEx->sRequest));
    if (pEx->nSockRet != 0) {
        /* A failed exchange always reports a class; one without is taken as
           a request that did not get out. */
        if (pEx->nErrClass != TXN_CLASS_NOT_SENT && pEx->nErrClass != TXN_CLASS_NO_ANSWER)
            pEx->nErrClass = TXN_CLASS_NOT_SENT;
        pEx->nAnswerLen = 0;
    } else {
        pEx->nErrClass = 0;
        /* Never hand the operations a length beyond their capacity. */
        if (pEx->nAnswerLen > TXN_ANSWER_CAPACITY)
            pEx->nAnswerLen = TXN_ANSWER_CAPACITY;
        /* The response code of the operation's own request. */
        if (!pDef->bReversal && pEx->nAnswerLen >= TXN_RESP_LEN) {
            memcpy(pCall->stOutcome.sResp, pEx->sAnswer, TXN_RESP_LEN);
            pCall->stOutcome.bResp = 1;
        }
    }
    return pEx->nSockRet;
}
