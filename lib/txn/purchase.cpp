/*
 * purchase - one card purchase; when its answer is lost, one reversal for
 * the same trace number at once (the money step, money.cpp).
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include <stdio.h>
#include <string.h>

#include "txn/devinfo.h"
#include "txn/money.h"

int Txn_1105Unlocked(LedroCall* pCall, long amt, char* dest, int bNoPin)
{
    TxnMoney m;
    char szAmount[TXN_AMOUNT_TEXT_SIZE];
    TxnCard card;
    Txn_Bill_def bill;
    int nRet;

    TXN_LOG(pCall, "Txn_1105 start!");

    memset(szAmount, 0, sizeof(szAmount));

    /* Refused before any device call: 0 or less, or more than the 8-character
       amount text the card read shows. */
    if (Txn_AmountText(amt, szAmount) != 0) {
        nRet = ERROR_TXN_ERROR;
        goto done;
    }
    if ((nRet = Txn_ReadIdentity(pCall, &m.id, 1)) != ERROR_NONE ||
        (nRet = Txn_ReadCard(pCall, &card, szAmount, bNoPin)) != ERROR_NONE)
        goto done;

    m.nTxnType = TXN_TYPE_PURCHASE;
    m.amt = amt;
    m.bNoPin = bNoPin;
    m.pszOrig = NULL;
    m.pCardNo = card.szCardNo;
    Txn_FieldsInit(&m.fields, &m.id);
    m.fields.nAmount = (int)amt;
    snprintf(m.fields.szField60, sizeof(m.fields.szField60), "001111%6s0020", m.id.szBatch);
    Txn_FixedText(m.fields.szField2, (int)sizeof(m.fields.szField2), card.szField2,
                  TXN_FIELD2_LEN);
    m.fields.nAccount = Txn_AccountType(bNoPin);
    memcpy(m.fields.szPinHex, card.szPinHex, sizeof(m.fields.szPinHex));
    Txn_BillClear(&bill);
    m.pBill = &bill;

    nRet = Txn_MoneyStep(pCall, &m);
    if (m.nOutcome == TXN_DECLINED) {
        memcpy(dest, m.ex.sAnswer, TXN_RESP_LEN);
    } else if (m.nOutcome == TXN_APPROVED) {
        Txn_BillCopyOut(&bill, card.szCardFace, dest);
    } else if (nRet == ERROR_DOUBT_TXN) {
        /* The doubtful-transaction text of the void and refund, but with
           shorter texts blank-padded and a terminator after it. */
        Parser_CrashTxn(&bill, dest);
        dest[TXN_CRASH_TEXT_LEN] = '\0';
    } else if (nRet == ERROR_TXN_FRRESH) {
        /* the reversal's whole answer, at most the answer capacity */
        memcpy(dest, m.ex.sAnswer, (size_t)m.ex.nAnswerLen);
    }

done:
    Ledro_Wipe(&card, sizeof(card));
    Ledro_Wipe(&m, sizeof(m));
    Ledro_Wipe(&bill, sizeof(bill));
    return nRet;
}

int Txn_1105(long amt, char* dest, int bNoPin)
{
    LEDRO_LOCKED_OP(Txn_1105Unlocked, amt, dest, bNoPin);
}
