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

/* The fields of a reversal that an entry keeps as the request has them. */
#define RECOVERY_FIELDS(X)                                                                   \
    X(szField2) X(nAccount) X(szPosIDHex) X(szMchntHex) X(szField60) X(szField61)
#define RECOVERY_SAME_SIZE(m) static_assert(sizeof(JournalEntry::m) == sizeof(TxnFields::m));
RECOVERY_FIELDS(RECOVERY_SAME_SIZE)
static_assert(JOURNAL_TERM_SIZE == TXN_POSID_SIZE && JOURNAL_SEQ_SIZE == TXN_SEQ_SIZE &&
              JOURNAL_REF_SIZE == LEDRO_OUTCOME_REF_LEN + 1);

/* Room for the answer of an operation run again. */
#define RECOVERY_DEST_SIZE 512

/* What one call does with the journal, kept in the call's context. */
typedef struct RecoveryCall {
    int bHeld; /* fd is open, with the lock of lane nLane */
    int fd;
    int nLane;
    int bWholeCall; /* a Ledro_Handle call: its own end waits for the call's end */
    int bReplaying; /* finishing an earlier call's entry: ends at once */
    int nEndSlot;   /* the slot to end at the call's end, plus one */
    const char* pszEndHow;
    int nReplayed;
    JournalLane stLane;
} RecoveryCall;
static_assert(sizeof(RecoveryCall) <= sizeof(LedroCallJournal), "the call has room for it");

static RecoveryCall* Rec(LedroCall* pCall)
{
    return reinterpret_cast<RecoveryCall*>(pCall->stJournal.a);
}

static const RecoveryCall* Rec(const LedroCall* pCall)
{
    return reinterpret_cast<const RecoveryCall*>(pCall->stJournal.a);
}

/* Process-wide, as the exchange's socket: the journal a running call holds
   open (one that a longjmp left is closed by the next call), and the lane
   and terminal of the last call that had one (so that the next reads that
   lane without looking through the file). */
static int gnHeldFd = -1;
static int gnCachedLane = -1;
static char gszCachedTerm[JOURNAL_TERM_SIZE];

/* Lets the lane go: closing the journal drops its lock. */
static void Release(RecoveryCall* r)
{
    if (gnHeldFd >= 0)
        Sys_Close(gnHeldFd);
    gnHeldFd = -1;
    r->bHeld = 0;
    Ledro_Wipe(&r->stLane, sizeof(r->stLane));
}

void Recovery_CallStart(const LedroCall* pCall)
{
    if (gnHeldFd < 0)
        return;
    TXN_LOG(pCall,
            "Journal: an earlier call left without returning held terminal %s's lane: "
            "let go, its entry waits for the replay",
            gszCachedTerm);
    Sys_Close(gnHeldFd);
    gnHeldFd = -1;
}

/* A call outside Ledro_Handle lets its lane go with its entry's last change. */
static void ReleaseOutsideHandle(RecoveryCall* r)
{
    if (!r->bWholeCall)
        Release(r);
}

/* The lane that names szTerm (-1: none), read into r's lane; with bClaim
   (the header's lock held) else an unused one, claimed by naming szTerm in
   every slot: the lane keeps its name while any copy of its slots is whole. */
static int FindLane(const LedroCall* pCall, RecoveryCall* r, int fd, const char* szTerm,
                    int bClaim)
{
    JournalEntry e;
    int nFree = -1, nOk = 0;
    for (int l = 0; l < JOURNAL_LANES && nFree >= -1; l++) {
        if (Journal_ReadLane(fd, l, &r->stLane, 0) != 0)
            nFree = -2; /* no claim on what could not be read */
        else if (strcmp(r->stLane.szTerm, szTerm) == 0)
            return l;
        else if (r->stLane.bUnused && nFree == -1)
            nFree = l;
    }
    if (!bClaim)
        return -1;
    memset(&e, 0, sizeof(e));
    memcpy(e.szTerm, szTerm, JOURNAL_TERM_SIZE);
    if (nFree >= 0 && Journal_Lock(fd, nFree, 1, 0) == 0 &&
        Journal_ReadLane(fd, nFree, &r->stLane, 0) == 0)
        for (int s = 0; s < JOURNAL_SLOTS; s++)
            nOk += Journal_Write(fd, nFree, s, &r->stLane, &e) == 0;
    if (nOk == JOURNAL_SLOTS)
        return nFree;
    TXN_LOG(pCall, "Journal %s has no lane left for terminal %s (%d in use)",
            pCall->szJournal, szTerm, JOURNAL_LANES);
    return -1;
}

