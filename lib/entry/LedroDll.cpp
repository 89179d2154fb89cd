/*
 * LedroDll - the library's front door.  Each call of Ledro_Handle is one
 * complete operation: banner, device open, settings reload, dispatch,
 * device close.  Nothing runs between calls.
 */
#include <stdio.h>
#include <string.h>

#include "common/ledro_internal.h"
#include "log/log_call.h"
#include "txn/recovery.h"

#define ENTRY_PARTS_SIZE 128 /* " resp=.. trace=.. ref=.. pending=..": 120 at most */
/* "Ledro_Handle end: op=N result=N NAME" and the parts. */
#define ENTRY_END_SIZE (ENTRY_PARTS_SIZE + 96)
#define ENTRY_RECOVERY_SIZE 40 /* " pending=N replayed=N" */

char gsLogFile[32];

static const char kLogBaseName[] = "LedroDll.log.";

/* Names of the result numbers 0 to 7 in the line that ends a call. */
static const char* const kResultNames[] = {
#define LEDRO_CATALOGUE_RESULT(name, gbk, english, meaning) #name,
#include "errors/catalogue.def"
};
static_assert(sizeof(kResultNames) / sizeof(kResultNames[0]) == ERROR_REPS_REVERROR + 1,
              "a name for every result number");

/* The parts of the last line after the result's name, put together byte
   by byte: the line is written at every call. */
typedef struct EntryParts {
    char szText[ENTRY_PARTS_SIZE];
    int nLen;
} EntryParts;

/* Adds nLen bytes of pText; bytes outside 0x21..0x7E (host texts are not
   trusted) as "\xNN" when bEscape.  Stops where the text would not fit. */
static void PutPart(EntryParts* pParts, const char* pText, int nLen, int bEscape)
{
    int nRoom = (int)sizeof(pParts->szText) - pParts->nLen;

    if (bEscape) {
        pParts->nLen += Ledro_EscapeText(pParts->szText + pParts->nLen, nRoom, pText, nLen);
        return;
    }
    size_t nTextLen = (size_t)pParts->nLen;
    Ledro_AppendText(pParts->szText, sizeof(pParts->szText), &nTextLen, pText, (size_t)nLen);
    pParts->nLen = (int)nTextLen;
}

/* Adds a literal text as it is. */
#define ENTRY_PUT_LITERAL(pParts, szLiteral)                                                 \
    PutPart((pParts), (szLiteral), (int)sizeof(szLiteral) - 1, 0)

/*
 * The last line of every call: operation, result and its name, and what
 * went over the wire (response code, trace number, reference number).
 * Never a card number, PIN block, key or amount.
 */
static void LogOutcome(const LedroCall* pCall, long loprType, int nRet)
{
    const LedroOutcome* pOutcome = &pCall->stOutcome;
    EntryParts parts;
    const char* pszName = "OTHER";

    parts.nLen = 0;
    parts.szText[0] = '\0';
    if (nRet >= 0 && nRet < (int)(sizeof(kResultNames) / sizeof(kResultNames[0])))
        pszName = kResultNames[nRet];
    if (pOutcome->bResp) {
        ENTRY_PUT_LITERAL(&parts, " resp=");
        PutPart(&parts, pOutcome->sResp, LEDRO_OUTCOME_RESP_LEN, 1);
    }
    if (pOutcome->bTrace) {
        ENTRY_PUT_LITERAL(&parts, " trace=");
        PutPart(&parts, pOutcome->szTrace,
                (int)strnlen(pOutcome->szTrace, LEDRO_OUTCOME_TRACE_LEN), 0);
    }
    if (pOutcome->bRef) {
        ENTRY_PUT_LITERAL(&parts, " ref=");
        PutPart(&parts, pOutcome->sRef, LEDRO_OUTCOME_REF_LEN, 1);
    }
    char szRecovery[ENTRY_RECOVERY_SIZE];
    Recovery_OutcomeText(pCall, szRecovery, (int)sizeof(szRecovery));
    PutPart(&parts, szRecovery, (int)strlen(szRecovery), 0);

    /* "Ledro_Handle end: op=%ld result=%d %s%s", joined piece by piece. */
    static const char kEndHead[] = "Ledro_Handle end: op=";
    static const char kEndResult[] = " result=";
    char szLine[ENTRY_END_SIZE];
    char* p = szLine;
    memcpy(p, kEndHead, sizeof(kEndHead) - 1);
    p += sizeof(kEndHead) - 1;
    p += Ledro_DecimalText(p, loprType);
    memcpy(p, kEndResult, sizeof(kEndResult) - 1);
    p += sizeof(kEndResult) - 1;
    p += Ledro_DecimalText(p, nRet);
    *p++ = ' ';
    size_t nName = strlen(pszName);
    memcpy(p, pszName, nName);
    p += nName;
    memcpy(p, parts.szText, (size_t)parts.nLen);
    p += parts.nLen;
    Ledro_LogText(gsLogFile, LEDRO_LOG_LEVEL, LEDRO_UNIT_ENTRY, __LINE__, szLine,
                  (size_t)(p - szLine));
}

