/*
 * recovery.h - the write-ahead journal (journal.h) as the library uses it:
 * the calls of recovery_calls.h, and the write-ahead of a purchase, void
 * or refund, which only the money step (money.cpp) makes.  Nothing here
 * is exported.
 */
#ifndef LEDRO_RECOVERY_H
#define LEDRO_RECOVERY_H

#include "txn/journal.h"
#include "txn/recovery_calls.h"

static_assert(RECOVERY_SIGN_IN == JOURNAL_SIGN_IN && RECOVERY_SETTLE == JOURNAL_SETTLE,
              "the markers' kinds are the journal's");

/* Entry ids the operations pass back: a slot number plus one, 0 none. */
#define RECOVERY_MONEY (JOURNAL_SLOT_MONEY + 1)
#define RECOVERY_MARKER (JOURNAL_SLOT_MARKER + 1)

/*
 * Writes ahead the reversal of a purchase, void or refund about to be
 * sent (*pnId 0 when the journal is off).  Returns ERROR_NONE, or
 * ERROR_NETWORK_ERROR (logged) when the request must not be sent.
 */
LEDRO_HIDDEN int Recovery_WriteAhead(LedroCall* pCall, unsigned int* pnId, int nTxnType,
                                     TxnRequestId nReversal, const TxnIdentity* pId,
                                     const TxnFields* pFields, long amt, const char* pszOrig);

/* 1 when the call's settings name a journal. */
#define Journal_On(pszJournal) ((pszJournal)[0] != '\0')

#endif /* LEDRO_RECOVERY_H */
