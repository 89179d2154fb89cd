/*
 * recovery - what the journal is for: a call takes its terminal's lane
 * (an OFD lock held until the call ends), finishes what the lane holds,
 * writes down what would undo or finish its operation before the request
 * leaves, and ends that entry once the call has its result.  Reversal
 * first: while a reversal waits for the host, no purchase, void, refund or
 * settlement of this terminal is sent (see journal.h, recovery.h).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "common/syscall.h"
#include "txn/devinfo.h"
#include "txn/recovery.h"

static_assert(JOURNAL_TERM_SIZE == TXN_POSID_SIZE && JOURNAL_SEQ_SIZE == TXN_SEQ_SIZE &&
                  JOURNAL_FIELD2_SIZE == TXN_FIELD2_SIZE &&
                  JOURNAL_POSID_HEX_SIZE == TXN_POSID_HEX_SIZE &&
                  JOURNAL_MCHNT_HEX_SIZE == TXN_MCHNT_HEX_SIZE &&
                  JOURNAL_FIELD6X_SIZE == TXN_FIELD60_SIZE &&
                  JOURNAL_FIELD6X_SIZE == TXN_FIELD61_SIZE &&
                  JOURNAL_REF_SIZE == LEDRO_OUTCOME_REF_LEN + 1,
              "the journal's texts are the fields' sizes");

/* Room for the answer of an operation run again. */
#define RECOVERY_DEST_SIZE 512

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

/* Lets the lane go (closing the journal drops its lock); with bReset, the
   call's whole state too. */
static void Release(int bReset)
{
    if (gstRec.fd >= 0)
        Sys_Close(gstRec.fd);
    gstRec.fd = -1;
    Ledro_Wipe(&gstRec.stLane, sizeof(gstRec.stLane));
    if (bReset) {
        memset(&gstRec, 0, sizeof(gstRec));
        gstRec.fd = -1;
    }
}

void Recovery_CallStart()
{
    if (gstRec.fd >= 0)
        LEDRO_LOG(LEDRO_UNIT_TXN,
                  "Journal: an earlier call left without returning held terminal %s's lane: "
                  "let go, its entry waits for the replay",
                  gstRec.stLane.szTerm);
    Release(1);
    gstRec.bInHandle = 1;
}

/* A call outside Ledro_Handle lets its lane go with its entry's last change. */
static void ReleaseOutsideHandle()
{
    if (!gstRec.bInHandle)
        Release(0);
}

/* The lane of szTerm, claimed (under the header's lock) when it has none:
   every slot then names the terminal, so the lane keeps its name while any
   copy of its slots is whole. */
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

/* Takes szTerm's lane (waiting for it with bWait).  Returns 0, 1 when
   another call holds it, -1 when the journal cannot be used (logged). */
static int Take(LedroCall* pCall, const char* szTerm, int bWait)
{
    if (gstRec.fd >= 0 && strcmp(gstRec.stLane.szTerm, szTerm) == 0)
        return 0;
    Release(0); /* the device names another terminal than the last call's */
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
            Sys_Close(fd);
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
    Sys_Close(fd);
    return -1;
}

