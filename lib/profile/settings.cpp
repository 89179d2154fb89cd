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

/* The rows of the loader's table, in the order of the eight reads it
   stands for (the order of their messages); the journal's name last. */
enum {
    SETTING_SVRADDR,
    SETTING_SVRPORT,
    SETTING_TIMEOUT,
    SETTING_POSID,
    SETTING_MCHNTID,
    SETTING_BATSEQ,
    SETTING_AUTOCHECKTIME,
    SETTING_GRTUIHUO,
    SETTING_JOURNAL,
    SETTING_ROWS
};
/* The eight settings report a profile that cannot be opened; the
   journal's name does not. */
#define SETTINGS_REPORTED SETTING_JOURNAL
/* Number settings, read as text first. */
#define SETTINGS_NUMBERS 5

/* The number a number setting's entry gives, 0 when it was not read. */
static int SettingNumber(const ProfileWant* pWant)
{
    return pWant->nState == PROFILE_WANT_FOUND ? Profile_IntValue(pWant->pszDestination) : 0;
}

/*
 * Every setting read again from the profile file, in one scan of it: each
 * gets what its own GetPrivateProfileString or GetPrivateProfileInt read
 * would give it (the first entry of that name in the first section of that
 * name that holds one), and a file that cannot be opened prints the eight
 * reads' messages in their order.  Text settings keep their value when they
 * cannot be read; numbers become 0.  The journal's name is never kept from
 * an earlier call: an entry taken out turns the journal off at the next
 * call.
 */
static void LoadSettings()
{
    memcpy(gIniFile, kIniFileName, sizeof(kIniFileName));

    char aszNumber[SETTINGS_NUMBERS][PROFILE_NUMBER_SIZE];
    memset(aszNumber, 0, sizeof(aszNumber));
    memset(gszJournal, 0, sizeof(gszJournal));
    ProfileWant aWants[] = {
        { "NETWORK", "SvrAddr", gSvrAddr, (int)sizeof(gSvrAddr), 0 },
        { "NETWORK", "SvrPort", aszNumber[0], PROFILE_NUMBER_SIZE - 1, 0 },
        { "NETWORK", "TimeOut", aszNumber[1], PROFILE_NUMBER_SIZE - 1, 0 },
        { "LEDRO", "PosId", gPosId, (int)sizeof(gPosId), 0 },
        { "LEDRO", "MchntId", gMchntId, (int)sizeof(gMchntId), 0 },
        { "LEDRO", "BatSeq", aszNumber[2], PROFILE_NUMBER_SIZE - 1, 0 },
        { "CONFIG", "AutoCheckTime", aszNumber[3], PROFILE_NUMBER_SIZE - 1, 0 },
        { "CONFIG", "GRTuiHuo", aszNumber[4], PROFILE_NUMBER_SIZE - 1, 0 },
        { "RECOVERY", "Journal", gszJournal, (int)sizeof(gszJournal), 0 },
    };
    static_assert(sizeof(aWants) / sizeof(aWants[0]) == SETTING_ROWS, "a row per setting");
    Profile_ReadEntries(aWants, SETTING_ROWS, SETTINGS_REPORTED, gIniFile);
    gnSvrPort = SettingNumber(&aWants[SETTING_SVRPORT]);
    gnTimeOut = SettingNumber(&aWants[SETTING_TIMEOUT]);
    gnBatSeq = SettingNumber(&aWants[SETTING_BATSEQ]);
    gnAutoCheckTime = SettingNumber(&aWants[SETTING_AUTOCHECKTIME]);
    gnGRTuihuo = SettingNumber(&aWants[SETTING_GRTUIHUO]);
}

void ReadInitUnlocked()
{
    LoadSettings();
}

/* Refused, the settings keep the values the running call loaded. */
void ReadInit()
{
    LEDRO_LOCKED_VOID(LoadSettings());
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
    LEDRO_LOCKED_VOID(WriteBatSeq(lBatSeq));
}

/* Refused: 0, what a counter that cannot be read gives. */
long GetBatSeq()
{
    LEDRO_LOCKED(0, ReadBatSeq());
}

void BatAddSeq()
{
    /* The trace number's rule: 1 ... 999999, 1. */
    LEDRO_LOCKED_VOID(WriteBatSeq(Ledro_NextSeq(ReadBatSeq())));
}
