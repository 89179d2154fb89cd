/*
 * Errorlist - error numbers, their GBK message texts, the process-wide
 * current error number and the host response codes that map to them.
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

/* Host response codes in rising order; the remaining rows stay empty (three
   zero bytes and error number 0).  The approval code "00" is not listed. */
/* clang-format off */
LEDRO_RESP_INDEX resp_index[ERR_TABLE_SIZE] = {
    { "03", ERROR_INVALID_MCHNT },
    { "04", ERROR_INVALID_TERM },
    { "08", ERROR_TERM_NOLOGIN },
    { "12", ERROR_INVALID_TXNTYPE },
    { "13", ERROR_INVALID_TXNAMT },
    { "14", ERROR_INVALID_TXNCRD },
    { "15", ERROR_CRD_INACTIVE },
    { "16", ERROR_CRD_NOOPEN },
    { "17", ERROR_CRD_STATUS_EXP },
    { "18", ERROR_CRD_UNSET },
    { "20", ERROR_INVALID_RESP },
    { "22", ERROR_TXN_CLUSH },
    { "25", ERROR_NONE_RECORD },
    { "30", ERROR_INVALID_FORMAT },
    { "31", ERROR_DAYOVERMAX_TXN },
    { "32", ERROR_PREOVERMAX_TXN },
    { "36", ERROR_NONE_ACCOUNTTYPE },
    { "37", ERROR_PIN_ACCOUNT },
    { "38", ERROR_PINOVERCOUNT },
    { "39", ERROR_INVAILD_RT },
    { "41", ERROR_INVAILD_PARAM },
    { "42", ERROR_SAM_MCHNT_NOMATCH },
    { "51", ERROR_BALANCE_NOENOUGH },
    { "52", ERROR_INVALID_PREAUTHOR },
    { "54", ERROR_INVALID_VALIDDATE },
    { "55", ERROR_PIN_INVALID },
    { "61", ERROR_TXNAMT_INVALID },
    { "63", ERROR_TXNAMT_INVALID2 },
    { "64", ERROR_TXNAMT_INVALID3 },
    { "68", ERROR_RESP_TIMEOUT },
    { "75", ERROR_PIN_INOVER },
    { "77", ERROR_INVALID_SAVECRD },
    { "78", ERROR_INVALID_SAVECRD_STATUS },
    { "79", ERROR_PINERROR_SAVECRD },
    { "88", ERROR_ACCOUNT_SET_OK },
    { "89", ERROR_INVALID_RTCARD },
    { "96", ERROR_SYSTEM_EXCP },
    { "97", ERROR_POSTERM_NOEXIST },
    { "99", ERROR_INVALIDPIN_FORMAT },
};
/* clang-format on */

/* Text of every slot that has no text of its own, ERROR_TXN_ERROR (3)
   included. */
static const char kDefaultMsg[] = "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3" /* 未知错误 */;

/* One error number and its own text. */
typedef struct {
    LEDRO_ERROR_CODES_T nCode;
    const char* sText;
} ERR_MSG_ROW;

