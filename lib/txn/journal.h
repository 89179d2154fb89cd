/*
 * journal.h - the write-ahead journal (opt-in, [RECOVERY] Journal=FILE):
 * what a money operation, a sign-in or a settlement must finish when the
 * register dies before the call returns.  Nothing here is exported.
 *
 * The file is a header block and JOURNAL_LANES lanes of fixed slots, all
 * preallocated when the library creates it (O_EXCL, mode 0600); it is
 * never moved, cut or grown afterwards.  A lane belongs to one terminal
 * and holds three slots: its money entry (a reversal due, or the last
 * decided call), its sign-in or settlement marker, and a reversal parked
 * for a person.  Each slot is written in place as two identical 512-byte
 * copies in one synced pwrite (O_DSYNC), each copy with the slot's
 * sequence number, position and CRC-32: a torn or flipped copy is read
 * from the other one, and the newer valid copy wins.  A call holds an
 * OFD write lock on its terminal's lane from before its first write until
 * its end; nobody else sends what a held lane holds.
 *
 * journal.cpp is the one codec: the library and ledro-pos both use it.
 * It logs nothing; its callers say why a file is not used.
 */
#ifndef LEDRO_JOURNAL_H
#define LEDRO_JOURNAL_H

#include <sys/types.h>

#define JOURNAL_LANES 16
#define JOURNAL_SLOTS 3 /* per lane */
#define JOURNAL_SLOT_MONEY 0
#define JOURNAL_SLOT_MARKER 1
#define JOURNAL_SLOT_PARKED 2
#define JOURNAL_COPY_SIZE 512
#define JOURNAL_HEADER_SIZE 512
#define JOURNAL_LANE_SIZE (JOURNAL_SLOTS * 2 * JOURNAL_COPY_SIZE)
#define JOURNAL_FILE_SIZE (JOURNAL_HEADER_SIZE + JOURNAL_LANES * JOURNAL_LANE_SIZE)

/* Slot states.  A damaged slot (both copies bad) is never written over by
   the library: a person drops it (ledro-pos pending --drop). */
#define JOURNAL_EMPTY 0   /* nothing, or only the last decided call */
#define JOURNAL_OPEN 1    /* something to finish */
#define JOURNAL_DAMAGED 2 /* read only: neither copy is whole */

/* Kinds of an open slot. */
#define JOURNAL_REVERSAL 0 /* a purchase, void or refund: its reversal is due */
#define JOURNAL_SIGN_IN 1  /* a sign-in: run it again */
#define JOURNAL_SETTLE 2   /* a settlement of szBatch: send it again */

/* A reversal refused with a code this many times needs a person. */
#define JOURNAL_REFUSALS_FOR_PERSON 3

/* The last answer of an entry (szLast). */
#define JOURNAL_LAST_NONE "-"      /* not tried yet */
#define JOURNAL_LAST_NO_ANSWER "0" /* no answer (or the request did not leave) */
#define JOURNAL_LAST_UNREADABLE "1"

/* Sizes of the texts (those of the requests' fields). */
#define JOURNAL_TERM_SIZE 9
#define JOURNAL_SEQ_SIZE 7
#define JOURNAL_FIELD2_SIZE 13
#define JOURNAL_POSID_HEX_SIZE 17
#define JOURNAL_MCHNT_HEX_SIZE 25
#define JOURNAL_FIELD6X_SIZE 17
#define JOURNAL_ORIG_SIZE 13
#define JOURNAL_REF_SIZE 13
#define JOURNAL_HOW_SIZE 12

/* The last call of a terminal that decided something about money: what a
   person needs when the register died before it heard the result. */
typedef struct JournalDecided {
    int lOp; /* 0: none yet */
    int nResult;
    int lAmount;
    char szTrace[JOURNAL_SEQ_SIZE];
    char szRef[JOURNAL_REF_SIZE];
    char szCard[JOURNAL_FIELD2_SIZE]; /* masked to its last 4 digits */
    char szHow[JOURNAL_HOW_SIZE];
    long long llTime;
} JournalDecided;

