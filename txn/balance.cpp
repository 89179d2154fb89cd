/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

int Txn_1025(char* dest, int PwdFag) { return 0; }
