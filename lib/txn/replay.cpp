/*
 * replay - what a call that talks to the host does first while the journal
 * is on: it takes its terminal's lane and finishes what the lane holds,
 * each once: an interrupted sign-in, the reversal due, the settlement due
 * (see recovery.h).  Reversal first: while a reversal waits for the host,
 * no purchase, void, refund or settlement of this terminal is sent.
 */
#include <string.h>

#include "txn/devinfo.h"
#include "txn/recovery.h"

/* Room for the answer of an operation run again. */
#define RECOVERY_DEST_SIZE 512

/* 1 when the code of a readable answer is one of the texts in pszCodes. */
static int CodeIn(const TxnExchange* pEx, const char* pszCodes)
{
    for (const char* p = pszCodes; p[0] != '\0'; p += 2)
        if (memcmp(pEx->sAnswer, p, TXN_RESP_LEN) == 0)
            return 1;
    return 0;
}

/* The reversal of entry e sent again.  Returns 1 when the host answered
   nothing (what follows waits for the next call). */
static int ReplayReversal(LedroCall* pCall, JournalEntry e)
{
    TxnFields fields;
    TxnExchange ex;

    memset(&fields, 0, sizeof(fields));
    memcpy(fields.szField2, e.szField2, sizeof(fields.szField2));
    fields.nAmount = e.lAmount;
    memcpy(fields.szTrace, e.szTrace, sizeof(fields.szTrace));
    fields.nAccount = e.nAccount;
    memcpy(fields.szPosIDHex, e.szPosIDHex, sizeof(fields.szPosIDHex));
    memcpy(fields.szMchntHex, e.szMchntHex, sizeof(fields.szMchntHex));
    memcpy(fields.szField60, e.szField60, sizeof(fields.szField60));
    memcpy(fields.szField61, e.szField61, sizeof(fields.szField61));

    LEDRO_LOG(LEDRO_UNIT_TXN, "Journal: reversal of Txn_%d trace=%s sent again", e.lOp,
              e.szTrace);
    Txn_Exchange(pCall, &ex, (TxnRequestId)e.nRequest, NULL, &fields);
    Recovery_NoteReplayed();
    int bNoAnswer = Txn_Outcome(&ex, TXN_OUTCOME_REVERSES) != TXN_ANSWERED;
    JournalLane* pLane = Recovery_Lane();
    /* 00 undone now, 22 undone before, 25 never booked: nothing stands. */
    if (!bNoAnswer && Txn_ReadableCode(&ex) && CodeIn(&ex, "002225")) {
        static char szHow[] = "rev-00";
        memcpy(szHow + 4, ex.sAnswer, TXN_RESP_LEN);
        LEDRO_LOG(LEDRO_UNIT_TXN,
                  "Journal: the reversal of trace %s ended: the host answered %s", e.szTrace,
                  szHow + 4);
        Recovery_End(pCall, RECOVERY_MONEY, szHow);
    } else {
        Recovery_Keep(pCall, RECOVERY_MONEY, &ex);
        e = pLane->aSlot[JOURNAL_SLOT_MONEY];
        const JournalEntry* pParked = &pLane->aSlot[JOURNAL_SLOT_PARKED];
        if (e.nRefused >= JOURNAL_REFUSALS_FOR_PERSON &&
            (pParked->nState == JOURNAL_EMPTY || strcmp(pParked->szTrace, e.szTrace) == 0)) {
            /* The host keeps refusing it: a person settles it; it no longer
               holds the terminal's sales back. */
            if (Recovery_Store(pCall, JOURNAL_SLOT_PARKED, &e) == 0)
                Recovery_End(pCall, RECOVERY_MONEY, "parked");
            LEDRO_LOG(
                LEDRO_UNIT_TXN,
                "Journal: the reversal of Txn_%d trace=%s was refused %d times: it needs "
                "a person (ledro-pos pending)",
                e.lOp, e.szTrace, e.nRefused);
        }
    }
    Ledro_Wipe(&e, sizeof(e));
    Ledro_Wipe(&ex, sizeof(ex));
    Ledro_Wipe(&fields, sizeof(fields));
    return bNoAnswer;
}

