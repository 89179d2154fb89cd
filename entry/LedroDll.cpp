/*
 * LedroDll - the library's front door.  Each call of Ledro_Handle is one
 * complete operation: banner, device open, settings reload, dispatch,
 * device close.  Nothing runs between calls.
 */
#include <stdio.h>
#include <string.h>

#include "common/ledro_internal.h"

#define ENTRY_ESCAPED_SIZE 64      /* a 12-byte text, each byte at most "\xNN" */
#define ENTRY_PART_SIZE 96         /* one " name=value" part of the last line */
#define ENTRY_PRINTABLE_FIRST 0x21 /* host text bytes logged as they are */
#define ENTRY_PRINTABLE_LAST 0x7E

char gsLogFile[32];

static const char kLogBaseName[] = "LedroDll.log.";

/* Names of the result numbers 0 to 7 in the line that ends a call. */
static const char* const kResultNames[] = {
    "ERROR_NONE",          "ERROR_TXN_FRRESH",    "ERROR_DOUBT_TXN",   "ERROR_TXN_ERROR",
    "ERROR_NETWORK_ERROR", "ERROR_PINPAND_ERROR", "ERROR_PARAM_ERROR", "ERROR_REPS_REVERROR",
};

/* A host text for the log: bytes outside 0x21..0x7E as "\xNN". */
static void EscapeText(const char* pText, int nLen, char* szOut, int nOutSize)
{
    int nPos = 0;

    memset(szOut, 0, (size_t)nOutSize);
    for (int i = 0; i < nLen; i++) {
        unsigned char c = (unsigned char)pText[i];
        int nLeft = nOutSize - nPos;
        int nWrote;

        if (c >= ENTRY_PRINTABLE_FIRST && c <= ENTRY_PRINTABLE_LAST)
            nWrote = snprintf(szOut + nPos, (size_t)nLeft, "%c", c);
        else
            nWrote = snprintf(szOut + nPos, (size_t)nLeft, "\\x%02X", c);
        if (nWrote < 0 || nWrote >= nLeft)
            break;
        nPos += nWrote;
    }
}

/*
 * The last line of every call: operation, result and its name, and what
 * went over the wire (response code, trace number, reference number).
 * Never a card number, PIN block, key or amount.
 */
static void LogOutcome(long loprType, int nRet)
{
    char szResp[ENTRY_PART_SIZE];
    char szTrace[ENTRY_PART_SIZE];
    char szRef[ENTRY_PART_SIZE];
    char szEscaped[ENTRY_ESCAPED_SIZE];
    const char* pszName = "OTHER";

    memset(szResp, 0, sizeof(szResp));
    memset(szTrace, 0, sizeof(szTrace));
    memset(szRef, 0, sizeof(szRef));
    if (nRet >= 0 && nRet < (int)(sizeof(kResultNames) / sizeof(kResultNames[0])))
        pszName = kResultNames[nRet];
    if (gstOutcome.bResp) {
        EscapeText(gstOutcome.sResp, LEDRO_OUTCOME_RESP_LEN, szEscaped,
                   (int)sizeof(szEscaped));
        snprintf(szResp, sizeof(szResp), " resp=%s", szEscaped);
    }
    if (gstOutcome.bTrace)
        snprintf(szTrace, sizeof(szTrace), " trace=%.6s", gstOutcome.szTrace);
    if (gstOutcome.bRef) {
        EscapeText(gstOutcome.sRef, LEDRO_OUTCOME_REF_LEN, szEscaped, (int)sizeof(szEscaped));
        snprintf(szRef, sizeof(szRef), " ref=%s", szEscaped);
    }
    LEDRO_LOG(LEDRO_UNIT_ENTRY, "Ledro_Handle end: op=%ld result=%d %s%s%s%s", loprType, nRet,
              pszName, szResp, szTrace, szRef);
}

/* One whole operation, under the lock. */
static int HandleLocked(long loprType, char* dest, long amt, char* src)
{
    int nRet = 0;

    memcpy(gsLogFile, kLogBaseName, sizeof(kLogBaseName));
    LEDRO_LOG(LEDRO_UNIT_ENTRY, "************ LedroDll begin ... ************");

    int nInit = LedroInit();
    if (nInit != 0) {
        LEDRO_LOG(LEDRO_UNIT_ENTRY, "LedroInit Error nRet[%d]", nInit);
        return nInit;
    }

    ReadInit();

    /* The dispatch table: one line a code. */
    /* clang-format off */
    switch (loprType) {
    case LEDRO_OP_BALANCE:           nRet = Txn_1025(dest, 0); break;
    case LEDRO_OP_BALANCE_NOPIN:     nRet = Txn_1025(dest, 1); break;
    case LEDRO_OP_PURCHASE:          nRet = Txn_1105(amt, dest, 0); break;
    case LEDRO_OP_PURCHASE_NOPIN:    nRet = Txn_1105(amt, dest, 1); break;
    case LEDRO_OP_VOID_REFUND:       nRet = Txn_6105(amt, src, dest, 0); break;
    case LEDRO_OP_VOID_REFUND_NOPIN: nRet = Txn_6105(amt, src, dest, 1); break;
    case LEDRO_OP_SIGN_IN:           nRet = Txn_6215(dest); break;
    case LEDRO_OP_SIGN_OFF:          nRet = Txn_6225(dest); break;
    case LEDRO_OP_SETTLE:            nRet = Txn_6231(src, dest); break;
    case LEDRO_OP_1705:              nRet = Txn_1705(amt, src, dest); break;
    case LEDRO_OP_CARD_SN:           nRet = LedroGetCardSn(dest); break;
    default:                         break;
    }
    /* clang-format on */

    LedroExit();
    return nRet;
}

/*
 * Calls are serialised: a cash register that calls from two threads gets
 * two whole operations one after the other.
 */
int Ledro_Handle(long loprType, char* dest, long amt, char* src)
{
    Ledro_Lock();
    Ledro_OutcomeClear();
    int nRet = HandleLocked(loprType, dest, amt, src);
    LogOutcome(loprType, nRet);
    Ledro_Unlock();
    return nRet;
}

const char* Ledro_GetLastErrString()
{
    Ledro_Lock();
    const char* pszMsg = getLast_ErrorMsg();
    Ledro_Unlock();
    return pszMsg;
}
