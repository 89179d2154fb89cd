/*
 * replay - what a call that talks to the host does first while the journal
 * is on: it finishes the entries a dead register left for this terminal,
 * each once, by running the interrupted sign-in, sending the reversals
 * again and settling the interrupted batch (see journal.h).
 */
#include <string.h>

#include "txn/devinfo.h"
#include "txn/journal.h"

/* The totals a settlement sent again takes: they are checked, not sent. */
static const char kZeroTotals[] = "00000000000000000000000000000000";
/* Room for the answer of an operation run again. */
#define RECOVERY_DEST_SIZE 512

static JournalView gstReplayView;

/* The reversal of entry *e sent again.  Returns 1 when the host answered
   nothing (the rest waits for the next call). */
static int ReplayReversal(LedroCall* pCall, const JournalEntry* e)
{
    TxnFields fields;
    TxnExchange ex;
    const JournalFields* f = &e->stFields;

    memset(&fields, 0, sizeof(fields));
    memcpy(fields.szField2, f->szField2, sizeof(fields.szField2));
    fields.nAmount = f->nAmount;
    memcpy(fields.szTrace, f->szTrace, sizeof(fields.szTrace));
    fields.nAccount = f->nAccount;
    memcpy(fields.szPosIDHex, f->szPosIDHex, sizeof(fields.szPosIDHex));
    memcpy(fields.szMchntHex, f->szMchntHex, sizeof(fields.szMchntHex));
    memcpy(fields.szField60, f->szField60, sizeof(fields.szField60));
    memcpy(fields.szField61, f->szField61, sizeof(fields.szField61));

    LEDRO_LOG(LEDRO_UNIT_TXN, "Journal entry %u: reversal of Txn_%ld trace=%s sent again",
              e->nId, e->lOp, e->szTrace);
    Txn_Exchange(pCall, &ex, (TxnRequestId)e->nRequest, NULL, &fields);
    Recovery_NoteReplayed();
    int bNoAnswer = Txn_Outcome(&ex, TXN_OUTCOME_REVERSES) != TXN_ANSWERED;
    /* 00 undone now, 22 undone before, 25 never booked: nothing stands. */
    if (!bNoAnswer && Txn_ReadableCode(&ex) &&
        (memcmp(ex.sAnswer, "00", TXN_RESP_LEN) == 0 ||
         memcmp(ex.sAnswer, "22", TXN_RESP_LEN) == 0 ||
         memcmp(ex.sAnswer, "25", TXN_RESP_LEN) == 0)) {
        char szHow[TXN_RESP_LEN + 1];
        memcpy(szHow, ex.sAnswer, TXN_RESP_LEN);
        szHow[TXN_RESP_LEN] = '\0';
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal entry %u ended: the host answered %s", e->nId,
                  szHow);
        Recovery_EndNow(pCall, e->nId,
                        szHow[0] == '0' ? "00" : (szHow[1] == '2' ? "22" : "25"));
    } else {
        Recovery_Keep(pCall, e->nId, &ex);
    }
    Ledro_Wipe(&ex, sizeof(ex));
    Ledro_Wipe(&fields, sizeof(fields));
    return bNoAnswer;
}

/* 1 when a result says the host was not reached or did not answer. */
static int HostUnreachable(int nRet)
{
    return nRet == ERROR_NETWORK_ERROR || nRet == ERROR_REPS_REVERROR;
}

/* The sign-in entries of szTerm, run again unless the call is a sign-in
   itself.  Returns 1 when the host did not answer. */
static int ReplaySignIns(LedroCall* pCall, long loprType, const char* szTerm)
{
    char sDest[RECOVERY_DEST_SIZE];

    for (int i = 0; i < gstReplayView.nEntries; i++) {
        const JournalEntry* e = &gstReplayView.aEntries[i];
        if (e->nKind != JOURNAL_SIGN_IN || strcmp(e->szTerm, szTerm) != 0 ||
            loprType == LEDRO_OP_SIGN_IN)
            continue;
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal entry %u: interrupted sign-in run again", e->nId);
        Recovery_NoteReplayed();
        memset(sDest, 0, sizeof(sDest));
        int nRet = Txn_6215Unlocked(pCall, sDest);
        Ledro_Wipe(sDest, sizeof(sDest));
        return HostUnreachable(nRet);
    }
    return 0;
}

