/*
 * money - the step every purchase, void and refund takes: write ahead,
 * exchange, outcome, the reversal of an unknown outcome, the entry's end.
 * Only this step and the replay (recovery.cpp) know the journal.
 */
#include <string.h>

#include "txn/money.h"
#include "txn/recovery.h"

/* Where the three kinds of money step differ. */
typedef struct MoneyKind {
    int nTxnType;
    TxnRequestId nRequest;
    TxnRequestId nReversal;
    const char* pszName; /* transaction-type name of a doubtful record */
    TxnDoubtStyle nDoubtStyle;
    int bNoteRef; /* an approval's reference number noted before the entry ends */
} MoneyKind;

static const MoneyKind kKinds[] = {
    { TXN_TYPE_PURCHASE, TXN_REQ_PURCHASE, TXN_REQ_PURCHASE_REVERSAL, TXN_NAME_PURCHASE,
      TXN_DOUBT_BLANK_PADDED, 1 },
    { TXN_TYPE_VOID, TXN_REQ_VOID, TXN_REQ_VOID_REVERSAL, TXN_NAME_VOID, TXN_DOUBT_AS_RECORD,
      0 },
    { TXN_TYPE_REFUND, TXN_REQ_REFUND, TXN_REQ_REFUND_REVERSAL, TXN_NAME_REFUND,
      TXN_DOUBT_AS_RECORD, 0 },
};

static const MoneyKind* KindOf(int nTxnType)
{
    for (const MoneyKind& k : kKinds)
        if (k.nTxnType == nTxnType)
            return &k;
    return &kKinds[0];
}

int Txn_MoneyStep(LedroCall* pCall, TxnMoney* m)
{
    const MoneyKind* k = KindOf(m->nTxnType);
    const char* pszHow = NULL; /* how the entry ends; NULL: it stays */
    int nRet;

    m->nOutcome = TXN_NOT_SENT;
    /* With the journal on, the reversal is written down before the request
       leaves; a journal that cannot hold it stops the step here. */
    unsigned int nEntry = 0;
    nRet = Recovery_WriteAhead(pCall, &nEntry, m->nTxnType, k->nReversal, &m->id, &m->fields,
                               m->amt, m->pszOrig);
    if (nRet != ERROR_NONE)
        return nRet;

    /* Only an entered PIN block is a secret to mask in the logged dump. */
    Txn_Exchange(pCall, &m->ex, k->nRequest, m->bNoPin == 1 ? NULL : m->fields.szPinHex,
                 &m->fields);
    Ledro_Wipe(m->fields.szPinHex, sizeof(m->fields.szPinHex));
    m->nOutcome = Txn_MoneyOutcome(&m->ex, m->pBill, m->nTxnType);

    switch (m->nOutcome) {
    case TXN_NOT_SENT:
        nRet = Txn_OutcomeResult(m->nOutcome);
        pszHow = "not-sent";
        break;
    case TXN_DECLINED: /* a readable refusal: nothing was booked */
        nRet = ERROR_TXN_ERROR;
        pszHow = "declined";
        break;
    case TXN_APPROVED:
        if (k->bNoteRef)
            Txn_NoteRef(pCall, m->pBill->sTxnSeqNo);
        nRet = ERROR_NONE;
        pszHow = "approved";
        break;
    default:
        /* The outcome is unknown: reverse it once, same trace. */
        Txn_Exchange(pCall, &m->ex, k->nReversal, NULL, &m->fields);
        nRet = Txn_ReversalOutcome(&m->ex);
        if (nRet == ERROR_TXN_FRRESH)
            pszHow = "reversed";
        break;
    }
    if (pszHow != NULL)
        Recovery_End(pCall, nEntry, pszHow);
    else
        Recovery_Keep(pCall, nEntry, &m->ex);

    /* The doubtful fields go into the record as the operation gave it:
       an unknown outcome left it unchanged. */
    if (nRet == ERROR_DOUBT_TXN)
        Txn_DoubtfulFill(pCall, m->pBill, k->nDoubtStyle, k->pszName, m->amt, m->pCardNo,
                         m->id.szPosID, m->id.szSeq);
    return nRet;
}