/* Takes szTerm's lane (waiting for it with bWait): the last call's, else
   the one found, else one claimed under the header's lock after a second
   look.  Returns 0, 1 when another call holds it, -1 when the journal
   cannot be used (logged). */
static int Take(LedroCall* pCall, const char* szTerm, int bWait)
{
    RecoveryCall* r = Rec(pCall);
    if (r->bHeld && strcmp(r->stLane.szTerm, szTerm) == 0)
        return 0;
    Release(r); /* the device names another terminal than the last call's */
    int nWhy = 0, nErr = 0, nRet = -1;
    int nLane = strcmp(gszCachedTerm, szTerm) == 0 ? gnCachedLane : -1;
    /* A lane known from the last call: the header is read with it. */
    int fd = Journal_Open(pCall->szJournal, 1, nLane >= 0, &nWhy, &nErr);
    if (fd < 0) {
        TXN_LOG(pCall, "Journal %s %s Error:%d: it is not written", pCall->szJournal,
                Journal_WhyText(nWhy), nErr);
        return -1;
    }
    int nMs = bWait ? Ledro_LongestCallSeconds(pCall->nTimeOut) * 1000 : 0;
    for (int nTry = 0; nTry < 2; nTry++, nLane = -1) {
        if (nLane < 0 && (nLane = FindLane(pCall, r, fd, szTerm, 0)) < 0 &&
            Journal_Lock(fd, -1, 1, nMs) == 0) {
            nLane = FindLane(pCall, r, fd, szTerm, 1);
            Journal_Lock(fd, -1, 0, 0);
        }
        if (nLane < 0)
            break;
        if (Journal_Lock(fd, nLane, 1, nMs) != 0) {
            /* Held by another call for the whole wait, or no lock at all. */
            nErr = errno;
            nRet = nErr == EAGAIN || nErr == EACCES || nErr == EINTR ? 1 : -1;
            if (nRet > 0)
                TXN_LOG(
                    pCall,
                    "Journal %s: terminal %s's lane is held by another call still running",
                    pCall->szJournal, szTerm);
            else
                TXN_LOG(pCall, "Journal %s: terminal %s's lane cannot be locked Error:%d",
                        pCall->szJournal, szTerm, nErr);
            break;
        }
        int nRead = Journal_ReadLane(fd, nLane, &r->stLane, 1);
        if (nRead == -2) {
            TXN_LOG(pCall, "Journal %s %s Error:0: it is not written", pCall->szJournal,
                    Journal_WhyText(JOURNAL_WHY_CONTENT));
            break;
        }
        if (nRead == 0 && strcmp(r->stLane.szTerm, szTerm) == 0) {
            r->bHeld = 1;
            r->fd = gnHeldFd = fd;
            r->nLane = gnCachedLane = nLane;
            memcpy(gszCachedTerm, szTerm, JOURNAL_TERM_SIZE);
            return 0;
        }
        Journal_Lock(fd, nLane, 0, 0);
    }
    Sys_Close(fd);
    Ledro_Wipe(&r->stLane, sizeof(r->stLane)); /* other lanes' entries were read */
    return nRet;
}

