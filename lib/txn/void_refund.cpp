/*
 * void_refund - cancelling an earlier card payment: a void names it by its
 * trace number (6 characters), a refund by the host's reference number (12
 * characters).  Each sends one request and, when its answer is lost, one
 * reversal for the same trace number.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include <stdio.h>
#include <string.h>

#include "txn/devinfo.h"
#include "txn/recovery.h"
#include "txn/txn_bill.h"

#define VR_TRACE_LEN 6       /* purchase trace number named by a void */
#define VR_BATCH_LEN 6       /* batch number a void is sent with */
#define VR_REFERENCE_LEN 12  /* reference number named by a refund */
#define VR_SRC_PROBE 13      /* characters of src looked at to classify it */
#define VR_VOID_TEXT_SIZE 13 /* purchase trace and batch number, 12 characters */
#define VR_REFERENCE_SIZE 13
#define VR_RESP_SIZE 3         /* host response code of a refusal */
#define VR_FIELD2_PREFIX_LEN 2 /* "10" in front of the card number in field 2 */

/* Field 37 of every void. */
static const char kVoidReference[] = "090102012112";
/* Result text of a refund while refunds by reference number are off. */
static const char kRefundRefused[] = "40";

/* The two ways of cancelling, and where they differ. */
typedef struct VrKind {
    int nTxnType; /* 3105 void, 5105 refund */
    TxnRequestId nRequest;
    TxnRequestId nReversal;
    const char* pszName; /* transaction-type name for a doubtful fill */
} VrKind;

static const VrKind kVoid = { TXN_TYPE_VOID, TXN_REQ_VOID, TXN_REQ_VOID_REVERSAL,
                              TXN_NAME_VOID };
static const VrKind kRefund = { TXN_TYPE_REFUND, TXN_REQ_REFUND, TXN_REQ_REFUND_REVERSAL,
                                TXN_NAME_REFUND };

/* What a void names: the purchase's trace number and the batch number the
   void is sent with (it replaces the record's). */
typedef struct VrVoid {
    char szTrace[TXN_SEQ_SIZE];
    char szBatch[TXN_SEQ_SIZE];
} VrVoid;

/* The void text of Txn_3105 (trace number, then batch number, 12
   characters; bytes after a shorter text read as zero bytes) into *pVoid.
   Returns pVoid, or NULL when there is no text. */
static const VrVoid* UnpackVoidText(VrVoid* pVoid, const char* src)
{
    char szVoid[VR_VOID_TEXT_SIZE];

    if (src == NULL)
        return NULL;
    memset(pVoid, 0, sizeof(*pVoid));
    Txn_CopyText(szVoid, src, VR_VOID_TEXT_SIZE - 1);
    memcpy(pVoid->szTrace, szVoid, VR_TRACE_LEN);
    memcpy(pVoid->szBatch, szVoid + VR_TRACE_LEN, VR_BATCH_LEN);
    return pVoid;
}

/*
 * One void or refund step: its start line, the argument check, the request
 * and its reversal.  A void names the purchase with pVoid, a refund with the
 * reference number pszRef; the one of the kind that is null gives 6.
 * Returns the result number; on a refusal pszResp and pBill->sResponse receive
 * the host's code.
 */
