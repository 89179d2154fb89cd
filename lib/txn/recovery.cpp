/*
 * recovery - what the journal is for: an operation writes down what would
 * undo or finish it before its request leaves, and ends that entry once
 * the call has its result; the next call that talks to the host finishes
 * every entry a dead register left (see journal.h).
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "txn/devinfo.h"
#include "txn/journal.h"

/* The totals a settlement sent again takes: they are checked, not sent. */
static const char kZeroTotals[] = "00000000000000000000000000000000";
/* Room for the answer of an operation run again. */
#define RECOVERY_DEST_SIZE 512

/* What one call did with the journal. */
typedef struct RecoveryCall {
    int bInHandle;       /* inside Ledro_Handle: ends wait for its end */
    int bReplaying;      /* finishing an earlier call's entry: ends at once */
    unsigned int nEndId; /* the entry to end at the end of the call */
    const char* pszEndHow;
    int nPending;  /* entries open after the call's last change, -1 unknown */
    int nReplayed; /* entries sent again by this call */
} RecoveryCall;

static RecoveryCall gstCall = { 0, 0, 0, NULL, -1, 0 };
static JournalView gstReplayView;
static JournalView gstBeginView;

void Recovery_CallStart()
{
    memset(&gstCall, 0, sizeof(gstCall));
    gstCall.bInHandle = 1;
    gstCall.nPending = -1;
}

static void EndNow(unsigned int nId, const char* pszHow)
{
    int nOpen = 0;
    if (Journal_Done(nId, pszHow, &nOpen) == JOURNAL_OK)
        gstCall.nPending = nOpen;
}

void Recovery_CallEnd()
{
    if (gstCall.nEndId != 0)
        EndNow(gstCall.nEndId, gstCall.pszEndHow);
    memset(&gstCall, 0, sizeof(gstCall));
    gstCall.nPending = -1;
}

void Recovery_End(unsigned int nId, const char* pszHow)
{
    if (nId == 0)
        return;
    if (gstCall.bInHandle && !gstCall.bReplaying) {
        gstCall.nEndId = nId;
        gstCall.pszEndHow = pszHow;
        return;
    }
    EndNow(nId, pszHow);
}

void Recovery_Keep(unsigned int nId, const TxnExchange* pEx)
{
    char szLast[JOURNAL_LAST_SIZE];

    if (nId == 0)
        return;
    Journal_LastOf(pEx, szLast);
    Journal_Try(nId, szLast);
    LEDRO_LOG(LEDRO_UNIT_TXN, "Journal entry %u kept: its outcome is not known yet", nId);
}

/* An entry with what every kind records. */
static void EntryInit(JournalEntry* pEntry, int nKind, long lOp, const TxnIdentity* pId)
{
    memset(pEntry, 0, sizeof(*pEntry));
    pEntry->nKind = nKind;
    pEntry->lOp = lOp;
    memcpy(pEntry->szTerm, pId->szPosID, sizeof(pEntry->szTerm) - 1);
    memcpy(pEntry->szTrace, pId->szSeq, sizeof(pEntry->szTrace) - 1);
    memcpy(pEntry->szBatch, pId->szBatch, sizeof(pEntry->szBatch) - 1);
    pEntry->llTime = (long long)time(NULL);
    memcpy(pEntry->szLast, JOURNAL_LAST_NONE, sizeof(JOURNAL_LAST_NONE));
}

int Recovery_WriteAhead(unsigned int* pnId, int nTxnType, TxnRequestId nReversal,
                        const TxnIdentity* pId, const TxnFields* pFields, long amt,
                        const char* pszOrig)
{
    JournalEntry entry;

    *pnId = 0;
    if (!Journal_On())
        return ERROR_NONE;
    EntryInit(&entry, JOURNAL_REVERSAL, nTxnType, pId);
    entry.nRequest = (int)nReversal;
    entry.lAmount = amt;
    if (pszOrig != NULL)
        Txn_CopyText(entry.szOrig, pszOrig, JOURNAL_ORIG_SIZE - 1);
    JournalFields* f = &entry.stFields;
    memcpy(f->szField2, pFields->szField2, sizeof(f->szField2));
    f->nAmount = pFields->nAmount;
    memcpy(f->szTrace, pFields->szTrace, sizeof(f->szTrace));
    f->nAccount = pFields->nAccount;
    memcpy(f->szPosIDHex, pFields->szPosIDHex, sizeof(f->szPosIDHex));
    memcpy(f->szMchntHex, pFields->szMchntHex, sizeof(f->szMchntHex));
    memcpy(f->szField60, pFields->szField60, sizeof(f->szField60));
    memcpy(f->szField61, pFields->szField61, sizeof(f->szField61));

    int nOpen = 0;
    int nRet = Journal_Open(&entry, &nOpen);
    unsigned int nId = entry.nId;
    /* It held the card number. */
    Ledro_Wipe(&entry, sizeof(entry));
    if (nRet != JOURNAL_OK) {
        LEDRO_LOG(LEDRO_UNIT_TXN,
                  "Txn_%d refused: the journal cannot hold its reversal, nothing was sent",
                  nTxnType);
        return ERROR_NETWORK_ERROR;
    }
    gstCall.nPending = nOpen;
    *pnId = nId;
    return ERROR_NONE;
}