static int Store(const LedroCall* pCall, int nSlot, const JournalEntry* pEntry)
{
    if (Journal_Write(gstRec.fd, gstRec.nLane, nSlot, &gstRec.stLane, pEntry) == 0)
        return 0;
    LEDRO_LOG(LEDRO_UNIT_TXN, "Journal %s not written Error:%d", pCall->szJournal, errno);
    return -1;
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
    e->llTime = (long long)Sys_Time(NULL);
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
    if (Take(pCall, pId->szPosID, 1) != 0)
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
        if (Store(pCall, JOURNAL_SLOT_MONEY, &e) != 0)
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
    if (Take(pCall, pId->szPosID, 1) == 0) {
        if (m->nState == JOURNAL_OPEN && m->nKind == nKind &&
            (nKind != JOURNAL_SETTLE || strcmp(m->szBatch, pId->szBatch) == 0))
            return RECOVERY_MARKER;
        EntryInit(&e, nKind, lOp, pId);
        if (m->nState == JOURNAL_EMPTY && Store(pCall, JOURNAL_SLOT_MARKER, &e) == 0)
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
    memset(e.szLast, 0, sizeof(e.szLast));
    if (!bAnswer)
        memcpy(e.szLast, JOURNAL_LAST_NO_ANSWER, sizeof(JOURNAL_LAST_NO_ANSWER));
    else if (!bReadable)
        memcpy(e.szLast, JOURNAL_LAST_UNREADABLE, sizeof(JOURNAL_LAST_UNREADABLE));
    else
        snprintf(e.szLast, sizeof(e.szLast), "%02X%02X", pEx->sAnswer[0], pEx->sAnswer[1]);
    e.nTries++;
    e.nRefused += bReadable && memcmp(pEx->sAnswer, "00", TXN_RESP_LEN) != 0;
    Store(pCall, (int)nId - 1, &e);
    Ledro_Wipe(&e, sizeof(e));
    LEDRO_LOG(LEDRO_UNIT_TXN, "Journal entry of terminal %s kept: %s", gstRec.stLane.szTerm,
              bReadable ? "the host refused it" : "its outcome is not known yet");
    ReleaseOutsideHandle();
}

static void EndNow(const LedroCall* pCall, int nSlot, const char* pszHow)
{
    /* The result the register was given, from how the entry ended; any
       other end is a reversal sent again and confirmed. */
    static const char* const kHows[] = { "approved", "reversed", "parked", "declined",
                                         "not-sent" };
    JournalEntry e;
    const JournalEntry* pOld = &gstRec.stLane.aSlot[nSlot];
    if (gstRec.fd < 0 || pOld->nState != JOURNAL_OPEN)
        return;
    memset(&e, 0, sizeof(e));
    memcpy(e.szTerm, pOld->szTerm, sizeof(e.szTerm));
    if (nSlot == JOURNAL_SLOT_MONEY) {
        JournalDecided* d = &e.stDecided;
        d->lOp = pOld->lOp;
        d->nResult = ERROR_TXN_FRRESH;
        for (int i = 0; i < 5; i++)
            if (strcmp(pszHow, kHows[i]) == 0)
                d->nResult = i;
        d->lAmount = pOld->lAmount;
        memcpy(d->szTrace, pOld->szTrace, sizeof(d->szTrace));
        if (pCall->stOutcome.bRef && strcmp(pszHow, "approved") == 0)
            memcpy(d->szRef, pCall->stOutcome.sRef, LEDRO_OUTCOME_REF_LEN);
        Journal_MaskCard(d->szCard, pOld->szField2);
        Txn_CopyText(d->szHow, pszHow, JOURNAL_HOW_SIZE - 1);
        d->llTime = (long long)Sys_Time(NULL);
    }
    Store(pCall, nSlot, &e);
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
    Release(1);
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
    gstRec.nReplayed++;
    int bNoAnswer = Txn_Outcome(&ex, TXN_OUTCOME_REVERSES) != TXN_ANSWERED;
    /* 00 undone now, 22 undone before, 25 never booked: nothing stands. */
    int bUndone = 0;
    for (const char* p = "002225"; !bNoAnswer && Txn_ReadableCode(&ex) && *p != '\0'; p += 2)
        bUndone |= memcmp(ex.sAnswer, p, TXN_RESP_LEN) == 0;
    if (bUndone) {
        static char szHow[] = "rev-00";
        memcpy(szHow + 4, ex.sAnswer, TXN_RESP_LEN);
        LEDRO_LOG(LEDRO_UNIT_TXN,
                  "Journal: the reversal of trace %s ended: the host answered %s", e.szTrace,
                  szHow + 4);
        Recovery_End(pCall, RECOVERY_MONEY, szHow);
    } else {
        Recovery_Keep(pCall, RECOVERY_MONEY, &ex);
        e = gstRec.stLane.aSlot[JOURNAL_SLOT_MONEY];
        const JournalEntry* pParked = &gstRec.stLane.aSlot[JOURNAL_SLOT_PARKED];
        if (e.nRefused >= JOURNAL_REFUSALS_FOR_PERSON &&
            (pParked->nState == JOURNAL_EMPTY || strcmp(pParked->szTrace, e.szTrace) == 0)) {
            /* The host keeps refusing it: a person settles it; it no longer
               holds the terminal's sales back. */
            if (Store(pCall, JOURNAL_SLOT_PARKED, &e) == 0)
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
    gstRec.nReplayed++;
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
    memcpy(szTerm, gszCachedTerm, sizeof(szTerm));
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
    int nTake = Take(pCall, szTerm, bWait);
    if (nTake != 0) {
        if (!bWait)
            LEDRO_LOG(LEDRO_UNIT_TXN, "Journal: nothing replayed, the call goes on");
        else
            LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_%ld refused: %s, nothing was sent", loprType,
                      nTake > 0 ? "another call of this terminal is still running"
                                : "the journal cannot be used");
        return bMoney ? ERROR_NETWORK_ERROR : ERROR_NONE;
    }

    /* The replays run with the call's settings and an outcome of their own:
       the call's outcome line shows only its own request. */
    LedroCall stReplay = *pCall;
    memset(&stReplay.stOutcome, 0, sizeof(stReplay.stOutcome));
    const JournalEntry* pMoney = &gstRec.stLane.aSlot[JOURNAL_SLOT_MONEY];
    const JournalEntry* m = &gstRec.stLane.aSlot[JOURNAL_SLOT_MARKER];
    int bStop = 0;
    gstRec.bReplaying = 1;
    if (m->nState == JOURNAL_OPEN && m->nKind == JOURNAL_SIGN_IN &&
        loprType != LEDRO_OP_SIGN_IN) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "Journal: interrupted sign-in run again");
        gstRec.nReplayed++;
        memset(sDest, 0, sizeof(sDest));
        int nRet = Txn_6215Unlocked(&stReplay, sDest);
        Ledro_Wipe(sDest, sizeof(sDest));
        bStop = nRet == ERROR_NETWORK_ERROR || nRet == ERROR_REPS_REVERROR;
    }
    if (!bStop && pMoney->nState == JOURNAL_OPEN)
        bStop = ReplayReversal(&stReplay, *pMoney);
    if (!bStop && m->nState == JOURNAL_OPEN && m->nKind == JOURNAL_SETTLE)
        ReplaySettlement(&stReplay, loprType, m);
    gstRec.bReplaying = 0;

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
