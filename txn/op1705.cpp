/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

int Txn_1705(long amt, char* src, char* dest) { return 0; }
