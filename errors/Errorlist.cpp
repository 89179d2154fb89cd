/* Placeholder until this unit is built: every function does nothing. */
#include "common/ledro_internal.h"

int error_number;
const char* ledro_error_msgs[100];
LEDRO_RESP_INDEX resp_index[100];
void ledro_errorlist_init() {}
const char* getLast_ErrorMsg() { return ledro_error_msgs[0]; }
void ledro_error_set_status(LEDRO_ERROR_CODES_T err_number) {}
void ledro_error_set_code(char* pCode) {}
