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
    TxnCard card;
    TxnExchange ex;

    LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_1025 start!");

    int nRet = Txn_ReadIdentity(pCall, &id, 1);
    if (nRet != ERROR_NONE)
        return nRet;

    Txn_FieldsInit(&fields, &id);
    /* The batch number is exactly 6 characters (digit test of the record). */
    snprintf(fields.szField60, sizeof(fields.szField60), "001111%s0000", id.szBatch);

    nRet = Txn_ReadCard(&card, "", bNoPin);
    if (nRet != ERROR_NONE) {
        Ledro_Wipe(&card, sizeof(card));
        return nRet;
    }
    Txn_FixedText(fields.szField2, (int)sizeof(fields.szField2), card.szField2,
                  TXN_FIELD2_LEN);
    fields.nAccount = Txn_AccountType(bNoPin);
    memcpy(fields.szPinHex, card.szPinHex, sizeof(fields.szPinHex));

    Txn_Exchange(pCall, &ex, TXN_REQ_BALANCE, bNoPin == 1 ? NULL : fields.szPinHex, &fields);
    Ledro_Wipe(&card, sizeof(card));
    Ledro_Wipe(&fields, sizeof(fields));

    TxnOutcome nOutcome = Txn_Outcome(&ex, TXN_OUTCOME_PLAIN);
    if (nOutcome != TXN_ANSWERED)
        return Txn_OutcomeResult(nOutcome);

    if (!Txn_Approved(&ex)) {
        memcpy(dest, ex.sAnswer, TXN_RESP_LEN);
        char szCode[BAL_CODE_LOG_SIZE];
        Ledro_EscapeText(szCode, (int)sizeof(szCode), (const char*)ex.sAnswer, TXN_RESP_LEN);
        LEDRO_LOG(LEDRO_UNIT_TXN, "TXN Error respMsg[%s]", szCode);
        return ERROR_TXN_ERROR;
    }

    /* A zero byte inside the answer ends its text early. */
    memset(sReturnAmt, 0, sizeof(sReturnAmt));
    memset(sReturnCard, 0, sizeof(sReturnCard));
    memcpy(sReturnAmt, ex.sAnswer + BAL_AMT_OFFSET, BAL_AMT_LEN);
    memcpy(sReturnCard, ex.sAnswer + BAL_CARD_OFFSET, BAL_CARD_LEN);

    memset(szResult, 0, sizeof(szResult));
    snprintf(szResult, sizeof(szResult), "00#%12s#%9s", sReturnAmt, sReturnCard);
    memcpy(dest, szResult, BAL_RESULT_LEN);

    LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_1025 end!");
    return ERROR_NONE;
}

int Txn_1025(char* dest, int bNoPin)
{
    LEDRO_LOCKED_OP(Txn_1025Unlocked, dest, bNoPin);
}
