/*
 * settings - the library's settings, loaded from the profile file at every
 * operation, and the decimal batch counter kept in it (unit commonfunc).
 * Every exported function holds the library's lock for its whole run.
 */
#include <stdio.h>
#include <string.h>

#include "profile/profile_internal.h"

/* The profile file, relative to the host process's working directory. */
static const char kIniFileName[] = "./Ledro.ini";
/* The batch counter's text: six digits and the end. */
#define BATSEQ_TEXT_SIZE 7
/* Room for the text of a system error in the log line of a failed rewrite. */
#define BATSEQ_ERROR_TEXT_SIZE 128

static_assert(sizeof(kIniFileName) <= sizeof(gIniFile), "profile name fits gIniFile");

char gIniFile[13] = "./Ledro.ini";
char gSvrAddr[16];
int gnSvrPort;
int gnTimeOut;
char gPosId[9];
char gMchntId[13];
char gnBatchId[7];
long gnBatSeq;
long gnPosSeq;
int gIniFlag = -1;
int gnAutoCheckTime;
long gnUpdateCyc;
long gnLastUpdateDay;
int gnGRTuihuo;
char gszJournal[LEDRO_JOURNAL_NAME_SIZE];

/* Every setting read again from the profile file. */
static void LoadSettings()
{
    memcpy(gIniFile, kIniFileName, sizeof(kIniFileName));

    /* Text settings keep their value when they cannot be read; numbers
       become 0. */
    Profile_ReadString("NETWORK", "SvrAddr", NULL, gSvrAddr, sizeof(gSvrAddr), gIniFile);
    gnSvrPort = Profile_ReadInt("NETWORK", "SvrPort", 0, gIniFile);
    gnTimeOut = Profile_ReadInt("NETWORK", "TimeOut", 0, gIniFile);
    Profile_ReadString("LEDRO", "PosId", NULL, gPosId, sizeof(gPosId), gIniFile);
    Profile_ReadString("LEDRO", "MchntId", NULL, gMchntId, sizeof(gMchntId), gIniFile);
    gnBatSeq = Profile_ReadInt("LEDRO", "BatSeq", 0, gIniFile);
    gnAutoCheckTime = Profile_ReadInt("CONFIG", "AutoCheckTime", 0, gIniFile);

    /* GRTuiHuo and the journal's name in one scan: without a journal the
       file is read, and the messages printed, as for GRTuiHuo alone.  The
       journal's name is never kept from an earlier call: an entry taken out
       turns the journal off at the next call. */
    char szGRTuiHuo[PROFILE_NUMBER_SIZE];
    memset(szGRTuiHuo, 0, sizeof(szGRTuiHuo));
    memset(gszJournal, 0, sizeof(gszJournal));
    ProfileWant aWants[] = {
        { "CONFIG", "GRTuiHuo", szGRTuiHuo, PROFILE_NUMBER_SIZE - 1, 0 },
        { "RECOVERY", "Journal", gszJournal, (int)sizeof(gszJournal), 0 },
    };
    gnGRTuihuo = 0;
    if (Profile_ReadEntries(aWants, (int)(sizeof(aWants) / sizeof(aWants[0])), gIniFile) ==
            0 &&
        aWants[0].nState == PROFILE_WANT_FOUND)
        gnGRTuihuo = Profile_IntValue(szGRTuiHuo);
}

void ReadInitUnlocked()
{
    LoadSettings();
}

/* Refused, the settings keep the values the running call loaded. */
void ReadInit()
{
    LedroGuard guard("ReadInit");
    if (guard.Refused())
        return;
    LoadSettings();
}

long GetPosSeq()
{
    return 0;
}

/*
 * Writes the counter's text as BatSeq.  A rewrite that the system refused
 * (no space, no permission, not a regular file ...) is logged with the
 * entry, the value and the system's error, so a counter left behind the
 * device's batch shows in the log; an entry that is not in the file is
 * the design's silent case.
 */
static void WriteBatSeq(long lBatSeq)
{
    char sBatSeq[BATSEQ_TEXT_SIZE];
    memset(sBatSeq, 0, sizeof(sBatSeq));
    /* A number that does not fit the counter's six places is not stored:
       a cut text would record a different batch number. */
    int n = snprintf(sBatSeq, sizeof(sBatSeq), "%ld", lBatSeq);
    if (n < 0 || n >= (int)sizeof(sBatSeq))
        return;
    int nErr = 0;
    if (Profile_WriteEntry("LEDRO", "BatSeq", sBatSeq, gIniFile, &nErr) == 0 || nErr == 0)
        return;

    char sErrText[BATSEQ_ERROR_TEXT_SIZE];
    memset(sErrText, 0, sizeof(sErrText));
    const char* pszText = strerror_r(nErr, sErrText, sizeof(sErrText));
    LEDRO_LOG(LEDRO_UNIT_COMMON, "SetBatSeq BatSeq=%s not written to %s Error:%d %s", sBatSeq,
              gIniFile, nErr, pszText != NULL ? pszText : "");
}

static long ReadBatSeq()
{
    char sBatSeq[BATSEQ_TEXT_SIZE];
    memset(sBatSeq, 0, sizeof(sBatSeq));
    Profile_ReadString("LEDRO", "BatSeq", NULL, sBatSeq, sizeof(sBatSeq), gIniFile);
    return Ledro_Decimal(sBatSeq, BATSEQ_TEXT_SIZE);
}

void SetBatSeqUnlocked(long lBatSeq)
{
    WriteBatSeq(lBatSeq);
}

void SetBatSeq(long lBatSeq)
{
    LedroGuard guard("SetBatSeq");
    if (guard.Refused())
        return;
    WriteBatSeq(lBatSeq);
}

/* Refused: 0, what a counter that cannot be read gives. */
long GetBatSeq()
{
    LedroGuard guard("GetBatSeq");
    if (guard.Refused())
        return 0;
    return ReadBatSeq();
}

void BatAddSeq()
{
    LedroGuard guard("BatAddSeq");
    if (guard.Refused())
        return;
    /* The trace number's rule: 1 ... 999999, 1. */
    WriteBatSeq(Ledro_NextSeq(ReadBatSeq()));
}