static int Store(LedroCall* pCall, int nSlot, const JournalEntry* pEntry)
{
    RecoveryCall* r = Rec(pCall);
    if (Journal_Write(r->fd, r->nLane, nSlot, &r->stLane, pEntry) == 0)
        return 0;
    TXN_LOG(pCall, "Journal %s not written Error:%d", pCall->szJournal, errno);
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
    const JournalEntry* pMoney = &Rec(pCall)->stLane.aSlot[JOURNAL_SLOT_MONEY];
    const char* pszWhy = "the journal cannot hold its reversal";
    *pnId = 0;
    if (!Journal_On(pCall->szJournal))
        return ERROR_NONE;
    if (Take(pCall, pId->szPosID, 1) == 0)
        pszWhy = pMoney->nState == JOURNAL_OPEN ? "a reversal waits for the host"
                 : pMoney->nState == JOURNAL_DAMAGED
                     ? "the journal's entry of this terminal is damaged (ledro-pos pending)"
                     : NULL;
    if (pszWhy == NULL) {
        EntryInit(&e, JOURNAL_REVERSAL, nTxnType, pId);
        e.stDecided = pMoney->stDecided;
        e.nRequest = (int)nReversal;
        e.lAmount = (int)amt;
        if (pszOrig != NULL)
            Txn_CopyText(e.szOrig, pszOrig, JOURNAL_ORIG_SIZE - 1);
#define RECOVERY_TO_ENTRY(m) memcpy(&e.m, &pFields->m, sizeof(e.m));
        RECOVERY_FIELDS(RECOVERY_TO_ENTRY)
        *pnId = Store(pCall, JOURNAL_SLOT_MONEY, &e) == 0 ? RECOVERY_MONEY : 0;
        Ledro_Wipe(&e, sizeof(e)); /* it held the card number */
        if (*pnId != 0)
            return ERROR_NONE;
        pszWhy = "the journal cannot hold its reversal";
    }
    TXN_LOG(pCall, "Txn_%d refused: %s, nothing was sent", nTxnType, pszWhy);
    ReleaseOutsideHandle(Rec(pCall));
    return ERROR_NETWORK_ERROR;
}

unsigned int Recovery_Begin(LedroCall* pCall, int nKind, const TxnIdentity* pId)
{
    JournalEntry e;
    const JournalEntry* m = &Rec(pCall)->stLane.aSlot[JOURNAL_SLOT_MARKER];
    long lOp = nKind == JOURNAL_SIGN_IN ? LEDRO_OP_SIGN_IN : LEDRO_OP_SETTLE;
    if (!Journal_On(pCall->szJournal))
        return 0;
    if (Take(pCall, pId->szPosID, 1) == 0) {
        if (m->nState == JOURNAL_OPEN && m->nKind == nKind &&
            (nKind != JOURNAL_SETTLE || strcmp(m->szBatch, pId->szBatch) == 0))
            return RECOVERY_MARKER;
        EntryInit(&e, nKind, lOp, pId);
        if (m->nState == JOURNAL_EMPTY && Store(pCall, JOURNAL_SLOT_MARKER, &e) == 0)
            return RECOVERY_MARKER;
    }
    TXN_LOG(pCall, "Txn_%ld goes on without a journal entry", lOp);
    ReleaseOutsideHandle(Rec(pCall));
    return 0;
}

void Recovery_Keep(LedroCall* pCall, unsigned int nId, const TxnExchange* pEx)
{
    RecoveryCall* r = Rec(pCall);
    if (nId == 0 || !r->bHeld)
        return;
    JournalEntry e = r->stLane.aSlot[nId - 1];
    int bAnswer = pEx->nSockRet == 0 && pEx->nAnswerLen >= TXN_RESP_LEN;
    int bReadable = bAnswer && Txn_ReadableCode(pEx);
    memset(e.szLast, 0, sizeof(e.szLast));
    if (bReadable)
        snprintf(e.szLast, sizeof(e.szLast), "%02X%02X", pEx->sAnswer[0], pEx->sAnswer[1]);
    else /* "0" or "1" */
        e.szLast[0] = bAnswer ? JOURNAL_LAST_UNREADABLE[0] : JOURNAL_LAST_NO_ANSWER[0];
    e.nTries++;
    e.nRefused += bReadable && memcmp(pEx->sAnswer, "00", TXN_RESP_LEN) != 0;
    Store(pCall, (int)nId - 1, &e);
    Ledro_Wipe(&e, sizeof(e));
    TXN_LOG(pCall, "Journal entry of terminal %s kept: %s", r->stLane.szTerm,
            bReadable ? "the host refused it" : "its outcome is not known yet");
    ReleaseOutsideHandle(r);
}