/* clang-format off */
static const ERR_MSG_ROW kMessages[] = {
    { ERROR_NONE, "\xB3\xC9\xB9\xA6" /* 成功 */ },
    { ERROR_TXN_FRRESH, "\xBD\xBB\xD2\xD7\xB1\xBB\xB3\xE5\xD5\xFD" /* 交易被冲正 */ },
    { ERROR_DOUBT_TXN, "\xBD\xBB\xD2\xD7\xB3\xF6\xB4\xED" /* 交易出错 */ },
    { ERROR_NETWORK_ERROR, "\xCD\xF8\xC2\xE7\xB4\xED\xCE\xF3" /* 网络错误 */ },
    { ERROR_PINPAND_ERROR, "\xC3\xDC\xC2\xEB\xBC\xFC\xC5\xCC\xB4\xED\xCE\xF3" /* 密码键盘错误 */ },
    { ERROR_PARAM_ERROR, "\xB2\xCE\xCA\xFD\xB4\xED\xCE\xF3" /* 参数错误 */ },
    { ERROR_REPS_REVERROR, "\xCA\xD5\xC8\xA1\xCA\xD0\xC3\xF1\xBF\xA8\xBA\xF3\xCC\xA8\xD3\xA6\xB4\xF0\xCA\xA7\xB0\xDC" /* 收取市民卡后台应答失败 */ },
    { ERROR_INVALID_MCHNT, "\xCE\xDE\xD0\xA7\xC9\xCC\xBB\xA7" /* 无效商户 */ },
    { ERROR_INVALID_TERM, "\xCE\xDE\xD0\xA7\xD6\xD5\xB6\xCB" /* 无效终端 */ },
    { ERROR_TERM_NOLOGIN, "\xD6\xD5\xB6\xCB\xCE\xB4\xC7\xA9\xB5\xBD" /* 终端未签到 */ },
    { ERROR_INVALID_TXNTYPE, "\xCE\xDE\xD0\xA7\xBD\xBB\xD2\xD7" /* 无效交易 */ },
    { ERROR_INVALID_TXNAMT, "\xCE\xDE\xD0\xA7\xBD\xF0\xB6\xEE" /* 无效金额 */ },
    { ERROR_INVALID_TXNCRD, "\xCE\xDE\xD0\xA7\xBF\xA8\xBA\xC5" /* 无效卡号 */ },
    { ERROR_CRD_INACTIVE, "\xBF\xA8\xD7\xA2\xCF\xFA\xBB\xF2\xB6\xB3\xBD\xE1" /* 卡注销或冻结 */ },
    { ERROR_CRD_NOOPEN, "\xBF\xA8\xCE\xB4\xBF\xAA\xBB\xA7" /* 卡未开户 */ },
    { ERROR_CRD_STATUS_EXP, "\xD5\xCB\xBB\xA7\xD7\xB4\xCC\xAC\xB2\xBB\xD5\xFD\xC8\xB7" /* 账户状态不正确 */ },
    { ERROR_CRD_UNSET, "\xD5\xCB\xBB\xA7\xCE\xB4\xC6\xF4\xD3\xC3" /* 账户未启用 */ },
    { ERROR_INVALID_RESP, "\xCE\xDE\xD0\xA7\xD3\xA6\xB4\xF0" /* 无效应答 */ },
    { ERROR_TXN_CLUSH, "\xD4\xAD\xBD\xBB\xD2\xD7\xB1\xBB\xB3\xE5\xD5\xFD" /* 原交易被冲正 */ },
    { ERROR_NONE_RECORD, "\xCE\xB4\xD5\xD2\xB5\xBD\xBC\xC7\xC2\xBC" /* 未找到记录 */ },
    { ERROR_INVALID_FORMAT, "\xCE\xDE\xD0\xA7\xB8\xF1\xCA\xBD" /* 无效格式 */ },
    { ERROR_DAYOVERMAX_TXN, "\xB5\xA5\xC8\xD5\xCF\xFB\xB7\xD1\xB3\xAC\xCF\xDE" /* 单日消费超限 */ },
    { ERROR_PREOVERMAX_TXN, "\xB5\xA5\xB1\xCA\xCF\xFB\xB7\xD1\xB3\xAC\xCF\xDE" /* 单笔消费超限 */ },
    { ERROR_NONE_ACCOUNTTYPE, "\xCE\xDE\xD0\xA7\xD5\xCB\xBB\xA7\xC0\xE0\xD0\xCD" /* 无效账户类型 */ },
    { ERROR_PIN_ACCOUNT, "\xD5\xCB\xBB\xA7\xC3\xDC\xCE\xC4\xD0\xA3\xD1\xE9\xB4\xED" /* 账户密文校验错 */ },
    { ERROR_PINOVERCOUNT, "\xB3\xAC\xB9\xFD\xC3\xDC\xC2\xEB\xCA\xE4\xB4\xED\xB4\xCE\xCA\xFD" /* 超过密码输错次数 */ },
    { ERROR_INVAILD_RT, "\xB5\xB1\xC8\xD5\xB2\xBB\xD4\xCA\xD0\xED\xCD\xCB\xBB\xF5" /* 当日不允许退货 */ },
    { ERROR_INVAILD_PARAM, "\xB2\xCE\xCA\xFD\xCE\xB4\xC9\xE8\xD6\xC3" /* 参数未设置 */ },
    { ERROR_SAM_MCHNT_NOMATCH, "SAM\xC9\xCC\xBB\xA7\xBA\xC5\xB2\xBB\xC6\xA5\xC5\xE4" /* SAM商户号不匹配 */ },
    { ERROR_BALANCE_NOENOUGH, "\xD3\xE0\xB6\xEE\xB2\xBB\xD7\xE3" /* 余额不足 */ },
    { ERROR_INVALID_PREAUTHOR, "\xD4\xA4\xCA\xDA\xC8\xA8\xCD\xEA\xB3\xC9\xBD\xF0\xB6\xEE\xB4\xF3\xD3\xDA\xD4\xA4\xCA\xDA\xC8\xA8\xBD\xF0\xB6\xEE" /* 预授权完成金额大于预授权金额 */ },
    { ERROR_INVALID_VALIDDATE, "\xD2\xD1\xB9\xFD\xD3\xD0\xD0\xA7\xC6\xDA" /* 已过有效期 */ },
    { ERROR_PIN_INVALID, "\xC3\xDC\xC2\xEB\xB4\xED\xCE\xF3" /* 密码错误 */ },
    { ERROR_TXNAMT_INVALID, "\xB3\xAC\xB9\xFD\xCF\xFB\xB7\xD1\xBD\xF0\xB6\xEE\xB7\xB6\xCE\xA7" /* 超过消费金额范围 */ },
    { ERROR_TXNAMT_INVALID2, "\xCE\xDE\xD0\xA7\xB5\xC4\xBD\xF0\xB6\xEE" /* 无效的金额 */ },
    { ERROR_TXNAMT_INVALID3, "\xD4\xAD\xCA\xBC\xBD\xF0\xB6\xEE\xB2\xBB\xD5\xFD\xC8\xB7" /* 原始金额不正确 */ },
    { ERROR_RESP_TIMEOUT, "\xCA\xD5\xB5\xBD\xB5\xC4\xBB\xD8\xB4\xF0\xCC\xAB\xB3\xD9" /* 收到的回答太迟 */ },
    { ERROR_PIN_INOVER, "PIN\xCA\xE4\xC8\xEB\xB4\xCE\xCA\xFD\xB3\xAC\xCF\xDE" /* PIN输入次数超限 */ },
    { ERROR_INVALID_SAVECRD, "\xCE\xDE\xD0\xA7\xB9\xCE\xB9\xCE\xBF\xA8" /* 无效刮刮卡 */ },
    { ERROR_INVALID_SAVECRD_STATUS, "\xB9\xCE\xB9\xCE\xBF\xA8\xD7\xB4\xCC\xAC\xCE\xDE\xD0\xA7" /* 刮刮卡状态无效 */ },
    { ERROR_PINERROR_SAVECRD, "\xB9\xCE\xB9\xCE\xBF\xA8\xC3\xDC\xC2\xEB\xB4\xED\xCE\xF3" /* 刮刮卡密码错误 */ },
    { ERROR_ACCOUNT_SET_OK, "\xD5\xCB\xBB\xA7\xC6\xF4\xD3\xC3\xB3\xC9\xB9\xA6" /* 账户启用成功 */ },
    { ERROR_INVALID_RTCARD, "\xCE\xDE\xB7\xA8\xCD\xEA\xB3\xC9\xCD\xCB\xBF\xA8\xD2\xB5\xCE\xF1" /* 无法完成退卡业务 */ },
    { ERROR_SYSTEM_EXCP, "\xCF\xB5\xCD\xB3\xD2\xEC\xB3\xA3" /* 系统异常 */ },
    { ERROR_POSTERM_NOEXIST, "\xD6\xD5\xB6\xCB\xCE\xB4\xB5\xC7\xBC\xC7" /* 终端未登记 */ },
    { ERROR_INVALIDPIN_FORMAT, "\xCE\xDE\xD0\xA7PIN\xB8\xF1\xCA\xBD" /* 无效PIN格式 */ },
};
/* clang-format on */

static void ledro_errorlist_initUnlocked()
{
    error_number = ERROR_NONE;
    for (int i = 0; i < ERR_TABLE_SIZE; i++)
        ledro_error_msgs[i] = kDefaultMsg;
    for (size_t i = 0; i < sizeof(kMessages) / sizeof(kMessages[0]); i++)
        ledro_error_msgs[kMessages[i].nCode] = kMessages[i].sText;
}

void ledro_errorlist_init()
{
    LedroGuard guard("ledro_errorlist_init");
    if (guard.Refused())
        return;
    ledro_errorlist_initUnlocked();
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
    LedroGuard guard("getLast_ErrorMsg");
    return getLast_ErrorMsgUnlocked();
}

void ledro_error_set_status(LEDRO_ERROR_CODES_T err_number)
{
    LedroGuard guard("ledro_error_set_status");
    if (guard.Refused())
        return;
    error_number = (int)err_number;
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
    LedroGuard guard("ledro_error_set_code");
    if (guard.Refused())
        return;
    ledro_error_set_codeUnlocked(pCode);
}