static int CancelStep(LedroCall* pCall, const VrKind* pKind, long amt, const VrVoid* pVoid,
                      const char* pszRef, Txn_Bill_def* pBill, const char* pszField2,
                      const char* pPinBlock, char* pszResp, int bNoPin)
{
    TxnIdentity id;
    TxnFields fields;
    char szField2[TXN_FIELD2_SIZE];
    char szReference[VR_REFERENCE_SIZE];
    TxnExchange ex;
    int bVoid = (pKind->nTxnType == TXN_TYPE_VOID);

    /* "Txn_3105 start!" or "Txn_5105 start!" */
    LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_%d start!", pKind->nTxnType);
    if ((bVoid ? (const void*)pVoid : (const void*)pszRef) == NULL || pBill == NULL ||
        pszField2 == NULL || pPinBlock == NULL || pszResp == NULL)
        return ERROR_PARAM_ERROR;

    Txn_CopyText(szField2, pszField2, TXN_FIELD2_SIZE - 1);

    /* Void with PIN 1, without 3; a refund always sends 1. */
    int nAcctType = bVoid ? Txn_AccountType(bNoPin) : TXN_ACCOUNT_PIN;

    int nRet = Txn_ReadIdentity(pCall, &id, 1);
    if (nRet != ERROR_NONE)
        return nRet;

    Txn_FieldsInit(&fields, &id);
    if (bVoid) {
        /* The void's batch number replaces the record's. */
        memcpy(id.szBatch, pVoid->szBatch, sizeof(id.szBatch));
        snprintf(szReference, sizeof(szReference), "%12s", kVoidReference);
        snprintf(fields.szField60, sizeof(fields.szField60), "001111%s0000", id.szBatch);
        snprintf(fields.szField61, sizeof(fields.szField61), "0012%6s%6s", id.szBatch,
                 pVoid->szTrace);
    } else {
        Txn_CopyText(szReference, pszRef, VR_REFERENCE_LEN);
        snprintf(fields.szField60, sizeof(fields.szField60), "001111%6s0000", id.szBatch);
        snprintf(fields.szField61, sizeof(fields.szField61), "0012%6s%6s", id.szBatch,
                 id.szSeq);
    }
    Txn_FixedText(fields.szField2, (int)sizeof(fields.szField2), szField2, TXN_FIELD2_LEN);
    fields.nAmount = (int)amt;
    fields.nAccount = nAcctType;
    Txn_HexField(fields.szField37Hex, (int)sizeof(fields.szField37Hex), szReference,
                 TXN_F37_LEN);
    Txn_HexField(fields.szPinHex, (int)sizeof(fields.szPinHex), pPinBlock, TXN_PIN_BLOCK_LEN);

    /* With the journal on, the reversal is written down before the request
       leaves; a journal that cannot hold it stops the step here. */
    unsigned int nEntry = 0;
    nRet = Recovery_WriteAhead(pCall, &nEntry, pKind->nTxnType, pKind->nReversal, &id,
                               &fields, amt, bVoid ? pVoid->szTrace : pszRef);
    if (nRet != ERROR_NONE) {
        Ledro_Wipe(&fields, sizeof(fields));
        return nRet;
    }

    /* Only an entered PIN block is a secret to mask in the logged dump. */
    Txn_Exchange(pCall, &ex, pKind->nRequest, bNoPin == 1 ? NULL : fields.szPinHex, &fields);
    Ledro_Wipe(fields.szPinHex, sizeof(fields.szPinHex));
    TxnOutcome nOutcome = Txn_MoneyOutcome(&ex, pBill, pKind->nTxnType);

    if (nOutcome == TXN_NOT_SENT) {
        nRet = Txn_OutcomeResult(nOutcome);
        Recovery_End(pCall, nEntry, "not-sent");
    } else if (nOutcome == TXN_DECLINED) {
        /* A readable refusal: nothing was booked. */
        memcpy(pszResp, ex.sAnswer, TXN_RESP_LEN);
        memcpy(pBill->sResponse, ex.sAnswer, TXN_RESP_LEN);
        nRet = ERROR_TXN_ERROR;
        Recovery_End(pCall, nEntry, "declined");
    } else if (nOutcome == TXN_APPROVED) {
        nRet = ERROR_NONE;
        Recovery_End(pCall, nEntry, "approved");
    } else {
        /* The outcome is unknown: reverse it once, same trace. */
        Txn_Exchange(pCall, &ex, pKind->nReversal, NULL, &fields);
        nRet = Txn_ReversalOutcome(&ex);
        if (nRet == ERROR_TXN_FRRESH)
            Recovery_End(pCall, nEntry, "reversed");
        else
            Recovery_Keep(pCall, nEntry, &ex);
        /* The record is still all '#': the doubtful fields as they are;
           the card number follows field 2's "10". */
        if (nRet == ERROR_DOUBT_TXN)
            Txn_DoubtfulFill(pCall, pBill, TXN_DOUBT_AS_RECORD, pKind->pszName, amt,
                             szField2 + VR_FIELD2_PREFIX_LEN, id.szPosID, id.szSeq);
    }
    Ledro_Wipe(&ex, sizeof(ex));
    return nRet;
}

