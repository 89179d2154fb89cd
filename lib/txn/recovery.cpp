/*
 * recovery - what the journal is for: a call takes its terminal's lane
 * (an OFD lock held until the call ends), writes down what would undo or
 * finish its operation before the request leaves, and ends that entry
 * once the call has its result (see journal.h, recovery.h).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "txn/recovery.h"

static_assert(JOURNAL_TERM_SIZE == TXN_POSID_SIZE && JOURNAL_SEQ_SIZE == TXN_SEQ_SIZE &&
                  JOURNAL_FIELD2_SIZE == TXN_FIELD2_SIZE &&
                  JOURNAL_POSID_HEX_SIZE == TXN_POSID_HEX_SIZE &&
                  JOURNAL_MCHNT_HEX_SIZE == TXN_MCHNT_HEX_SIZE &&
                  JOURNAL_FIELD6X_SIZE == TXN_FIELD60_SIZE &&
                  JOURNAL_FIELD6X_SIZE == TXN_FIELD61_SIZE &&
                  JOURNAL_REF_SIZE == LEDRO_OUTCOME_REF_LEN + 1,
              "the journal's texts are the fields' sizes");

/* What one call does with the journal. */
typedef struct RecoveryCall {
    int bInHandle;  /* inside Ledro_Handle: its own end waits for the call's end */
    int bReplaying; /* finishing an earlier call's entry: ends at once */
    int fd;         /* the journal, open while the call holds its lane */
    int nLane;
    int nEndSlot; /* the slot to end at the call's end, plus one */
    const char* pszEndHow;
    int nReplayed;
    JournalLane stLane;
} RecoveryCall;

static RecoveryCall gstRec = { 0, 0, -1, -1, 0, NULL, 0, {} };
/* The lane the last call of this process had, and its terminal. */
static int gnCachedLane = -1;
static char gszCachedTerm[JOURNAL_TERM_SIZE];

static void Release()
{
    if (gstRec.fd >= 0)
        close(gstRec.fd); /* lets the lane's lock go */
    gstRec.fd = -1;
    Ledro_Wipe(&gstRec.stLane, sizeof(gstRec.stLane));
}

void Recovery_CallStart()
{
    if (gstRec.fd >= 0)
        LEDRO_LOG(LEDRO_UNIT_TXN,
                  "Journal: an earlier call left without returning held terminal %s's lane: "
                  "let go, its entry waits for the replay",
                  gstRec.stLane.szTerm);
    Release();
    memset(&gstRec, 0, sizeof(gstRec));
    gstRec.fd = -1;
    gstRec.bInHandle = 1;
}

const char* Recovery_LastTerminal()
{
    return gszCachedTerm;
}

JournalLane* Recovery_Lane()
{
    return &gstRec.stLane;
}

void Recovery_SetReplaying(int bReplaying)
{
    gstRec.bReplaying = bReplaying;
}

void Recovery_NoteReplayed()
{
    gstRec.nReplayed++;
}

/* The lane of szTerm, claimed (under the header's lock) when it has none. */
static int FindOrClaim(const LedroCall* pCall, int fd, const char* szTerm, int nMs)
{
    int nFree = -1;
    int nLane = Journal_FindLane(fd, szTerm, &nFree);
    if (nLane >= 0 || Journal_Lock(fd, -1, 1, nMs) != 0)
        return nLane;
    nLane = Journal_FindLane(fd, szTerm, &nFree);
    if (nLane < 0 && nFree >= 0 && Journal_Lock(fd, nFree, 1, 0) == 0 &&
        Journal_ReadLane(fd, nFree, &gstRec.stLane, 0) == 0) {
        JournalEntry e;
        memset(&e, 0, sizeof(e));
        memcpy(e.szTerm, szTerm, JOURNAL_TERM_SIZE);
        /* Every slot names the terminal: the lane keeps its name while
           any copy of its slots is whole. */
        int nOk = 0;
        for (int s = 0; s < JOURNAL_SLOTS; s++)
            nOk += Journal_Write(fd, nFree, s, &gstRec.stLane, &e) == 0;
        if (nOk == JOURNAL_SLOTS)
            nLane = nFree;
    }
    Journal_Lock(fd, -1, 0, 0);
    if (nLane < 0)
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal %s has no lane left for terminal %s (%d in use)",
                  pCall->szJournal, szTerm, JOURNAL_LANES);
    return nLane;
}

