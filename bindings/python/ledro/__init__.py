"""Ledro for Python: the cash register's calls of libLedroDll.so from a
64-bit (or any) Python 3.9+, through the 32-bit helper ledro-bridge.

    from ledro import Register

    with Register(device_library="/usr/lib/i386-linux-gnu/libYourDevice.so",
                  workdir="/srv/register") as register:
        register.sign_in()
        paid = register.purchase(1234)          # 12.34
        if paid.ok:
            print(paid.bill.reference_no, paid.bill.balance_fen)
        else:
            print(paid)                         # result 3 ERROR_TXN_ERROR (...)

Every operation returns a :class:`Result`; only misuse raises.
"""

from .register import (
    BALANCE,
    BALANCE_NOPIN,
    CARD_SN,
    PURCHASE,
    PURCHASE_NOPIN,
    SETTLE,
    SIGN_IN,
    SIGN_OFF,
    VOID_REFUND,
    VOID_REFUND_NOPIN,
    BridgeError,
    Register,
    RegisterClosedError,
    SettleTotals,
    find_bridge,
    worst_case_wait,
)
from .results import Balance, Bill, Doubtful, Result, Settlement
from .texts import Text

__version__ = "1.0.0"

__all__ = [
    "Register",
    "RegisterClosedError",
    "BridgeError",
    "SettleTotals",
    "Result",
    "Bill",
    "Doubtful",
    "Balance",
    "Settlement",
    "Text",
    "find_bridge",
    "worst_case_wait",
    "BALANCE",
    "BALANCE_NOPIN",
    "PURCHASE",
    "PURCHASE_NOPIN",
    "VOID_REFUND",
    "VOID_REFUND_NOPIN",
    "SIGN_IN",
    "SIGN_OFF",
    "SETTLE",
    "CARD_SN",
    "__version__",
]
