/*
 * settle - operation 6231: close the current batch with the host.  The
 * totals handed over in src are checked, not sent; once an answer of at
 * least two characters has arrived the device starts the next batch with
 * trace number 000001, whatever the response code.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include <stdio.h>
#include <string.h>

#include "txn/devinfo.h"
#include "txn/recovery_calls.h"

/* src: four decimal numbers without separators, 32 characters. */
#define SETTLE_SRC_LEN 32
#define SETTLE_AMT_LEN 12
#define SETTLE_COUNT_LEN 4
#define SETTLE_AMT1_OFFSET 0
#define SETTLE_COUNT1_OFFSET 12
#define SETTLE_AMT2_OFFSET 16
#define SETTLE_COUNT2_OFFSET 28
/* Result text: six pieces of the answer joined by '#', 43 characters:
   response code, amount 1, count 1, amount 2, count 2 and batch number. */
#define SETTLE_ANS_AMT_LEN 12
#define SETTLE_ANS_COUNT_LEN 3
#define SETTLE_ANS_BATCH_LEN 6
#define SETTLE_ANS_AMT1 TXN_RESP_LEN
#define SETTLE_ANS_COUNT1 (SETTLE_ANS_AMT1 + SETTLE_ANS_AMT_LEN)
#define SETTLE_ANS_AMT2 (SETTLE_ANS_COUNT1 + SETTLE_ANS_COUNT_LEN)
#define SETTLE_ANS_COUNT2 (SETTLE_ANS_AMT2 + SETTLE_ANS_AMT_LEN)
#define SETTLE_ANS_BATCH (SETTLE_ANS_COUNT2 + SETTLE_ANS_COUNT_LEN)

static const char kCurrency[] = "156";
static const char kField63[] = "0003003";
static const char kFirstSeq[] = "000001";

/* Answer pieces copied into the result text: answer offset, length. */
static const TxnPiece kResultPieces[] = {
    { 0, TXN_RESP_LEN },
    { SETTLE_ANS_AMT1, SETTLE_ANS_AMT_LEN },
    { SETTLE_ANS_COUNT1, SETTLE_ANS_COUNT_LEN },
    { SETTLE_ANS_AMT2, SETTLE_ANS_AMT_LEN },
    { SETTLE_ANS_COUNT2, SETTLE_ANS_COUNT_LEN },
    { SETTLE_ANS_BATCH, SETTLE_ANS_BATCH_LEN },
};
static_assert(SETTLE_ANS_BATCH == 32, "settlement answer layout");

/* 0 when none of the four totals in src is negative. */
static int CheckTotals(const char* src)
{
    long lAmt1 = Ledro_Decimal(src + SETTLE_AMT1_OFFSET, SETTLE_AMT_LEN);
    int nAmtCount1 = (int)Ledro_Decimal(src + SETTLE_COUNT1_OFFSET, SETTLE_COUNT_LEN);
    long lAmt2 = Ledro_Decimal(src + SETTLE_AMT2_OFFSET, SETTLE_AMT_LEN);
    int nAmtCount2 = (int)Ledro_Decimal(src + SETTLE_COUNT2_OFFSET, SETTLE_COUNT_LEN);

    return (lAmt1 < 0 || nAmtCount1 < 0 || lAmt2 < 0 || nAmtCount2 < 0) ? 1 : 0;
}

/* The settlement request's fields for batch szBatch. */
static void SettleFields(const TxnIdentity* pId, const char* szBatch, TxnFields* pFields)
{
    Txn_FieldsInit(pFields, pId);
    /* The batch number is exactly 6 characters (digit test of the record). */
    snprintf(pFields->szField60, sizeof(pFields->szField60), "001100%s2010", szBatch);
    /* Field 48 always carries zero totals. */
    snprintf(pFields->szField48, sizeof(pFields->szField48), "0031%012ld%03d%012ld%03d00", 0L,
             0, 0L, 0);
    Txn_HexField(pFields->szField49, (int)sizeof(pFields->szField49), kCurrency,
                 (int)sizeof(kCurrency) - 1);
    memcpy(pFields->szField63, kField63, sizeof(kField63));
}

