/*
 * settings - the library's settings, loaded from the profile file at every
 * operation, and the decimal batch counter kept in it (unit commonfunc).
 */
#include <stdio.h>
#include <string.h>

#include "common/ledro_internal.h"

/* The profile file, relative to the host process's working directory. */
static const char kIniFileName[] = "./Ledro.ini";
/* The batch counter's text: six digits and the end. */
#define BATSEQ_TEXT_SIZE 7
/* The largest batch number; the counter goes on from it to 1. */
#define BATSEQ_MAX 999999L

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

void ReadInit()
{
    memcpy(gIniFile, kIniFileName, sizeof(kIniFileName));

    /* Text settings keep their value when they cannot be read; numbers
       become 0. */
    GetPrivateProfileString("NETWORK", "SvrAddr", NULL, gSvrAddr, sizeof(gSvrAddr), gIniFile);
    gnSvrPort = GetPrivateProfileInt("NETWORK", "SvrPort", 0, gIniFile);
    gnTimeOut = GetPrivateProfileInt("NETWORK", "TimeOut", 0, gIniFile);
    GetPrivateProfileString("LEDRO", "PosId", NULL, gPosId, sizeof(gPosId), gIniFile);
    GetPrivateProfileString("LEDRO", "MchntId", NULL, gMchntId, sizeof(gMchntId), gIniFile);
    gnBatSeq = GetPrivateProfileInt("LEDRO", "BatSeq", 0, gIniFile);
    gnAutoCheckTime = GetPrivateProfileInt("CONFIG", "AutoCheckTime", 0, gIniFile);
    gnGRTuihuo = GetPrivateProfileInt("CONFIG", "GRTuiHuo", 0, gIniFile);
}

long GetPosSeq()
{
    return 0;
}

void SetBatSeq(long lBatSeq)
{
    char sBatSeq[BATSEQ_TEXT_SIZE];
    memset(sBatSeq, 0, sizeof(sBatSeq));
    /* A number that does not fit the counter's six places is not stored:
       a cut text would record a different batch number. */
    int n = snprintf(sBatSeq, sizeof(sBatSeq), "%ld", lBatSeq);
    if (n < 0 || n >= (int)sizeof(sBatSeq)) return;
    WritePrivateProfileString("LEDRO", "BatSeq", sBatSeq, gIniFile);
}

long GetBatSeq()
{
    char sBatSeq[BATSEQ_TEXT_SIZE];
    memset(sBatSeq, 0, sizeof(sBatSeq));
    GetPrivateProfileString("LEDRO", "BatSeq", NULL, sBatSeq, sizeof(sBatSeq), gIniFile);
    return ProfileDecimal(sBatSeq);
}

void BatAddSeq()
{
    long lBatSeq = GetBatSeq();
    /* Like the trace number, the counter runs 1 ... 999999, 1. */
    SetBatSeq(lBatSeq >= BATSEQ_MAX ? 1 : lBatSeq + 1);
}