/* The settlement marker: an interrupted or refused batch sent again. */
static void ReplaySettlement(LedroCall* pCall, long loprType, const JournalEntry* e)
{
    char szTerm[TXN_POSID_SIZE];
    char szNow[TXN_SEQ_SIZE];
    TxnExchange ex;

    if (Txn_PeekIdentity(szTerm, szNow) != 0)
        return;
    if (strcmp(szNow, e->szBatch) != 0 && e->nRefused == 0) {
        /* The device went on to the next batch before the register died:
           the settlement had its answer.  The profile follows the device. */
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal: settlement of batch %s ended: it is closed",
                  e->szBatch);
        SetBatSeqUnlocked(Ledro_Decimal(szNow, TXN_SEQ_SIZE - 1));
        Recovery_End(pCall, RECOVERY_MARKER, "closed");
        return;
    }
    /* A settlement call settles the device's batch itself. */
    if (loprType == LEDRO_OP_SETTLE && strcmp(szNow, e->szBatch) == 0)
        return;
    LEDRO_LOG(LEDRO_UNIT_TXN, "Journal: settlement of batch %s sent again", e->szBatch);
    Recovery_NoteReplayed();
    if (Txn_SettleAgain(pCall, e->szBatch, &ex) &&
        memcmp(ex.sAnswer, "00", TXN_RESP_LEN) == 0)
        Recovery_End(pCall, RECOVERY_MARKER, "settled");
    else
        Recovery_Keep(pCall, RECOVERY_MARKER, &ex);
    Ledro_Wipe(&ex, sizeof(ex));
}

int Recovery_Replay(LedroCall* pCall, long loprType)
{
    char szTerm[TXN_POSID_SIZE];
    char szBatch[TXN_SEQ_SIZE];
    char sDest[RECOVERY_DEST_SIZE];

    if (!Journal_On(pCall->szJournal))
        return ERROR_NONE;
    /* The terminal of this process's last call (the operation's own
       identity check follows), else the device's. */
    memcpy(szTerm, Recovery_LastTerminal(), sizeof(szTerm));
    if (szTerm[0] == '\0' && Txn_PeekIdentity(szTerm, szBatch) != 0) {
        LEDRO_LOG(LEDRO_UNIT_TXN,
                  "Journal: the device record cannot be read, nothing replayed");
        return ERROR_NONE;
    }
    /* A balance inquiry and a sign-off go on whatever the lane holds; the
       others wait for a lane another call holds, and send no money while a
       reversal waits. */
    const int bMoney = loprType != LEDRO_OP_BALANCE && loprType != LEDRO_OP_BALANCE_NOPIN &&
                       loprType != LEDRO_OP_SIGN_OFF && loprType != LEDRO_OP_SIGN_IN;
    const int bWait = bMoney || loprType == LEDRO_OP_SIGN_IN;
    int nTake = Recovery_Take(pCall, szTerm, bWait);
    if (nTake != 0 && bWait) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_%ld refused: %s, nothing was sent", loprType,
                  nTake > 0 ? "another call of this terminal is still running"
                            : "the journal cannot be used");
        return bMoney ? ERROR_NETWORK_ERROR : ERROR_NONE;
    }
    if (nTake != 0) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal: nothing replayed, the call goes on");
        return ERROR_NONE;
    }

    /* The replays run with the call's settings and an outcome of their own:
       the call's outcome line shows only its own request. */
    LedroCall stReplay = *pCall;
    memset(&stReplay.stOutcome, 0, sizeof(stReplay.stOutcome));
    const JournalLane* pLane = Recovery_Lane();
    int bStop = 0;
    Recovery_SetReplaying(1);
    const JournalEntry* m = &pLane->aSlot[JOURNAL_SLOT_MARKER];
    if (m->nState == JOURNAL_OPEN && m->nKind == JOURNAL_SIGN_IN &&
        loprType != LEDRO_OP_SIGN_IN) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal: interrupted sign-in run again");
        Recovery_NoteReplayed();
        memset(sDest, 0, sizeof(sDest));
        int nRet = Txn_6215Unlocked(&stReplay, sDest);
        Ledro_Wipe(sDest, sizeof(sDest));
        bStop = nRet == ERROR_NETWORK_ERROR || nRet == ERROR_REPS_REVERROR;
    }
    if (!bStop && pLane->aSlot[JOURNAL_SLOT_MONEY].nState == JOURNAL_OPEN)
        bStop = ReplayReversal(&stReplay, pLane->aSlot[JOURNAL_SLOT_MONEY]);
    if (!bStop && m->nState == JOURNAL_OPEN && m->nKind == JOURNAL_SETTLE)
        ReplaySettlement(&stReplay, loprType, m);
    Recovery_SetReplaying(0);

    const JournalEntry* pMoney = &pLane->aSlot[JOURNAL_SLOT_MONEY];
    if (bMoney && pMoney->nState == JOURNAL_OPEN) {
        LEDRO_LOG(
            LEDRO_UNIT_TXN,
            "Txn_%ld refused: a reversal waits for the host (Txn_%d trace=%s of terminal "
            "%s), nothing was sent",
            loprType, pMoney->lOp, pMoney->szTrace, szTerm);
        return ERROR_NETWORK_ERROR;
    }
    return ERROR_NONE;
}
