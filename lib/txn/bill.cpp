/*
 * bill - the transaction record of an approved purchase, void or refund:
 * the MAC check and fixed-position read of the host answer, the
 * doubtful-transaction text, and the record copy-out.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "device/device.h"
#include "txn/txn_bill.h"
#include "txn/txn_common.h"

/* Working copy of the answer: zero beyond the answer's end, so fields past a
   short answer read as zero bytes. */
#define BILL_WORK_SIZE 1024
/* The operations' answer area; nothing beyond it is ever read. */
#define BILL_ANSWER_AREA TXN_ANSWER_CAPACITY
#define BILL_MAC_START 13       /* first answer byte under the MAC: message type */
#define BILL_CODE_TEXT_SIZE 5   /* four digits of a 2-byte BCD code */
#define BILL_FIELD_TEXT_SIZE 13 /* the widest doubtful field, 12 characters */

/* Fixed positions in the host answer (0 = first byte of the answer) and
   the lengths read there. */
#define ANS_CARD_NO 24         /* field 2 */
#define ANS_CARD_NO_LEN 5      /* BCD bytes: 10 digits */
#define ANS_AMOUNT 32          /* field 4 */
#define ANS_AMOUNT_LEN 6       /* BCD bytes: 12 digits */
#define ANS_TRACE 38           /* field 11 */
#define ANS_TRACE_LEN 3        /* BCD bytes: 6 digits */
#define ANS_TIME 41            /* field 12 */
#define ANS_TIME_LEN 3         /* BCD bytes: HHMMSS */
#define ANS_DATE 44            /* field 13 */
#define ANS_DATE_LEN 2         /* BCD bytes: MMDD */
#define ANS_ACCT_TYPE 49       /* account-type code, 2 BCD bytes */
#define ANS_REFERENCE 51       /* field 37 */
#define ANS_REFERENCE_LEN 12   /* characters */
#define ANS_RESPONSE 63        /* field 39 */
#define ANS_RESPONSE_LEN 2     /* characters */
#define ANS_TERMINAL 65        /* field 41 */
#define ANS_TERMINAL_LEN 8     /* characters */
#define ANS_MERCHANT 73        /* field 42 */
#define ANS_MERCHANT_LEN 12    /* characters */
#define ANS_BATCH 88           /* field 60 content bytes 1-3 */
#define ANS_BATCH_LEN 3        /* BCD bytes: 6 digits */
#define ANS_F63_LEN 93         /* field 63 length, 2 BCD bytes */
#define ANS_BALANCE 107        /* balance */
#define ANS_BALANCE_LEN 12     /* characters */
#define ANS_MAX_BALANCE 119    /* largest balance */
#define ANS_MAX_BALANCE_LEN 12 /* characters */
#define ANS_CARD_FACE 131      /* card face number, 8 or 9 characters */
#define ANS_CARD_FACE_SHORT 8  /* characters behind a field 63 length of 44 */
#define ANS_CARD_FACE_LONG 9   /* characters behind a length of 45 or 57 */
#define ANS_BCD_CODE_LEN 2     /* bytes of a BCD code: account type, field 63 length */
/* Field 63 lengths that carry a card face number. */
#define ANS_F63_SHORT_FACE 44
#define ANS_F63_LONG_FACE 45
#define ANS_F63_LONG_FACE2 57
/* Account-type codes. */
#define ANS_ACCT_PUBLIC 1
#define ANS_ACCT_VOUCHER 2
/* sCardNoON: the face number's characters; its tenth byte keeps the separator. */
#define BILL_CARD_NO_ON_LEN 9

/* The record layout is what the cash register reads: 16 fields, each
   followed by its '#' separator, 149 bytes with no padding. */
