/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

int GetDevInfo(unsigned char* pPosID, unsigned char* pPosSeq, unsigned char* pBatID, int bCheck) { return 1; }
int SetDevInfo(unsigned char* pPosID, unsigned char* pPosSeq, unsigned char* pBatID) { return 1; }
int CheckValue(int nLen, char* pCheckBuf, char* pCheckValue) { return 1; }
int GetBatID(unsigned char* pBatID) { return 1; }
int GetPosID(unsigned char* pPosID) { return 1; }
int SetPosID(unsigned char* pPosID) { return 1; }
int GetPosSeq(unsigned char* pPosSeq) { return 1; }
int SetPosSeq(unsigned char* pPosSeq) { return 1; }
int SetBatID(unsigned char* pBatID) { return 1; }
