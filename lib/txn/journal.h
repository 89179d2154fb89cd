/*
 * journal.h - the write-ahead journal (opt-in, [RECOVERY] Journal=FILE):
 * what a money operation, a sign-in or a settlement must finish when the
 * register dies before the call returns.  Nothing here is exported.
 *
 * The file is append-only text, one checksummed record a line:
 *   J1 open id=.. kind=rev|signin|settle op=.. req=.. term=.. trace=.. batch=..
 *      amt=.. acct=.. time=.. tries=.. last=.. f2=.. f41=.. f42=.. f60=.. f61=..
 *      orig=.. #CRC32
 *   J1 try id=.. time=.. last=.. #CRC32
 *   J1 done id=.. how=.. #CRC32
 * An entry is open from its "open" record until its "done" record; each
 * "try" counts an attempt and its answer.  Texts that may hold any byte
 * (f2, f60, f61, orig) are hex; "-" stands for an empty text.  Every record
 * is synced before the call goes on; when no entry is left open the file
 * is cut to nothing (no card number stays behind).  Writers of one file
 * take an exclusive flock on it.
 */
#ifndef LEDRO_JOURNAL_H
#define LEDRO_JOURNAL_H

#include "txn/txn_common.h"

/* Open entries the journal holds at most: far beyond what a register
   leaves unfinished in normal use; a money operation beyond it is refused
   before anything is sent. */
#define JOURNAL_MAX_ENTRIES 64
/* Past this size the file is rewritten with its open entries only. */
#define JOURNAL_COMPACT_SIZE 32768
/* A journal larger than this is not read (counts as damaged). */
#define JOURNAL_MAX_FILE_SIZE (1024 * 1024)

/* The last answer of an entry (JournalEntry.szLast). */
#define JOURNAL_LAST_NONE "-"      /* not tried yet */
#define JOURNAL_LAST_NO_ANSWER "0" /* no answer (or the request did not leave) */
#define JOURNAL_LAST_UNREADABLE "1"
#define JOURNAL_LAST_SIZE 5 /* "-", "0", "1" or the code's 4 hex digits */

typedef enum JournalKind {
    JOURNAL_REVERSAL, /* a purchase, void or refund: its reversal is due */
    JOURNAL_SIGN_IN,  /* a sign-in: run it again */
    JOURNAL_SETTLE,   /* a settlement of szBatch: send it again */
} JournalKind;

/* The fields of a reversal request, as the operation built them (no PIN
   block: a reversal carries none). */
typedef struct JournalFields {
    char szField2[TXN_FIELD2_SIZE];
    int nAmount;
    char szTrace[TXN_SEQ_SIZE];
    int nAccount;
    char szPosIDHex[TXN_POSID_HEX_SIZE];
    char szMchntHex[TXN_MCHNT_HEX_SIZE];
    char szField60[TXN_FIELD60_SIZE];
    char szField61[TXN_FIELD61_SIZE];
} JournalFields;

#define JOURNAL_ORIG_SIZE 13 /* the trace or reference a void or refund names */

typedef struct JournalEntry {
    unsigned int nId;
    int nKind;    /* JournalKind */
    long lOp;     /* the operation code of the call that wrote it */
    int nRequest; /* the reversal's TxnRequestId */
    char szTerm[TXN_POSID_SIZE];
    char szTrace[TXN_SEQ_SIZE];
    char szBatch[TXN_SEQ_SIZE];
    long lAmount;
    long long llTime; /* when it was written, seconds since 1970 */
    int nTries;
    char szLast[JOURNAL_LAST_SIZE];
    char szOrig[JOURNAL_ORIG_SIZE];
    JournalFields stFields;
} JournalEntry;

/* The journal as read: its open entries in the order they were written. */
typedef struct JournalView {
    int nEntries;
    unsigned int nNextId;
    JournalEntry aEntries[JOURNAL_MAX_ENTRIES];
} JournalView;

/* Results of the journal's functions. */
#define JOURNAL_OK 0
#define JOURNAL_FAILED (-1) /* cannot be used now (logged) */
#define JOURNAL_FULL (-2)   /* JOURNAL_MAX_ENTRIES are open (logged) */

/* 1 when the settings name a journal. */
LEDRO_HIDDEN int Journal_On(const char* pszJournal);

/* 1 when the journal file holds anything: one open and status call, so a
   call that finds nothing to finish pays no more. */
LEDRO_HIDDEN int Journal_HasRecords(const char* pszJournal);

