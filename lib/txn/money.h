/*
 * money.h - the one step that moves money: a purchase, void or refund
 * request, written ahead (with the journal on), sent, read, reversed once
 * when its outcome is unknown, and its journal entry ended (money.cpp).
 * The operations prepare the step and copy its results out.  Nothing here
 * is exported.
 */
#ifndef LEDRO_MONEY_H
#define LEDRO_MONEY_H

#include "txn/txn_bill.h"
#include "txn/txn_common.h"

/* One money step: what the operation prepares, and what it is given back.
   Everything in it is wiped by the operation on its way out. */
typedef struct TxnMoney {
    /* Prepared by the operation. */
    int nTxnType;        /* TXN_TYPE_PURCHASE, TXN_TYPE_VOID or TXN_TYPE_REFUND */
    long amt;            /* fen */
    int bNoPin;          /* 1: no PIN entered, nothing to mask in the logged dump */
    const char* pszOrig; /* the trace or reference number a void or refund names */
    const char* pCardNo; /* the 10-digit card number a doubtful record shows */
    TxnIdentity id;
    TxnFields fields;    /* its PIN block is wiped once the request has left */
    Txn_Bill_def* pBill; /* an approval parsed, or the doubtful fields */
    /* Given back. */
    TxnOutcome nOutcome; /* TXN_NOT_SENT also when the journal refused the step */
    TxnExchange ex;      /* the request's exchange, or its reversal's */
} TxnMoney;

/*
 * Runs the step of *pMoney: writes its reversal ahead, exchanges the
 * request and reads its outcome (Txn_MoneyOutcome into pBill).  An unknown
 * outcome is reversed once with the same trace number; a reversal without
 * an approval fills the doubtful fields of pBill.  A purchase's approval
 * notes its reference number in the call's outcome before the entry ends.
 * Returns the operation's result: ERROR_NETWORK_ERROR not sent (or
 * refused by the journal), ERROR_TXN_ERROR declined, ERROR_NONE approved,
 * ERROR_TXN_FRRESH reversed, ERROR_DOUBT_TXN doubtful.
 */
LEDRO_HIDDEN int Txn_MoneyStep(LedroCall* pCall, TxnMoney* pMoney);

#endif /* LEDRO_MONEY_H */