int Txn_3105(long amt, char* src, Txn_Bill_def* dest, char* pszField2, char* pPinBlock,
             char* pszResp, int bNoPin)
{
    VrVoid stVoid;
    LEDRO_LOCKED_OP(CancelStep, &kVoid, amt, UnpackVoidText(&stVoid, src), NULL, dest,
                    pszField2, pPinBlock, pszResp, bNoPin);
}

int Txn_5105(long amt, char* src, Txn_Bill_def* dest, char* pszField2, char* pPinBlock,
             char* pszResp, int bNoPin)
{
    LEDRO_LOCKED_OP(CancelStep, &kRefund, amt, NULL, src, dest, pszField2, pPinBlock, pszResp,
                    bNoPin);
}

int Txn_6105Unlocked(LedroCall* pCall, long amt, char* src, char* dest, int bNoPin)
{
    char szResp[VR_RESP_SIZE];
    char szBatID[TXN_SEQ_SIZE];
    char szAmount[TXN_AMOUNT_TEXT_SIZE];
    VrVoid stVoid;
    TxnCard card;
    Txn_Bill_def bill;
    int nRet;

    LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_6105 start!");
    memset(szResp, 0, sizeof(szResp));
    memset(szBatID, 0, sizeof(szBatID));
    memset(szAmount, 0, sizeof(szAmount));
    Txn_BillClear(&bill);

    if (src == NULL)
        return ERROR_PARAM_ERROR;
    /* Refused before any device call: 0 or less, or more than the 8-character
       amount text the card read shows. */
    if (Txn_AmountText(amt, szAmount) != 0)
        return ERROR_TXN_ERROR;

    if (GetBatIDUnlocked((unsigned char*)szBatID) != 0)
        return ERROR_PINPAND_ERROR;

    /* Only as many characters are looked at as tell 6, 12 and others apart. */
    size_t nSrcLen = strnlen(src, VR_SRC_PROBE);
    int bVoid;
    if (nSrcLen == VR_TRACE_LEN) {
        bVoid = 1;
    } else if (nSrcLen == VR_REFERENCE_LEN) {
        if (pCall->nGRTuihuo == 0) {
            memcpy(dest, kRefundRefused, sizeof(kRefundRefused));
            return ERROR_TXN_ERROR;
        }
        bVoid = 0;
    } else {
        return ERROR_PARAM_ERROR;
    }

    /* The purchase's trace number, and the batch number read, right-aligned
       in its 6 places. */
    Txn_FixedText(stVoid.szTrace, (int)sizeof(stVoid.szTrace), src, VR_TRACE_LEN);
    Txn_FixedText(stVoid.szBatch, (int)sizeof(stVoid.szBatch), szBatID, VR_BATCH_LEN);

    nRet = Txn_ReadCard(&card, szAmount, bNoPin);
    if (nRet != ERROR_NONE) {
        Ledro_Wipe(&card, sizeof(card));
        return nRet;
    }

    if (bVoid)
        nRet = CancelStep(pCall, &kVoid, amt, &stVoid, NULL, &bill, card.szField2, card.szPin,
                          szResp, bNoPin);
    else
        nRet = CancelStep(pCall, &kRefund, amt, NULL, src, &bill, card.szField2, card.szPin,
                          szResp, bNoPin);

    Ledro_Wipe(card.szPin, sizeof(card.szPin));
    Ledro_Wipe(card.szPinHex, sizeof(card.szPinHex));

    if (nRet == ERROR_NONE) {
        Txn_BillCopyOut(&bill, card.szCardFace, dest);
        Txn_NoteRef(pCall, bill.sTxnSeqNo);
    } else if (nRet == ERROR_DOUBT_TXN) {
        Parser_CrashTxn(&bill, dest);
    } else {
        memcpy(dest, szResp, TXN_RESP_LEN);
    }
    return nRet;
}

int Txn_6105(long amt, char* src, char* dest, int bNoPin)
{
    LEDRO_LOCKED_OP(Txn_6105Unlocked, amt, src, dest, bNoPin);
}
