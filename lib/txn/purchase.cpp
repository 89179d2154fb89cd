/*
 * purchase - one card purchase; when its answer is lost, one reversal for
 * the same trace number at once.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include <stdio.h>
#include <string.h>

#include "txn/devinfo.h"
#include "txn/recovery.h"
#include "txn/txn_bill.h"

int Txn_1105Unlocked(LedroCall* pCall, long amt, char* dest, int bNoPin)
{
    TxnIdentity id;
    TxnFields fields;
    char szAmount[TXN_AMOUNT_TEXT_SIZE];
    TxnCard card;
    TxnExchange ex;
    Txn_Bill_def bill;

    LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_1105 start!");

    memset(szAmount, 0, sizeof(szAmount));

    /* Refused before any device call: 0 or less, or more than the 8-character
       amount text the card read shows. */
    if (Txn_AmountText(amt, szAmount) != 0)
        return ERROR_TXN_ERROR;

    int nRet = Txn_ReadIdentity(pCall, &id, 1);
    if (nRet != ERROR_NONE)
        return nRet;
    Txn_FieldsInit(&fields, &id);
    fields.nAmount = (int)amt;
    snprintf(fields.szField60, sizeof(fields.szField60), "001111%6s0020", id.szBatch);

    nRet = Txn_ReadCard(&card, szAmount, bNoPin);
    if (nRet != ERROR_NONE)
        return nRet;
    Txn_FixedText(fields.szField2, (int)sizeof(fields.szField2), card.szField2,
                  TXN_FIELD2_LEN);
    fields.nAccount = Txn_AccountType(bNoPin);
    memcpy(fields.szPinHex, card.szPinHex, sizeof(fields.szPinHex));

    /* With the journal on, the reversal is written down before the request
       leaves; a journal that cannot hold it stops the purchase here. */
    unsigned int nEntry = 0;
    nRet = Recovery_WriteAhead(pCall, &nEntry, TXN_TYPE_PURCHASE, TXN_REQ_PURCHASE_REVERSAL,
                               &id, &fields, amt, NULL);
    if (nRet != ERROR_NONE) {
        Ledro_Wipe(&card, sizeof(card));
        Ledro_Wipe(&fields, sizeof(fields));
        return nRet;
    }

    /* Only an entered PIN block is a secret to mask in the logged dump. */
    Txn_Exchange(pCall, &ex, TXN_REQ_PURCHASE, bNoPin == 1 ? NULL : fields.szPinHex, &fields);
    Ledro_Wipe(card.szPin, sizeof(card.szPin));
    Ledro_Wipe(card.szPinHex, sizeof(card.szPinHex));
    Ledro_Wipe(fields.szPinHex, sizeof(fields.szPinHex));
    Txn_BillClear(&bill);
    TxnOutcome nOutcome = Txn_MoneyOutcome(&ex, &bill, TXN_TYPE_PURCHASE);

    if (nOutcome == TXN_NOT_SENT) {
        nRet = Txn_OutcomeResult(nOutcome);
        Recovery_End(pCall, nEntry, "not-sent");
    } else if (nOutcome == TXN_DECLINED) {
        /* A readable refusal: nothing was charged. */
        memcpy(dest, ex.sAnswer, TXN_RESP_LEN);
        nRet = ERROR_TXN_ERROR;
        Recovery_End(pCall, nEntry, "declined");
    } else if (nOutcome == TXN_APPROVED) {
        Txn_BillCopyOut(&bill, card.szCardFace, dest);
        Txn_NoteRef(pCall, bill.sTxnSeqNo);
        nRet = ERROR_NONE;
        Recovery_End(pCall, nEntry, "approved");
    } else {
        /* The outcome is unknown: reverse it once, same trace. */
        Txn_Exchange(pCall, &ex, TXN_REQ_PURCHASE_REVERSAL, NULL, &fields);
        nRet = Txn_ReversalOutcome(&ex);
        if (nRet == ERROR_TXN_FRRESH)
            Recovery_End(pCall, nEntry, "reversed");
        else
            Recovery_Keep(pCall, nEntry, &ex);
        if (nRet == ERROR_DOUBT_TXN) {
            /* The doubtful-transaction text of the void and refund, but
               with shorter texts blank-padded and a terminator after it. */
            Txn_BillClear(&bill);
            Txn_DoubtfulFill(pCall, &bill, TXN_DOUBT_BLANK_PADDED, TXN_NAME_PURCHASE, amt,
                             card.szCardNo, id.szPosID, id.szSeq);
            Parser_CrashTxn(&bill, dest);
            dest[TXN_CRASH_TEXT_LEN] = '\0';
        } else { /* the reversal's whole answer, at most the answer capacity */
            memcpy(dest, ex.sAnswer, (size_t)ex.nAnswerLen);
        }
    }
    Ledro_Wipe(&ex, sizeof(ex));
    return nRet;
}

int Txn_1105(long amt, char* dest, int bNoPin)
{
    LEDRO_LOCKED_OP(Txn_1105Unlocked, amt, dest, bNoPin);
}
