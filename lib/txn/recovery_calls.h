/*
 * recovery_calls.h - what the entry point, the sign-in and the settlement
 * ask of the write-ahead journal (recovery.cpp), without its file format:
 * a call takes its terminal's lane at its start, finishes what the lane
 * holds (a reversal first), and ends its entry as its last file change.
 * A purchase, void or refund writes ahead through money.h.  With no
 * journal named every function here does nothing.  Nothing here is
 * exported.
 */
#ifndef LEDRO_RECOVERY_CALLS_H
#define LEDRO_RECOVERY_CALLS_H

#include "txn/txn_common.h"

/* Kinds of marker a sign-in or settlement opens (the journal's own kind
   numbers, checked in recovery.h). */
#define RECOVERY_SIGN_IN 1 /* a sign-in: run it again */
#define RECOVERY_SETTLE 2  /* a settlement of its batch: send it again */

/* A call of Ledro_Handle starts and ends.  The start lets go what a call
   left by a longjmp still held; the end writes the call's own end of entry
   (after the line that ends the call) and lets the lane go. */
LEDRO_HIDDEN void Recovery_CallStart(const LedroCall* pCall);
LEDRO_HIDDEN void Recovery_CallEnd(LedroCall* pCall);

/*
 * Before a call that talks to the host does its own work:
 * takes this terminal's lane and finishes what it holds, each once: an
 * interrupted sign-in, then the reversal due, then a settlement due.
 * Returns ERROR_NONE, or ERROR_NETWORK_ERROR (logged) when the operation
 * must not be sent: a reversal still waits for the host (purchase, void,
 * refund, settlement), or the lane cannot be had.
 */
LEDRO_HIDDEN int Recovery_Replay(LedroCall* pCall, long loprType);

/* The marker of a sign-in or settlement (nKind a RECOVERY_ kind) about to
   be sent: this terminal's open one of that kind (and batch) or a new
   one; 0 when off or it cannot be written (the call goes on). */
LEDRO_HIDDEN unsigned int Recovery_Begin(LedroCall* pCall, int nKind, const TxnIdentity* pId);

/* The entry stays: one more attempt, with the exchange's answer. */
LEDRO_HIDDEN void Recovery_Keep(LedroCall* pCall, unsigned int nId, const TxnExchange* pEx);

/* The entry is finished (how: "approved", "declined", "reversed",
   "not-sent", "signed-in", "settled", ...). */
LEDRO_HIDDEN void Recovery_End(LedroCall* pCall, unsigned int nId, const char* pszHow);

/* " pending=N" (and " replayed=N") for the line that ends the call while
   the journal is on; empty otherwise. */
LEDRO_HIDDEN void Recovery_OutcomeText(const LedroCall* pCall, char* szText, int nSize);

/* The settlement of szBatch sent again (settle.cpp), its exchange in *pEx.
   Returns 1 when a readable code came; the device then moves to the next
   batch if it still holds szBatch. */
LEDRO_HIDDEN int Txn_SettleAgain(LedroCall* pCall, const char* szBatch, TxnExchange* pEx);

#endif /* LEDRO_RECOVERY_CALLS_H */
