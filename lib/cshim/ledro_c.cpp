/*
 * ledro_c - the C shim: C-linkage functions of ledro_c.h that forward to the
 * library's C++ calls of ledro.h (libLedroC.a, linked by C programs beside
 * libLedroDll.so).  It holds no state and adds no behaviour; the constants
 * and the record layout of ledro_c.h are checked against ledro.h here.
 */
#include <stddef.h>
#include <string.h>

#include "ledro.h"
#include "ledro_c.h"

/* The response code copied for ledro_error_set_code, which takes a
   writable text: two characters and the end. */
#define SHIM_CODE_SIZE 3

#define SHIM_SAME(c_name, cxx_name) static_assert((long)(c_name) == (long)(cxx_name), #c_name)
SHIM_SAME(LEDRO_BALANCE, LEDRO_OP_BALANCE);
SHIM_SAME(LEDRO_BALANCE_NOPIN, LEDRO_OP_BALANCE_NOPIN);
SHIM_SAME(LEDRO_PURCHASE, LEDRO_OP_PURCHASE);
SHIM_SAME(LEDRO_PURCHASE_NOPIN, LEDRO_OP_PURCHASE_NOPIN);
SHIM_SAME(LEDRO_VOID_REFUND, LEDRO_OP_VOID_REFUND);
SHIM_SAME(LEDRO_VOID_REFUND_NOPIN, LEDRO_OP_VOID_REFUND_NOPIN);
SHIM_SAME(LEDRO_SIGN_IN, LEDRO_OP_SIGN_IN);
SHIM_SAME(LEDRO_SIGN_OFF, LEDRO_OP_SIGN_OFF);
SHIM_SAME(LEDRO_SETTLE, LEDRO_OP_SETTLE);
SHIM_SAME(LEDRO_BUILD_ONLY, LEDRO_OP_1705);
SHIM_SAME(LEDRO_CARD_SN, LEDRO_OP_CARD_SN);
SHIM_SAME(LEDRO_RESULT_OK, ERROR_NONE);
SHIM_SAME(LEDRO_RESULT_REVERSED, ERROR_TXN_FRRESH);
SHIM_SAME(LEDRO_RESULT_DOUBTFUL, ERROR_DOUBT_TXN);
SHIM_SAME(LEDRO_RESULT_REFUSED, ERROR_TXN_ERROR);
SHIM_SAME(LEDRO_RESULT_NOT_SENT, ERROR_NETWORK_ERROR);
SHIM_SAME(LEDRO_RESULT_DEVICE, ERROR_PINPAND_ERROR);
SHIM_SAME(LEDRO_RESULT_PARAMETER, ERROR_PARAM_ERROR);
SHIM_SAME(LEDRO_RESULT_NO_ANSWER, ERROR_REPS_REVERROR);
SHIM_SAME(LEDRO_BILL_SIZE, sizeof(Txn_Bill_def));

/* The record: every field at the same place with the same width. */
#define SHIM_FIELD(c_field, cxx_field)                                                       \
    static_assert(offsetof(ledro_bill, c_field) == offsetof(Txn_Bill_def, cxx_field) &&      \
                      sizeof(ledro_bill::c_field) == sizeof(Txn_Bill_def::cxx_field),        \
                  #c_field)
static_assert(sizeof(ledro_bill) == sizeof(Txn_Bill_def), "record size");
SHIM_FIELD(response, sResponse);
SHIM_FIELD(merchant_id, sMchID);
SHIM_FIELD(terminal_id, sPosID);
SHIM_FIELD(account_type, sAccountType);
SHIM_FIELD(txn_type, sTxnType);
SHIM_FIELD(card_no, sCardNo);
SHIM_FIELD(date, sData);
SHIM_FIELD(time, sTime);
SHIM_FIELD(reference_no, sTxnSeqNo);
SHIM_FIELD(batch_no, sBatId);
SHIM_FIELD(trace_no, sPosSeq);
SHIM_FIELD(amount, sAmt);
SHIM_FIELD(card_face, sCardFace);
SHIM_FIELD(card_face_host, sCardNoON);
SHIM_FIELD(balance, sAccountBal);
SHIM_FIELD(max_balance, sMaxAccountBal);

int ledro_handle(long opr_type, char* dest, long amt, char* src)
{
    return Ledro_Handle(opr_type, dest, amt, src);
}

const char* ledro_get_last_err_string(void)
{
    return Ledro_GetLastErrString();
}

void ledro_error_init(void)
{
    ledro_errorlist_init();
}

void ledro_error_set_response_code(const char* code)
{
    if (code == NULL) {
        ledro_error_set_code(NULL);
        return;
    }
    /* Two characters are compared; a shorter text keeps its end. */
    char sCode[SHIM_CODE_SIZE];
    memset(sCode, 0, sizeof(sCode));
    memcpy(sCode, code, strnlen(code, SHIM_CODE_SIZE - 1));
    ledro_error_set_code(sCode);
}
