/*
 * txn_common - the steps the operations share: field hex texts, the amount
 * text, the identity record, the card and PIN reads, and the transaction
 * record's fill and copy.
 */
#include <stdio.h>
#include <string.h>

#include "device/device.h"
#include "txn/txn_common.h"

/* Card data positions of the card read. */
#define TXN_CARD_NO_OFFSET 8
#define TXN_CARD_NO_LEN 10
#define TXN_CARD_FACE_OFFSET 18
#define TXN_CARD_FACE_LEN 8
/* Length prefix of field 2: ten digits follow. */
static const char kField2Prefix[] = "10";
/* PIN block sent when no PIN is entered. */
static const char kNoPinBlock[] = "00000000";
/* Text that asks the PIN pad for one PIN entry. */
static const char kPinMode[] = "1";

static_assert(sizeof(LedroCall::szSvrAddr) == sizeof(gSvrAddr) &&
                  sizeof(LedroCall::szMchntId) == sizeof(gMchntId) &&
                  sizeof(LedroCall::szJournal) == sizeof(gszJournal),
              "a call's settings hold the globals' bytes");

void Ledro_CallFromSettings(LedroCall* pCall)
{
    memset(pCall, 0, sizeof(*pCall));
    memcpy(pCall->szLogFile, gsLogFile, sizeof(pCall->szLogFile) - 1);
    memcpy(pCall->szSvrAddr, gSvrAddr, sizeof(pCall->szSvrAddr));
    pCall->nSvrPort = gnSvrPort;
    pCall->nTimeOut = gnTimeOut;
    memcpy(pCall->szMchntId, gMchntId, sizeof(pCall->szMchntId));
    pCall->nGRTuihuo = gnGRTuihuo;
    size_t n = strnlen(gszJournal, sizeof(gszJournal) - 1);
    memcpy(pCall->szJournal, gszJournal, n);
    while (n > 0 && pCall->szJournal[n - 1] == '\r')
        pCall->szJournal[--n] = '\0';
}

void Txn_NoteRef(LedroCall* pCall, const char* pRef)
{
    memcpy(pCall->stOutcome.sRef, pRef, LEDRO_OUTCOME_REF_LEN);
    pCall->stOutcome.bRef = 1;
}

int Txn_FillBytes(void* dest, int nDestSize, const void* pSrc, int n)
{
    if (nDestSize <= 0)
        return 0;
    memset(dest, 0, (size_t)nDestSize);
    if (n > nDestSize)
        n = nDestSize;
    if (n <= 0)
        return 0;
    memcpy(dest, pSrc, (size_t)n);
    return n;
}

void Txn_CopyText(char* dest, const char* src, int nMax)
{
    memset(dest, 0, (size_t)nMax + 1);
    if (src != NULL)
        memcpy(dest, src, strnlen(src, (size_t)nMax));
}

void Txn_NextNumberText(long l, char* szOut)
{
    memset(szOut, 0, TXN_SEQ_SIZE);
    snprintf(szOut, TXN_SEQ_SIZE, "%06ld", Ledro_NextSeq(l));
}

void Txn_FixedText(char* dest, int nDestSize, const char* src, int nWidth)
{
    memset(dest, 0, (size_t)nDestSize);
    snprintf(dest, (size_t)nDestSize, "%*.*s", nWidth, nWidth, src != NULL ? src : "");
}

void Txn_HexField(char* dest, int nDestSize, const void* pSrc, int n)
{
    if (nDestSize <= 0)
        return;
    memset(dest, 0, (size_t)nDestSize);
    if (n > (nDestSize - 1) / 2)
        n = (nDestSize - 1) / 2;
    if (n <= 0)
        return;
    BytesToHexStr((BYTE*)pSrc, n, (BYTE*)dest);
}

void Txn_MacText(const BYTE* pData, int nLen, char* szMac)
{
    BYTE sMacInput[TXN_MAC_INPUT_SIZE];
    BYTE sMac[TXN_MAC_BYTES_SIZE];

    nLen = Txn_FillBytes(sMacInput, (int)sizeof(sMacInput), pData, nLen);
    memset(sMac, 0, sizeof(sMac));
    memset(szMac, 0, TXN_MAC_TEXT_SIZE);
    GetMac(nLen, sMacInput, sMac);
    BytesToHexStr(sMac, TXN_MAC_LEN, (BYTE*)szMac);
    /* The input may hold a PIN block. */
    Ledro_Wipe(sMacInput, sizeof(sMacInput));
}

