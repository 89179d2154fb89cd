/*
 * LedroDll - the library's front door.  Each call of Ledro_Handle is one
 * complete operation: banner, device open, settings reload, dispatch,
 * device close.  Nothing runs between calls.
 */
#include <stdio.h>
#include <string.h>

#include "common/ledro_internal.h"
#include "log/log_call.h"
#include "txn/recovery_calls.h"

/* "Ledro_Handle end: op=N result=N NAME" (71 at most) and " resp=..
   trace=.. ref=.. pending=.." (120 at most). */
#define ENTRY_END_SIZE 224
#define ENTRY_RECOVERY_SIZE 40 /* " pending=N replayed=N" */

char gsLogFile[32];
static_assert(sizeof(gsLogFile) == LEDRO_LOG_NAME_SIZE, "a call's log name holds gsLogFile");

static const char kLogBaseName[] = "LedroDll.log.";

/* Names of the result numbers 0 to 7 in the line that ends a call. */
static const char* const kResultNames[] = {
#define LEDRO_CATALOGUE_RESULT(name, gbk, english, meaning) #name,
#include "errors/catalogue.def"
};
static_assert(sizeof(kResultNames) / sizeof(kResultNames[0]) == ERROR_REPS_REVERROR + 1,
              "a name for every result number");

/* nLen bytes of pText at p; returns the end. */
static char* PutBytes(char* p, const char* pText, size_t nLen)
{
    memcpy(p, pText, nLen);
    return p + nLen;
}

/* A literal text at p; returns the end. */
#define ENTRY_PUT_LITERAL(p, szLiteral) PutBytes((p), (szLiteral), sizeof(szLiteral) - 1)

/* nLen bytes from the host at p, bytes outside 0x21..0x7E (host texts are
   not trusted) as "\xNN"; returns the end.  pEnd is the line's end. */
static char* PutEscaped(char* p, const char* pEnd, const char* pText, int nLen)
{
    return p + Ledro_EscapeText(p, (int)(pEnd - p), pText, nLen);
}

/*
 * The last line of every call: operation, result and its name, and what
 * went over the wire (response code, trace number, reference number).
 * Never a card number, PIN block, key or amount.  "Ledro_Handle end:
 * op=%ld result=%d %s" and the parts, joined piece by piece: the line is
 * written at every call, and every piece fits the line's buffer.
 */
static void LogOutcome(const LedroCall* pCall, long loprType, int nRet)
{
    const LedroOutcome* pOutcome = &pCall->stOutcome;
    const char* pszName = "OTHER";
    if (nRet >= 0 && nRet < (int)(sizeof(kResultNames) / sizeof(kResultNames[0])))
        pszName = kResultNames[nRet];

    char szLine[ENTRY_END_SIZE];
    const char* pEnd = szLine + sizeof(szLine);
    char* p = ENTRY_PUT_LITERAL(szLine, "Ledro_Handle end: op=");
    p += Ledro_DecimalText(p, loprType);
    p = ENTRY_PUT_LITERAL(p, " result=");
    p += Ledro_DecimalText(p, nRet);
    *p++ = ' ';
    p = PutBytes(p, pszName, strlen(pszName));
    if (pOutcome->bResp) {
        p = ENTRY_PUT_LITERAL(p, " resp=");
        p = PutEscaped(p, pEnd, pOutcome->sResp, LEDRO_OUTCOME_RESP_LEN);
    }
    if (pOutcome->bTrace) {
        p = ENTRY_PUT_LITERAL(p, " trace=");
        p = PutBytes(p, pOutcome->szTrace,
                     strnlen(pOutcome->szTrace, LEDRO_OUTCOME_TRACE_LEN));
    }
    if (pOutcome->bRef) {
        p = ENTRY_PUT_LITERAL(p, " ref=");
        p = PutEscaped(p, pEnd, pOutcome->sRef, LEDRO_OUTCOME_REF_LEN);
    }
    char szRecovery[ENTRY_RECOVERY_SIZE];
    Recovery_OutcomeText(pCall, szRecovery, (int)sizeof(szRecovery));
    p = PutBytes(p, szRecovery, strnlen(szRecovery, sizeof(szRecovery) - 1));
    Ledro_LogText(const_cast<char*>(pCall->szLogFile), LEDRO_LOG_LEVEL, LEDRO_UNIT_ENTRY,
                  __LINE__, szLine, (size_t)(p - szLine));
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

    /* The call's log name, and the exported global set from it. */
    memcpy(pCall->szLogFile, kLogBaseName, sizeof(kLogBaseName));
    memcpy(gsLogFile, pCall->szLogFile, sizeof(kLogBaseName));
    LEDRO_LOG_TO(pCall->szLogFile, LEDRO_UNIT_ENTRY,
                 "************ LedroDll begin ... ************");

    int nInit = LedroInitUnlocked();
    if (nInit != 0) {
        LEDRO_LOG_TO(pCall->szLogFile, LEDRO_UNIT_ENTRY, "LedroInit Error nRet[%d]", nInit);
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
    Recovery_CallStart(&stCall);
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
    LEDRO_LOCKED(LEDRO_REENTERED_RESULT, HandleCall(loprType, dest, amt, src));
}

/* The text reads only the catalogue, which no operation changes, so a
   refused call gives it as well. */
const char* Ledro_GetLastErrString()
{
    LEDRO_LOCKED(getLast_ErrorMsgUnlocked(), getLast_ErrorMsgUnlocked());
}