/*
 * Reads the journal under its lock into *pView.  A damaged journal is
 * moved aside (logged) and read as empty.  Returns JOURNAL_OK or
 * JOURNAL_FAILED.
 */
LEDRO_HIDDEN int Journal_Read(const char* pszJournal, JournalView* pView);

/*
 * Appends an "open" record for *pEntry (its nId is set here) and syncs it.
 * JOURNAL_FULL when the journal already holds JOURNAL_MAX_ENTRIES open
 * entries.  *pnOpen receives the entries open afterwards.
 */
LEDRO_HIDDEN int Journal_Open(const char* pszJournal, JournalEntry* pEntry, int* pnOpen);

/* Counts an attempt of entry nId with its answer (a JOURNAL_LAST_ text). */
LEDRO_HIDDEN int Journal_Try(const char* pszJournal, unsigned int nId, const char* pszLast);

/* Ends entry nId ("done", with how it ended).  *pnOpen (may be null)
   receives the entries still open. */
LEDRO_HIDDEN int Journal_Done(const char* pszJournal, unsigned int nId, const char* pszHow,
                              int* pnOpen);

/* The JOURNAL_LAST_ text of an exchange's answer into szLast. */
LEDRO_HIDDEN void Journal_LastOf(const TxnExchange* pEx,
                                 char* szLast /* JOURNAL_LAST_SIZE */);

/* ------------------------------------------------------------------ */
/* What the operations and the entry point do with it (recovery.cpp,  */
/* replay.cpp)                                                        */
/* ------------------------------------------------------------------ */

/* A call of Ledro_Handle starts and ends: ends of entries are kept for the
   end of the call then, so that an entry goes only after the line that
   ends the call. */
LEDRO_HIDDEN void Recovery_CallStart();
LEDRO_HIDDEN void Recovery_CallEnd(const LedroCall* pCall);

/*
 * Before a call that talks to the host does its own work (replay.cpp):
 * finishes what
 * this terminal's journal entries hold, each once (an interrupted sign-in
 * first, then the reversals, then an interrupted settlement).  After an
 * attempt that gets no answer the rest waits for the next call.  The
 * caller's dest and the call's outcome are not touched; the replays run
 * with the call's settings.
 */
LEDRO_HIDDEN void Recovery_Replay(const LedroCall* pCall, long loprType);

/*
 * Writes ahead the reversal of a purchase, void or refund about to be
 * sent (nothing when the journal is off: *pnId 0).  Returns ERROR_NONE, or
 * ERROR_NETWORK_ERROR when the journal cannot hold it: the request must
 * not be sent.
 */
LEDRO_HIDDEN int Recovery_WriteAhead(const LedroCall* pCall, unsigned int* pnId, int nTxnType,
                                     TxnRequestId nReversal, const TxnIdentity* pId,
                                     const TxnFields* pFields, long amt, const char* pszOrig);

/* The entry of a sign-in or settlement about to be sent: this terminal's
   open one of that kind (and batch) if there is one, else a new one; 0
   when the journal is off or cannot be written (the call goes on). */
LEDRO_HIDDEN unsigned int Recovery_Begin(const LedroCall* pCall, int nKind,
                                         const TxnIdentity* pId);

/* The entry stays: one more attempt, with the exchange's answer. */
LEDRO_HIDDEN void Recovery_Keep(const LedroCall* pCall, unsigned int nId,
                                const TxnExchange* pEx);

/* The entry is finished (how: a short word for the record). */
LEDRO_HIDDEN void Recovery_End(const LedroCall* pCall, unsigned int nId, const char* pszHow);

/* " pending=N" (and " replayed=N") for the line that ends the call while
   the journal is on; empty otherwise. */
LEDRO_HIDDEN void Recovery_OutcomeText(const LedroCall* pCall, char* szText, int nSize);

/* What the replay (replay.cpp) tells the call's journal state: an entry
   ended at once, the replay running (ends do not wait for the call's end)
   or over, the entries open, one more entry sent again. */
LEDRO_HIDDEN void Recovery_EndNow(const LedroCall* pCall, unsigned int nId,
                                  const char* pszHow);
LEDRO_HIDDEN void Recovery_SetReplaying(int bReplaying);
LEDRO_HIDDEN void Recovery_NotePending(int nPending);
LEDRO_HIDDEN void Recovery_NoteReplayed();

#endif /* LEDRO_JOURNAL_H */
