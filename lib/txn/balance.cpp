/*
 * balance - operations 1025 and 71025: the balance of the card in the
 * reader.  The answer is read at fixed positions: response code, a
 * 12-character amount text and a 9-character card text.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include <stdio.h>
#include <string.h>

#include "txn/devinfo.h"

/* Answer positions. */
#define BAL_AMT_OFFSET 2
#define BAL_AMT_LEN 12
#define BAL_CARD_OFFSET 14
#define BAL_CARD_LEN 9
/* Result text "00#%12s#%9s": 25 characters in a 50-byte buffer. */
#define BAL_RESULT_SIZE 50
#define BAL_RESULT_LEN 25
/* The refusal's code in its log line, each byte escaped at most as "\xNN". */
#define BAL_CODE_LOG_SIZE (4 * TXN_RESP_LEN + 1)

int Txn_1025Unlocked(LedroCall* pCall, char* dest, int bNoPin)
{
    TxnIdentity id;
    TxnFields fields;
    char sReturnAmt[BAL_AMT_LEN + 1];
    char sReturnCard[BAL_CARD_LEN + 1];
    char szResult[BAL_RESULT_SIZE];
    char szCode[BAL_CODE_LOG_SIZE];
    TxnCard card;
    TxnExchange ex;
    TxnOutcome nOutcome;
    int nRet;

    TXN_LOG(pCall, "Txn_1025 start!");

    if ((nRet = Txn_ReadIdentity(pCall, &id, 1)) != ERROR_NONE ||
        (nRet = Txn_ReadCard(pCall, &card, "", bNoPin)) != ERROR_NONE)
        goto done;

    Txn_FieldsInit(&fields, &id);
    /* The batch number is exactly 6 characters (digit test of the record). */
    snprintf(fields.szField60, sizeof(fields.szField60), "001111%s0000", id.szBatch);
    Txn_FixedText(fields.szField2, (int)sizeof(fields.szField2), card.szField2,
                  TXN_FIELD2_LEN);
    fields.nAccount = Txn_AccountType(bNoPin);
    memcpy(fields.szPinHex, card.szPinHex, sizeof(fields.szPinHex));

    Txn_Exchange(pCall, &ex, TXN_REQ_BALANCE, bNoPin == 1 ? NULL : fields.szPinHex, &fields);
    nOutcome = Txn_Outcome(&ex, TXN_OUTCOME_PLAIN);
    if (nOutcome != TXN_ANSWERED) {
        nRet = Txn_OutcomeResult(nOutcome);
    } else if (!Txn_Approved(&ex)) {
        memcpy(dest, ex.sAnswer, TXN_RESP_LEN);
        Ledro_EscapeText(szCode, (int)sizeof(szCode), (const char*)ex.sAnswer, TXN_RESP_LEN);
        TXN_LOG(pCall, "TXN Error respMsg[%s]", szCode);
        nRet = ERROR_TXN_ERROR;
    } else {
        /* A zero byte inside the answer ends its text early. */
        memset(sReturnAmt, 0, sizeof(sReturnAmt));
        memset(sReturnCard, 0, sizeof(sReturnCard));
        memcpy(sReturnAmt, ex.sAnswer + BAL_AMT_OFFSET, BAL_AMT_LEN);
        memcpy(sReturnCard, ex.sAnswer + BAL_CARD_OFFSET, BAL_CARD_LEN);

        memset(szResult, 0, sizeof(szResult));
        snprintf(szResult, sizeof(szResult), "00#%12s#%9s", sReturnAmt, sReturnCard);
        memcpy(dest, szResult, BAL_RESULT_LEN);
        TXN_LOG(pCall, "Txn_1025 end!");
    }

done:
    /* The card, its PIN block and the request leave no copy on the stack. */
    Ledro_Wipe(&card, sizeof(card));
    Ledro_Wipe(&fields, sizeof(fields));
    Ledro_Wipe(&ex, sizeof(ex));
    return nRet;
}

int Txn_1025(char* dest, int bNoPin)
{
    LEDRO_LOCKED_OP(Txn_1025Unlocked, dest, bNoPin);
}
