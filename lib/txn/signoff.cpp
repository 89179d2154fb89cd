/*
 * signoff - operation 6225: sign the terminal off at the card host.  Only
 * the trace number changes on the terminal side.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include <string.h>

#include "txn/devinfo.h"

int Txn_6225Unlocked(LedroCall* pCall, char* dest)
{
    TxnIdentity id;
    TxnFields fields;
    TxnExchange ex;
    TxnOutcome nOutcome;
    int nRet;

    TXN_LOG(pCall, "Txn_6225 start!");

    if ((nRet = Txn_ReadIdentity(pCall, &id, 0)) != ERROR_NONE)
        goto done;

    Txn_FieldsInit(&fields, &id);
    Txn_Exchange(pCall, &ex, TXN_REQ_SIGN_OFF, NULL, &fields);
    nOutcome = Txn_Outcome(&ex, TXN_OUTCOME_PLAIN);
    if (nOutcome != TXN_ANSWERED) {
        nRet = Txn_OutcomeResult(nOutcome);
    } else {
        /* The code only, no terminator: the caller's other bytes stay. */
        memcpy(dest, ex.sAnswer, TXN_RESP_LEN);
        nRet = Txn_Approved(&ex) ? ERROR_NONE : ERROR_TXN_ERROR;
    }

done:
    Ledro_Wipe(&fields, sizeof(fields));
    Ledro_Wipe(&ex, sizeof(ex));
    return nRet;
}

int Txn_6225(char* dest)
{
    LEDRO_LOCKED_OP(Txn_6225Unlocked, dest);
}
