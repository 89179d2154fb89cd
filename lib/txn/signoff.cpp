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

    LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_6225 start!");

    int nRet = Txn_ReadIdentity(pCall, &id, 0);
    if (nRet != ERROR_NONE)
        return nRet;

    Txn_FieldsInit(&fields, &id);
    Txn_Exchange(pCall, &ex, TXN_REQ_SIGN_OFF, NULL, &fields);
    TxnOutcome nOutcome = Txn_Outcome(&ex, TXN_OUTCOME_PLAIN);
    if (nOutcome != TXN_ANSWERED)
        return Txn_OutcomeResult(nOutcome);

    /* The code only, no terminator: the caller's other bytes stay. */
    memcpy(dest, ex.sAnswer, TXN_RESP_LEN);
    return Txn_Approved(&ex) ? ERROR_NONE : ERROR_TXN_ERROR;
}

int Txn_6225(char* dest)
{
    LEDRO_LOCKED_OP(Txn_6225Unlocked, dest);
}
