/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

int Txn_6105(long amt, char* src, char* dest, int PwdFag) { return 0; }
int Txn_3105(long amt, char* src, Txn_Bill_def* dest, char* szCardNo, char* strPIN, char* resp, int PwdFag) { return 0; }
int Txn_5105(long amt, char* src, Txn_Bill_def* dest, char* szCardNo, char* strPIN, char* resp, int PwdFag) { return 0; }
