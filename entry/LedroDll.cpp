/*
 * LedroDll - the library's front door.  Each call of Ledro_Handle is one
 * complete operation: banner, device open, settings reload, dispatch,
 * device close.  Nothing runs between calls.
 */
#include <string.h>

#include "common/ledro_internal.h"

char gsLogFile[32];

static const char kLogBaseName[] = "LedroDll.log.";

int Ledro_Handle(long loprType, char* dest, long amt, char* src)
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

    LedroExit();
    return nRet;
}

const char* Ledro_GetLastErrString()
{
    return getLast_ErrorMsg();
}