unsigned int Recovery_Begin(int nKind, const TxnIdentity* pId)
{
    JournalEntry entry;

    if (!Journal_On())
        return 0;
    if (Journal_Read(&gstBeginView) == JOURNAL_OK) {
        for (int i = 0; i < gstBeginView.nEntries; i++) {
            const JournalEntry* e = &gstBeginView.aEntries[i];
            if (e->nKind == nKind && strcmp(e->szTerm, pId->szPosID) == 0 &&
                (nKind != JOURNAL_SETTLE || strcmp(e->szBatch, pId->szBatch) == 0)) {
                unsigned int nId = e->nId;
                gstCall.nPending = gstBeginView.nEntries;
                Ledro_Wipe(&gstBeginView, sizeof(gstBeginView));
                return nId;
            }
        }
        Ledro_Wipe(&gstBeginView, sizeof(gstBeginView));
    }
    EntryInit(&entry, nKind, nKind == JOURNAL_SIGN_IN ? LEDRO_OP_SIGN_IN : LEDRO_OP_SETTLE,
              pId);
    int nOpen = 0;
    if (Journal_Open(&entry, &nOpen) != JOURNAL_OK) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_%ld goes on without a journal entry", entry.lOp);
        return 0;
    }
    gstCall.nPending = nOpen;
    return entry.nId;
}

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
    gstCall.nReplayed++;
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
        EndNow(e->nId, szHow[0] == '0' ? "00" : (szHow[1] == '2' ? "22" : "25"));
    } else {
        Recovery_Keep(e->nId, &ex);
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
        gstCall.nReplayed++;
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
            EndNow(e->nId, "closed");
            continue;
        }
        /* A settlement call settles the same batch itself. */
        if (loprType == LEDRO_OP_SETTLE)
            continue;
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal entry %u: settlement of batch %s sent again",
                  e->nId, e->szBatch);
        gstCall.nReplayed++;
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

    if (!Journal_On() || !Journal_HasRecords())
        return;
    if (Journal_Read(&gstReplayView) != JOURNAL_OK || gstReplayView.nEntries == 0)
        return;
    gstCall.nPending = gstReplayView.nEntries;
    if (Txn_PeekIdentity(szTerm, szBatch) != 0) {
        LEDRO_LOG(LEDRO_UNIT_TXN,
                  "Journal: the device record cannot be read, nothing replayed");
        return;
    }

    /* The replays run with the call's settings and an outcome of their own:
       the call's outcome line shows only its own request. */
    LedroCall stReplay = *pCall;
    memset(&stReplay.stOutcome, 0, sizeof(stReplay.stOutcome));
    gstCall.bReplaying = 1;
    int bStop = ReplaySignIns(&stReplay, loprType, szTerm);
    if (!bStop) {
        /* The sign-in may have changed the journal: read it again. */
        Journal_Read(&gstReplayView);
        for (int i = 0; !bStop && i < gstReplayView.nEntries; i++) {
            const JournalEntry* e = &gstReplayView.aEntries[i];
            if (e->nKind == JOURNAL_REVERSAL && strcmp(e->szTerm, szTerm) == 0)
                bStop = ReplayReversal(&stReplay, e);
        }
    }
    if (!bStop) {
        Journal_Read(&gstReplayView);
        ReplaySettlements(&stReplay, loprType, szTerm);
    }
    gstCall.bReplaying = 0;
    Ledro_Wipe(&gstReplayView, sizeof(gstReplayView));
}

void Recovery_OutcomeText(char* szText, int nSize)
{
    szText[0] = '\0';
    if (!Journal_On())
        return;
    int nPending = gstCall.nPending;
    if (nPending < 0) {
        nPending = 0;
        if (Journal_HasRecords() && Journal_Read(&gstReplayView) == JOURNAL_OK)
            nPending = gstReplayView.nEntries;
    }
    if (gstCall.nEndId != 0 && nPending > 0)
        nPending--;
    if (gstCall.nReplayed > 0)
        snprintf(szText, (size_t)nSize, " pending=%d replayed=%d", nPending,
                 gstCall.nReplayed);
    else
        snprintf(szText, (size_t)nSize, " pending=%d", nPending);
}