/* One slot's content.  Plain fixed-size data: it is the slot's bytes. */
typedef struct JournalEntry {
    int nState;
    int nKind;
    int lOp;      /* the operation code of the call that wrote it */
    int nRequest; /* a reversal's TxnRequestId */
    char szTerm[JOURNAL_TERM_SIZE];
    char szTrace[JOURNAL_SEQ_SIZE];
    char szBatch[JOURNAL_SEQ_SIZE];
    char szLast[5]; /* "-", "0", "1" or the code's 4 hex digits */
    int lAmount;
    long long llTime; /* when it was written */
    int nTries;
    int nRefused; /* readable refusals of a reversal, one after another */
    char szOrig[JOURNAL_ORIG_SIZE];
    /* The reversal's fields (no PIN block: a reversal carries none). */
    char szField2[JOURNAL_FIELD2_SIZE];
    int nAccount;
    char szPosIDHex[JOURNAL_POSID_HEX_SIZE];
    char szMchntHex[JOURNAL_MCHNT_HEX_SIZE];
    char szField60[JOURNAL_FIELD6X_SIZE];
    char szField61[JOURNAL_FIELD6X_SIZE];
    JournalDecided stDecided; /* kept in the money slot */
} JournalEntry;

/* A lane as read: its slots and their sequence numbers. */
typedef struct JournalLane {
    char szTerm[JOURNAL_TERM_SIZE]; /* "" when no slot names one */
    int bUnused;                    /* never written: free for a terminal */
    unsigned int aSeq[JOURNAL_SLOTS];
    int aBadCopies[JOURNAL_SLOTS]; /* copies that are not whole (0 to 2) */
    JournalEntry aSlot[JOURNAL_SLOTS];
} JournalLane;

/* Why a file is not a journal the library may write (Journal_Open). */
#define JOURNAL_WHY_NONE 0
#define JOURNAL_WHY_MISSING 1 /* no file, and not asked to create it */
#define JOURNAL_WHY_OPEN 2    /* cannot be opened or made (errno in *pnErr) */
#define JOURNAL_WHY_SYMLINK 3 /* a symbolic link */
#define JOURNAL_WHY_KIND 4    /* a directory, FIFO, device or socket */
#define JOURNAL_WHY_OWNER 5   /* another user's file */
#define JOURNAL_WHY_LINKS 6   /* a file with other names (hard links) */
#define JOURNAL_WHY_CONTENT 7 /* another file's content (or an old format) */
#define JOURNAL_WHY_IO 8      /* a read or write failed (errno in *pnErr) */
#define JOURNAL_WHY_NAME 9    /* a name too long or with control bytes */

/* The functions are not exported from the library (plain functions in a
   static link). */
#pragma GCC visibility push(hidden)

/* A short text of a JOURNAL_WHY_ value. */
const char* Journal_WhyText(int nWhy);

/* Opens the journal for reading and writing (made when missing and
   bCreate): a regular file of this user with one name, of the journal's
   size, carrying the journal's header (with bHeaderLater, checked by the
   first Journal_ReadLane with bHeader instead).  Returns the descriptor,
   or -1 with *pnWhy and *pnErr. */
int Journal_Open(const char* pszName, int bCreate, int bHeaderLater, int* pnWhy, int* pnErr);

/* Opens it read-only with the same checks (ledro-pos, doctor). */
int Journal_OpenReadOnly(const char* pszName, int* pnWhy, int* pnErr);

/* Reads lane nLane (with bHeader, the header too, in the same read).
   Returns 0, -1 (errno), or -2 when the header is not the journal's. */
int Journal_ReadLane(int fd, int nLane, JournalLane* pLane, int bHeader);

/* Takes (bLock) or lets go the OFD write lock of lane nLane (-1: the
   header, which guards the claim of an unused lane), waiting at most nMs
   milliseconds (0: only tried).  Returns 0, or -1 (errno: EAGAIN held). */
int Journal_Lock(int fd, int nLane, int bLock, int nMs);

/* Writes slot nSlot of lane nLane (both copies, one synced write), its
   sequence number one past *pLane's, which follows.  Returns 0 or -1. */
int Journal_Write(int fd, int nLane, int nSlot, JournalLane* pLane,
                  const JournalEntry* pEntry);

/* The card number of a field-2 text masked to its last 4 digits. */
void Journal_MaskCard(char* szMasked /* JOURNAL_FIELD2_SIZE */, const char* pszField2);

#pragma GCC visibility pop

#endif /* LEDRO_JOURNAL_H */
