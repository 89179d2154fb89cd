/*
 * signoff - operation 6225: sign the terminal off at the card host.  Only
 * the trace number changes on the terminal side.
 */
#include <string.h>

#include "txn/txn_common.h"

#define SIGNOFF_RESP_LEN 2
#define SIGNOFF_POSID_HEX_SIZE 17  /* terminal id, 8 bytes */
#define SIGNOFF_MCHNT_HEX_SIZE 25  /* merchant id, 12 bytes */
#define SIGNOFF_MCHNT_LEN 12

int Txn_6225(char* dest)
{
    char szPosID[TXN_POSID_SIZE];
    char szSeq[TXN_SEQ_SIZE];
    char szBatch[TXN_SEQ_SIZE];
    char szPosIDHex[SIGNOFF_POSID_HEX_SIZE];
    char szMchntHex[SIGNOFF_MCHNT_HEX_SIZE];
    TxnExchange ex;

    LEDRO_LOG(LEDRO_UNIT_TXN, "Txn_6225 start!");

    memset(szPosID, 0, sizeof(szPosID));
    memset(szSeq, 0, sizeof(szSeq));
    memset(szBatch, 0, sizeof(szBatch));
    if (GetDevInfo((BYTE*)szPosID, (BYTE*)szSeq, (BYTE*)szBatch, 0) != 0) {
        LEDRO_LOG(LEDRO_UNIT_TXN, "GetDevInfo error!");
        return ERROR_PINPAND_ERROR;
    }

    Txn_HexField(szPosIDHex, (int)sizeof(szPosIDHex), szPosID, TXN_POSID_SIZE - 1);
    Txn_HexField(szMchntHex, (int)sizeof(szMchntHex), gMchntId, SIGNOFF_MCHNT_LEN);

    Txn_Exchange(&ex, TXN_REQ_SIGN_OFF, NULL, szSeq, szPosIDHex, szMchntHex);
    int nRet = Txn_Outcome(&ex, 0, 1);
    if (nRet != TXN_GO_ON)
        return nRet;

    /* The code only, no terminator: the caller's other bytes stay. */
    memcpy(dest, ex.sAnswer, SIGNOFF_RESP_LEN);
    return memcmp(ex.sAnswer, "00", SIGNOFF_RESP_LEN) == 0 ? ERROR_NONE : ERROR_TXN_ERROR;
}