/* 1 for the operations that send a request to the card host. */
static int TalksToHost(long loprType)
{
    switch (loprType) {
    case LEDRO_OP_BALANCE:
    case LEDRO_OP_BALANCE_NOPIN:
    case LEDRO_OP_PURCHASE:
    case LEDRO_OP_PURCHASE_NOPIN:
    case LEDRO_OP_VOID_REFUND:
    case LEDRO_OP_VOID_REFUND_NOPIN:
    case LEDRO_OP_SIGN_IN:
    case LEDRO_OP_SIGN_OFF:
    case LEDRO_OP_SETTLE:
        return 1;
    default:
        return 0;
    }
}

/* One whole operation, under the lock. */
static int HandleLocked(LedroCall* pCall, long loprType, char* dest, long amt, char* src)
{
    int nRet = 0;

    memcpy(gsLogFile, kLogBaseName, sizeof(kLogBaseName));
    LEDRO_LOG(LEDRO_UNIT_ENTRY, "************ LedroDll begin ... ************");

    int nInit = LedroInitUnlocked();
    if (nInit != 0) {
        LEDRO_LOG(LEDRO_UNIT_ENTRY, "LedroInit Error nRet[%d]", nInit);
        return nInit;
    }

    ReadInitUnlocked();
    Ledro_CallFromSettings(pCall);

    /* What an earlier call left unfinished goes first (journal on only);
       while a reversal waits, no money request is sent. */
    if (TalksToHost(loprType) && (nRet = Recovery_Replay(pCall, loprType)) != ERROR_NONE) {
        LedroExitUnlocked();
        return nRet;
    }

    /* clang-format off */
    switch (loprType) {
    case LEDRO_OP_BALANCE:           nRet = Txn_1025Unlocked(pCall, dest, 0); break;
    case LEDRO_OP_BALANCE_NOPIN:     nRet = Txn_1025Unlocked(pCall, dest, 1); break;
    case LEDRO_OP_PURCHASE:          nRet = Txn_1105Unlocked(pCall, amt, dest, 0); break;
    case LEDRO_OP_PURCHASE_NOPIN:    nRet = Txn_1105Unlocked(pCall, amt, dest, 1); break;
    case LEDRO_OP_VOID_REFUND:       nRet = Txn_6105Unlocked(pCall, amt, src, dest, 0); break;
    case LEDRO_OP_VOID_REFUND_NOPIN: nRet = Txn_6105Unlocked(pCall, amt, src, dest, 1); break;
    case LEDRO_OP_SIGN_IN:           nRet = Txn_6215Unlocked(pCall, dest); break;
    case LEDRO_OP_SIGN_OFF:          nRet = Txn_6225Unlocked(pCall, dest); break;
    case LEDRO_OP_SETTLE:            nRet = Txn_6231Unlocked(pCall, src, dest); break;
    case LEDRO_OP_1705:              nRet = Txn_1705Unlocked(pCall, amt, src, dest); break;
    case LEDRO_OP_CARD_SN:           nRet = LedroGetCardSnUnlocked(dest); break;
    default:                         break;
    }
    /* clang-format on */

    LedroExitUnlocked();
    return nRet;
}

/* One call, under the lock: its context cleared, the operation, and the
   line that says how it ended. */
static int HandleCall(long loprType, char* dest, long amt, char* src)
{
    /* The settings as the last call left them, until this call loads its
       own: a call whose device does not open still reports the journal. */
    LedroCall stCall;
    Ledro_LogCallBegin();
    Ledro_CallFromSettings(&stCall);
    /* What an earlier call of this thread left by a longjmp still held. */
    LedroGuard_LogRefused();
    Recovery_CallStart();
    int nRet = HandleLocked(&stCall, loprType, dest, amt, src);
    /* A call refused meanwhile is logged before the line that ends this one. */
    LedroGuard_LogRefused();
    LogOutcome(&stCall, loprType, nRet);
    /* The call's own journal entry goes last: a register that dies before
       this finds it at its next call. */
    Recovery_CallEnd(&stCall);
    Ledro_LogCallEnd();
    return nRet;
}

/*
 * Calls are serialised: a cash register that calls from two threads gets
 * two whole operations one after the other.  A call made from inside a
 * running one on the same thread (a signal handler) returns 4 at once.
 */
int Ledro_Handle(long loprType, char* dest, long amt, char* src)
{
    LedroGuard guard("Ledro_Handle");
    if (guard.Refused())
        return LEDRO_REENTERED_RESULT;
    return HandleCall(loprType, dest, amt, src);
}

/* The text reads only the catalogue, which no operation changes, so a
   refused call gives it as well. */
const char* Ledro_GetLastErrString()
{
    LedroGuard guard("Ledro_GetLastErrString");
    return getLast_ErrorMsgUnlocked();
}
