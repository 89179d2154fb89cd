/*
 * devinfo - the 28-byte device identity record kept by the terminal:
 * terminal id (8 digits), trace number (6), batch number (6) and an 8-byte
 * exclusive-or check value over those 20 body bytes.  Every request takes
 * its terminal id, trace and batch numbers from here; reading the record
 * for a request advances the stored trace number at once.
 *
 * Also the single-value accessors that go through the device's own
 * terminal-id, trace-number and batch-number calls.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include <string.h>

#include "device/device.h"
#include "txn/devinfo.h"

/* Record layout. */
#define DEV_RECORD_LEN 28  /* bytes read and written */
#define DEV_RECORD_SIZE 29 /* exchange buffer; the last byte stays 0 */
#define DEV_BODY_LEN 20    /* terminal id, trace and batch numbers */
#define DEV_BODY_SIZE 21   /* body text and its terminator */
#define DEV_CHECK_LEN 8    /* check value after the body */
#define DEV_POSID_OFFSET 0
#define DEV_POSID_LEN 8
#define DEV_SEQ_OFFSET 8
#define DEV_SEQ_LEN 6
#define DEV_BATCH_OFFSET 14
#define DEV_BATCH_LEN 6
/* Reads of a record whose check value differs, first read included. */
#define DEV_MAX_CHECK_READS 3
/* Trace number read through the device's own call: 6 characters, with
   room to see that a device wrote more than that. */
#define DEV_SEQ_READ_SIZE 16
/* Mode characters of the device's record calls. */
#define DEV_MODE_WRITE '1'
#define DEV_MODE_READ '2'

/* Profile entries of the one-argument GetPosSeq. */
static const char kSection[] = "LEDRO";
static const char kEntrySeq[] = "Seq";
static const char kEntryPosSeq[] = "PosSeq";
static const char kEntrySeq3[] = "Seq3";

/* The check value of a 20-byte body. */
static void ComputeCheck(const BYTE* pBody, BYTE* pCheck)
{
    memset(pCheck, 0, DEV_CHECK_LEN);
    for (int p = 0; p < DEV_BODY_LEN; p++)
        pCheck[p % DEV_CHECK_LEN] ^= pBody[p];
}

int CheckValue(int nLen, char* pCheckBuf, char* pCheckValue)
{
    BYTE sWork[DEV_BODY_LEN];
    BYTE sCheck[DEV_CHECK_LEN];

    /* At most the 20 body bytes; the zeros after a shorter text leave the
       check value as it is. */
    Txn_FillBytes(sWork, (int)sizeof(sWork), pCheckBuf, nLen);
    ComputeCheck(sWork, sCheck);
    return memcmp(sCheck, pCheckValue, DEV_CHECK_LEN) == 0 ? 0 : 1;
}

/* The record read into sRecord (DEV_RECORD_SIZE bytes); with bCheck its
   check value is tested, and a mismatch is read again, three reads at most.
   Returns 0 when a record usable by the caller was read. */
static int ReadRecord(BYTE* sRecord, int bCheck)
{
    for (int nRead = 1;; nRead++) {
        memset(sRecord, 0, DEV_RECORD_SIZE);
        if (Handle_RWDevice(DEV_MODE_READ, 0, DEV_RECORD_LEN, sRecord) != 0)
            return 1;
        if (!bCheck ||
            CheckValue(DEV_BODY_LEN, (char*)sRecord, (char*)sRecord + DEV_BODY_LEN) == 0)
            return 0;
        if (nRead >= DEV_MAX_CHECK_READS)
            return 1;
    }
}

/* Stores the body (20 bytes) with its check value. */
static int WriteRecord(const BYTE* pBody)
{
    BYTE sRecord[DEV_RECORD_SIZE];

    memset(sRecord, 0, sizeof(sRecord));
    memcpy(sRecord, pBody, DEV_BODY_LEN);
    ComputeCheck(sRecord, sRecord + DEV_BODY_LEN);
    return Handle_RWDevice(DEV_MODE_WRITE, 0, DEV_RECORD_LEN, sRecord) == 0 ? 0 : 1;
}

