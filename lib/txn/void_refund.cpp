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
#include "txn/money.h"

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

/* The two ways of cancelling; the money step (money.cpp) knows their
   requests. */
typedef struct VrKind {
    int nTxnType; /* 3105 void, 5105 refund */
} VrKind;

static const VrKind kVoid = { TXN_TYPE_VOID };
static const VrKind kRefund = { TXN_TYPE_REFUND };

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
    TxnMoney m;
    char szField2[TXN_FIELD2_SIZE];
    char szReference[VR_REFERENCE_SIZE];
    int bVoid = (pKind->nTxnType == TXN_TYPE_VOID);
    int nRet;

    /* "Txn_3105 start!" or "Txn_5105 start!" */
    TXN_LOG(pCall, "Txn_%d start!", pKind->nTxnType);
    if ((bVoid ? (const void*)pVoid : (const void*)pszRef) == NULL || pBill == NULL ||
        pszField2 == NULL || pPinBlock == NULL || pszResp == NULL) {
        nRet = ERROR_PARAM_ERROR;
        goto done;
    }

    Txn_CopyText(szField2, pszField2, TXN_FIELD2_SIZE - 1);
    if ((nRet = Txn_ReadIdentity(pCall, &m.id, 1)) != ERROR_NONE)
        goto done;

    Txn_FieldsInit(&m.fields, &m.id);
    if (bVoid) {
        /* The void's batch number replaces the record's. */
        memcpy(m.id.szBatch, pVoid->szBatch, sizeof(m.id.szBatch));
        snprintf(szReference, sizeof(szReference), "%12s", kVoidReference);
        snprintf(m.fields.szField60, sizeof(m.fields.szField60), "001111%s0000",
                 m.id.szBatch);
        snprintf(m.fields.szField61, sizeof(m.fields.szField61), "0012%6s%6s", m.id.szBatch,
                 pVoid->szTrace);
    } else {
        Txn_CopyText(szReference, pszRef, VR_REFERENCE_LEN);
        snprintf(m.fields.szField60, sizeof(m.fields.szField60), "001111%6s0000",
                 m.id.szBatch);
        snprintf(m.fields.szField61, sizeof(m.fields.szField61), "0012%6s%6s", m.id.szBatch,
                 m.id.szSeq);
    }
    Txn_FixedText(m.fields.szField2, (int)sizeof(m.fields.szField2), szField2,
                  TXN_FIELD2_LEN);
    m.fields.nAmount = (int)amt;
    /* Void with PIN 1, without 3; a refund always sends 1. */
    m.fields.nAccount = bVoid ? Txn_AccountType(bNoPin) : TXN_ACCOUNT_PIN;
    Txn_HexField(m.fields.szField37Hex, (int)sizeof(m.fields.szField37Hex), szReference,
                 TXN_F37_LEN);
    Txn_HexField(m.fields.szPinHex, (int)sizeof(m.fields.szPinHex), pPinBlock,
                 TXN_PIN_BLOCK_LEN);

    m.nTxnType = pKind->nTxnType;
    m.amt = amt;
    m.bNoPin = bNoPin;
    m.pszOrig = bVoid ? pVoid->szTrace : pszRef;
    /* The record is still all '#' for a doubtful fill: the fields as they
       are; the card number follows field 2's "10". */
    m.pCardNo = szField2 + VR_FIELD2_PREFIX_LEN;
    m.pBill = pBill;
    nRet = Txn_MoneyStep(pCall, &m);
    if (m.nOutcome == TXN_DECLINED) {
        memcpy(pszResp, m.ex.sAnswer, TXN_RESP_LEN);
        memcpy(pBill->sResponse, m.ex.sAnswer, TXN_RESP_LEN);
    }

done:
    Ledro_Wipe(&m, sizeof(m));
    Ledro_Wipe(szField2, sizeof(szField2));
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

/* The kind of cancel src names: 6 characters a void, 12 a refund (while
   refunds by reference number are on; else "40" into dest and 3).  Returns
   0, or the result that ends the operation. */
static int KindOfSource(const LedroCall* pCall, const char* src, char* dest,
                        const VrKind** ppKind)
{
    /* Only as many characters are looked at as tell 6, 12 and others apart. */
    size_t nSrcLen = strnlen(src, VR_SRC_PROBE);
    if (nSrcLen == VR_TRACE_LEN) {
        *ppKind = &kVoid;
        return ERROR_NONE;
    }
    if (nSrcLen != VR_REFERENCE_LEN)
        return ERROR_PARAM_ERROR;
    if (pCall->nGRTuihuo == 0) {
        memcpy(dest, kRefundRefused, sizeof(kRefundRefused));
        return ERROR_TXN_ERROR;
    }
    *ppKind = &kRefund;
    return ERROR_NONE;
}

int Txn_6105Unlocked(LedroCall* pCall, long amt, char* src, char* dest, int bNoPin)
{
    char szResp[VR_RESP_SIZE];
    char szBatID[TXN_SEQ_SIZE];
    char szAmount[TXN_AMOUNT_TEXT_SIZE];
    const VrKind* pKind = NULL;
    VrVoid stVoid;
    TxnCard card;
    Txn_Bill_def bill;
    int nRet;

    TXN_LOG(pCall, "Txn_6105 start!");
    memset(szResp, 0, sizeof(szResp));
    memset(szBatID, 0, sizeof(szBatID));
    memset(szAmount, 0, sizeof(szAmount));
    Txn_BillClear(&bill);

    /* An amount is refused before any device call: 0 or less, or more than
       the 8-character amount text the card read shows. */
    if (src == NULL)
        nRet = ERROR_PARAM_ERROR;
    else if (Txn_AmountText(amt, szAmount) != 0)
        nRet = ERROR_TXN_ERROR;
    else if (GetBatIDUnlocked((unsigned char*)szBatID) != 0)
        nRet = ERROR_PINPAND_ERROR;
    else if ((nRet = KindOfSource(pCall, src, dest, &pKind)) == ERROR_NONE &&
             (nRet = Txn_ReadCard(pCall, &card, szAmount, bNoPin)) == ERROR_NONE) {
        /* The purchase's trace number, and the batch number read,
           right-aligned in its 6 places. */
        Txn_FixedText(stVoid.szTrace, (int)sizeof(stVoid.szTrace), src, VR_TRACE_LEN);
        Txn_FixedText(stVoid.szBatch, (int)sizeof(stVoid.szBatch), szBatID, VR_BATCH_LEN);
        nRet = CancelStep(pCall, pKind, amt, pKind == &kVoid ? &stVoid : NULL,
                          pKind == &kVoid ? NULL : src, &bill, card.szField2, card.szPin,
                          szResp, bNoPin);
        if (nRet == ERROR_NONE) {
            Txn_BillCopyOut(&bill, card.szCardFace, dest);
            Txn_NoteRef(pCall, bill.sTxnSeqNo);
        } else if (nRet == ERROR_DOUBT_TXN) {
            Parser_CrashTxn(&bill, dest);
        } else {
            memcpy(dest, szResp, TXN_RESP_LEN);
        }
    }

    Ledro_Wipe(&card, sizeof(card));
    Ledro_Wipe(&bill, sizeof(bill));
    return nRet;
}

int Txn_6105(long amt, char* src, char* dest, int bNoPin)
{
    LEDRO_LOCKED_OP(Txn_6105Unlocked, amt, src, dest, bNoPin);
}