static void EndNow(LedroCall* pCall, int nSlot, const char* pszHow)
{
    /* The result the register was given, from how the entry ended; any
       other end is a reversal sent again and confirmed. */
    static const char* const kHows[] = { "approved", "reversed", "parked", "declined",
                                         "not-sent" };
    JournalEntry e;
    const JournalEntry* pOld = &Rec(pCall)->stLane.aSlot[nSlot];
    if (!Rec(pCall)->bHeld || pOld->nState != JOURNAL_OPEN)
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
    /* An entry left open is finished by the next call, which reverses an
       approved sale the register was told of: a failed end is tried once
       more (the same bytes at the same place). */
    if (Store(pCall, nSlot, &e) != 0)
        Store(pCall, nSlot, &e);
}

void Recovery_End(LedroCall* pCall, unsigned int nId, const char* pszHow)
{
    RecoveryCall* r = Rec(pCall);
    if (nId != 0 && r->bWholeCall && !r->bReplaying) {
        r->nEndSlot = (int)nId;
        r->pszEndHow = pszHow;
    } else if (nId != 0) {
        EndNow(pCall, (int)nId - 1, pszHow);
        ReleaseOutsideHandle(r);
    }
}

void Recovery_CallEnd(LedroCall* pCall)
{
    RecoveryCall* r = Rec(pCall);
    if (r->nEndSlot != 0)
        EndNow(pCall, r->nEndSlot - 1, r->pszEndHow);
    Release(r);
}

void Recovery_OutcomeText(const LedroCall* pCall, char* szText, int nSize)
{
    const RecoveryCall* r = Rec(pCall);
    szText[0] = '\0';
    if (!Journal_On(pCall->szJournal))
        return;
    /* What the call holds as it read and wrote it: the file is not read again. */
    int nPending = 0;
    for (int s = 0; r->bHeld && s < JOURNAL_SLOTS; s++)
        nPending += r->stLane.aSlot[s].nState != JOURNAL_EMPTY && s + 1 != r->nEndSlot;
    if (r->nReplayed > 0)
        snprintf(szText, (size_t)nSize, " pending=%d replayed=%d", nPending, r->nReplayed);
    else
        snprintf(szText, (size_t)nSize, " pending=%d", nPending);
}

/* The reversal of entry e sent again.  Returns 1 when the host answered
   nothing (what follows waits for the next call). */
