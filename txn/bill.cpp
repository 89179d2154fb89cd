/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

int Parser_BillInfo(BYTE* pBuf, int nLen, Txn_Bill_def* pData, int txntype) { return 1; }
int Parser_CrashTxn(Txn_Bill_def* pData, char* dest) { return 0; }
