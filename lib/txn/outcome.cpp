/*
 * outcome - how an answer ends an exchange, read in one place: whether an
 * answer came and is long enough, its response code, a reversal's result,
 * and for a purchase, void or refund whether the approval authenticates
 * (parsed by Parser_BillInfo) or the outcome is unknown and a reversal
 * follows.
 */
#include <string.h>

#include "txn/txn_bill.h"
#include "txn/txn_common.h"

TxnOutcome Txn_Outcome(const TxnExchange* pEx, int nOptions)
{
    int bReverses = (nOptions & TXN_OUTCOME_REVERSES) != 0;

    if (pEx->nSockRet != 0) {
        if (pEx->nErrClass == TXN_CLASS_NO_ANSWER)
            return bReverses ? TXN_UNKNOWN : TXN_NO_ANSWER;
        return TXN_NOT_SENT;
    }
    if ((nOptions & TXN_OUTCOME_ANY_LENGTH) == 0 && pEx->nAnswerLen < TXN_RESP_LEN) {
        LEDRO_LOG_TO(pEx->pszLogFile, LEDRO_UNIT_TXN, "Error respMsgLen < 2");
        /* Too short to hold a response code: for a money operation the
           outcome is unknown. */
        return bReverses ? TXN_UNKNOWN : TXN_TOO_SHORT;
    }
    return TXN_ANSWERED;
}

int Txn_OutcomeResult(TxnOutcome nOutcome)
{
    switch (nOutcome) {
    case TXN_NOT_SENT:
        return ERROR_NETWORK_ERROR;
    case TXN_NO_ANSWER:
        return ERROR_REPS_REVERROR;
    default:
        return ERROR_TXN_ERROR;
    }
}

int Txn_Approved(const TxnExchange* pEx)
{
    return memcmp(pEx->sAnswer, "00", TXN_RESP_LEN) == 0 ? 1 : 0;
}

/* A character a response code is made of: a digit or an upper-case letter. */
static int IsCodeChar(BYTE c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

int Txn_ReadableCode(const TxnExchange* pEx)
{
    const BYTE* pCode = pEx->sAnswer;

    if (IsCodeChar(pCode[0]) && IsCodeChar(pCode[1]))
        return 1;
    LEDRO_LOG_TO(pEx->pszLogFile, LEDRO_UNIT_TXN, "Error respCode[%02X%02X] unreadable",
                 pCode[0], pCode[1]);
    return 0;
}

int Txn_ReversalOutcome(const TxnExchange* pEx)
{
    if (Txn_Outcome(pEx, TXN_OUTCOME_REVERSES) == TXN_ANSWERED && Txn_Approved(pEx))
        return ERROR_TXN_FRRESH;
    return ERROR_DOUBT_TXN;
}

/* The line that says why a reversal follows, written before it is sent. */
#define OUTCOME_REVERSAL_LINE "Reversal follows: "

TxnOutcome Txn_MoneyOutcome(const TxnExchange* pEx, Txn_Bill_def* pBill, int nTxnType)
{
    Txn_Bill_def stParsed;

    TxnOutcome nOutcome = Txn_Outcome(pEx, TXN_OUTCOME_REVERSES);
    if (nOutcome == TXN_UNKNOWN && pEx->nSockRet != 0) {
        /* The exchange's own reason: cut, lost, the time-out. */
        const char* pszWhy = pEx->szSockReason;
        LEDRO_LOG_TO(pEx->pszLogFile, LEDRO_UNIT_TXN, OUTCOME_REVERSAL_LINE "%s",
                     pszWhy[0] != '\0' ? pszWhy : "no whole answer");
        return nOutcome;
    }
    if (nOutcome == TXN_UNKNOWN) {
        LEDRO_LOG_TO(pEx->pszLogFile, LEDRO_UNIT_TXN,
                     OUTCOME_REVERSAL_LINE "answer too short for a response code (%d bytes)",
                     pEx->nAnswerLen);
        return nOutcome;
    }
    if (nOutcome != TXN_ANSWERED)
        return nOutcome;
    if (!Txn_Approved(pEx)) {
        if (Txn_ReadableCode(pEx))
            return TXN_DECLINED;
        LEDRO_LOG_TO(pEx->pszLogFile, LEDRO_UNIT_TXN,
                     OUTCOME_REVERSAL_LINE "response code unreadable");
        return TXN_UNKNOWN;
    }
    /* Parsed into a copy: an approval that does not authenticate (bad MAC,
       too short to carry one) leaves the record as it was. */
    memcpy(&stParsed, pBill, sizeof(stParsed));
    if (Parser_BillInfoUnlocked((BYTE*)pEx->sAnswer, pEx->nAnswerLen, &stParsed, nTxnType) !=
        0) {
        if (pEx->nAnswerLen < TXN_BILL_MIN_MAC_LEN)
            LEDRO_LOG_TO(pEx->pszLogFile, LEDRO_UNIT_TXN,
                         OUTCOME_REVERSAL_LINE
                         "approved answer too short for its MAC (%d of %d bytes)",
                         pEx->nAnswerLen, TXN_BILL_MIN_MAC_LEN);
        else
            LEDRO_LOG_TO(pEx->pszLogFile, LEDRO_UNIT_TXN,
                         OUTCOME_REVERSAL_LINE "approved answer failed the MAC check");
        return TXN_UNKNOWN;
    }
    memcpy(pBill, &stParsed, sizeof(stParsed));
    return TXN_APPROVED;
}
