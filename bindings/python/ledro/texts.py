"""The library's texts and their English meanings, in one table.

The GBK bytes are the library's own (its error catalogue, the account-type
and transaction-type names it writes into the record); the English words are
those ``ledro-pos`` shows beside them.  The tests compare both with the
library and with ``ledro-pos``.
"""

from typing import Dict, NamedTuple, Optional, Tuple

__all__ = [
    "Text",
    "RESULT_NAMES",
    "result_name",
    "result_text",
    "result_meaning",
    "response_text",
    "name_text",
    "UNKNOWN_CODE_ENGLISH",
]


class Text(NamedTuple):
    """One text of the library: its own bytes (GBK) and their English meaning."""

    gbk: bytes
    english: str

    @property
    def chinese(self) -> str:
        """The GBK bytes as a Python string (undecodable bytes replaced)."""
        return self.gbk.decode("gbk", "replace")

    def __str__(self) -> str:
        return "%s (%s)" % (self.chinese, self.english) if self.gbk else self.english


# Result numbers: the names of ledro_error_codes, the text of the
# catalogue's slot, its English translation and what the result means, in
# ledro-pos's words.  Slot 3 has no text of its own and reads the
# catalogue's default, 未知错误.
_RESULTS: Tuple[Tuple[str, str, str, str], ...] = (
    ("ERROR_NONE", "成功", "success", "success"),
    ("ERROR_TXN_FRRESH", "交易被冲正", "transaction reversed", "transaction reversed"),
    ("ERROR_DOUBT_TXN", "交易出错", "transaction error",
     "doubtful transaction: outcome unknown, check with the host"),
    ("ERROR_TXN_ERROR", "未知错误", "unknown error", "transaction error or refused by the host"),
    ("ERROR_NETWORK_ERROR", "网络错误", "network error", "request not sent (network error)"),
    ("ERROR_PINPAND_ERROR", "密码键盘错误", "PIN pad error", "device, card or PIN failure"),
    ("ERROR_PARAM_ERROR", "参数错误", "parameter error", "bad parameter"),
    ("ERROR_REPS_REVERROR", "收取市民卡后台应答失败", "failed to receive the resident card host's answer",
     "no answer from the host"),
)

RESULT_NAMES: Tuple[str, ...] = tuple(r[0] for r in _RESULTS)

# Host response codes of the catalogue (lib/errors/Errorlist.cpp), and the
# approval, which the catalogue has no row for (it reads as success's text).
_RESPONSES: Dict[str, Tuple[str, str]] = {
    "00": ("成功", "approved"),
    "03": ("无效商户", "invalid merchant"),
    "04": ("无效终端", "invalid terminal"),
    "08": ("终端未签到", "terminal not signed in"),
    "12": ("无效交易", "invalid transaction"),
    "13": ("无效金额", "invalid amount"),
    "14": ("无效卡号", "invalid card number"),
    "15": ("卡注销或冻结", "card cancelled or frozen"),
    "16": ("卡未开户", "card account not opened"),
    "17": ("账户状态不正确", "account status incorrect"),
    "18": ("账户未启用", "account not enabled"),
    "20": ("无效应答", "invalid response"),
    "22": ("原交易被冲正", "original transaction was reversed"),
    "25": ("未找到记录", "record not found"),
    "30": ("无效格式", "invalid format"),
    "31": ("单日消费超限", "daily purchase limit exceeded"),
    "32": ("单笔消费超限", "single purchase limit exceeded"),
    "36": ("无效账户类型", "invalid account type"),
    "37": ("账户密文校验错", "account ciphertext check error; the encrypted PIN did not verify"),
    "38": ("超过密码输错次数", "wrong PIN entries over the limit"),
    "39": ("当日不允许退货", "refunds not allowed on the same day; a purchase of today is voided instead"),
    "41": ("参数未设置", "parameters not set"),
    "42": ("SAM商户号不匹配", "SAM merchant number does not match"),
    "51": ("余额不足", "insufficient balance"),
    "52": ("预授权完成金额大于预授权金额", "pre-authorisation completion amount above the pre-authorised amount"),
    "54": ("已过有效期", "validity period passed; the card has expired"),
    "55": ("密码错误", "wrong PIN"),
    "61": ("超过消费金额范围", "purchase amount range exceeded"),
    "63": ("无效的金额", "amount not valid"),
    "64": ("原始金额不正确", "original amount not correct"),
    "68": ("收到的回答太迟", "the answer received came too late"),
    "75": ("PIN输入次数超限", "PIN entry count limit exceeded"),
    "77": ("无效刮刮卡", "invalid scratch card"),
    "78": ("刮刮卡状态无效", "scratch card status not valid"),
    "79": ("刮刮卡密码错误", "wrong scratch card PIN"),
    "88": ("账户启用成功", "account enabled successfully"),
    "89": ("无法完成退卡业务", "card return cannot be completed"),
    "96": ("系统异常", "system error"),
    "97": ("终端未登记", "terminal not registered"),
    "99": ("无效PIN格式", "invalid PIN format"),
}

# What the catalogue gives a code it does not list (its default text).
_DEFAULT_GBK = "未知错误"
UNKNOWN_CODE_ENGLISH = "not in the catalogue"

# The names the library writes into the record and the doubtful text.
_NAMES: Dict[str, str] = {
    "消费": "purchase",
    "撤销": "void",
    "退货": "refund",
    "公共卡账户": "public card account",
    "消费券账户": "voucher account",
    "无类型账户": "untyped account",
}
_NAMES_BY_GBK: Dict[bytes, Text] = {k.encode("gbk"): Text(k.encode("gbk"), v) for k, v in _NAMES.items()}


def result_name(result: int) -> str:
    """The name of a result number ("ERROR_TXN_ERROR"); for a number outside
    0-7 (operation 3000 returns the device's own status) "DEVICE_STATUS_<n>"."""
    if 0 <= result < len(_RESULTS):
        return _RESULTS[result][0]
    return "DEVICE_STATUS_%d" % result


def result_text(result: int) -> Text:
    """The catalogue's text of a result number (the slot
    Ledro_GetLastErrString reads for it) and its English translation."""
    if 0 <= result < len(_RESULTS):
        _, gbk, english, _ = _RESULTS[result]
        return Text(gbk.encode("gbk"), english)
    return Text(b"", "device status %d" % result)


def result_meaning(result: int) -> str:
    """What a result number means for the register, in ledro-pos's words
    (3: "transaction error or refused by the host")."""
    if 0 <= result < len(_RESULTS):
        return _RESULTS[result][3]
    return "device status"


def response_text(code: str) -> Text:
    """The catalogue's text of a host response code ("51") and its English
    meaning; a code outside the catalogue gives the default text."""
    row = _RESPONSES.get(code)
    if row is None:
        return Text(_DEFAULT_GBK.encode("gbk"), UNKNOWN_CODE_ENGLISH)
    return Text(row[0].encode("gbk"), row[1])


def response_codes() -> Tuple[str, ...]:
    """Every response code of the table, the approval "00" first."""
    return tuple(_RESPONSES)


def name_text(gbk: bytes) -> Optional[Text]:
    """The English of a GBK name from the record (b"\\xcf\\xfb\\xb7\\xd1",
    消费 -> "purchase"); None for another text."""
    return _NAMES_BY_GBK.get(bytes(gbk))
