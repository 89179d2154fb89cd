/*
 * Errorlist - error numbers, their GBK message texts, the process-wide
 * current error number and the host response codes that map to them, the
 * tables made from the one catalogue, errors/catalogue.def.
 *
 * The host application drives this unit: it calls ledro_errorlist_init once,
 * sets the error number with ledro_error_set_status or ledro_error_set_code
 * and reads the text with Ledro_GetLastErrString.  No operation of the
 * library touches it.
 *
 * Each exported function here runs under the library's lock (guard.cpp),
 * so calls from two threads follow one another.
 */
#include <stddef.h>

#include "common/ledro_internal.h"

/* Slots of the message table and rows of the response-code table. */
#define ERR_TABLE_SIZE 100

int error_number;
const char* ledro_error_msgs[ERR_TABLE_SIZE];

/* Host response codes in rising order (errors/catalogue.def); the remaining
   rows stay empty (three zero bytes and error number 0).  The approval
   code "00" is not listed. */
LEDRO_RESP_INDEX resp_index[ERR_TABLE_SIZE] = {
#define LEDRO_CATALOGUE_RESPONSE(name, code, gbk, english) { code, name },
#include "errors/catalogue.def"
};

/* Text of every slot that has no text of its own, ERROR_TXN_ERROR (3)
   included. */
static const char kDefaultMsg[] = LEDRO_CATALOGUE_DEFAULT_TEXT;

/* One error number and its own text (NULL: the default text). */
typedef struct {
    LEDRO_ERROR_CODES_T nCode;
    const char* sText;
} ERR_MSG_ROW;

static const ERR_MSG_ROW kMessages[] = {
#define LEDRO_CATALOGUE_RESULT(name, gbk, english, meaning) { name, gbk },
#define LEDRO_CATALOGUE_RESPONSE(name, code, gbk, english) { name, gbk },
#define LEDRO_CATALOGUE_OTHER(name, gbk, english) { name, gbk },
#include "errors/catalogue.def"
};

static void ledro_errorlist_initUnlocked()
{
    error_number = ERROR_NONE;
    for (int i = 0; i < ERR_TABLE_SIZE; i++)
        ledro_error_msgs[i] = kDefaultMsg;
    for (size_t i = 0; i < sizeof(kMessages) / sizeof(kMessages[0]); i++) {
        if (kMessages[i].sText != NULL)
            ledro_error_msgs[kMessages[i].nCode] = kMessages[i].sText;
    }
}

void ledro_errorlist_init()
{
    LEDRO_LOCKED_VOID(ledro_errorlist_initUnlocked());
}

const char* getLast_ErrorMsgUnlocked()
{
    /* A number without a slot reads the slot of ERROR_NODEFINED: the
       default text after ledro_errorlist_init, a null pointer before it,
       like every slot. */
    if (error_number < 0 || error_number >= ERR_TABLE_SIZE)
        return ledro_error_msgs[ERROR_NODEFINED];
    return ledro_error_msgs[error_number];
}

/* The text reads only the catalogue, which no operation changes, so a
   refused call gives it as well. */
const char* getLast_ErrorMsg()
{
    LEDRO_LOCKED(getLast_ErrorMsgUnlocked(), getLast_ErrorMsgUnlocked());
}

void ledro_error_set_status(LEDRO_ERROR_CODES_T err_number)
{
    LEDRO_LOCKED_VOID(error_number = (int)err_number);
}

static void ledro_error_set_codeUnlocked(char* pCode)
{
    if (pCode == NULL) {
        error_number = ERROR_NODEFINED;
        return;
    }

    /* Two bytes are compared; the second is not read past an empty text. */
    char c0 = pCode[0];
    char c1 = (c0 != '\0') ? pCode[1] : '\0';
    for (int i = 0; i < ERR_TABLE_SIZE; i++) {
        if (resp_index[i].caTxnNum[0] == c0 && resp_index[i].caTxnNum[1] == c1) {
            error_number = resp_index[i].err_number;
            return;
        }
    }
    error_number = ERROR_NODEFINED;
}

void ledro_error_set_code(char* pCode)
{
    LEDRO_LOCKED_VOID(ledro_error_set_codeUnlocked(pCode));
}
