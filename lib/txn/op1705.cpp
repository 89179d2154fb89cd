/*
 * op1705 - operation 1705: reads terminal identity, card and PIN on the
 * device, builds a sealed 0200 request with a fixed field 63 and discards
 * it.  Nothing is exchanged with the host; src and dest are not used.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include <stdio.h>
#include <string.h>

#include "txn/devinfo.h"

/* Length prefix and content of field 63. */
static const char kField63Len[] = "0038";
static const char kField63Text[] = "19090000006000000000000000001A21351056";
/* What the card read shows in place of an amount. */
static const char kShown[] = "1";

int Txn_1705Unlocked(LedroCall* pCall, long amt, char* src, char* dest)
{
    TxnIdentity id;
    TxnFields fields;
    TxnCard card;
    TxnExchange ex;
    int nRet;

    if ((nRet = Txn_ReadIdentity(pCall, &id, 0)) != ERROR_NONE ||
        (nRet = Txn_ReadCard(pCall, &card, kShown, 0)) != ERROR_NONE)
        goto done;

    Txn_FieldsInit(&fields, &id);
    fields.nAmount = (int)amt;
    fields.nAccount = TXN_ACCOUNT_PIN;
    memcpy(fields.szPinHex, card.szPinHex, sizeof(fields.szPinHex));
    /* The batch number is exactly 6 characters (digit test of the record). */
    snprintf(fields.szField60, sizeof(fields.szField60), "001110%s0020", id.szBatch);
    /* "0038" and the hex text of the 38 characters fill field 63 exactly. */
    static_assert(sizeof(kField63Len) - 1 + 2 * (sizeof(kField63Text) - 1) ==
                      TXN_FIELD63_SIZE - 1,
                  "field 63 of 1705");
    memcpy(fields.szField63, kField63Len, sizeof(kField63Len) - 1);
    Txn_HexField(fields.szField63 + sizeof(kField63Len) - 1,
                 (int)(sizeof(fields.szField63) - (sizeof(kField63Len) - 1)), kField63Text,
                 (int)sizeof(kField63Text) - 1);

    /* Built and sealed with the device MAC, never sent. */
    Txn_Exchange(pCall, &ex, TXN_REQ_1705, NULL, &fields);

done:
    Ledro_Wipe(&card, sizeof(card));
    Ledro_Wipe(&fields, sizeof(fields));
    Ledro_Wipe(&ex, sizeof(ex));
    return nRet;
}

int Txn_1705(long amt, char* src, char* dest)
{
    LEDRO_LOCKED_OP(Txn_1705Unlocked, amt, src, dest);
}