static_assert(sizeof(Txn_Bill_def) == TXN_BILL_SIZE, "record is 149 bytes");
#define BILL_SEPARATOR_AT(field, pos)                                                        \
    static_assert(offsetof(Txn_Bill_def, field) + sizeof(Txn_Bill_def::field) - 1 == (pos),  \
                  #field " separator")
BILL_SEPARATOR_AT(sResponse, 2);
BILL_SEPARATOR_AT(sMchID, 15);
BILL_SEPARATOR_AT(sPosID, 24);
BILL_SEPARATOR_AT(sAccountType, 35);
BILL_SEPARATOR_AT(sTxnType, 40);
BILL_SEPARATOR_AT(sCardNo, 51);
BILL_SEPARATOR_AT(sData, 56);
BILL_SEPARATOR_AT(sTime, 63);
BILL_SEPARATOR_AT(sTxnSeqNo, 76);
BILL_SEPARATOR_AT(sBatId, 83);
BILL_SEPARATOR_AT(sPosSeq, 90);
BILL_SEPARATOR_AT(sAmt, 103);
BILL_SEPARATOR_AT(sCardFace, 112);
BILL_SEPARATOR_AT(sCardNoON, 122);
BILL_SEPARATOR_AT(sAccountBal, 135);
BILL_SEPARATOR_AT(sMaxAccountBal, 148);

/* Each length read fills its record field up to the separator. */
#define BILL_FIELD_FILLED(field, chars)                                                      \
    static_assert(sizeof(Txn_Bill_def::field) - 1 == (chars), #field " is filled")
BILL_FIELD_FILLED(sResponse, ANS_RESPONSE_LEN);
BILL_FIELD_FILLED(sMchID, ANS_MERCHANT_LEN);
BILL_FIELD_FILLED(sPosID, ANS_TERMINAL_LEN);
BILL_FIELD_FILLED(sCardNo, 2 * ANS_CARD_NO_LEN);
BILL_FIELD_FILLED(sData, 2 * ANS_DATE_LEN);
BILL_FIELD_FILLED(sTime, 2 * ANS_TIME_LEN);
BILL_FIELD_FILLED(sPosSeq, 2 * ANS_TRACE_LEN);
BILL_FIELD_FILLED(sBatId, 2 * ANS_BATCH_LEN);
BILL_FIELD_FILLED(sTxnSeqNo, ANS_REFERENCE_LEN);
BILL_FIELD_FILLED(sAmt, 2 * ANS_AMOUNT_LEN);
BILL_FIELD_FILLED(sCardNoON, BILL_CARD_NO_ON_LEN);
BILL_FIELD_FILLED(sAccountBal, ANS_BALANCE_LEN);
BILL_FIELD_FILLED(sMaxAccountBal, ANS_MAX_BALANCE_LEN);
static_assert(ANS_CARD_FACE_LONG == BILL_CARD_NO_ON_LEN &&
                  ANS_CARD_FACE_SHORT + 1 == BILL_CARD_NO_ON_LEN,
              "a card face number fills sCardNoON");

/* The doubtful-transaction text: these record fields without their
   separators, joined by '#' (80 characters). */
#define BILL_PIECE(field)                                                                    \
    {                                                                                        \
        (int)offsetof(Txn_Bill_def, field), (int)sizeof(Txn_Bill_def::field) - 1             \
    }
static const TxnPiece kCrashPieces[] = {
    BILL_PIECE(sMchID),   BILL_PIECE(sPosID),  BILL_PIECE(sAccountType),
    BILL_PIECE(sTxnType), BILL_PIECE(sCardNo), BILL_PIECE(sData),
    BILL_PIECE(sTime),    BILL_PIECE(sPosSeq), BILL_PIECE(sAmt),
};

/* The account-type name of an account-type code. */
static const char* AccountName(int nCode)
{
    if (nCode == ANS_ACCT_PUBLIC)
        return TXN_ACCT_PUBLIC;
    if (nCode == ANS_ACCT_VOUCHER)
        return TXN_ACCT_VOUCHER;
    return TXN_ACCT_NONE;
}

/* The transaction-type name of an operation code, or NULL for another. */
static const char* TxnTypeName(int txntype)
{
    if (txntype == TXN_TYPE_PURCHASE)
        return TXN_NAME_PURCHASE;
    if (txntype == TXN_TYPE_VOID)
        return TXN_NAME_VOID;
    if (txntype == TXN_TYPE_REFUND)
        return TXN_NAME_REFUND;
    return NULL;
}

/* A 2-byte BCD code read as a four-digit decimal number; a nibble above 9
   ends the digits. */
static int ReadBcdCode(BYTE* pBcd)
{
    char szCode[BILL_CODE_TEXT_SIZE];

    memset(szCode, 0, sizeof(szCode));
    BytesToHexStr(pBcd, ANS_BCD_CODE_LEN, (BYTE*)szCode);
    return (int)Ledro_Decimal(szCode, BILL_CODE_TEXT_SIZE - 1);
}

/* 0 when the 8 MAC characters at the end of the answer are exactly the
   upper-case hex text of the device MAC over answer bytes 13 .. nLen-9. */
static int CheckAnswerMac(BYTE* pWork, int nLen)
{
    char szMac[TXN_MAC_TEXT_SIZE];

    /* The device's status is not consulted: the comparison decides. */
    Txn_MacText(pWork + BILL_MAC_START, nLen - TXN_BILL_MIN_MAC_LEN, szMac);
    return memcmp(szMac, pWork + nLen - TXN_MAC_TEXT_LEN, TXN_MAC_TEXT_LEN) == 0 ? 0 : 1;
}

int Parser_BillInfoUnlocked(BYTE* pBuf, int nLen, Txn_Bill_def* pData, int txntype)
{
    BYTE sWork[BILL_WORK_SIZE];

    if (pBuf == NULL || pData == NULL)
        return 1;
    /* The reported length may exceed the answer area (the exchange accepts
       longer announcements); only the area itself is ever read. */
    if (nLen > BILL_ANSWER_AREA)
        nLen = BILL_ANSWER_AREA;
    if (nLen < 0)
        nLen = 0;

    memset(sWork, 0, sizeof(sWork));
    if (nLen > TXN_RESP_LEN)
        memcpy(sWork + TXN_RESP_LEN, pBuf + TXN_RESP_LEN, (size_t)(nLen - TXN_RESP_LEN));

    /* The answer of a purchase, void or refund is authenticated. */
    if (TxnTypeName(txntype) != NULL) {
        /* Too short to carry a MAC: rejected like a MAC mismatch. */
        if (nLen < TXN_BILL_MIN_MAC_LEN)
            return 1;
        if (CheckAnswerMac(sWork, nLen) != 0)
            return 1;
    }

    memcpy(pData->sResponse, sWork + ANS_RESPONSE, ANS_RESPONSE_LEN);
    memcpy(pData->sMchID, sWork + ANS_MERCHANT, ANS_MERCHANT_LEN);
    memcpy(pData->sPosID, sWork + ANS_TERMINAL, ANS_TERMINAL_LEN);
    memcpy(pData->sAccountType, AccountName(ReadBcdCode(sWork + ANS_ACCT_TYPE)),
           TXN_ACCT_NAME_LEN);
    BytesToHexStr(sWork + ANS_CARD_NO, ANS_CARD_NO_LEN, (BYTE*)pData->sCardNo);
    BytesToHexStr(sWork + ANS_DATE, ANS_DATE_LEN, (BYTE*)pData->sData);
    BytesToHexStr(sWork + ANS_TIME, ANS_TIME_LEN, (BYTE*)pData->sTime);
    BytesToHexStr(sWork + ANS_TRACE, ANS_TRACE_LEN, (BYTE*)pData->sPosSeq);
    BytesToHexStr(sWork + ANS_BATCH, ANS_BATCH_LEN, (BYTE*)pData->sBatId);
    memcpy(pData->sTxnSeqNo, sWork + ANS_REFERENCE, ANS_REFERENCE_LEN);
    BytesToHexStr(sWork + ANS_AMOUNT, ANS_AMOUNT_LEN, (BYTE*)pData->sAmt);

    /* Card face number as the host reports it; the field's tenth byte keeps
       its separator. */
    switch (ReadBcdCode(sWork + ANS_F63_LEN)) {
    case ANS_F63_SHORT_FACE:
        pData->sCardNoON[0] = '0';
        memcpy(pData->sCardNoON + 1, sWork + ANS_CARD_FACE, ANS_CARD_FACE_SHORT);
        break;
    case ANS_F63_LONG_FACE:
    case ANS_F63_LONG_FACE2:
        memcpy(pData->sCardNoON, sWork + ANS_CARD_FACE, ANS_CARD_FACE_LONG);
        break;
    default:
        memset(pData->sCardNoON, 0, BILL_CARD_NO_ON_LEN);
        break;
    }

    const char* pszTxnName = TxnTypeName(txntype);
    if (pszTxnName != NULL)
        memcpy(pData->sTxnType, pszTxnName, TXN_TYPE_NAME_LEN);

    memcpy(pData->sAccountBal, sWork + ANS_BALANCE, ANS_BALANCE_LEN);
    memcpy(pData->sMaxAccountBal, sWork + ANS_MAX_BALANCE, ANS_MAX_BALANCE_LEN);
    return 0;
}

int Parser_BillInfo(BYTE* pBuf, int nLen, Txn_Bill_def* pData, int txntype)
{
    LEDRO_LOCKED(1, Parser_BillInfoUnlocked(pBuf, nLen, pData, txntype));
}

int Parser_CrashTxn(Txn_Bill_def* pData, char* dest)
{
    if (pData == NULL || dest == NULL)
        return 0;
    Txn_JoinPieces(dest, pData, kCrashPieces,
                   (int)(sizeof(kCrashPieces) / sizeof(kCrashPieces[0])));
    return 0;
}

/* One field of nWidth bytes: the source bytes as they are, or its text
   right-aligned with blanks in front. */
static void PutDoubtField(char* pField, int nWidth, const char* pSrc, TxnDoubtStyle nStyle)
{
    char szText[BILL_FIELD_TEXT_SIZE];

    if (nStyle == TXN_DOUBT_AS_RECORD) {
        memcpy(pField, pSrc, (size_t)nWidth);
        return;
    }
    Txn_FixedText(szText, (int)sizeof(szText), pSrc, nWidth);
    memcpy(pField, szText, (size_t)nWidth);
}

#define BILL_PUT_DOUBT(field, src)                                                           \
    PutDoubtField(pBill->field, (int)sizeof(pBill->field) - 1, (src), nStyle)

void Txn_DoubtfulFill(const LedroCall* pCall, Txn_Bill_def* pBill, TxnDoubtStyle nStyle,
                      const char* pszTxnName, long amt, const char* pCardNo,
                      const char* pPosID, const char* pPosSeq)
{
    char szDate[TXN_DATE_SIZE];
    char szTime[TXN_TIME_SIZE];
    char szAmt[BILL_FIELD_TEXT_SIZE];

    Txn_Now(szDate, szTime);
    memset(szAmt, 0, sizeof(szAmt));
    snprintf(szAmt, sizeof(szAmt), "%012ld", amt);

    BILL_PUT_DOUBT(sMchID, pCall->szMchntId);
    BILL_PUT_DOUBT(sPosID, pPosID);
    BILL_PUT_DOUBT(sAccountType, TXN_ACCT_PUBLIC);
    BILL_PUT_DOUBT(sTxnType, pszTxnName);
    BILL_PUT_DOUBT(sCardNo, pCardNo);
    BILL_PUT_DOUBT(sData, szDate + TXN_DATE_MMDD);
    BILL_PUT_DOUBT(sTime, szTime);
    BILL_PUT_DOUBT(sPosSeq, pPosSeq);
    BILL_PUT_DOUBT(sAmt, szAmt);
}

void Txn_BillCopyOut(Txn_Bill_def* pBill, const char* szCardFace, char* dest)
{
    memset(pBill->sCardFace, '#', sizeof(pBill->sCardFace));
    memcpy(pBill->sCardFace, szCardFace, TXN_CARD_FACE_SIZE - 1);
    memcpy(dest, pBill, TXN_BILL_SIZE);
}