static int ReplayReversal(LedroCall* pCall, JournalEntry e)
{
    RecoveryCall* r = Rec(pCall);
    TxnFields fields;
    TxnExchange ex;

    memset(&fields, 0, sizeof(fields));
#define RECOVERY_TO_FIELDS(m) memcpy(&fields.m, &e.m, sizeof(fields.m));
    RECOVERY_FIELDS(RECOVERY_TO_FIELDS)
    fields.nAmount = e.lAmount;
    memcpy(fields.szTrace, e.szTrace, sizeof(fields.szTrace));

    TXN_LOG(pCall, "Journal: reversal of Txn_%d trace=%s sent again", e.lOp, e.szTrace);
    Txn_Exchange(pCall, &ex, (TxnRequestId)e.nRequest, NULL, &fields);
    r->nReplayed++;
    int bNoAnswer = Txn_Outcome(&ex, TXN_OUTCOME_REVERSES) != TXN_ANSWERED;
    /* 00 undone now, 22 undone before, 25 never booked: nothing stands. */
    int bUndone = 0;
    for (const char* p = "002225"; !bNoAnswer && Txn_ReadableCode(&ex) && *p != '\0'; p += 2)
        bUndone |= memcmp(ex.sAnswer, p, TXN_RESP_LEN) == 0;
    if (bUndone) {
        static char szHow[] = "rev-00";
        memcpy(szHow + 4, ex.sAnswer, TXN_RESP_LEN);
        TXN_LOG(pCall, "Journal: the reversal of trace %s ended: the host answered %s",
                e.szTrace, szHow + 4);
        Recovery_End(pCall, RECOVERY_MONEY, szHow);
    } else {
        Recovery_Keep(pCall, RECOVERY_MONEY, &ex);
        e = r->stLane.aSlot[JOURNAL_SLOT_MONEY];
        const JournalEntry* pParked = &r->stLane.aSlot[JOURNAL_SLOT_PARKED];
        if (e.nRefused >= JOURNAL_REFUSALS_FOR_PERSON &&
            (pParked->nState == JOURNAL_EMPTY || strcmp(pParked->szTrace, e.szTrace) == 0)) {
            /* The host keeps refusing it: a person settles it; it no longer
               holds the terminal's sales back. */
            if (Store(pCall, JOURNAL_SLOT_PARKED, &e) == 0)
                Recovery_End(pCall, RECOVERY_MONEY, "parked");
            TXN_LOG(pCall,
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
        TXN_LOG(pCall, "Journal: settlement of batch %s ended: it is closed", e->szBatch);
        SetBatSeqUnlocked(Ledro_Decimal(szNow, TXN_SEQ_SIZE - 1));
        Recovery_End(pCall, RECOVERY_MARKER, "closed");
        return;
    }
    /* A settlement call settles the device's batch itself. */
    if (loprType == LEDRO_OP_SETTLE && strcmp(szNow, e->szBatch) == 0)
        return;
    TXN_LOG(pCall, "Journal: settlement of batch %s sent again", e->szBatch);
    Rec(pCall)->nReplayed++;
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
    RecoveryCall* r = Rec(pCall);

    if (!Journal_On(pCall->szJournal))
        return ERROR_NONE;
    /* Only Ledro_Handle replays: its call keeps the lane until it ends. */
    r->bWholeCall = 1;
    /* The terminal of this process's last call (the operation's own
       identity check follows), else the device's. */
    memcpy(szTerm, gszCachedTerm, sizeof(szTerm));
    if (szTerm[0] == '\0' && Txn_PeekIdentity(szTerm, szBatch) != 0) {
        TXN_LOG(pCall, "Journal: the device record cannot be read, nothing replayed");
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
            TXN_LOG(pCall, "Journal: nothing replayed, the call goes on");
        else
            TXN_LOG(pCall, "Txn_%ld refused: %s, nothing was sent", loprType,
                    nTake > 0 ? "another call of this terminal is still running"
                              : "the journal cannot be used");
        return bMoney ? ERROR_NETWORK_ERROR : ERROR_NONE;
    }

    /* The replays run with an outcome of their own: the call's outcome
       line shows only its own request. */
    const LedroOutcome stOwn = pCall->stOutcome;
    memset(&pCall->stOutcome, 0, sizeof(pCall->stOutcome));
    const JournalEntry* pMoney = &r->stLane.aSlot[JOURNAL_SLOT_MONEY];
    const JournalEntry* m = &r->stLane.aSlot[JOURNAL_SLOT_MARKER];
    int bStop = 0;
    r->bReplaying = 1;
    if (m->nState == JOURNAL_OPEN && m->nKind == JOURNAL_SIGN_IN &&
        loprType != LEDRO_OP_SIGN_IN) {
        TXN_LOG(pCall, "Journal: interrupted sign-in run again");
        r->nReplayed++;
        memset(sDest, 0, sizeof(sDest));
        int nRet = Txn_6215Unlocked(pCall, sDest);
        Ledro_Wipe(sDest, sizeof(sDest));
        bStop = nRet == ERROR_NETWORK_ERROR || nRet == ERROR_REPS_REVERROR;
    }
    if (!bStop && pMoney->nState == JOURNAL_OPEN)
        bStop = ReplayReversal(pCall, *pMoney);
    if (!bStop && m->nState == JOURNAL_OPEN && m->nKind == JOURNAL_SETTLE)
        ReplaySettlement(pCall, loprType, m);
    r->bReplaying = 0;
    pCall->stOutcome = stOwn;

    if (bMoney && pMoney->nState == JOURNAL_OPEN) {
        TXN_LOG(pCall,
                "Txn_%ld refused: a reversal waits for the host (Txn_%d trace=%s of terminal "
                "%s), nothing was sent",
                loprType, pMoney->lOp, pMoney->szTrace, szTerm);
        return ERROR_NETWORK_ERROR;
    }
    return ERROR_NONE;
}