int GetDevInfoUnlocked(unsigned char* pPosID, unsigned char* pPosSeq, unsigned char* pBatID,
                       int bCheck)
{
    BYTE sRecord[DEV_RECORD_SIZE];
    BYTE sBody[DEV_BODY_SIZE];
    char szNextSeq[TXN_SEQ_SIZE];

    memset(sBody, 0, sizeof(sBody));

    if (ReadRecord(sRecord, bCheck) != 0)
        return 1;

    if (isDigitl((char*)sRecord + DEV_POSID_OFFSET, DEV_POSID_LEN) != 1 ||
        isDigitl((char*)sRecord + DEV_SEQ_OFFSET, DEV_SEQ_LEN) != 1 ||
        isDigitl((char*)sRecord + DEV_BATCH_OFFSET, DEV_BATCH_LEN) != 1)
        return 1;

    Txn_NextNumberText(Ledro_Decimal((const char*)sRecord + DEV_SEQ_OFFSET, DEV_SEQ_LEN),
                       szNextSeq);

    /* Terminal id and batch number pass the digit test, so they are full
       8 and 6 characters: the body is "%08s%06ld%06s" of the three. */
    memcpy(sBody + DEV_POSID_OFFSET, sRecord + DEV_POSID_OFFSET, DEV_POSID_LEN);
    memcpy(sBody + DEV_SEQ_OFFSET, szNextSeq, DEV_SEQ_LEN);
    memcpy(sBody + DEV_BATCH_OFFSET, sRecord + DEV_BATCH_OFFSET, DEV_BATCH_LEN);

    if (WriteRecord(sBody) != 0)
        return 1;

    /* The caller gets the trace number as read, not the next one. */
    memcpy(pPosID, sRecord + DEV_POSID_OFFSET, DEV_POSID_LEN);
    memcpy(pPosSeq, sRecord + DEV_SEQ_OFFSET, DEV_SEQ_LEN);
    memcpy(pBatID, sRecord + DEV_BATCH_OFFSET, DEV_BATCH_LEN);
    return 0;
}

int Txn_PeekIdentity(char* szPosID, char* szBatch)
{
    BYTE sRecord[DEV_RECORD_SIZE];

    memset(szPosID, 0, TXN_POSID_SIZE);
    memset(szBatch, 0, TXN_SEQ_SIZE);
    if (ReadRecord(sRecord, 1) != 0 ||
        isDigitl((char*)sRecord + DEV_POSID_OFFSET, DEV_POSID_LEN) != 1 ||
        isDigitl((char*)sRecord + DEV_BATCH_OFFSET, DEV_BATCH_LEN) != 1)
        return 1;
    memcpy(szPosID, sRecord + DEV_POSID_OFFSET, DEV_POSID_LEN);
    memcpy(szBatch, sRecord + DEV_BATCH_OFFSET, DEV_BATCH_LEN);
    return 0;
}

int Txn_ReadIdentity(const LedroCall* pCall, TxnIdentity* pId, int bCheck)
{
    memset(pId, 0, sizeof(*pId));
    if (GetDevInfoUnlocked((BYTE*)pId->szPosID, (BYTE*)pId->szSeq, (BYTE*)pId->szBatch,
                           bCheck) != 0) {
        TXN_LOG(pCall, "GetDevInfo error!");
        return ERROR_PINPAND_ERROR;
    }
    Txn_HexField(pId->szPosIDHex, (int)sizeof(pId->szPosIDHex), pId->szPosID,
                 TXN_POSID_SIZE - 1);
    Txn_HexField(pId->szMchntHex, (int)sizeof(pId->szMchntHex), pCall->szMchntId,
                 TXN_MCHNT_LEN);
    return ERROR_NONE;
}

int GetDevInfo(unsigned char* pPosID, unsigned char* pPosSeq, unsigned char* pBatID,
               int bCheck)
{
    LEDRO_LOCKED(1, GetDevInfoUnlocked(pPosID, pPosSeq, pBatID, bCheck));
}

int SetDevInfoUnlocked(unsigned char* pPosID, unsigned char* pPosSeq, unsigned char* pBatID)
{
    char szPosID[TXN_POSID_SIZE];
    char szSeq[TXN_SEQ_SIZE];
    char szBatch[TXN_SEQ_SIZE];
    BYTE sBody[DEV_BODY_SIZE];

    /* Never read past the caller's texts; a shorter text leaves zero bytes,
       which fail the digit test. */
    Txn_CopyText(szPosID, (const char*)pPosID, DEV_POSID_LEN);
    Txn_CopyText(szSeq, (const char*)pPosSeq, DEV_SEQ_LEN);
    Txn_CopyText(szBatch, (const char*)pBatID, DEV_BATCH_LEN);

    if (isDigitl(szPosID, DEV_POSID_LEN) != 1 || isDigitl(szSeq, DEV_SEQ_LEN) != 1 ||
        isDigitl(szBatch, DEV_BATCH_LEN) != 1)
        return 1;

    memset(sBody, 0, sizeof(sBody));
    memcpy(sBody + DEV_POSID_OFFSET, szPosID, DEV_POSID_LEN);
    memcpy(sBody + DEV_SEQ_OFFSET, szSeq, DEV_SEQ_LEN);
    memcpy(sBody + DEV_BATCH_OFFSET, szBatch, DEV_BATCH_LEN);

    if (WriteRecord(sBody) != 0)
        return 1;

    SetBatSeqUnlocked(Ledro_Decimal(szBatch, DEV_BATCH_LEN));
    return 0;
}

int SetDevInfo(unsigned char* pPosID, unsigned char* pPosSeq, unsigned char* pBatID)
{
    LEDRO_LOCKED(1, SetDevInfoUnlocked(pPosID, pPosSeq, pBatID));
}