int Recovery_Take(LedroCall* pCall, const char* szTerm, int bWait)
{
    if (gstRec.fd >= 0 && strcmp(gstRec.stLane.szTerm, szTerm) == 0)
        return 0;
    /* The device names another terminal than the last call's. */
    Release();
    int nWhy = 0, nErr = 0;
    int nLane = strcmp(gszCachedTerm, szTerm) == 0 ? gnCachedLane : -1;
    /* A lane known from the last call: the header is read with it. */
    int fd = Journal_Open(pCall->szJournal, 1, nLane >= 0, &nWhy, &nErr);
    if (fd < 0) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal %s %s Error:%d: it is not written",
                  pCall->szJournal, Journal_WhyText(nWhy), nErr);
        return -1;
    }
    int nMs = bWait ? Ledro_LongestCallSeconds(pCall->nTimeOut) * 1000 : 0;
    for (int nTry = 0; nTry < 2; nTry++, nLane = -1) {
        if (nLane < 0 && (nLane = FindOrClaim(pCall, fd, szTerm, nMs)) < 0)
            break;
        if (Journal_Lock(fd, nLane, 1, nMs) != 0) {
            LEDRO_LOG(LEDRO_UNIT_TXN,
                      "Journal %s: terminal %s's lane is held by another call still running",
                      pCall->szJournal, szTerm);
            close(fd);
            return 1;
        }
        int nRead = Journal_ReadLane(fd, nLane, &gstRec.stLane, 1);
        if (nRead == -2) {
            LEDRO_LOG(LEDRO_UNIT_TXN, "Journal %s %s Error:0: it is not written",
                      pCall->szJournal, Journal_WhyText(JOURNAL_WHY_CONTENT));
            break;
        }
        if (nRead == 0 && strcmp(gstRec.stLane.szTerm, szTerm) == 0) {
            gstRec.fd = fd;
            gstRec.nLane = gnCachedLane = nLane;
            memcpy(gszCachedTerm, szTerm, JOURNAL_TERM_SIZE);
            return 0;
        }
        Journal_Lock(fd, nLane, 0, 0);
    }
    close(fd);
    return -1;
}

int Recovery_Store(const LedroCall* pCall, int nSlot, const JournalEntry* pEntry)
{
    if (Journal_Write(gstRec.fd, gstRec.nLane, nSlot, &gstRec.stLane, pEntry) == 0)
        return 0;
    LEDRO_LOG(LEDRO_UNIT_TXN, "Journal %s not written Error:%d", pCall->szJournal, errno);
    return -1;
}

/* A call outside Ledro_Handle lets its lane go with its entry's last change. */
static void ReleaseOutsideHandle()
{
    if (!gstRec.bInHandle)
        Release();
}

/* An entry with what every kind records. */
static void EntryInit(JournalEntry* e, int nKind, long lOp, const TxnIdentity* pId)
{
    memset(e, 0, sizeof(*e));
    e->nState = JOURNAL_OPEN;
    e->nKind = nKind;
    e->lOp = (int)lOp;
    memcpy(e->szTerm, pId->szPosID, JOURNAL_TERM_SIZE - 1);
    memcpy(e->szTrace, pId->szSeq, JOURNAL_SEQ_SIZE - 1);
    memcpy(e->szBatch, pId->szBatch, JOURNAL_SEQ_SIZE - 1);
    e->llTime = (long long)time(NULL);
    memcpy(e->szLast, JOURNAL_LAST_NONE, sizeof(JOURNAL_LAST_NONE));
}

