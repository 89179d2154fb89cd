/*
 * recovery - what the journal is for: an operation writes down what would
 * undo or finish it before its request leaves, and ends that entry once
 * the call has its result (see journal.h); replay.cpp finishes, at the
 * next call that talks to the host, every entry a dead register left.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "txn/journal.h"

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
static JournalView gstBeginView;

void Recovery_CallStart()
{
    memset(&gstCall, 0, sizeof(gstCall));
    gstCall.bInHandle = 1;
    gstCall.nPending = -1;
}

void Recovery_EndNow(const LedroCall* pCall, unsigned int nId, const char* pszHow)
{
    int nOpen = 0;
    if (Journal_Done(pCall->szJournal, nId, pszHow, &nOpen) == JOURNAL_OK)
        gstCall.nPending = nOpen;
}

void Recovery_SetReplaying(int bReplaying)
{
    gstCall.bReplaying = bReplaying;
}

void Recovery_NotePending(int nPending)
{
    gstCall.nPending = nPending;
}

void Recovery_NoteReplayed()
{
    gstCall.nReplayed++;
}

void Recovery_CallEnd(const LedroCall* pCall)
{
    if (gstCall.nEndId != 0)
        Recovery_EndNow(pCall, gstCall.nEndId, gstCall.pszEndHow);
    memset(&gstCall, 0, sizeof(gstCall));
    gstCall.nPending = -1;
}

void Recovery_End(const LedroCall* pCall, unsigned int nId, const char* pszHow)
{
    if (nId == 0)
        return;
    if (gstCall.bInHandle && !gstCall.bReplaying) {
        gstCall.nEndId = nId;
        gstCall.pszEndHow = pszHow;
        return;
    }
    Recovery_EndNow(pCall, nId, pszHow);
}

void Recovery_Keep(const LedroCall* pCall, unsigned int nId, const TxnExchange* pEx)
{
    char szLast[JOURNAL_LAST_SIZE];

    if (nId == 0)
        return;
    Journal_LastOf(pEx, szLast);
    Journal_Try(pCall->szJournal, nId, szLast);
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

int Recovery_WriteAhead(const LedroCall* pCall, unsigned int* pnId, int nTxnType,
                        TxnRequestId nReversal, const TxnIdentity* pId,
                        const TxnFields* pFields, long amt, const char* pszOrig)
{
    JournalEntry entry;

    *pnId = 0;
    if (!Journal_On(pCall->szJournal))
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
    int nRet = Journal_Open(pCall->szJournal, &entry, &nOpen);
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

unsigned int Recovery_Begin(const LedroCall* pCall, int nKind, const TxnIdentity* pId)
{
    JournalEntry entry;

    if (!Journal_On(pCall->szJournal))
        return 0;
    if (Journal_Read(pCall->szJournal, &gstBeginView) == JOURNAL_OK) {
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
    if (Journal_Open(pCall->szJournal, &entry, &nOpen) != JOURNAL_OK) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_%ld goes on without a journal entry", entry.lOp);
        return 0;
    }
    gstCall.nPending = nOpen;
    return entry.nId;
}

void Recovery_OutcomeText(const LedroCall* pCall, char* szText, int nSize)
{
    szText[0] = '\0';
    if (!Journal_On(pCall->szJournal))
        return;
    int nPending = gstCall.nPending;
    if (nPending < 0) {
        nPending = 0;
        if (Journal_HasRecords(pCall->szJournal) &&
            Journal_Read(pCall->szJournal, &gstBeginView) == JOURNAL_OK)
            nPending = gstBeginView.nEntries;
    }
    if (gstCall.nEndId != 0 && nPending > 0)
        nPending--;
    if (gstCall.nReplayed > 0)
        snprintf(szText, (size_t)nSize, " pending=%d replayed=%d", nPending,
                 gstCall.nReplayed);
    else
        snprintf(szText, (size_t)nSize, " pending=%d", nPending);
}