int Txn_SettleAgain(LedroCall* pCall, const char* szBatch, TxnExchange* pEx)
{
    TxnIdentity id;
    TxnFields fields;
    char szNextBatch[TXN_SEQ_SIZE];
    char szFirstSeq[TXN_SEQ_SIZE];
    int bRead = 0;

    memset(pEx, 0, sizeof(*pEx));
    pEx->nSockRet = 1;
    if (Txn_ReadIdentity(pCall, &id, 0) == ERROR_NONE) {
        SettleFields(&id, szBatch, &fields);
        Txn_Exchange(pCall, pEx, TXN_REQ_SETTLEMENT, NULL, &fields);
        Ledro_Wipe(&fields, sizeof(fields));
        bRead = Txn_Outcome(pEx, TXN_OUTCOME_PLAIN) == TXN_ANSWERED && Txn_ReadableCode(pEx);
    }
    if (bRead && strcmp(id.szBatch, szBatch) == 0) {
        Txn_NextNumberText(Ledro_Decimal(szBatch, TXN_SEQ_SIZE - 1), szNextBatch);
        memcpy(szFirstSeq, kFirstSeq, sizeof(kFirstSeq));
        SetDevInfoUnlocked((BYTE*)id.szPosID, (BYTE*)szFirstSeq, (BYTE*)szNextBatch);
    }
    return bRead;
}

int Txn_6231Unlocked(LedroCall* pCall, char* src, char* dest)
{
    TxnIdentity id;
    TxnFields fields;
    char szNextBatch[TXN_SEQ_SIZE];
    char szFirstSeq[TXN_SEQ_SIZE];
    TxnExchange ex;
    TxnOutcome nOutcome;
    unsigned int nEntry;
    long lBatch;
    int nRet;

    TXN_LOG(pCall, "Txn_6231 start!");

    /* The totals must be there before anything is consumed. */
    if (src == NULL || strnlen(src, SETTLE_SRC_LEN) < SETTLE_SRC_LEN) {
        nRet = ERROR_PARAM_ERROR;
        goto done;
    }
    if ((nRet = Txn_ReadIdentity(pCall, &id, 0)) != ERROR_NONE)
        goto done;
    lBatch = Ledro_Decimal(id.szBatch, TXN_SEQ_SIZE - 1);
    if (CheckTotals(src) != 0) {
        nRet = ERROR_TXN_ERROR;
        goto done;
    }

    SettleFields(&id, id.szBatch, &fields);
    /* With the journal on, a settlement whose answer does not move the
       device on is sent again for the same batch at the next call. */
    nEntry = Recovery_Begin(pCall, RECOVERY_SETTLE, &id);
    Txn_Exchange(pCall, &ex, TXN_REQ_SETTLEMENT, NULL, &fields);
    nOutcome = Txn_Outcome(&ex, TXN_OUTCOME_ANY_LENGTH);
    if (nOutcome != TXN_ANSWERED) {
        if (nOutcome == TXN_NOT_SENT)
            Recovery_End(pCall, nEntry, "not-sent");
        else
            Recovery_Keep(pCall, nEntry, &ex);
        nRet = Txn_OutcomeResult(nOutcome);
    } else if (ex.nAnswerLen < TXN_RESP_LEN) {
        memcpy(dest, ex.sAnswer, TXN_RESP_LEN);
        TXN_LOG(pCall, "Error respMsgLen < 2");
        Recovery_Keep(pCall, nEntry, &ex);
        nRet = ERROR_TXN_ERROR;
    } else if (!Txn_ReadableCode(&ex)) {
        /* An unreadable code is a damaged answer, not a refusal: like a
           lost answer it changes nothing, and the register settles again. */
        Recovery_Keep(pCall, nEntry, &ex);
        nRet = ERROR_REPS_REVERROR;
    } else {
        /* Any readable answer, refusal included, starts the next batch.
           With the journal on, a refused batch stays an entry: it is sent
           again for the same batch number until the host closes it. */
        Txn_NextNumberText(lBatch, szNextBatch);
        memcpy(szFirstSeq, kFirstSeq, sizeof(kFirstSeq));
        SetDevInfoUnlocked((BYTE*)id.szPosID, (BYTE*)szFirstSeq, (BYTE*)szNextBatch);
        if (memcmp(ex.sAnswer, "00", TXN_RESP_LEN) == 0)
            Recovery_End(pCall, nEntry, "settled");
        else
            Recovery_Keep(pCall, nEntry, &ex);

        /* The pieces byte for byte, zero bytes included; no terminator. */
        Txn_JoinPieces(dest, ex.sAnswer, kResultPieces,
                       (int)(sizeof(kResultPieces) / sizeof(kResultPieces[0])));
        TXN_LOG(pCall, "Txn_6231 end!");
        nRet = ERROR_NONE;
    }

done:
    Ledro_Wipe(&fields, sizeof(fields));
    Ledro_Wipe(&ex, sizeof(ex));
    return nRet;
}

int Txn_6231(char* src, char* dest)
{
    LEDRO_LOCKED_OP(Txn_6231Unlocked, src, dest);
}