int Recovery_WriteAhead(LedroCall* pCall, unsigned int* pnId, int nTxnType,
                        TxnRequestId nReversal, const TxnIdentity* pId,
                        const TxnFields* pFields, long amt, const char* pszOrig)
{
    JournalEntry e;
    *pnId = 0;
    if (!Journal_On(pCall->szJournal))
        return ERROR_NONE;
    const JournalEntry* pMoney = &gstRec.stLane.aSlot[JOURNAL_SLOT_MONEY];
    const char* pszWhy = NULL;
    if (Recovery_Take(pCall, pId->szPosID, 1) != 0)
        pszWhy = "the journal cannot hold its reversal";
    else if (pMoney->nState == JOURNAL_OPEN)
        pszWhy = "a reversal waits for the host";
    else if (pMoney->nState == JOURNAL_DAMAGED)
        pszWhy = "the journal's entry of this terminal is damaged (ledro-pos pending)";
    if (pszWhy == NULL) {
        EntryInit(&e, JOURNAL_REVERSAL, nTxnType, pId);
        e.stDecided = pMoney->stDecided;
        e.nRequest = (int)nReversal;
        e.lAmount = (int)amt;
        if (pszOrig != NULL)
            Txn_CopyText(e.szOrig, pszOrig, JOURNAL_ORIG_SIZE - 1);
        memcpy(e.szField2, pFields->szField2, sizeof(e.szField2));
        e.nAccount = pFields->nAccount;
        memcpy(e.szPosIDHex, pFields->szPosIDHex, sizeof(e.szPosIDHex));
        memcpy(e.szMchntHex, pFields->szMchntHex, sizeof(e.szMchntHex));
        memcpy(e.szField60, pFields->szField60, sizeof(e.szField60));
        memcpy(e.szField61, pFields->szField61, sizeof(e.szField61));
        if (Recovery_Store(pCall, JOURNAL_SLOT_MONEY, &e) != 0)
            pszWhy = "the journal cannot hold its reversal";
        Ledro_Wipe(&e, sizeof(e)); /* it held the card number */
    }
    if (pszWhy != NULL) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_%d refused: %s, nothing was sent", nTxnType, pszWhy);
        ReleaseOutsideHandle();
        return ERROR_NETWORK_ERROR;
    }
    *pnId = RECOVERY_MONEY;
    return ERROR_NONE;
}

unsigned int Recovery_Begin(LedroCall* pCall, int nKind, const TxnIdentity* pId)
{
    JournalEntry e;
    if (!Journal_On(pCall->szJournal))
        return 0;
    const JournalEntry* m = &gstRec.stLane.aSlot[JOURNAL_SLOT_MARKER];
    long lOp = nKind == JOURNAL_SIGN_IN ? LEDRO_OP_SIGN_IN : LEDRO_OP_SETTLE;
    if (Recovery_Take(pCall, pId->szPosID, 1) == 0) {
        if (m->nState == JOURNAL_OPEN && m->nKind == nKind &&
            (nKind != JOURNAL_SETTLE || strcmp(m->szBatch, pId->szBatch) == 0))
            return RECOVERY_MARKER;
        EntryInit(&e, nKind, lOp, pId);
        if (m->nState == JOURNAL_EMPTY && Recovery_Store(pCall, JOURNAL_SLOT_MARKER, &e) == 0)
            return RECOVERY_MARKER;
    }
    LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_%ld goes on without a journal entry", lOp);
    ReleaseOutsideHandle();
    return 0;
}