int GetBatIDUnlocked(unsigned char* pBatID)
{
    BYTE sRecord[DEV_RECORD_SIZE];

    if (ReadRecord(sRecord, 1) != 0)
        return 1;

    memcpy(pBatID, sRecord + DEV_BATCH_OFFSET, DEV_BATCH_LEN);
    SetBatSeqUnlocked(Ledro_Decimal((const char*)sRecord + DEV_BATCH_OFFSET, DEV_BATCH_LEN));
    return 0;
}

int GetBatID(unsigned char* pBatID)
{
    LEDRO_LOCKED(1, GetBatIDUnlocked(pBatID));
}

/* 1 when pText is a text of exactly nLen characters. */
static int IsTextOfLength(const unsigned char* pText, int nLen)
{
    return pText != NULL && strnlen((const char*)pText, (size_t)nLen + 1) == (size_t)nLen;
}

/* The fields that the device also writes one at a time, each through a
   call of its own. */
typedef enum DevField { DEV_FIELD_POSID, DEV_FIELD_SEQ, DEV_FIELD_BATCH } DevField;

/*
 * Writes pField through the device's call for eField when it is a text of
 * exactly the field's length (8, 6 and 6 characters).  Returns 1, with
 * nothing written, for no text or one of another length; else the call's
 * status.  The calls are made by name, not through pointers, so that the
 * device's functions stay bound at their first call like every other.
 */
static int WriteField(DevField eField, unsigned char* pField)
{
    static const int kFieldLen[] = { DEV_POSID_LEN, DEV_SEQ_LEN, DEV_BATCH_LEN };

    if (!IsTextOfLength(pField, kFieldLen[eField]))
        return 1;
    if (eField == DEV_FIELD_POSID)
        return Handle_RWPosID(DEV_MODE_WRITE, pField);
    if (eField == DEV_FIELD_SEQ)
        return Handle_RWPosSeq(DEV_MODE_WRITE, pField);
    return Handle_RWBatID(DEV_MODE_WRITE, pField);
}

static int GetPosIDUnlocked(unsigned char* pPosID)
{
    if (pPosID == NULL)
        return 1;
    int nRet = Handle_RWPosID(DEV_MODE_READ, pPosID);

    if (!IsTextOfLength(pPosID, DEV_POSID_LEN))
        return 1;
    return nRet;
}

int GetPosID(unsigned char* pPosID)
{
    LEDRO_LOCKED(1, GetPosIDUnlocked(pPosID));
}

int SetPosID(unsigned char* pPosID)
{
    LEDRO_LOCKED(1, WriteField(DEV_FIELD_POSID, pPosID));
}

/* The device's trace number into szSeq (DEV_SEQ_READ_SIZE bytes, always
   terminated); the device call's status. */
static int ReadPosSeq(BYTE* szSeq)
{
    memset(szSeq, 0, DEV_SEQ_READ_SIZE);
    int nRet = Handle_RWPosSeq(DEV_MODE_READ, szSeq);
    szSeq[DEV_SEQ_READ_SIZE - 1] = 0;
    return nRet;
}

static int GetPosSeqUnlocked(unsigned char* pPosSeq)
{
    BYTE szSeq[DEV_SEQ_READ_SIZE];

    if (ReadPosSeq(szSeq) != 0 || strlen((const char*)szSeq) != DEV_SEQ_LEN)
        return 1;
    memcpy(pPosSeq, szSeq, DEV_SEQ_LEN);
    WritePrivateProfileStringUnlocked(kSection, kEntrySeq, (char*)szSeq, gIniFile);

    long lSeq = Ledro_Decimal((const char*)szSeq, DEV_SEQ_LEN);
    memset(szSeq, 0, sizeof(szSeq));
    Txn_NextNumberText(lSeq, (char*)szSeq);
    WritePrivateProfileStringUnlocked(kSection, kEntryPosSeq, (char*)szSeq, gIniFile);

    if (Handle_RWPosSeq(DEV_MODE_WRITE, szSeq) != 0)
        return 1;

    if (ReadPosSeq(szSeq) != 0)
        return 1;
    WritePrivateProfileStringUnlocked(kSection, kEntrySeq3, (char*)szSeq, gIniFile);
    return 0;
}

int GetPosSeq(unsigned char* pPosSeq)
{
    LEDRO_LOCKED(1, GetPosSeqUnlocked(pPosSeq));
}

int SetPosSeq(unsigned char* pPosSeq)
{
    LEDRO_LOCKED(1, WriteField(DEV_FIELD_SEQ, pPosSeq));
}

static int SetBatIDUnlocked(unsigned char* pBatID)
{
    if (WriteField(DEV_FIELD_BATCH, pBatID) != 0)
        return 1;
    SetBatSeqUnlocked(Ledro_Decimal((const char*)pBatID, DEV_BATCH_LEN));
    return 0;
}

int SetBatID(unsigned char* pBatID)
{
    LEDRO_LOCKED(1, SetBatIDUnlocked(pBatID));
}
