/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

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
void ReadInit() {}
long GetPosSeq() { return 0; }
void SetBatSeq(long lBatSeq) {}
long GetBatSeq() { return 0; }
void BatAddSeq() {}
