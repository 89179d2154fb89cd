/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

int Txn_6231(char* src, char* dest) { return 0; }
