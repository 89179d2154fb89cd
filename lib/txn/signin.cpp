/*
 * signin - operation 6215: sign the terminal in at the card host and load
 * the two working keys it returns.  The approved answer carries the batch
 * number the terminal uses from now on, the PIN key and the MAC key.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include <string.h>

#include "device/device.h"
#include "txn/devinfo.h"
#include "txn/recovery_calls.h"

/* Answer positions. */
#define SIGNIN_BATCH_OFFSET 2
#define SIGNIN_BATCH_LEN 6
#define SIGNIN_KEYS_OFFSET 8
#define SIGNIN_KEYS_LEN 24
/* Field 62, the key block: PIN key, its check value, MAC key, its check value. */
#define SIGNIN_KEYS_SIZE 25
#define SIGNIN_PIK_OFFSET 0
#define SIGNIN_MAK_OFFSET 12
#define SIGNIN_KEY_LEN 8
#define SIGNIN_KEY_SIZE 9 /* key bytes and a terminating zero */
/* Bytes of dest cleared once the record has been read. */
#define SIGNIN_DEST_CLEAR 4

int Txn_6215Unlocked(LedroCall* pCall, char* dest)
{
    TxnIdentity id;
    TxnFields fields;
    char sKeyBlock[SIGNIN_KEYS_SIZE];
    char szPIK[SIGNIN_KEY_SIZE];
    char szMAK[SIGNIN_KEY_SIZE];
    TxnExchange ex;
    TxnOutcome nOutcome;
    unsigned int nEntry;
    int nRet;

    TXN_LOG(pCall, "Txn_6215 start!");

    if ((nRet = Txn_ReadIdentity(pCall, &id, 0)) != ERROR_NONE)
        goto done;

    memset(sKeyBlock, 0, sizeof(sKeyBlock));
    memset(dest, 0, SIGNIN_DEST_CLEAR);

    Txn_FieldsInit(&fields, &id);
    /* With the journal on, a sign-in that may leave the host's keys and
       the device's apart is run again at the next call. */
    nEntry = Recovery_Begin(pCall, RECOVERY_SIGN_IN, &id);
    Txn_Exchange(pCall, &ex, TXN_REQ_SIGN_IN, NULL, &fields);
    /* The sign-in does not look at the answer length: bytes the host did
       not send are the zeros of the cleared answer buffer. */
    nOutcome = Txn_Outcome(&ex, TXN_OUTCOME_ANY_LENGTH);
    if (nOutcome != TXN_ANSWERED) {
        nRet = Txn_OutcomeResult(nOutcome);
        if (nOutcome == TXN_NOT_SENT)
            Recovery_End(pCall, nEntry, "not-sent");
        else
            Recovery_Keep(pCall, nEntry, &ex);
    } else if (!Txn_Approved(&ex)) {
        memcpy(dest, ex.sAnswer, TXN_RESP_LEN);
        nRet = ERROR_TXN_ERROR;
        Recovery_End(pCall, nEntry, "declined");
    } else {
        /* The call's batch number, and from it gnBatchId (settings unit):
           the batch number of the last approved sign-in; byte 6 stays
           zero.  This is the one place the library writes gnBatchId. */
        memset(pCall->szBatchId, 0, sizeof(pCall->szBatchId));
        memcpy(pCall->szBatchId, ex.sAnswer + SIGNIN_BATCH_OFFSET, SIGNIN_BATCH_LEN);
        static_assert(sizeof(gnBatchId) == sizeof(pCall->szBatchId), "gnBatchId's size");
        memcpy(gnBatchId, pCall->szBatchId, sizeof(gnBatchId));

        /* Gives back the trace number just read, with the new batch number;
           a batch number that fails the digit test is not stored, and the
           sign-in goes on. */
        SetDevInfoUnlocked((BYTE*)id.szPosID, (BYTE*)id.szSeq, (BYTE*)pCall->szBatchId);

        memcpy(sKeyBlock, ex.sAnswer + SIGNIN_KEYS_OFFSET, SIGNIN_KEYS_LEN);
        memset(szPIK, 0, sizeof(szPIK));
        memset(szMAK, 0, sizeof(szMAK));
        memcpy(szPIK, sKeyBlock + SIGNIN_PIK_OFFSET, SIGNIN_KEY_LEN);
        memcpy(szMAK, sKeyBlock + SIGNIN_MAK_OFFSET, SIGNIN_KEY_LEN);

        nRet = DownLoadWorkkey(szPIK) != 0 ? ERROR_PINPAND_ERROR : ERROR_NONE;
        if (nRet == ERROR_NONE && DownLoadMackey(szMAK) != 0)
            nRet = ERROR_PINPAND_ERROR;
        if (nRet == ERROR_NONE) {
            memcpy(dest, "00", TXN_RESP_LEN);
            Recovery_End(pCall, nEntry, "signed-in");
        } else {
            Recovery_Keep(pCall, nEntry, &ex);
        }
    }

done:
    /* The working keys leave no copy on the stack, whatever the way out. */
    Ledro_Wipe(sKeyBlock, sizeof(sKeyBlock));
    Ledro_Wipe(szPIK, sizeof(szPIK));
    Ledro_Wipe(szMAK, sizeof(szMAK));
    Ledro_Wipe(&fields, sizeof(fields));
    Ledro_Wipe(&ex, sizeof(ex));
    return nRet;
}

int Txn_6215(char* dest)
{
    LEDRO_LOCKED_OP(Txn_6215Unlocked, dest);
}