static int ReplaySettlements(LedroCall* pCall, long loprType, const char* szTerm)
{
    char sDest[RECOVERY_DEST_SIZE];
    char szNowTerm[TXN_POSID_SIZE];
    char szNowBatch[TXN_SEQ_SIZE];
    char szTotals[sizeof(kZeroTotals)];

    for (int i = 0; i < gstReplayView.nEntries; i++) {
        const JournalEntry* e = &gstReplayView.aEntries[i];
        if (e->nKind != JOURNAL_SETTLE || strcmp(e->szTerm, szTerm) != 0)
            continue;
        if (Txn_PeekIdentity(szNowTerm, szNowBatch) != 0)
            return 0;
        if (strcmp(szNowBatch, e->szBatch) != 0) {
            /* The device went on to the next batch before the register
               died: the settlement had its answer.  The profile's batch
               counter follows the device. */
            LEDRO_LOG(LEDRO_UNIT_TXN, "Journal entry %u ended: batch %s is closed", e->nId,
                      e->szBatch);
            SetBatSeqUnlocked(Ledro_Decimal(szNowBatch, TXN_SEQ_SIZE - 1));
            Recovery_EndNow(pCall, e->nId, "closed");
            continue;
        }
        /* A settlement call settles the same batch itself. */
        if (loprType == LEDRO_OP_SETTLE)
            continue;
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal entry %u: settlement of batch %s sent again",
                  e->nId, e->szBatch);
        Recovery_NoteReplayed();
        memcpy(szTotals, kZeroTotals, sizeof(kZeroTotals));
        memset(sDest, 0, sizeof(sDest));
        if (HostUnreachable(Txn_6231Unlocked(pCall, szTotals, sDest)))
            return 1;
    }
    return 0;
}

void Recovery_Replay(const LedroCall* pCall, long loprType)
{
    char szTerm[TXN_POSID_SIZE];
    char szBatch[TXN_SEQ_SIZE];

    if (!Journal_On(pCall->szJournal) || !Journal_HasRecords(pCall->szJournal))
        return;
    if (Journal_Read(pCall->szJournal, &gstReplayView) != JOURNAL_OK ||
        gstReplayView.nEntries == 0)
        return;
    Recovery_NotePending(gstReplayView.nEntries);
    if (Txn_PeekIdentity(szTerm, szBatch) != 0) {
        LEDRO_LOG(LEDRO_UNIT_TXN,
                  "Journal: the device record cannot be read, nothing replayed");
        return;
    }

    /* The replays run with the call's settings and an outcome of their own:
       the call's outcome line shows only its own request. */
    LedroCall stReplay = *pCall;
    memset(&stReplay.stOutcome, 0, sizeof(stReplay.stOutcome));
    Recovery_SetReplaying(1);
    int bStop = ReplaySignIns(&stReplay, loprType, szTerm);
    if (!bStop) {
        /* The sign-in may have changed the journal: read it again. */
        Journal_Read(pCall->szJournal, &gstReplayView);
        for (int i = 0; !bStop && i < gstReplayView.nEntries; i++) {
            const JournalEntry* e = &gstReplayView.aEntries[i];
            if (e->nKind == JOURNAL_REVERSAL && strcmp(e->szTerm, szTerm) == 0)
                bStop = ReplayReversal(&stReplay, e);
        }
    }
    if (!bStop) {
        Journal_Read(pCall->szJournal, &gstReplayView);
        ReplaySettlements(&stReplay, loprType, szTerm);
    }
    Recovery_SetReplaying(0);
    Ledro_Wipe(&gstReplayView, sizeof(gstReplayView));
}