void Txn_Now(char* szDate, char* szTime)
{
    memset(szDate, 0, TXN_DATE_SIZE);
    memset(szTime, 0, TXN_TIME_SIZE);
    get_today_str(szDate);
    get_time_str(szTime);
}

/*
 * Formatted from whole fen with integer arithmetic, which gives the same
 * text as "%.2f" of the amount in currency units without rounding doubts.
 * Amounts above 99999.99 would not fit the 8 characters the card read
 * shows and are refused.
 */
int Txn_AmountText(long amt, char* szAmount)
{
    if (amt <= 0 || amt > TXN_MAX_AMOUNT)
        return -1;
    memset(szAmount, 0, TXN_AMOUNT_TEXT_SIZE);
    snprintf(szAmount, TXN_AMOUNT_TEXT_SIZE, "%ld.%02ld", amt / 100, amt % 100);
    return 0;
}

int Txn_AccountType(int bNoPin)
{
    return bNoPin == 1 ? TXN_ACCOUNT_NO_PIN : TXN_ACCOUNT_PIN;
}

void Txn_FieldsInit(TxnFields* pFields, const TxnIdentity* pId)
{
    memset(pFields, 0, sizeof(*pFields));
    Txn_FixedText(pFields->szTrace, (int)sizeof(pFields->szTrace), pId->szSeq, TXN_TRACE_LEN);
    memcpy(pFields->szPosIDHex, pId->szPosIDHex, sizeof(pFields->szPosIDHex));
    memcpy(pFields->szMchntHex, pId->szMchntHex, sizeof(pFields->szMchntHex));
}

int Txn_ReadCard(const LedroCall* pCall, TxnCard* pCard, const char* pszShown, int bNoPin)
{
    char szCardData[TXN_CARD_DATA_SIZE];
    char szShown[TXN_AMOUNT_TEXT_SIZE];
    char szPinMode[sizeof(kPinMode)];
    char szPin[TXN_PIN_SIZE];

    memset(pCard, 0, sizeof(*pCard));
    memset(szCardData, 0, sizeof(szCardData));
    memset(szShown, 0, sizeof(szShown));
    memset(szPin, 0, sizeof(szPin));
    memcpy(szPinMode, kPinMode, sizeof(kPinMode));

    /* The device takes a writable text; hand it a bounded copy. */
    if (pszShown != NULL)
        memcpy(szShown, pszShown, strnlen(pszShown, sizeof(szShown) - 1));

    int nRet = GetCard_CsnCarId(szCardData, szShown);
    if (nRet != 0) {
        TXN_LOG(pCall, "GetCard_CsnCarId error res:%d", nRet);
    } else {
        memcpy(pCard->szCardNo, szCardData + TXN_CARD_NO_OFFSET, TXN_CARD_NO_LEN);
        memcpy(pCard->szCardFace, szCardData + TXN_CARD_FACE_OFFSET, TXN_CARD_FACE_LEN);
        memcpy(pCard->szField2, kField2Prefix, sizeof(kField2Prefix) - 1);
        memcpy(pCard->szField2 + sizeof(kField2Prefix) - 1, pCard->szCardNo, TXN_CARD_NO_LEN);
        if (bNoPin == 1)
            memcpy(pCard->szPin, kNoPinBlock, TXN_PIN_BLOCK_LEN);
        else if ((nRet = GetPin_MiWen(szPin, szPinMode)) != 0)
            TXN_LOG(pCall, "GetPin_MiWen error res:%d", nRet);
        else
            memcpy(pCard->szPin, szPin, TXN_PIN_BLOCK_LEN);
        if (nRet == 0)
            Txn_HexField(pCard->szPinHex, (int)sizeof(pCard->szPinHex), pCard->szPin,
                         TXN_PIN_BLOCK_LEN);
    }
    /* The card data and the PIN block leave no copy here, whatever the way
       out. */
    Ledro_Wipe(szCardData, sizeof(szCardData));
    Ledro_Wipe(szPin, sizeof(szPin));
    return nRet == 0 ? ERROR_NONE : ERROR_PINPAND_ERROR;
}

int Txn_JoinPieces(char* dest, const void* pSrc, const TxnPiece* pPieces, int nPieces)
{
    const char* pFrom = (const char*)pSrc;
    int nPos = 0;

    for (int i = 0; i < nPieces; i++) {
        if (i > 0)
            dest[nPos++] = '#';
        memcpy(dest + nPos, pFrom + pPieces[i].nOffset, (size_t)pPieces[i].nLen);
        nPos += pPieces[i].nLen;
    }
    return nPos;
}

void Txn_BillClear(Txn_Bill_def* pBill)
{
    memset(pBill, '#', sizeof(*pBill));
}