void Recovery_Keep(const LedroCall* pCall, unsigned int nId, const TxnExchange* pEx)
{
    if (nId == 0 || gstRec.fd < 0)
        return;
    JournalEntry e = gstRec.stLane.aSlot[nId - 1];
    int bAnswer = pEx->nSockRet == 0 && pEx->nAnswerLen >= TXN_RESP_LEN;
    int bReadable = bAnswer && Txn_ReadableCode(pEx);
    Journal_LastText(e.szLast, bAnswer ? pEx->sAnswer : NULL, bReadable);
    e.nTries++;
    e.nRefused += bReadable && memcmp(pEx->sAnswer, "00", TXN_RESP_LEN) != 0;
    Recovery_Store(pCall, (int)nId - 1, &e);
    Ledro_Wipe(&e, sizeof(e));
    LEDRO_LOG(LEDRO_UNIT_TXN, "Journal entry of terminal %s kept: %s", gstRec.stLane.szTerm,
              bReadable ? "the host refused it" : "its outcome is not known yet");
    ReleaseOutsideHandle();
}

/* The result the register was given, from how the entry ended. */
static int ResultOf(const char* pszHow)
{
    static const char* const kHows[] = { "approved", "reversed", "parked", "declined",
                                         "not-sent" };
    for (int i = 0; i < 5; i++)
        if (strcmp(pszHow, kHows[i]) == 0)
            return i;
    return ERROR_TXN_FRRESH; /* a reversal sent again and confirmed */
}

static void EndNow(const LedroCall* pCall, int nSlot, const char* pszHow)
{
    JournalEntry e;
    const JournalEntry* pOld = &gstRec.stLane.aSlot[nSlot];
    if (gstRec.fd < 0 || pOld->nState != JOURNAL_OPEN)
        return;
    memset(&e, 0, sizeof(e));
    memcpy(e.szTerm, pOld->szTerm, sizeof(e.szTerm));
    if (nSlot == JOURNAL_SLOT_MONEY) {
        JournalDecided* d = &e.stDecided;
        d->lOp = pOld->lOp;
        d->nResult = ResultOf(pszHow);
        d->lAmount = pOld->lAmount;
        memcpy(d->szTrace, pOld->szTrace, sizeof(d->szTrace));
        if (pCall->stOutcome.bRef && strcmp(pszHow, "approved") == 0)
            memcpy(d->szRef, pCall->stOutcome.sRef, LEDRO_OUTCOME_REF_LEN);
        Journal_MaskCard(d->szCard, pOld->szField2);
        Txn_CopyText(d->szHow, pszHow, JOURNAL_HOW_SIZE - 1);
        d->llTime = (long long)time(NULL);
    }
    Recovery_Store(pCall, nSlot, &e);
}

void Recovery_End(const LedroCall* pCall, unsigned int nId, const char* pszHow)
{
    if (nId == 0)
        return;
    if (gstRec.bInHandle && !gstRec.bReplaying) {
        gstRec.nEndSlot = (int)nId;
        gstRec.pszEndHow = pszHow;
        return;
    }
    EndNow(pCall, (int)nId - 1, pszHow);
    ReleaseOutsideHandle();
}

void Recovery_CallEnd(const LedroCall* pCall)
{
    if (gstRec.nEndSlot != 0)
        EndNow(pCall, gstRec.nEndSlot - 1, gstRec.pszEndHow);
    Release();
    memset(&gstRec, 0, sizeof(gstRec));
    gstRec.fd = -1;
}

void Recovery_OutcomeText(const LedroCall* pCall, char* szText, int nSize)
{
    szText[0] = '\0';
    if (!Journal_On(pCall->szJournal))
        return;
    int nPending = 0;
    for (int s = 0; gstRec.fd >= 0 && s < JOURNAL_SLOTS; s++)
        nPending +=
            gstRec.stLane.aSlot[s].nState != JOURNAL_EMPTY && s + 1 != gstRec.nEndSlot;
    if (gstRec.nReplayed > 0)
        snprintf(szText, (size_t)nSize, " pending=%d replayed=%d", nPending,
                 gstRec.nReplayed);
    else
        snprintf(szText, (size_t)nSize, " pending=%d", nPending);
}
