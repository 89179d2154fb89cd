/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

int Txn_6225(char* dest) { return 0; }
